/* cavRcvrBench.cpp - what the receiver library costs on top of the network.
 *
 * Runs, in one process and one run, against the receiver simulator on
 * 127.0.0.1:
 *   1. the baseline: a plain UDP client (one connected socket, no asyn, no
 *      allocation) doing the library's round trips;
 *   2. rcvrUdpWriteRead, per message type, against that baseline;
 *   3. one receiver's poll cycle at period 0;
 *   4. 24 receivers polled at once, against 24 plain clients on threads;
 *   5. a record write (dbPutField on a BPM setpoint) until the datagram
 *      reaches the receiver, with the receiver's poll thread idle and busy;
 *   6. the CPU that 24 receivers polled every second cost;
 *   7. heap allocations per exchange and per poll cycle;
 *   8. a silent receiver beside healthy ones: their periods, a record
 *      write to it, and how soon it reads offline.
 * and prints one table with medians, spread, ratios and the targets.
 *
 * CPU figures are the process's CPU time less the simulator's serving
 * threads (read through their CPU clocks), so they are the client side
 * only: the library, asyn, EPICS base, or the plain clients.
 *
 * Usage: cavRcvrBench [-q] [-v] [-t <top>]
 *   -q   shorter measurement windows (a smoke run; figures are noisier)
 *   -v   also print the cycles of every receiver in each 24-receiver round
 *   -t   the module's top directory (default: two levels above the
 *        executable, where the build installs it)
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>

#include <alarm.h>
#include <dbAccess.h>
#include <dbCommon.h>
#include <dbLock.h>
#include <dbStaticLib.h>
#include <dbUnitTest.h>
#include <epicsThread.h>
#include <errlog.h>
#include <iocsh.h>

#include <asynDriver.h>
#include <asynOctetSyncIO.h>
#include <drvAsynIPPort.h>
#include <devBusMapped.h>

#include "devBpmCavRcvr.h"
#include "drvBpmCavRcvrUdp.h"

#include "cavRcvrSim.h"

#include "allocCount.h"

extern "C" int cavRcvrBench_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

const int nRcvrs = RCVR_MAX_INSTANCES;
bool verboseRun = false;

/* ---------------------------------------------------------------------- */
/* Time, statistics                                                        */

double now()
{
    return std::chrono::duration<double>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpuNow(clockid_t id)
{
    timespec ts;
    if (clock_gettime(id, &ts) != 0)
        return 0;
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Stats {
    size_t n = 0;
    double median = NAN, p10 = NAN, p90 = NAN, p99 = NAN, min = NAN, max = NAN;
};

double quantile(const std::vector<double> &sorted, double q)
{
    /* linear interpolation between closest ranks */
    double pos = q * double(sorted.size() - 1);
    size_t lo = size_t(std::floor(pos));
    size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - double(lo));
}

Stats stats(std::vector<double> v)
{
    Stats s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = quantile(v, 0.5);
    s.p10 = quantile(v, 0.1);
    s.p90 = quantile(v, 0.9);
    s.p99 = quantile(v, 0.99);
    s.min = v.front();
    s.max = v.back();
    return s;
}

/* Waits for pred() with a deadline, looking every 2 ms. */
template <class Pred>
bool waitFor(Pred pred, double timeout)
{
    double end = now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

/* ---------------------------------------------------------------------- */
/* What the simulator sees                                                 */

struct RcvrSeen {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> bpmReads{0};       /* one per poll cycle */
    std::atomic<uint32_t> lastWrite{0};      /* (reg << 16) | value + 1 */
    std::atomic<double>   lastWriteTime{0};
    std::atomic<bool>     haveClock{false};
    std::atomic<double>   lastBpmRead{0};    /* time of the last cycle start */
    std::atomic<double>   longestGap{0};     /* between cycle starts, while gapsOn */
    std::atomic<double>   gapSum{0};
    std::atomic<uint64_t> gapN{0};
    clockid_t             cpuClock = 0;      /* the serving thread's */
    pid_t                 tid = 0;           /* and its thread id */
};

RcvrSeen seen[nRcvrs];

/* BPM read times of one receiver: its cycle starts */
std::atomic<int>    trackRcvr{-1};
std::vector<double> trackTimes;
std::atomic<size_t> trackN{0};

/* while set, every receiver keeps its gaps between cycle starts */
std::atomic<bool>   gapsOn{false};

void requestHook(int r, const cavRcvrSim::Request &q)
{
    if (r < 0 || r >= nRcvrs)
        return;
    RcvrSeen &s = seen[r];
    if (!s.haveClock.load(std::memory_order_relaxed)) {
        clockid_t id;
        if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
            s.cpuClock = id;
            s.tid = pid_t(syscall(SYS_gettid));
            s.haveClock.store(true, std::memory_order_release);
        }
    }
    s.requests.fetch_add(1, std::memory_order_relaxed);
    if (q.type == cavRcvrSim::msgBpmRead) {
        s.bpmReads.fetch_add(1, std::memory_order_relaxed);
        /* only this serving thread writes its receiver's gap fields */
        double last = s.lastBpmRead.exchange(q.time, std::memory_order_relaxed);
        if (gapsOn.load(std::memory_order_relaxed) && last > 0) {
            double gap = q.time - last;
            if (gap > s.longestGap.load(std::memory_order_relaxed))
                s.longestGap.store(gap, std::memory_order_relaxed);
            s.gapSum.store(s.gapSum.load(std::memory_order_relaxed) + gap,
                           std::memory_order_relaxed);
            s.gapN.fetch_add(1, std::memory_order_relaxed);
        }
        if (trackRcvr.load(std::memory_order_relaxed) == r) {
            size_t i = trackN.fetch_add(1, std::memory_order_relaxed);
            if (i < trackTimes.size())
                trackTimes[i] = q.time;
        }
    } else if (q.type == cavRcvrSim::msgBpmWrite && q.payload.size() >= 2) {
        uint32_t v = (uint32_t(q.payload[0]) << 8) | q.payload[1];
        s.lastWriteTime.store(q.time, std::memory_order_relaxed);
        s.lastWrite.store((uint32_t(q.addr) << 16 | v) + 1,
                          std::memory_order_release);
    }
}

uint64_t totalRequests()
{
    uint64_t n = 0;
    for (auto &s : seen)
        n += s.requests.load(std::memory_order_relaxed);
    return n;
}

/* CPU seconds of the simulator's serving threads */
double simCpu()
{
    double t = 0;
    for (auto &s : seen)
        if (s.haveClock.load(std::memory_order_acquire))
            t += cpuNow(s.cpuClock);
    return t;
}

/* CPU seconds of everything but the simulator */
double clientCpu()
{
    return cpuNow(CLOCK_PROCESS_CPUTIME_ID) - simCpu();
}

/* Waits until receiver r's request count has not moved for 30 ms. */
bool waitQuiet(int r, double timeout)
{
    uint64_t last = seen[r].requests.load();
    double since = now();
    return waitFor([&] {
        uint64_t n = seen[r].requests.load();
        if (n != last) {
            last = n;
            since = now();
        }
        return now() - since >= 0.03;
    }, timeout);
}

/* ---------------------------------------------------------------------- */
/* The plain client: the limit                                             */

struct Exchange {
    const char *name;
    uint8_t     type;
    uint16_t    addr;
    size_t      outN;       /* request data bytes */
    uint8_t     out[64];
    size_t      inN;        /* reply data bytes (0 for writes) */
};

std::vector<Exchange> exchanges()
{
    std::vector<Exchange> v;
    auto add = [&](const char *name, uint8_t type, uint16_t addr, size_t outN,
                   size_t inN) {
        Exchange x;
        x.name = name;
        x.type = type;
        x.addr = addr;
        x.outN = outN;
        memset(x.out, 0, sizeof(x.out));
        x.inN = inN;
        v.push_back(x);
    };
    add("BPM read (65)", RCVR_MSG_BPM_READ, 0, 0, 8);
    add("FPGA mon read (99)", RCVR_MSG_FPGA_MON_READ, 0, 0, 18);
    add("PLL read (66)", RCVR_MSG_PLL_READ, 0, 0, 64);
    add("PLL mon read (102)", RCVR_MSG_PLL_MON_READ, 0, 0, 16);
    add("sys read (100)", RCVR_MSG_SYS_READ, 0, 0, 22);
    add("BPM write (1)", RCVR_MSG_BPM_WRITE, 2, 2, 0);
    v.back().out[1] = 0x11;
    add("PLL write x16 (2)", RCVR_MSG_PLL_WRITE, 0, 64, 0);
    for (int k = 0; k < 16; k++) {
        uint8_t *w = &v.back().out[4 * k];
        w[0] = uint8_t(k);
        w[3] = uint8_t(k + 1);
    }
    return v;
}

class PlainClient {
public:
    explicit PlainClient(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
    }
    ~PlainClient() { close(fd_); }
    PlainClient(const PlainClient &) = delete;
    PlainClient &operator=(const PlainClient &) = delete;

    /* One round trip; true when a reply with this request's task id and
     * the expected length came within 1 s. */
    bool roundTrip(const Exchange &x)
    {
        if (++task_ == 0)
            task_ = 1;
        uint8_t *m = tx_;
        m[0] = 1;
        m[1] = 0;
        m[2] = x.type;
        m[3] = task_;
        m[4] = uint8_t(x.addr >> 8);
        m[5] = uint8_t(x.addr);
        m[6] = uint8_t((x.outN / 2) >> 8);
        m[7] = uint8_t(x.outN / 2);
        memcpy(m + 8, x.out, x.outN);
        if (send(fd_, m, 8 + x.outN, 0) != ssize_t(8 + x.outN))
            return false;
        /* a few late replies to earlier requests may come first */
        for (int tries = 0; tries < 16; tries++) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1)
                return false;
            ssize_t n = recv(fd_, rx_, sizeof rx_, 0);
            if (n < 0)
                return false;
            if (n >= 4 && rx_[3] == task_)
                return x.inN == 0 || size_t(n) == 8 + x.inN;
        }
        return false;
    }

private:
    int     fd_ = -1;
    uint8_t task_ = 0;
    uint8_t tx_[8 + 64];
    uint8_t rx_[1024];
};

/* ---------------------------------------------------------------------- */
/* The library's settings bytes                                            */

DevBusMappedDev findDev(const char *fmt, int r)
{
    char name[32];
    snprintf(name, sizeof name, fmt, r);
    return devBusMappedFind(name);
}

void setByte(DevBusMappedDev dev, int v)
{
    __atomic_store_n(static_cast<volatile char *>(dev->baseAddr), char(v),
                     __ATOMIC_RELAXED);
}

DevBusMappedDev accDev[nRcvrs], pollDev[nRcvrs];

void setPoll(int r, int access, int period)
{
    setByte(pollDev[r], period);
    setByte(accDev[r], access);
}

/* Linux thread id of the thread named name, 0 when there is none */
pid_t threadByName(const char *name)
{
    DIR *d = opendir("/proc/self/task");
    pid_t found = 0;
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[300], comm[64] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE *f = fopen(path, "r")) {
            if (fgets(comm, sizeof comm, f))
                comm[strcspn(comm, "\n")] = '\0';
            fclose(f);
        }
        if (strcmp(comm, name) == 0) {
            found = pid_t(atoi(e->d_name));
            break;
        }
    }
    closedir(d);
    return found;
}

/* CPU that thread tid last ran on, -1 when unknown */
int lastCpu(pid_t tid)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    /* fields after the command name in parentheses; the CPU is field 39 */
    char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    int field = 2;
    for (char *t = strtok(p + 1, " "); t; t = strtok(NULL, " "))
        if (++field == 39)
            return atoi(t);
    return -1;
}

/* Sleeps for window seconds; with -v meanwhile samples every 5 ms the CPU
 * that each receiver's client thread last ran on, and returns per receiver
 * the mean number of client threads found on that CPU in a sample (itself
 * included): how crowded its CPU was. Empty without -v. */
std::vector<double> windowSleep(double window, const std::vector<pid_t> &clients)
{
    std::vector<double> crowd;
    if (!verboseRun) {
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        return crowd;
    }
    std::vector<double> sum(clients.size(), 0);
    std::vector<unsigned> samples(clients.size(), 0);
    std::vector<int> cpu(clients.size());
    double end = now() + window;
    while (now() < end) {
        for (size_t r = 0; r < clients.size(); r++)
            cpu[r] = clients[r] ? lastCpu(clients[r]) : -1;
        for (size_t r = 0; r < clients.size(); r++) {
            if (cpu[r] < 0)
                continue;
            samples[r]++;
            for (size_t k = 0; k < clients.size(); k++)
                sum[r] += cpu[k] == cpu[r];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (size_t r = 0; r < clients.size(); r++)
        crowd.push_back(samples[r] ? sum[r] / samples[r] : NAN);
    return crowd;
}

/* ---------------------------------------------------------------------- */
/* The table                                                               */

struct Row {
    std::string item, what, median, spread, ref, ratio, target, verdict;
};

std::vector<Row> rows;
std::vector<std::string> notes;
int misses = 0;

std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string us(double seconds) { return std::isnan(seconds) ? "n/a" : fmt("%.1f us", seconds * 1e6); }
std::string spreadUs(const Stats &s) { return s.n ? fmt("%.1f / %.1f", s.p10 * 1e6, s.p90 * 1e6) : "n/a"; }

std::string verdict(bool ok)
{
    if (!ok)
        misses++;
    return ok ? "PASS" : "MISS";
}

void row(const std::string &item, const std::string &what, const std::string &median,
         const std::string &spread, const std::string &ref = "", const std::string &ratio = "",
         const std::string &target = "", const std::string &v = "")
{
    rows.push_back(Row{item, what, median, spread, ref, ratio, target, v});
}

void note(const std::string &s)
{
    notes.push_back(s);
    fprintf(stderr, "cavRcvrBench: %s\n", s.c_str());
}

void printTable(FILE *f)
{
    const char *head[] = { "#", "measurement", "median", "spread", "baseline",
                           "ratio", "target", "result" };
    std::vector<size_t> w(8);
    for (int i = 0; i < 8; i++)
        w[i] = strlen(head[i]);
    for (auto &r : rows) {
        const std::string *c[] = { &r.item, &r.what, &r.median, &r.spread,
                                   &r.ref, &r.ratio, &r.target, &r.verdict };
        for (int i = 0; i < 8; i++)
            w[i] = std::max(w[i], c[i]->size());
    }
    auto line = [&](const std::string *c[]) {
        fprintf(f, "|");
        for (int i = 0; i < 8; i++)
            fprintf(f, " %-*s |", int(w[i]), c[i]->c_str());
        fprintf(f, "\n");
    };
    std::string hs[8], dash[8];
    const std::string *hp[8], *dp[8];
    for (int i = 0; i < 8; i++) {
        hs[i] = head[i];
        dash[i] = std::string(w[i], '-');
        hp[i] = &hs[i];
        dp[i] = &dash[i];
    }
    line(hp);
    line(dp);
    for (auto &r : rows) {
        const std::string *c[] = { &r.item, &r.what, &r.median, &r.spread,
                                   &r.ref, &r.ratio, &r.target, &r.verdict };
        line(c);
    }
}

/* ---------------------------------------------------------------------- */

void dumpCycles(const char *what, const std::vector<uint64_t> &b0,
                const std::vector<uint64_t> &b1, const std::vector<double> &same)
{
    fprintf(stderr, "cavRcvrBench: cycles per receiver, %s:", what);
    for (size_t r = 0; r < b0.size(); r++)
        fprintf(stderr, " %llu", (unsigned long long)(b1[r] - b0[r]));
    fprintf(stderr, "\n");
    if (same.size() != b0.size())
        return;
    fprintf(stderr, "cavRcvrBench:   client threads on its CPU (mean):");
    for (double x : same)
        fprintf(stderr, " %.2f", x);
    fprintf(stderr, "\n");
    /* correlation of cycles with the CPU share that crowding leaves */
    double n = double(b0.size()), sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (size_t r = 0; r < b0.size(); r++) {
        double x = 1 / same[r], y = double(b1[r] - b0[r]);
        sx += x; sy += y; sxx += x * x; syy += y * y; sxy += x * y;
    }
    double c = (n * sxy - sx * sy) /
               std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
    fprintf(stderr, "cavRcvrBench:   correlation of cycles with 1/crowding: %.2f\n", c);
}

struct Options {
    bool quick = false;
    std::string top;
};

std::string exeTop()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string p(buf);
    /* <top>/bin/<arch>/cavRcvrBench */
    for (int i = 0; i < 3; i++) {
        size_t s = p.rfind('/');
        if (s == std::string::npos)
            return ".";
        p.erase(s);
    }
    return p.empty() ? "/" : p;
}

/* ---------------------------------------------------------------------- */
/* Boot time: the example IOC started as its own process                   */

/* A TCP port free on 127.0.0.1 now, for a child IOC's servers */
static unsigned freeLoopbackPort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned port = 0;
    if (s >= 0 && bind(s, (struct sockaddr *)&a, sizeof a) == 0 &&
        getsockname(s, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

/* Seconds from the start of the example IOC (bin/<arch>/cavRcvrIoc) with
 * 24 receivers on the simulator's ports, each with its template loaded
 * (INIT=YES, PUSH as given), to its "iocRun: All initialization complete";
 * NAN when it did not get there within limit seconds. */
static double bootSeconds(const std::string &top, const cavRcvrSim::Simulator &sim,
                          const char *push, double limit)
{
    std::string ioc = top + "/bin/" BENCH_ARCH "/cavRcvrIoc";
    std::string script = fmt("dbLoadDatabase \"%s/dbd/cavRcvrIoc.dbd\"\n"
                             "cavRcvrIoc_registerRecordDeviceDriver pdbbase\n", top.c_str());
    for (int r = 0; r < nRcvrs; r++) {
        script += fmt("drvAsynIPPortConfigure(\"B%d\", \"127.0.0.1:%u UDP\", 0, 0, 1)\n", r,
                      unsigned(sim.port(r)));
        script += fmt("cavityRcvrInit %d B%d drvRcvrUdpInit\n", r, r);
        script += fmt("dbLoadRecords(\"%s/db/cavRcvr.template\", \"P=BOOT:,N=%d,PUSH=%s\")\n",
                      top.c_str(), r, push);
    }
    script += "iocInit\n";

    int in[2], out[2];
    if (pipe(in) || pipe(out))
        return NAN;
    std::string ca = fmt("%u", freeLoopbackPort()), pva = fmt("%u", freeLoopbackPort());
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        for (int fd : { in[0], in[1], out[0], out[1] })
            close(fd);
        setenv("EPICS_CA_SERVER_PORT", ca.c_str(), 1);
        setenv("EPICS_PVAS_SERVER_PORT", pva.c_str(), 1);
        setenv("EPICS_PVAS_BROADCAST_PORT", pva.c_str(), 1);
        execl(ioc.c_str(), ioc.c_str(), (char *)NULL);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0 || write(in[1], script.data(), script.size()) < 0) {
        close(in[1]);
        close(out[0]);
        return NAN;
    }
    std::string text;
    double took = NAN;
    while (now() - t0 < limit) {
        struct pollfd pfd = { out[0], POLLIN, 0 };
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
        if (text.find("iocRun: All initialization complete") != std::string::npos) {
            took = now() - t0;
            break;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    close(in[1]);
    close(out[0]);
    return took;
}

/* Fewest, most and all cycles per receiver between two samples of counts */
static void cycleSpread(const std::vector<uint64_t> &b0, const std::vector<uint64_t> &b1,
                        uint64_t &mn, uint64_t &mx, uint64_t &sum)
{
    mn = UINT64_MAX;
    mx = sum = 0;
    for (size_t r = 0; r < b0.size(); r++) {
        uint64_t d = b1[r] - b0[r];
        mn = std::min(mn, d);
        mx = std::max(mx, d);
        sum += d;
    }
}


} /* namespace */

int main(int argc, char **argv)
{
    Options opt;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-q"))
            opt.quick = true;
        else if (!strcmp(argv[i], "-v"))
            verboseRun = true;
        else if (!strcmp(argv[i], "-t") && i + 1 < argc)
            opt.top = argv[++i];
        else {
            fprintf(stderr, "usage: %s [-q] [-v] [-t top]\n", argv[0]);
            return 2;
        }
    }
    if (opt.top.empty())
        opt.top = exeTop();
    const double window = opt.quick ? 0.5 : 2.0;     /* 24-receiver rounds */
    const int rounds24 = 3;
    const double cycleWindow = opt.quick ? 1.0 : 3.0;
    const double idleWindow = opt.quick ? 3.0 : 10.0;
    const int exRounds = opt.quick ? 4 : 10;
    const int exBlock = opt.quick ? 50 : 200;
    const int writes = opt.quick ? 200 : 1000;
    const double silentWindow = opt.quick ? 6.0 : 18.0;
    const int silentWrites = opt.quick ? 3 : 10;
    const int offlineRounds = opt.quick ? 2 : 4;
    const double started = now();

    trackTimes.assign(200000, 0.0);

    cavRcvrSim::Simulator sim(nRcvrs);
    sim.setRequestHook(requestHook);
    sim.start();

    /* asyn ports R0..R23, one per simulated receiver */
    for (int r = 0; r < nRcvrs; r++) {
        char port[16], host[32];
        snprintf(port, sizeof port, "R%d", r);
        snprintf(host, sizeof host, "127.0.0.1:%u UDP", unsigned(sim.port(r)));
        if (drvAsynIPPortConfigure(port, host, 0, 0, 1) != 0) {
            fprintf(stderr, "cavRcvrBench: cannot configure port %s\n", port);
            return 1;
        }
    }

    const std::vector<Exchange> xs = exchanges();
    std::vector<Stats> baseStats(xs.size()), libStats(xs.size());
    double baseRtt = NAN;   /* the baseline: median BPM read round trip */
    double allocPerEx = NAN;

    /* ---- 1, 2: exchanges, interleaved blocks of plain and library ---- */
    {
        PlainClient plain(sim.port(0));
        std::vector<std::vector<double>> base(xs.size()), lib(xs.size());
        unsigned long plainFail = 0, libFail = 0;
        AllocCounts a0{0, 0}, a1{0, 0};
        unsigned long libCalls = 0;
        double cpuPlain = 0, cpuLib = 0;
        const double cap = now() + 30.0;
        for (size_t i = 0; i < xs.size(); i++) {
            base[i].reserve(size_t(exRounds * exBlock));
            lib[i].reserve(size_t(exRounds * exBlock));
        }

        for (int round = -1; round < exRounds && now() < cap; round++) {
            for (size_t i = 0; i < xs.size(); i++) {
                const Exchange &x = xs[i];
                uint8_t in[RCVR_MSG_DATA_MAX];
                double c0 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
                for (int k = 0; k < exBlock; k++) {
                    double t0 = now();
                    bool ok = plain.roundTrip(x);
                    double t1 = now();
                    if (!ok)
                        plainFail++;
                    else if (round >= 0)
                        base[i].push_back(t1 - t0);
                }
                double c1 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
                AllocCounts b = allocCountSelf();
                for (int k = 0; k < exBlock; k++) {
                    double t0 = now();
                    int rc = rcvrUdpWriteRead("R0", 0, x.type, x.addr, x.outN,
                                              x.outN ? x.out : NULL, x.inN,
                                              x.inN ? in : NULL);
                    double t1 = now();
                    if (rc != 0)
                        libFail++;
                    else if (round >= 0)
                        lib[i].push_back(t1 - t0);
                }
                AllocCounts e = allocCountSelf();
                double c2 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
                if (round >= 0) {
                    cpuPlain += c1 - c0;
                    cpuLib += c2 - c1;
                    a0.allocs += b.allocs;
                    a0.frees += b.frees;
                    a1.allocs += e.allocs;
                    a1.frees += e.frees;
                    libCalls += exBlock;
                }
            }
        }
        if (plainFail || libFail)
            note(fmt("exchanges: %lu plain and %lu library round trips failed",
                     plainFail, libFail));

        for (size_t i = 0; i < xs.size(); i++) {
            baseStats[i] = stats(base[i]);
            libStats[i] = stats(lib[i]);
        }
        baseRtt = baseStats[0].median;
        row("1", "baseline round trip, plain UDP client, BPM read",
            us(baseRtt), spreadUs(baseStats[0]));
        for (size_t i = 1; i < xs.size(); i++)
            row("1", fmt("baseline round trip, %s", xs[i].name),
                us(baseStats[i].median), spreadUs(baseStats[i]));
        for (size_t i = 0; i < xs.size(); i++) {
            double ratio = libStats[i].median / baseStats[i].median;
            row("2", fmt("rcvrUdpWriteRead, %s", xs[i].name),
                us(libStats[i].median), spreadUs(libStats[i]),
                us(baseStats[i].median), fmt("%.2f", ratio), "<= 1.3",
                verdict(ratio <= 1.3));
        }

        row("2", "client CPU per exchange (thread CPU time, all types)",
            us(cpuLib / double(libCalls)), "", us(cpuPlain / double(libCalls)),
            fmt("%.2f", cpuLib / cpuPlain), "<= 1.5", verdict(cpuLib <= 1.5 * cpuPlain));

        /* ---- where an exchange's cost and allocations come from: the
         * asyn calls alone, on the same port ---- */
        const int n = 2000;
        AllocCounts c0 = allocCountSelf();
        double cc0 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
        for (int k = 0; k < n; k++) {
            asynUser *u = NULL;
            if (pasynOctetSyncIO->connect("R0", 0, &u, NULL) == asynSuccess || u)
                pasynOctetSyncIO->disconnect(u);
        }
        double cc1 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
        AllocCounts c1 = allocCountSelf();
        asynUser *u = NULL;
        double perWr = NAN, cpuWr = NAN;
        if (pasynOctetSyncIO->connect("R0", 0, &u, NULL) == asynSuccess) {
            char req[8] = { 1, 0, RCVR_MSG_BPM_READ, 7, 0, 0, 0, 0 };
            char rep[16];
            size_t nout, nin;
            int eom;
            AllocCounts w0 = allocCountSelf();
            double wc0 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
            for (int k = 0; k < n; k++)
                pasynOctetSyncIO->writeRead(u, req, sizeof req, rep, sizeof rep,
                                            1.0, &nout, &nin, &eom);
            double wc1 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
            AllocCounts w1 = allocCountSelf();
            perWr = double(w1.allocs - w0.allocs) / n;
            cpuWr = (wc1 - wc0) / n;
            pasynOctetSyncIO->disconnect(u);
        }
        double cpuConn = (cc1 - cc0) / n;
        double cpuEx = cpuLib / double(libCalls);
        /* a receiver connects its asyn user once and keeps it, so these
         * two say what an exchange no longer does: connect and disconnect
         * a user, and take the port through the port's thread */
        row("2", "  for comparison: asyn connect + disconnect (not per exchange)", us(cpuConn),
            "", "", "", "(info)", "");
        row("2", "  for comparison: pasynOctetSyncIO writeRead (BPM read)", us(cpuWr),
            "", us(cpuPlain / double(libCalls)), fmt("%.2f", cpuWr / (cpuPlain / double(libCalls))),
            "(info)", "");
        row("2", "  exchange less that writeRead (negative: the exchange is cheaper)", us(cpuEx - cpuWr),
            "", "", "", "(info)", "");

        if (allocCountEnabled() && libCalls) {
            double perEx = double(a1.allocs - a0.allocs) / double(libCalls);
            double freesPerEx = double(a1.frees - a0.frees) / double(libCalls);
            double perConn = double(c1.allocs - c0.allocs) / n;
            (void)perConn;
            allocPerEx = perEx;
            row("7", "heap allocations per exchange, total (all types)",
                fmt("%.2f", perEx), fmt("frees %.2f", freesPerEx), "", "",
                "", "");
            /* the asyn user and the message buffers are kept per receiver */
            row("7", "  for comparison: asyn connect + disconnect (not per exchange)",
                fmt("%.2f", double(c1.allocs - c0.allocs) / n), "", "", "", "", "");
            row("7", "  for comparison: pasynOctetSyncIO writeRead",
                fmt("%.2f", perWr), "", "", "", "", "");
            row("7", "  per exchange, after the receiver's first", fmt("%.2f", perEx),
                "", "", "", "= 0", verdict(perEx < 0.01));
        } else if (!allocCountEnabled()) {
            note("allocation counting is not built in (sanitizer build)");
        }
    }

    /* ---- the IOC: 24 receivers attached as a start-up script would ---- */
    std::string dbdDir = opt.top + "/dbd";
    std::string dbDir = opt.top + "/bench";
    testdbPrepare();
    testdbReadDatabase("cavRcvrBench.dbd", dbdDir.c_str(), NULL);
    cavRcvrBench_registerRecordDeviceDriver(pdbbase);
    for (int r = 0; r < nRcvrs; r++) {
        char cmd[64], macros[16];
        snprintf(cmd, sizeof cmd, "cavityRcvrInit %d R%d drvRcvrUdpInit", r, r);
        if (iocshCmd(cmd) != 0) {
            fprintf(stderr, "cavRcvrBench: \"%s\" failed\n", cmd);
            return 1;
        }
        snprintf(macros, sizeof macros, "N=%d", r);
        testdbReadDatabase("cavRcvrBench.db", dbDir.c_str(), macros);
    }
    /* the poll threads publish their settings bytes as they start */
    bool devs = waitFor([&] {
        for (int r = 0; r < nRcvrs; r++) {
            if (!accDev[r])
                accDev[r] = findDev("RcvrAcc%d", r);
            if (!pollDev[r])
                pollDev[r] = findDev("RcvrPoll%d", r);
            if (!accDev[r] || !pollDev[r])
                return false;
        }
        return true;
    }, 10.0);
    if (!devs) {
        fprintf(stderr, "cavRcvrBench: the poll threads did not register "
                        "RcvrAcc<n>/RcvrPoll<n>\n");
        return 1;
    }
    /* first of all, no thread spins at period 0 */
    for (int r = 0; r < nRcvrs; r++)
        setPoll(r, 0, 1);
    testIocInitOk();

    /* Every receiver starts with its settings lost: let each recover once
     * and read its system block, at period 1. */
    for (int r = 0; r < nRcvrs; r++)
        setPoll(r, 1, 1);
    uint64_t atStart[nRcvrs];
    for (int r = 0; r < nRcvrs; r++)
        atStart[r] = seen[r].bpmReads.load();
    bool recovered = waitFor([&] {
        for (int r = 0; r < nRcvrs; r++)
            if (sim.settingsLost(r) || seen[r].bpmReads.load() < atStart[r] + 3)
                return false;
        return true;
    }, 20.0);
    if (!recovered)
        note("not every receiver recovered within 20 s; figures below may include recoveries");
    for (int r = 0; r < nRcvrs; r++)
        setPoll(r, 0, 1);
    for (int r = 0; r < nRcvrs; r++)
        waitQuiet(r, 3.0);

    /* ---- 3: one receiver's poll cycle at period 0 ---- */
    double cycleMedian = NAN, exPerCycle = NAN, allocPerCycle = NAN;
    {
        const int r = 0;
        pid_t tid = threadByName("Rcvr0_Read");
        AllocCounts p0{0, 0}, p1{0, 0};
        /* a thread that never allocated has no counts yet: zero */
        bool haveAlloc = tid && allocCountEnabled();
        if (haveAlloc && !allocCountThread(tid, &p0))
            p0 = AllocCounts{0, 0};
        uint64_t c0 = seen[r].bpmReads.load(), q0 = seen[r].requests.load();

        trackN.store(0);
        trackRcvr.store(r);
        setPoll(r, 1, 0);
        waitFor([&] { return trackN.load() > 0; }, 3.0);
        double t0 = now();
        waitFor([&] { return now() - t0 >= cycleWindow || trackN.load() >= trackTimes.size(); },
                cycleWindow + 1);
        setPoll(r, 0, 1);
        waitQuiet(r, 3.0);
        trackRcvr.store(-1);

        uint64_t c1 = seen[r].bpmReads.load(), q1 = seen[r].requests.load();
        if (haveAlloc && !allocCountThread(tid, &p1))
            p1 = AllocCounts{0, 0};
        size_t n = std::min(trackN.load(), trackTimes.size());
        std::vector<double> cyc;
        for (size_t i = 1; i < n; i++)
            cyc.push_back(trackTimes[i] - trackTimes[i - 1]);
        Stats s = stats(cyc);
        cycleMedian = s.median;
        exPerCycle = c1 > c0 ? double(q1 - q0) / double(c1 - c0) : NAN;
        double rate = n > 1 ? double(n - 1) / (trackTimes[n - 1] - trackTimes[0]) : NAN;
        double ratio = cycleMedian / (5 * baseRtt);
        row("3", "poll cycle, 1 receiver, period 0: cycles per second",
            fmt("%.0f /s", rate), "", "", "", "", "");
        row("3", fmt("poll cycle time (%.2f exchanges per cycle)", exPerCycle),
            us(cycleMedian), spreadUs(s), fmt("5 x %s", us(baseRtt).c_str()),
            fmt("%.2f", ratio), "<= 1.2", verdict(ratio <= 1.2));
        /* the same cycle made of plain round trips of the same types */
        double sameTypes = baseStats[0].median + baseStats[1].median +
                           baseStats[2].median + baseStats[3].median;
        row("3", "poll cycle time vs its own 4 exchanges' baselines",
            us(cycleMedian), "", us(sameTypes), fmt("%.2f", cycleMedian / sameTypes),
            "(info)", "");
        if (haveAlloc && c1 > c0) {
            allocPerCycle = double(p1.allocs - p0.allocs) / double(c1 - c0);
            row("7", "heap allocations per poll cycle (poll thread)",
                fmt("%.2f", allocPerCycle),
                fmt("frees %.2f", double(p1.frees - p0.frees) / double(c1 - c0)),
                "", "", "", "");
        } else if (allocCountEnabled()) {
            note("poll thread Rcvr0_Read not found for allocation counting");
        }
    }

    /* ---- 4: 24 receivers at once, and 24 plain clients ---- */
    {
        std::vector<double> libRate, baseRate, libFair, baseFair, libCpu, baseCpu;
        for (int round = 0; round < rounds24; round++) {
            /* 24 plain clients, one thread each, the cycle's 4 exchanges */
            {
                std::atomic<bool> stop{false};
                std::atomic<int> ready{0};
                std::vector<std::thread> th;
                std::vector<pid_t> clientTid(nRcvrs, 0);
                uint64_t q0 = 0, q1 = 0;
                for (int r = 0; r < nRcvrs; r++)
                    th.emplace_back([&, r] {
                        PlainClient c(sim.port(r));
                        clientTid[size_t(r)] = pid_t(syscall(SYS_gettid));
                        ready.fetch_add(1);
                        while (!stop.load(std::memory_order_relaxed)) {
                            for (int i = 0; i < 4; i++)
                                c.roundTrip(xs[size_t(i)]);
                        }
                    });
                waitFor([&] { return ready.load() == nRcvrs; }, 5.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::vector<uint64_t> b0(nRcvrs), b1(nRcvrs);
                for (int r = 0; r < nRcvrs; r++)
                    b0[size_t(r)] = seen[r].bpmReads.load();
                q0 = totalRequests();
                double cpu0 = clientCpu(), t0 = now();
                std::vector<double> same = windowSleep(window, clientTid);
                double cpu1 = clientCpu(), t1 = now();
                q1 = totalRequests();
                for (int r = 0; r < nRcvrs; r++)
                    b1[size_t(r)] = seen[r].bpmReads.load();
                stop.store(true);
                for (auto &t : th)
                    t.join();
                uint64_t mn, mx, sum;
                cycleSpread(b0, b1, mn, mx, sum);
                if (verboseRun)
                    dumpCycles("plain clients", b0, b1, same);
                baseRate.push_back(double(q1 - q0) / (t1 - t0));
                baseFair.push_back(mx ? double(mn) / double(mx) : 0);
                baseCpu.push_back(sum ? (cpu1 - cpu0) / double(sum) * 1000 : NAN);
            }
            /* the 24 poll threads at period 0 */
            {
                std::vector<uint64_t> b0(nRcvrs), b1(nRcvrs), s0(nRcvrs);
                std::vector<pid_t> pollTid(nRcvrs, 0);
                if (verboseRun)
                    for (int r = 0; r < nRcvrs; r++) {
                        char name[32];
                        snprintf(name, sizeof name, "Rcvr%d_Read", r);
                        pollTid[size_t(r)] = threadByName(name);
                    }
                for (int r = 0; r < nRcvrs; r++)
                    s0[size_t(r)] = seen[r].bpmReads.load();
                for (int r = 0; r < nRcvrs; r++)
                    setPoll(r, 1, 0);
                /* a thread may be in its 1 s sleep: wait until all run */
                bool all = waitFor([&] {
                    for (int r = 0; r < nRcvrs; r++)
                        if (seen[r].bpmReads.load() < s0[size_t(r)] + 2)
                            return false;
                    return true;
                }, 3.0);
                if (!all)
                    note("24 receivers: not every poll thread started within 3 s");
                for (int r = 0; r < nRcvrs; r++)
                    b0[size_t(r)] = seen[r].bpmReads.load();
                uint64_t q0 = totalRequests();
                double cpu0 = clientCpu(), t0 = now();
                std::vector<double> same = windowSleep(window, pollTid);
                double cpu1 = clientCpu(), t1 = now();
                uint64_t q1 = totalRequests();
                for (int r = 0; r < nRcvrs; r++)
                    b1[size_t(r)] = seen[r].bpmReads.load();
                for (int r = 0; r < nRcvrs; r++)
                    setPoll(r, 0, 1);
                for (int r = 0; r < nRcvrs; r++)
                    waitQuiet(r, 3.0);
                uint64_t mn, mx, sum;
                cycleSpread(b0, b1, mn, mx, sum);
                if (verboseRun)
                    dumpCycles("poll threads", b0, b1, same);
                libRate.push_back(double(q1 - q0) / (t1 - t0));
                libFair.push_back(mx ? double(mn) / double(mx) : 0);
                libCpu.push_back(sum ? (cpu1 - cpu0) / double(sum) * 1000 : NAN);
            }
        }
        auto range = [](const Stats &s, const char *f) {
            return fmt("%s..%s", fmt(f, s.min).c_str(), fmt(f, s.max).c_str());
        };
        Stats lr = stats(libRate), br = stats(baseRate);
        Stats lf = stats(libFair), bf = stats(baseFair);
        Stats lc = stats(libCpu), bc = stats(baseCpu);
        double ratio = lr.median / br.median;
        row("4", fmt("24 receivers, period 0: exchanges per second (%d rounds)", rounds24),
            fmt("%.0f /s", lr.median), range(lr, "%.0f"), fmt("%.0f /s", br.median),
            fmt("%.2f", ratio), ">= 0.6", verdict(ratio >= 0.6));
        row("4", "24 receivers: fairness, min/max cycles per receiver",
            fmt("%.2f", lf.median), range(lf, "%.2f"), fmt("%.2f", bf.median), "",
            ">= 0.5", verdict(lf.min >= 0.5));
        row("4", "24 receivers: client CPU seconds per 1000 cycles",
            fmt("%.4f s", lc.median), range(lc, "%.4f"), fmt("%.4f s", bc.median),
            fmt("%.2f", lc.median / bc.median), "(info)", "");
    }

    /* ---- 5: a record write until the datagram reaches the receiver ---- */
    {
        const int r = 1;
        char name[32];
        snprintf(name, sizeof name, "BENCH:%d:Bpm1", r);
        DBADDR addr;
        if (dbNameToAddr(name, &addr) != 0) {
            note(fmt("record %s not found", name));
        } else {
            unsigned long lost = 0;
            epicsInt32 value = 0;
            uint64_t rng = 12345;
            auto measure = [&](std::vector<double> &lat, std::vector<double> &passed) {
                const double cap = now() + 20.0;
                for (int k = 0; k < writes && now() < cap; k++) {
                    value = value % 30000 + 1;
                    uint32_t want = (1u << 16 | uint32_t(value)) + 1;
                    uint64_t c0 = seen[r].bpmReads.load();
                    double t0 = now();
                    long st = dbPutField(&addr, DBR_LONG, &value, 1);
                    bool got = st == 0 && waitFor([&] {
                        return seen[r].lastWrite.load(std::memory_order_acquire) == want;
                    }, 2.0);
                    if (!got) {
                        lost++;
                        continue;
                    }
                    lat.push_back(seen[r].lastWriteTime.load(std::memory_order_relaxed) - t0);
                    /* poll cycles that began while this write waited */
                    passed.push_back(double(seen[r].bpmReads.load() - c0));
                    /* writes come at random points of the poll cycle */
                    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(50 + (rng >> 33) % 250));
                }
            };
            std::vector<double> quiet, busy, quietPassed, busyPassed;
            quiet.reserve(size_t(writes));
            busy.reserve(size_t(writes));
            quietPassed.reserve(size_t(writes));
            busyPassed.reserve(size_t(writes));
            measure(quiet, quietPassed);
            uint64_t s0 = seen[r].bpmReads.load();
            setPoll(r, 1, 0);
            if (!waitFor([&] { return seen[r].bpmReads.load() >= s0 + 2; }, 3.0))
                note("record write: the poll thread did not start within 3 s");
            uint64_t b0 = seen[r].bpmReads.load();
            double t0 = now();
            measure(busy, busyPassed);
            double t1 = now();
            uint64_t b1 = seen[r].bpmReads.load();
            setPoll(r, 0, 1);
            waitQuiet(r, 3.0);
            if (lost)
                note(fmt("record write: %lu writes did not reach the receiver", lost));
            Stats q = stats(quiet), b = stats(busy);
            double wr = baseStats[5].median;
            row("5", "record write (dbPutField) to datagram, poll thread idle",
                us(q.median), fmt("p99 %s", us(q.p99).c_str()), us(wr),
                fmt("%.2f", q.median / wr), "(info)", "");
            row("5", fmt("record write, poll thread busy (period 0, %.0f cycles/s meanwhile)",
                         double(b1 - b0) / (t1 - t0)),
                us(b.median), fmt("p99 %s", us(b.p99).c_str()), us(wr),
                fmt("%.2f", b.median / wr), "p99 <= 1 ms", verdict(b.p99 <= 1e-3));
            Stats bp = stats(busyPassed);
            row("5", "record write, poll thread busy: poll cycles begun during one write",
                fmt("%.0f", bp.median), fmt("p99 %.0f, max %.0f", bp.p99, bp.max),
                "", "", "(info)", "");
        }
    }

    /* ---- 6: 24 receivers at the normal period of 1 s ---- */
    {
        for (int r = 0; r < nRcvrs; r++)
            setPoll(r, 1, 1);
        uint64_t s0[nRcvrs];
        for (int r = 0; r < nRcvrs; r++)
            s0[r] = seen[r].bpmReads.load();
        /* every thread is past its first cycle */
        waitFor([&] {
            for (int r = 0; r < nRcvrs; r++)
                if (seen[r].bpmReads.load() < s0[r] + 1)
                    return false;
            return true;
        }, 3.0);
        uint64_t c0 = 0, c1 = 0;
        for (int r = 0; r < nRcvrs; r++)
            c0 += seen[r].bpmReads.load();
        double cpu0 = clientCpu(), t0 = now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idleWindow));
        double cpu1 = clientCpu(), t1 = now();
        for (int r = 0; r < nRcvrs; r++)
            c1 += seen[r].bpmReads.load();
        double share = (cpu1 - cpu0) / (t1 - t0);
        row("6", fmt("idle: 24 receivers at 1 s for %.0f s (%.1f cycles/s): CPU share of one core",
                     t1 - t0, double(c1 - c0) / (t1 - t0)),
            fmt("%.3f %%", share * 100), "", "", "", "<= 0.6 %", verdict(share <= 0.006));
    }

    /* ---- 8: a silent receiver beside healthy ones, all at 1 s ---- */
    {
        const int S = 4;            /* the silent one; 0..S-1 stay healthy */
        const double period = 1.0;
        for (int r = S + 1; r < nRcvrs; r++)
            setPoll(r, 0, 1);
        for (int r = S + 1; r < nRcvrs; r++)
            waitQuiet(r, 3.0);
        for (int r = 0; r <= S; r++)
            setPoll(r, 1, int(period));
        uint64_t s0[nRcvrs];
        for (int r = 0; r <= S; r++)
            s0[r] = seen[r].bpmReads.load();
        waitFor([&] {
            for (int r = 0; r <= S; r++)
                if (seen[r].bpmReads.load() < s0[r] + 1)
                    return false;
            return true;
        }, 3.0);
        auto online = [&] { return __atomic_load_n(&rcvrOnln[S], __ATOMIC_RELAXED) != 0; };
        if (!waitFor(online, 5.0))
            note(fmt("silent receiver: receiver %d was not online before it fell silent", S));

        char name[32];
        snprintf(name, sizeof name, "BENCH:%d:Bpm1", S);
        DBADDR addr;
        bool haveRec = dbNameToAddr(name, &addr) == 0;
        if (!haveRec)
            note(fmt("record %s not found", name));

        /* healthy periods and writes to the silent one, in one window */
        for (int r = 0; r < S; r++) {
            seen[r].longestGap.store(0);
            seen[r].gapSum.store(0);
            seen[r].gapN.store(0);
        }
        gapsOn.store(true);
        uint64_t c0[nRcvrs];
        for (int r = 0; r < S; r++)
            c0[r] = seen[r].bpmReads.load();
        sim.setSilent(S, true);
        const double t0 = now();
        std::vector<double> wrTime;
        int inAlarm = 0;
        uint64_t rng = 424242;
        epicsInt32 value = 100;
        while (haveRec && int(wrTime.size()) < silentWrites && now() - t0 < 40.0) {
            /* at any point of the poll thread's time-outs, yields and sleep */
            rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
            std::this_thread::sleep_for(std::chrono::milliseconds((rng >> 33) % 1000));
            value = value % 30000 + 1;
            double w0 = now();
            dbPutField(&addr, DBR_LONG, &value, 1);
            double w1 = now();
            dbCommon *prec = addr.precord;
            dbScanLock(prec);
            bool alarmed = prec->stat == WRITE_ALARM && prec->sevr == INVALID_ALARM;
            dbScanUnlock(prec);
            wrTime.push_back(w1 - w0);
            inAlarm += alarmed;
            if (verboseRun)
                fprintf(stderr, "cavRcvrBench: write to silent receiver %d at %.2f s: "
                                "%.3f s, %s\n", S, w0 - t0, w1 - w0,
                        alarmed ? "WRITE/INVALID" : "no write alarm");
        }
        double rest = t0 + silentWindow - now();
        if (rest > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(rest));
        gapsOn.store(false);
        const double t1 = now();
        double longest = 0, gapSum = 0;
        uint64_t gapN = 0, cMin = UINT64_MAX, cMax = 0;
        for (int r = 0; r < S; r++) {
            /* a gap still open at the end counts too */
            double open = t1 - seen[r].lastBpmRead.load();
            longest = std::max({longest, seen[r].longestGap.load(), open});
            gapSum += seen[r].gapSum.load();
            gapN += seen[r].gapN.load();
            uint64_t c = seen[r].bpmReads.load() - c0[r];
            cMin = std::min(cMin, c);
            cMax = std::max(cMax, c);
            if (verboseRun)
                fprintf(stderr, "cavRcvrBench: healthy receiver %d: %llu cycles, "
                                "longest gap %.3f s\n", r, (unsigned long long)c,
                        std::max(seen[r].longestGap.load(), open));
        }
        double limit = period + 0.5;
        row("8", fmt("silent receiver beside %d healthy, all at %.0f s, %.0f s: longest gap "
                     "between cycles of a healthy one", S, period, t1 - t0),
            fmt("%.3f s", longest),
            fmt("mean %.3f s, %llu..%llu cycles", gapN ? gapSum / double(gapN) : NAN,
                (unsigned long long)cMin, (unsigned long long)cMax),
            fmt("%.0f s period", period), fmt("%.2f", longest / period),
            fmt("<= %.1f s", limit), verdict(gapN > 0 && longest <= limit));
        if (haveRec) {
            Stats w = stats(wrTime);
            row("8", fmt("record write (dbPutField) to the silent receiver, %zu writes: until done",
                         wrTime.size()),
                fmt("%.3f s", w.median),
                fmt("max %.3f s, %d/%zu WRITE/INVALID", w.max, inAlarm, wrTime.size()),
                "", "", "max <= 3.5 s",
                verdict(w.n > 0 && w.max <= 3.5 && inAlarm == int(w.n)));
        }
        sim.setSilent(S, false);

        /* falling silent until the online flag reads 0, and back */
        std::vector<double> offTime, backTime;
        int lostRounds = 0;
        for (int k = 0; k < offlineRounds; k++) {
            if (!waitFor(online, 10.0)) {
                lostRounds++;
                continue;
            }
            rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
            std::this_thread::sleep_for(std::chrono::milliseconds((rng >> 33) % 1000));
            sim.setSilent(S, true);
            double f0 = now();
            bool off = waitFor([&] { return !online(); }, 10.0);
            double f1 = now();
            sim.setSilent(S, false);
            if (!off) {
                lostRounds++;
                continue;
            }
            offTime.push_back(f1 - f0);
            if (waitFor(online, 10.0))
                backTime.push_back(now() - f1);
            if (verboseRun)
                fprintf(stderr, "cavRcvrBench: receiver %d silent: offline after %.3f s\n",
                        S, f1 - f0);
        }
        if (lostRounds)
            note(fmt("silent receiver: %d round(s) without an online/offline change in 10 s",
                     lostRounds));
        Stats o = stats(offTime), b = stats(backTime);
        row("8", fmt("receiver falling silent at %.0f s period: until it reads offline "
                     "(%zu times)", period, offTime.size()),
            fmt("%.3f s", o.median), fmt("max %.3f s", o.max), "", "", "max <= 3.5 s",
            verdict(o.n == size_t(offlineRounds) && o.max <= 3.5));
        row("8", "  and once it answers again: until it reads online",
            fmt("%.3f s", b.median), fmt("max %.3f s", b.max), "", "", "(info)", "");
        for (int r = 0; r <= S; r++)
            setPoll(r, 0, 1);
    }

    /* ---- 9: boot time with receivers that do not answer ---- */
    {
        double alive = bootSeconds(opt.top, sim, "NO", 120.0);
        for (int r = 0; r < nRcvrs; r++)
            sim.setSilent(r, true);
        double dead = bootSeconds(opt.top, sim, "NO", 120.0);
        double deadPush = bootSeconds(opt.top, sim, "YES", 120.0);
        for (int r = 0; r < nRcvrs; r++)
            sim.setSilent(r, false);
        row("9", "IOC start to iocRun, 24 receivers, all answer", fmt("%.2f s", alive), "",
            "", "", "(info)", "");
        row("9", "IOC start to iocRun, 24 receivers, none answers", fmt("%.2f s", dead), "",
            fmt("%.2f s", alive), "", "<= 10 s", verdict(dead <= 10.0));
        row("9", "  the same with PUSH=YES", fmt("%.2f s", deadPush), "", fmt("%.2f s", alive),
            "", "<= 10 s", verdict(deadPush <= 10.0));
    }

    if (allocCountEnabled() && !std::isnan(allocPerCycle)) {
        /* per exchange as measured above on the bench thread */
        double perEx = allocPerEx;
        double loop = allocPerCycle - exPerCycle * perEx;
        row("7", fmt("  poll loop itself: per cycle less %.2f exchanges x %.2f",
                     exPerCycle, perEx),
            fmt("%.2f", loop), "", "", "", "= 0", verdict(std::fabs(loop) < 0.01));
    }

    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    /* a run under taskset has fewer: say so, the figures depend on it */
    cpu_set_t usable;
    int usableN = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : int(cores);
#ifdef STANDIN_ASYN
    const char *platform = "the stand-ins of asyn, devBusMapped and devGenVar";
#else
    char platform[64];
    snprintf(platform, sizeof(platform), "the real asyn R%d-%d", ASYN_VERSION, ASYN_REVISION);
#endif
    printf("\ncavRcvrBench: %ld cores online (%d in its CPU set), %s, run took %.0f s%s\n\n",
           cores, usableN, platform, now() - started,
           opt.quick ? " (quick run: short windows)" : "");
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row &a, const Row &b) { return a.item < b.item; });
    printTable(stdout);
    printf("\nspread: p10 / p90 of the samples, or min..max over the rounds; "
           "times in microseconds unless a cell gives seconds.\n");
    for (auto &n : notes)
        printf("note: %s\n", n.c_str());
    printf("%d target(s) missed\n", misses);
    fflush(stdout);
    fflush(stderr);
    /* The poll threads run until the process ends, as in an IOC: leave
     * without tearing anything down under them. */
    _exit(0);
}

