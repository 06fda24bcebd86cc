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
 *      write to it, and how soon it reads offline;
 *   9. the example IOC's start with 24 receivers, answering or not, or
 *      answering a little within the version read's wait at attach;
 *  10. two receivers far slower than the loopback (0.3 s and 1.5 s round
 *      trips), polled at 1 s while records write to them: requests per
 *      exchange, whether they stay online, whether each write goes once;
 * and prints one table with medians, spread, ratios and the targets. Each
 * of these is a phase of its own below; main runs them in this order
 * (the allocations of 7 are measured along with 2 and 3).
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
#include "drvBpmCavRcvrStats.h"
#include "drvBpmCavRcvrUdp.h"

#include "cavRcvrSim.h"

#include "allocCount.h"

extern "C" int cavRcvrBench_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

const int nRcvrs = RCVR_MAX_INSTANCES;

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

void sleepFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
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

/* The pseudo-random pauses that put writes and silences at any point of a
 * poll cycle: the same sequence in every run. */
class Lcg {
public:
    explicit Lcg(uint64_t seed) : s_(seed) {}
    /* a number in 0 .. n - 1 */
    uint64_t below(uint64_t n)
    {
        s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (s_ >> 33) % n;
    }

private:
    uint64_t s_;
};

/* ---------------------------------------------------------------------- */
/* What the simulator sees                                                 */

/* The library's exchange figures and the simulator's request count of one
 * receiver, taken together at the first send of an exchange: at that
 * moment every earlier exchange is over (the receiver's link passes one at
 * a time), so the two cover exactly the same exchanges. */
struct ExchangeMark {
    std::atomic<bool> wanted{false};
    std::atomic<bool> taken{false};
    uint64_t   requests = 0;                /* requests before this exchange's */
    epicsInt32 figures[RCVR_STAT_NUM_VARS] = {};  /* counters before it */
    double     time = 0;
};

struct RcvrSeen {
    std::atomic<uint64_t> requests{0};
    uint8_t               lastTask = 0;      /* of the last request, serving thread only */
    ExchangeMark          mark;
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

/* Filled in by the simulator's serving threads, through onRequest */
class SimSeen {
public:
    RcvrSeen rcvr[nRcvrs];

    /* BPM read times of one receiver: its cycle starts */
    std::atomic<int>    trackRcvr{-1};
    std::vector<double> trackTimes;
    std::atomic<size_t> trackN{0};

    /* while set, every receiver keeps its gaps between cycle starts */
    std::atomic<bool>   gapsOn{false};

    /* Receivers watched one by one (slowRcvrs): their cycle starts, told
     * apart from a BPM read sent again by the task id, and the sends of
     * each value written to BPM register 1. */
    static const int    slowN = 2;
    std::atomic<int>    slowRcvr[slowN] = {{-1}, {-1}};
    std::vector<double> slowStarts[slowN];
    std::atomic<size_t> slowStartN[slowN] = {{0}, {0}};
    std::unique_ptr<std::atomic<uint32_t>[]> slowSends[slowN];

    SimSeen() : trackTimes(200000, 0.0)
    {
        for (int k = 0; k < slowN; k++) {
            slowStarts[k].assign(20000, 0.0);
            slowSends[k].reset(new std::atomic<uint32_t>[65536]);
        }
    }

    /* watches receiver r in slot k from now on (r -1: none) */
    void watchSlow(int k, int r)
    {
        slowRcvr[k].store(-1);
        slowStartN[k].store(0);
        for (size_t v = 0; v < 65536; v++)
            slowSends[k][v].store(0);
        slowRcvr[k].store(r);
    }

    /* Asks for receiver r's mark at the first send of its next exchange and
     * waits for it; false when none began within timeout. */
    bool takeMark(int r, double timeout)
    {
        ExchangeMark &m = rcvr[r].mark;
        m.taken.store(false);
        m.wanted.store(true);
        bool ok = waitFor([&] { return m.taken.load(std::memory_order_acquire); }, timeout);
        m.wanted.store(false);
        return ok;
    }

    void onRequest(int r, const cavRcvrSim::Request &q)
    {
        if (r < 0 || r >= nRcvrs)
            return;
        RcvrSeen &s = rcvr[r];
        if (!s.haveClock.load(std::memory_order_relaxed)) {
            clockid_t id;
            if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
                s.cpuClock = id;
                s.tid = pid_t(syscall(SYS_gettid));
                s.haveClock.store(true, std::memory_order_release);
            }
        }
        /* a request sent again carries the task id of the one before it */
        bool first = q.task != s.lastTask;
        s.lastTask = q.task;
        if (first && s.mark.wanted.load(std::memory_order_relaxed) &&
            !s.mark.taken.load(std::memory_order_relaxed)) {
            rcvrStatGet(unsigned(r), s.mark.figures);
            s.mark.figures[RCVR_STAT_EXCHANGE]--;       /* counted before it was sent */
            s.mark.requests = s.requests.load(std::memory_order_relaxed);
            s.mark.time = q.time;
            s.mark.taken.store(true, std::memory_order_release);
        }
        for (int k = 0; k < slowN; k++) {
            if (slowRcvr[k].load(std::memory_order_relaxed) != r)
                continue;
            if (first && q.type == cavRcvrSim::msgBpmRead) {
                size_t i = slowStartN[k].load(std::memory_order_relaxed);
                if (i < slowStarts[k].size()) {
                    slowStarts[k][i] = q.time;
                    slowStartN[k].store(i + 1, std::memory_order_release);
                }
            } else if (q.type == cavRcvrSim::msgBpmWrite && q.addr == 1 &&
                       q.payload.size() >= 2) {
                slowSends[k][(size_t(q.payload[0]) << 8) | q.payload[1]].fetch_add(1);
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

    /* poll cycles begun at receiver r so far */
    uint64_t cycles(int r) const { return rcvr[r].bpmReads.load(); }

    /* the same for receivers from .. to - 1 (the others 0) */
    std::vector<uint64_t> allCycles(int from = 0, int to = nRcvrs) const
    {
        std::vector<uint64_t> c(nRcvrs, 0);
        for (int r = from; r < to; r++)
            c[size_t(r)] = cycles(r);
        return c;
    }

    /* Waits until each receiver from .. to - 1 has begun more cycles than
     * it had in since. */
    bool waitCycles(const std::vector<uint64_t> &since, uint64_t more, double timeout,
                    int from = 0, int to = nRcvrs) const
    {
        return waitFor([&] {
            for (int r = from; r < to; r++)
                if (cycles(r) < since[size_t(r)] + more)
                    return false;
            return true;
        }, timeout);
    }

    uint64_t requests() const
    {
        uint64_t n = 0;
        for (auto &s : rcvr)
            n += s.requests.load(std::memory_order_relaxed);
        return n;
    }

    /* Waits until receiver r's request count has not moved for 30 ms. */
    bool waitQuiet(int r, double timeout) const
    {
        uint64_t last = rcvr[r].requests.load();
        double since = now();
        return waitFor([&] {
            uint64_t n = rcvr[r].requests.load();
            if (n != last) {
                last = n;
                since = now();
            }
            return now() - since >= 0.03;
        }, timeout);
    }

    void waitQuiet(int from, int to, double timeout) const
    {
        for (int r = from; r < to; r++)
            waitQuiet(r, timeout);
    }

    /* CPU seconds of everything but the simulator's serving threads */
    double clientCpu() const
    {
        double sim = 0;
        for (auto &s : rcvr)
            if (s.haveClock.load(std::memory_order_acquire))
                sim += cpuNow(s.cpuClock);
        return cpuNow(CLOCK_PROCESS_CPUTIME_ID) - sim;
    }
};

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

/* The message types of the library, the four of a poll cycle first */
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

/* where each one sits in exchanges() */
const size_t exBpmRead = 0, exBpmWrite = 5, cycleExchanges = 4;

/* The system calls that a client makes beside the plain client's send,
 * poll and recv: those of asyn's IP port, to tell what an exchange costs
 * through the port from what the library adds to it. */
struct ExtraCalls {
    bool flush = false;         /* a recv before the send, finding nothing */
    bool unconnected = false;   /* sendto with the address, the socket not connected */
    bool pollOut = false;       /* a poll for room before the send */
    bool recvFrom = false;      /* recvfrom with the sender's address */
};

/* Those of the IP port this benchmark is built with (its UDP socket is
 * not connected: it sends with sendto), and the flush that the exchange
 * asks the port for before its first send */
ExtraCalls portCalls()
{
    ExtraCalls c;
    c.flush = true;
    c.unconnected = true;
#ifndef STANDIN_ASYN
    /* the real drvAsynIPPort polls for room before each write, and reads
     * with recvfrom */
    c.pollOut = true;
    c.recvFrom = true;
#endif
    return c;
}

class PlainClient {
public:
    explicit PlainClient(uint16_t port, ExtraCalls extra = ExtraCalls()) : extra_(extra)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket");
        peer_.sin_family = AF_INET;
        peer_.sin_port = htons(port);
        peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!extra_.unconnected &&
            connect(fd_, reinterpret_cast<sockaddr *>(&peer_), sizeof peer_) != 0)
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
        if (extra_.flush)
            while (recv(fd_, rx_, sizeof rx_, MSG_DONTWAIT) > 0) {
            }
        if (extra_.pollOut) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) != 1)
                return false;
        }
        ssize_t sent = extra_.unconnected
                           ? sendto(fd_, m, 8 + x.outN, 0,
                                    reinterpret_cast<const sockaddr *>(&peer_), sizeof peer_)
                           : send(fd_, m, 8 + x.outN, 0);
        if (sent != ssize_t(8 + x.outN))
            return false;
        /* a few late replies to earlier requests may come first */
        for (int tries = 0; tries < 16; tries++) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1)
                return false;
            sockaddr_in from;
            socklen_t fromN = sizeof from;
            ssize_t n = extra_.recvFrom
                            ? recvfrom(fd_, rx_, sizeof rx_, 0,
                                       reinterpret_cast<sockaddr *>(&from), &fromN)
                            : recv(fd_, rx_, sizeof rx_, 0);
            if (n < 0)
                return false;
            if (n >= 4 && rx_[3] == task_)
                return x.inN == 0 || size_t(n) == 8 + x.inN;
        }
        return false;
    }

private:
    ExtraCalls  extra_;
    sockaddr_in peer_{};
    int         fd_ = -1;
    uint8_t     task_ = 0;
    uint8_t     tx_[8 + 64];
    uint8_t     rx_[1024];
};

/* ---------------------------------------------------------------------- */
/* Threads                                                                 */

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

/* Linux thread id of receiver r's poll thread, 0 when there is none */
pid_t pollThread(int r)
{
    char name[32];
    snprintf(name, sizeof name, "Rcvr%d_Read", r);
    return threadByName(name);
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

/* Sleeps for window seconds; when crowding is wanted, meanwhile samples
 * every 5 ms the CPU that each receiver's client thread last ran on, and
 * returns per receiver the mean number of client threads found on that CPU
 * in a sample (itself included): how crowded its CPU was. Empty otherwise. */
std::vector<double> windowSleep(double window, const std::vector<pid_t> &clients,
                                bool crowding)
{
    std::vector<double> crowd;
    if (!crowding) {
        sleepFor(window);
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
std::string seconds(double s) { return fmt("%.3f s", s); }

/* "min..max" over rounds, each in format f */
std::string range(const Stats &s, const char *f)
{
    return fmt("%s..%s", fmt(f, s.min).c_str(), fmt(f, s.max).c_str());
}

class Table {
public:
    /* One row; rows are printed by item, in the order they came. */
    void row(const std::string &item, const std::string &what, const std::string &median,
             const std::string &spread, const std::string &ref = "",
             const std::string &ratio = "", const std::string &target = "",
             const std::string &verdict = "")
    {
        rows_.push_back(Row{{item, what, median, spread, ref, ratio, target, verdict}});
    }

    std::string verdict(bool ok)
    {
        if (!ok)
            misses_++;
        return ok ? "PASS" : "MISS";
    }

    /* said at once on stderr, and again under the table */
    void note(const std::string &s)
    {
        notes_.push_back(s);
        fprintf(stderr, "cavRcvrBench: %s\n", s.c_str());
    }

    void print(FILE *f)
    {
        /* by item number: 10 after 9 */
        std::stable_sort(rows_.begin(), rows_.end(), [](const Row &a, const Row &b) {
            return atoi(a.c[0].c_str()) < atoi(b.c[0].c_str());
        });
        Row head{{"#", "measurement", "median", "spread", "baseline", "ratio", "target",
                  "result"}};
        size_t w[cols];
        for (int i = 0; i < cols; i++)
            w[i] = head.c[i].size();
        for (auto &r : rows_)
            for (int i = 0; i < cols; i++)
                w[i] = std::max(w[i], r.c[i].size());
        Row dash;
        for (int i = 0; i < cols; i++)
            dash.c[i] = std::string(w[i], '-');
        auto line = [&](const Row &r) {
            fprintf(f, "|");
            for (int i = 0; i < cols; i++)
                fprintf(f, " %-*s |", int(w[i]), r.c[i].c_str());
            fprintf(f, "\n");
        };
        line(head);
        line(dash);
        for (auto &r : rows_)
            line(r);
        fprintf(f, "\nspread: p10 / p90 of the samples, or min..max over the rounds; "
                   "times in microseconds unless a cell gives seconds.\n");
        for (auto &n : notes_)
            fprintf(f, "note: %s\n", n.c_str());
        fprintf(f, "%d target(s) missed\n", misses_);
    }

private:
    static const int cols = 8;
    /* item, measurement, median, spread, baseline, ratio, target, result */
    struct Row {
        std::string c[cols];
    };
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
    int misses_ = 0;
};

/* ---------------------------------------------------------------------- */
/* The run: its options, the simulator, the IOC's receivers and the table  */

struct Options {
    bool quick = false;     /* -q */
    bool verbose = false;   /* -v */
    std::string top;        /* -t */
};

/* How long each phase measures; -q shortens them all */
struct Windows {
    double window;          /* one 24-receiver round, each side */
    int    rounds24 = 3;
    double cycle;           /* one receiver at period 0 */
    double idle;            /* 24 receivers at 1 s */
    int    exRounds;        /* exchanges: rounds of ... */
    int    exBlock;         /* ... blocks of this many per type */
    int    writes;          /* record writes, each side */
    double silent;          /* beside a silent receiver */
    int    silentWrites;
    int    offlineRounds;
    double slowWarm;        /* slow receivers: learning their round trips */
    double slowWindow;      /* and measured */

    explicit Windows(bool quick)
        : window(quick ? 0.5 : 2.0), cycle(quick ? 1.0 : 3.0), idle(quick ? 3.0 : 10.0),
          exRounds(quick ? 4 : 10), exBlock(quick ? 50 : 200), writes(quick ? 200 : 1000),
          silent(quick ? 6.0 : 18.0), silentWrites(quick ? 3 : 10),
          offlineRounds(quick ? 2 : 4), slowWarm(quick ? 6.0 : 8.0),
          slowWindow(quick ? 25.0 : 45.0)
    {
    }
};

/* The settings bytes that the receivers' poll threads publish
 * ("RcvrAcc<n>": polled or not, "RcvrPoll<n>": the period in seconds) */
class PollSettings {
public:
    /* true once every receiver has both */
    bool find()
    {
        for (int r = 0; r < nRcvrs; r++) {
            if (!acc_[r])
                acc_[r] = findDev("RcvrAcc%d", r);
            if (!period_[r])
                period_[r] = findDev("RcvrPoll%d", r);
            if (!acc_[r] || !period_[r])
                return false;
        }
        return true;
    }

    void set(int r, int access, int period)
    {
        setByte(period_[r], period);
        setByte(acc_[r], access);
    }

    /* the same for receivers from .. to - 1 */
    void set(int from, int to, int access, int period)
    {
        for (int r = from; r < to; r++)
            set(r, access, period);
    }

private:
    static DevBusMappedDev findDev(const char *fmt, int r)
    {
        char name[32];
        snprintf(name, sizeof name, fmt, r);
        return devBusMappedFind(name);
    }

    static void setByte(DevBusMappedDev dev, int v)
    {
        rcvrSettingSet(static_cast<RcvrSettingRec *>(const_cast<void *>(dev->baseAddr)), v);
    }

    DevBusMappedDev acc_[nRcvrs] = {}, period_[nRcvrs] = {};
};

/* receiver r's online flag, as its records read it */
bool online(int r)
{
    epicsMutexMustLock(mtx[r]);
    bool on = rcvrOnln[r] != 0;
    epicsMutexUnlock(mtx[r]);
    return on;
}

/* the record the benchmark writes at receiver r */
bool bpmRecord(Table &table, int r, DBADDR *addr)
{
    char name[32];
    snprintf(name, sizeof name, "BENCH:%d:Bpm1", r);
    if (dbNameToAddr(name, addr) == 0)
        return true;
    table.note(fmt("record %s not found", name));
    return false;
}

/* What every phase works with, and the figures that later phases compare
 * against. */
struct Bench {
    Options opt;
    Windows win;
    SimSeen &seen;
    cavRcvrSim::Simulator &sim;
    PollSettings poll;
    Table table;
    const std::vector<Exchange> xs = exchanges();

    std::vector<Stats> baseline;        /* plain round trips, per exchange */
    double allocPerEx = NAN;            /* heap allocations per exchange */
    double exPerCycle = NAN;            /* exchanges per poll cycle */
    double allocPerCycle = NAN;         /* heap allocations per poll cycle */

    Bench(const Options &o, SimSeen &s, cavRcvrSim::Simulator &sm)
        : opt(o), win(o.quick), seen(s), sim(sm)
    {
    }

    double baseRtt() const { return baseline[exBpmRead].median; }
};

/* ---------------------------------------------------------------------- */
/* 1, 2, 7: exchanges, interleaved blocks of plain and library             */

/* Times n calls of once(); keeps the durations of those that succeed when
 * keep is set; returns how many failed. */
template <class Once>
unsigned long timeBlock(int n, bool keep, std::vector<double> &into, Once once)
{
    unsigned long failed = 0;
    for (int k = 0; k < n; k++) {
        double t0 = now();
        bool ok = once();
        double t1 = now();
        if (!ok)
            failed++;
        else if (keep)
            into.push_back(t1 - t0);
    }
    return failed;
}

struct ExchangeCosts {
    std::vector<Stats> lib;             /* rcvrUdpWriteRead, per exchange */
    Stats flushed, portLike;            /* BPM read: plain clients with extra calls */
    double cpuPortLike = NAN, cpuLibBpm = NAN, cpuPlainBpm = NAN; /* BPM read, per call */
    double cpuPlain = NAN, cpuLib = NAN; /* per exchange, all types */
    unsigned long libCalls = 0;
    AllocCounts allocs{0, 0};           /* of the library's exchanges */
};

ExchangeCosts timeExchanges(Bench &b)
{
    const std::vector<Exchange> &xs = b.xs;
    PlainClient plain(b.sim.port(0));
    ExtraCalls flushOnly;
    flushOnly.flush = true;
    PlainClient flushed(b.sim.port(0), flushOnly), portLike(b.sim.port(0), portCalls());
    std::vector<double> flushedT, portLikeT;
    std::vector<std::vector<double>> base(xs.size()), lib(xs.size());
    unsigned long plainFail = 0, libFail = 0;
    ExchangeCosts c;
    double cpuPlain = 0, cpuLib = 0, cpuPlainBpm = 0, cpuPortLike = 0, cpuLibBpm = 0;
    unsigned long bpmCalls = 0;
    const double cap = now() + 30.0;
    for (size_t i = 0; i < xs.size(); i++) {
        base[i].reserve(size_t(b.win.exRounds * b.win.exBlock));
        lib[i].reserve(size_t(b.win.exRounds * b.win.exBlock));
    }

    /* round -1 warms up and is not kept */
    for (int round = -1; round < b.win.exRounds && now() < cap; round++) {
        bool keep = round >= 0;
        for (size_t i = 0; i < xs.size(); i++) {
            const Exchange &x = xs[i];
            uint8_t in[RCVR_MSG_DATA_MAX];
            double c0 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
            plainFail += timeBlock(b.win.exBlock, keep, base[i],
                                   [&] { return plain.roundTrip(x); });
            double c1 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
            /* not in the plain client's CPU */
            double cp = c1;
            if (i == exBpmRead) {
                plainFail += timeBlock(b.win.exBlock, keep, flushedT,
                                       [&] { return flushed.roundTrip(x); });
                cp = cpuNow(CLOCK_THREAD_CPUTIME_ID);
                plainFail += timeBlock(b.win.exBlock, keep, portLikeT,
                                       [&] { return portLike.roundTrip(x); });
            }
            double c1l = cpuNow(CLOCK_THREAD_CPUTIME_ID);
            AllocCounts a0 = allocCountSelf();
            libFail += timeBlock(b.win.exBlock, keep, lib[i], [&] {
                return rcvrUdpWriteRead("R0", 0, x.type, x.addr, x.outN,
                                        x.outN ? x.out : NULL, x.inN,
                                        x.inN ? in : NULL) == 0;
            });
            AllocCounts a1 = allocCountSelf();
            double c2 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
            if (keep) {
                cpuPlain += c1 - c0;
                cpuLib += c2 - c1l;
                if (i == exBpmRead) {
                    cpuPlainBpm += c1 - c0;
                    cpuPortLike += c1l - cp;
                    cpuLibBpm += c2 - c1l;
                    bpmCalls += b.win.exBlock;
                }
                c.allocs.allocs += a1.allocs - a0.allocs;
                c.allocs.frees += a1.frees - a0.frees;
                c.libCalls += b.win.exBlock;
            }
        }
    }
    if (plainFail || libFail)
        b.table.note(fmt("exchanges: %lu plain and %lu library round trips failed",
                         plainFail, libFail));

    b.baseline.clear();
    for (size_t i = 0; i < xs.size(); i++) {
        b.baseline.push_back(stats(base[i]));
        c.lib.push_back(stats(lib[i]));
    }
    c.cpuPlainBpm = cpuPlainBpm / double(bpmCalls);
    c.cpuPortLike = cpuPortLike / double(bpmCalls);
    c.cpuLibBpm = cpuLibBpm / double(bpmCalls);
    c.flushed = stats(flushedT);
    c.portLike = stats(portLikeT);
    c.cpuPlain = cpuPlain / double(c.libCalls);
    c.cpuLib = cpuLib / double(c.libCalls);
    return c;
}

/* Where an exchange's cost and allocations come from: the asyn calls
 * alone, on the same port, CPU and allocations per call. */
struct AsynAlone {
    double cpuConn = NAN, allocConn = NAN;  /* connect + disconnect a user */
    double cpuWr = NAN, allocWr = NAN;      /* pasynOctetSyncIO writeRead */
};

AsynAlone timeAsynAlone()
{
    const int n = 2000;
    AsynAlone a;
    AllocCounts c0 = allocCountSelf();
    double cc0 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
    for (int k = 0; k < n; k++) {
        asynUser *u = NULL;
        if (pasynOctetSyncIO->connect("R0", 0, &u, NULL) == asynSuccess || u)
            pasynOctetSyncIO->disconnect(u);
    }
    double cc1 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
    AllocCounts c1 = allocCountSelf();
    a.cpuConn = (cc1 - cc0) / n;
    a.allocConn = double(c1.allocs - c0.allocs) / n;

    asynUser *u = NULL;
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
        a.allocWr = double(w1.allocs - w0.allocs) / n;
        a.cpuWr = (wc1 - wc0) / n;
        pasynOctetSyncIO->disconnect(u);
    }
    return a;
}

void exchangePhase(Bench &b)
{
    Table &t = b.table;
    const std::vector<Exchange> &xs = b.xs;
    ExchangeCosts c = timeExchanges(b);

    t.row("1", "baseline round trip, plain UDP client, BPM read",
          us(b.baseRtt()), spreadUs(b.baseline[0]));
    for (size_t i = 1; i < xs.size(); i++)
        t.row("1", fmt("baseline round trip, %s", xs[i].name),
              us(b.baseline[i].median), spreadUs(b.baseline[i]));
    for (size_t i = 0; i < xs.size(); i++) {
        double ratio = c.lib[i].median / b.baseline[i].median;
        t.row("2", fmt("rcvrUdpWriteRead, %s", xs[i].name),
              us(c.lib[i].median), spreadUs(c.lib[i]),
              us(b.baseline[i].median), fmt("%.2f", ratio), "<= 1.05",
              t.verdict(ratio <= 1.05));
    }
    /* what of an exchange's time is the port's system calls rather than
     * the library's code */
    double base0 = b.baseline[exBpmRead].median;
    t.row("2", "  for comparison: plain client with a recv finding nothing before each send "
               "(the flush), BPM read",
          us(c.flushed.median), spreadUs(c.flushed), us(base0),
          fmt("%.2f", c.flushed.median / base0), "(info)", "");
#ifdef STANDIN_ASYN
    const char *calls = "flush, sendto unconnected";
#else
    const char *calls = "flush, poll for room, sendto unconnected, recvfrom";
#endif
    t.row("2", fmt("  for comparison: plain client making the IP port's system calls (%s), "
                   "BPM read", calls),
          us(c.portLike.median), spreadUs(c.portLike), us(base0),
          fmt("%.2f", c.portLike.median / base0), "(info)", "");
    t.row("2", "  client CPU per BPM read: that client against the plain client",
          us(c.cpuPortLike), "", us(c.cpuPlainBpm), fmt("%.2f", c.cpuPortLike / c.cpuPlainBpm),
          "(info)", "");
    t.row("2", "  rcvrUdpWriteRead, BPM read, against that client",
          us(c.lib[exBpmRead].median), "", us(c.portLike.median),
          fmt("%.2f", c.lib[exBpmRead].median / c.portLike.median), "(info)", "");
    t.row("2", "  client CPU per BPM read: rcvrUdpWriteRead against that client",
          us(c.cpuLibBpm), "", us(c.cpuPortLike), fmt("%.2f", c.cpuLibBpm / c.cpuPortLike),
          "(info)", "");
    t.row("2", "client CPU per exchange (thread CPU time, all types)",
          us(c.cpuLib), "", us(c.cpuPlain), fmt("%.2f", c.cpuLib / c.cpuPlain), "<= 1.5",
          t.verdict(c.cpuLib <= 1.5 * c.cpuPlain));

    AsynAlone a = timeAsynAlone();
    /* a receiver connects its asyn user once and keeps it, so these two
     * say what an exchange no longer does: connect and disconnect a user,
     * and take the port through the port's thread */
    t.row("2", "  for comparison: asyn connect + disconnect (not per exchange)",
          us(a.cpuConn), "", "", "", "(info)", "");
    t.row("2", "  for comparison: pasynOctetSyncIO writeRead (BPM read)", us(a.cpuWr),
          "", us(c.cpuPlain), fmt("%.2f", a.cpuWr / c.cpuPlain), "(info)", "");
    t.row("2", "  exchange less that writeRead (negative: the exchange is cheaper)",
          us(c.cpuLib - a.cpuWr), "", "", "", "(info)", "");

    if (!allocCountEnabled()) {
        t.note("allocation counting is not built in (sanitizer build)");
        return;
    }
    if (!c.libCalls)
        return;
    b.allocPerEx = double(c.allocs.allocs) / double(c.libCalls);
    t.row("7", "heap allocations per exchange, total (all types)",
          fmt("%.2f", b.allocPerEx),
          fmt("frees %.2f", double(c.allocs.frees) / double(c.libCalls)), "", "", "", "");
    /* the asyn user and the message buffers are kept per receiver */
    t.row("7", "  for comparison: asyn connect + disconnect (not per exchange)",
          fmt("%.2f", a.allocConn), "", "", "", "", "");
    t.row("7", "  for comparison: pasynOctetSyncIO writeRead",
          fmt("%.2f", a.allocWr), "", "", "", "", "");
    t.row("7", "  per exchange, after the receiver's first", fmt("%.2f", b.allocPerEx),
          "", "", "", "= 0", t.verdict(b.allocPerEx < 0.01));
}

/* ---------------------------------------------------------------------- */
/* The IOC: 24 receivers attached as a start-up script would               */

/* asyn ports R0..R23, one per simulated receiver */
bool makePorts(const cavRcvrSim::Simulator &sim)
{
    for (int r = 0; r < nRcvrs; r++) {
        char port[16], host[32];
        snprintf(port, sizeof port, "R%d", r);
        snprintf(host, sizeof host, "127.0.0.1:%u UDP", unsigned(sim.port(r)));
        if (drvAsynIPPortConfigure(port, host, 0, 0, 1) != 0) {
            fprintf(stderr, "cavRcvrBench: cannot configure port %s\n", port);
            return false;
        }
    }
    return true;
}

/* Attaches the receivers, loads their records and starts the IOC with no
 * receiver polled; then lets each recover its lost settings once. */
bool startIoc(Bench &b)
{
    std::string dbdDir = b.opt.top + "/dbd";
    std::string dbDir = b.opt.top + "/bench";
    testdbPrepare();
    testdbReadDatabase("cavRcvrBench.dbd", dbdDir.c_str(), NULL);
    cavRcvrBench_registerRecordDeviceDriver(pdbbase);
    for (int r = 0; r < nRcvrs; r++) {
        char cmd[64], macros[16];
        snprintf(cmd, sizeof cmd, "cavityRcvrInit %d R%d drvRcvrUdpInit", r, r);
        if (iocshCmd(cmd) != 0) {
            fprintf(stderr, "cavRcvrBench: \"%s\" failed\n", cmd);
            return false;
        }
        snprintf(macros, sizeof macros, "N=%d", r);
        testdbReadDatabase("cavRcvrBench.db", dbDir.c_str(), macros);
    }
    /* the poll threads publish their settings bytes as they start */
    if (!waitFor([&] { return b.poll.find(); }, 10.0)) {
        fprintf(stderr, "cavRcvrBench: the poll threads did not register "
                        "RcvrAcc<n>/RcvrPoll<n>\n");
        return false;
    }
    /* first of all, no thread spins at period 0 */
    b.poll.set(0, nRcvrs, 0, 1);
    testIocInitOk();

    /* Every receiver starts with its settings lost: let each recover once
     * and read its system block, at period 1. */
    b.poll.set(0, nRcvrs, 1, 1);
    std::vector<uint64_t> atStart = b.seen.allCycles();
    bool recovered = waitFor([&] {
        for (int r = 0; r < nRcvrs; r++)
            if (b.sim.settingsLost(r) || b.seen.cycles(r) < atStart[size_t(r)] + 3)
                return false;
        return true;
    }, 20.0);
    if (!recovered)
        b.table.note("not every receiver recovered within 20 s; figures below may include "
                     "recoveries");
    b.poll.set(0, nRcvrs, 0, 1);
    b.seen.waitQuiet(0, nRcvrs, 3.0);
    return true;
}

/* ---------------------------------------------------------------------- */
/* 3, 7: one receiver's poll cycle at period 0                             */

void pollCyclePhase(Bench &b)
{
    Table &t = b.table;
    SimSeen &seen = b.seen;
    const int r = 0;
    pid_t tid = pollThread(r);
    AllocCounts p0{0, 0}, p1{0, 0};
    /* a thread that never allocated has no counts yet: zero */
    bool haveAlloc = tid && allocCountEnabled();
    if (haveAlloc && !allocCountThread(tid, &p0))
        p0 = AllocCounts{0, 0};
    uint64_t c0 = seen.cycles(r), q0 = seen.rcvr[r].requests.load();

    seen.trackN.store(0);
    seen.trackRcvr.store(r);
    b.poll.set(r, 1, 0);
    waitFor([&] { return seen.trackN.load() > 0; }, 3.0);
    double t0 = now();
    waitFor([&] {
        return now() - t0 >= b.win.cycle || seen.trackN.load() >= seen.trackTimes.size();
    }, b.win.cycle + 1);
    b.poll.set(r, 0, 1);
    seen.waitQuiet(r, 3.0);
    seen.trackRcvr.store(-1);

    uint64_t c1 = seen.cycles(r), q1 = seen.rcvr[r].requests.load();
    if (haveAlloc && !allocCountThread(tid, &p1))
        p1 = AllocCounts{0, 0};
    const std::vector<double> &times = seen.trackTimes;
    size_t n = std::min(seen.trackN.load(), times.size());
    std::vector<double> cyc;
    for (size_t i = 1; i < n; i++)
        cyc.push_back(times[i] - times[i - 1]);
    Stats s = stats(cyc);
    b.exPerCycle = c1 > c0 ? double(q1 - q0) / double(c1 - c0) : NAN;
    double rate = n > 1 ? double(n - 1) / (times[n - 1] - times[0]) : NAN;
    double ratio = s.median / (5 * b.baseRtt());
    t.row("3", "poll cycle, 1 receiver, period 0: cycles per second",
          fmt("%.0f /s", rate), "", "", "", "", "");
    t.row("3", fmt("poll cycle time (%.2f exchanges per cycle)", b.exPerCycle),
          us(s.median), spreadUs(s), fmt("5 x %s", us(b.baseRtt()).c_str()),
          fmt("%.2f", ratio), "<= 1.2", t.verdict(ratio <= 1.2));
    /* the same cycle made of plain round trips of the same types */
    double sameTypes = 0;
    for (size_t i = 0; i < cycleExchanges; i++)
        sameTypes += b.baseline[i].median;
    t.row("3", "poll cycle time vs its own 4 exchanges' baselines",
          us(s.median), "", us(sameTypes), fmt("%.2f", s.median / sameTypes),
          "(info)", "");

    if (haveAlloc && c1 > c0) {
        b.allocPerCycle = double(p1.allocs - p0.allocs) / double(c1 - c0);
        t.row("7", "heap allocations per poll cycle (poll thread)",
              fmt("%.2f", b.allocPerCycle),
              fmt("frees %.2f", double(p1.frees - p0.frees) / double(c1 - c0)),
              "", "", "", "");
    } else if (allocCountEnabled()) {
        t.note("poll thread Rcvr0_Read not found for allocation counting");
    }
}

/* 7: what the poll loop allocates itself, from figures of 2 and 3 */
void pollLoopAllocs(Bench &b)
{
    if (!allocCountEnabled() || std::isnan(b.allocPerCycle))
        return;
    double loop = b.allocPerCycle - b.exPerCycle * b.allocPerEx;
    b.table.row("7", fmt("  poll loop itself: per cycle less %.2f exchanges x %.2f",
                         b.exPerCycle, b.allocPerEx),
                fmt("%.2f", loop), "", "", "", "= 0", b.table.verdict(std::fabs(loop) < 0.01));
}

/* ---------------------------------------------------------------------- */
/* 4: 24 receivers at once, and 24 plain clients                           */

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

/* One side of a round, over one window */
struct RoundFigures {
    double rate;    /* exchanges per second */
    double fair;    /* fewest over most cycles of a receiver */
    double cpu;     /* client CPU seconds per 1000 cycles */
};

/* Measures the window while clients (one thread per receiver, their ids
 * for crowding under -v) exchange. */
RoundFigures measureRound(Bench &b, const char *who, const std::vector<pid_t> &clients)
{
    SimSeen &seen = b.seen;
    std::vector<uint64_t> b0 = seen.allCycles();
    uint64_t q0 = seen.requests();
    double cpu0 = seen.clientCpu(), t0 = now();
    std::vector<double> same = windowSleep(b.win.window, clients, b.opt.verbose);
    double cpu1 = seen.clientCpu(), t1 = now();
    uint64_t q1 = seen.requests();
    std::vector<uint64_t> b1 = seen.allCycles();

    uint64_t mn = UINT64_MAX, mx = 0, sum = 0;
    for (size_t r = 0; r < b0.size(); r++) {
        uint64_t d = b1[r] - b0[r];
        mn = std::min(mn, d);
        mx = std::max(mx, d);
        sum += d;
    }
    if (b.opt.verbose)
        dumpCycles(who, b0, b1, same);
    return RoundFigures{double(q1 - q0) / (t1 - t0), mx ? double(mn) / double(mx) : 0,
                        sum ? (cpu1 - cpu0) / double(sum) * 1000 : NAN};
}

/* 24 plain clients, one thread each, the cycle's 4 exchanges */
RoundFigures plainRound(Bench &b)
{
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> th;
    std::vector<pid_t> clientTid(nRcvrs, 0);
    for (int r = 0; r < nRcvrs; r++)
        th.emplace_back([&, r] {
            PlainClient c(b.sim.port(r));
            clientTid[size_t(r)] = pid_t(syscall(SYS_gettid));
            ready.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {
                for (size_t i = 0; i < cycleExchanges; i++)
                    c.roundTrip(b.xs[i]);
            }
        });
    waitFor([&] { return ready.load() == nRcvrs; }, 5.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RoundFigures f = measureRound(b, "plain clients", clientTid);
    stop.store(true);
    for (auto &t : th)
        t.join();
    return f;
}

/* the 24 poll threads at period 0 */
RoundFigures pollRound(Bench &b)
{
    std::vector<pid_t> pollTid(nRcvrs, 0);
    if (b.opt.verbose)
        for (int r = 0; r < nRcvrs; r++)
            pollTid[size_t(r)] = pollThread(r);
    std::vector<uint64_t> s0 = b.seen.allCycles();
    b.poll.set(0, nRcvrs, 1, 0);
    /* a thread may be in its 1 s sleep: wait until all run */
    if (!b.seen.waitCycles(s0, 2, 3.0))
        b.table.note("24 receivers: not every poll thread started within 3 s");
    RoundFigures f = measureRound(b, "poll threads", pollTid);
    b.poll.set(0, nRcvrs, 0, 1);
    b.seen.waitQuiet(0, nRcvrs, 3.0);
    return f;
}

void manyReceiversPhase(Bench &b)
{
    Table &t = b.table;
    std::vector<double> libRate, baseRate, libFair, baseFair, libCpu, baseCpu;
    for (int round = 0; round < b.win.rounds24; round++) {
        RoundFigures p = plainRound(b);
        baseRate.push_back(p.rate);
        baseFair.push_back(p.fair);
        baseCpu.push_back(p.cpu);
        RoundFigures l = pollRound(b);
        libRate.push_back(l.rate);
        libFair.push_back(l.fair);
        libCpu.push_back(l.cpu);
    }
    Stats lr = stats(libRate), br = stats(baseRate);
    Stats lf = stats(libFair), bf = stats(baseFair);
    Stats lc = stats(libCpu), bc = stats(baseCpu);
    double ratio = lr.median / br.median;
    t.row("4", fmt("24 receivers, period 0: exchanges per second (%d rounds)", b.win.rounds24),
          fmt("%.0f /s", lr.median), range(lr, "%.0f"), fmt("%.0f /s", br.median),
          fmt("%.2f", ratio), ">= 0.6", t.verdict(ratio >= 0.6));
    t.row("4", "24 receivers: fairness, min/max cycles per receiver",
          fmt("%.2f", lf.median), range(lf, "%.2f"), fmt("%.2f", bf.median), "",
          ">= 0.5", t.verdict(lf.min >= 0.5));
    t.row("4", "24 receivers: client CPU seconds per 1000 cycles",
          fmt("%.4f s", lc.median), range(lc, "%.4f"), fmt("%.4f s", bc.median),
          fmt("%.2f", lc.median / bc.median), "(info)", "");
}

/* ---------------------------------------------------------------------- */
/* 5: a record write until the datagram reaches the receiver               */

struct WriteTimes {
    std::vector<double> latency;    /* dbPutField to the datagram */
    std::vector<double> passed;     /* poll cycles begun meanwhile */
};

void recordWritePhase(Bench &b)
{
    Table &t = b.table;
    SimSeen &seen = b.seen;
    const int r = 1;
    DBADDR addr;
    if (!bpmRecord(t, r, &addr))
        return;
    unsigned long lost = 0;
    epicsInt32 value = 0;
    Lcg rng(12345);
    auto measure = [&](WriteTimes &w) {
        w.latency.reserve(size_t(b.win.writes));
        w.passed.reserve(size_t(b.win.writes));
        const double cap = now() + 20.0;
        for (int k = 0; k < b.win.writes && now() < cap; k++) {
            value = value % 30000 + 1;
            uint32_t want = (1u << 16 | uint32_t(value)) + 1;
            uint64_t c0 = seen.cycles(r);
            double t0 = now();
            long st = dbPutField(&addr, DBR_LONG, &value, 1);
            bool got = st == 0 && waitFor([&] {
                return seen.rcvr[r].lastWrite.load(std::memory_order_acquire) == want;
            }, 2.0);
            if (!got) {
                lost++;
                continue;
            }
            w.latency.push_back(seen.rcvr[r].lastWriteTime.load(std::memory_order_relaxed) -
                                t0);
            w.passed.push_back(double(seen.cycles(r) - c0));
            /* writes come at random points of the poll cycle */
            std::this_thread::sleep_for(std::chrono::microseconds(50 + rng.below(250)));
        }
    };
    WriteTimes quiet, busy;
    measure(quiet);
    uint64_t s0 = seen.cycles(r);
    b.poll.set(r, 1, 0);
    if (!waitFor([&] { return seen.cycles(r) >= s0 + 2; }, 3.0))
        t.note("record write: the poll thread did not start within 3 s");
    uint64_t b0 = seen.cycles(r);
    double t0 = now();
    measure(busy);
    double t1 = now();
    uint64_t b1 = seen.cycles(r);
    b.poll.set(r, 0, 1);
    seen.waitQuiet(r, 3.0);
    if (lost)
        t.note(fmt("record write: %lu writes did not reach the receiver", lost));

    Stats q = stats(quiet.latency), bz = stats(busy.latency);
    double wr = b.baseline[exBpmWrite].median;
    t.row("5", "record write (dbPutField) to datagram, poll thread idle",
          us(q.median), fmt("p99 %s", us(q.p99).c_str()), us(wr),
          fmt("%.2f", q.median / wr), "(info)", "");
    t.row("5", fmt("record write, poll thread busy (period 0, %.0f cycles/s meanwhile)",
                   double(b1 - b0) / (t1 - t0)),
          us(bz.median), fmt("p99 %s", us(bz.p99).c_str()), us(wr),
          fmt("%.2f", bz.median / wr), "p99 <= 1 ms", t.verdict(bz.p99 <= 1e-3));
    Stats bp = stats(busy.passed);
    t.row("5", "record write, poll thread busy: poll cycles begun during one write",
          fmt("%.0f", bp.median), fmt("p99 %.0f, max %.0f", bp.p99, bp.max),
          "", "", "(info)", "");
}

/* ---------------------------------------------------------------------- */
/* 6: 24 receivers at the normal period of 1 s                             */

void idleCpuPhase(Bench &b)
{
    SimSeen &seen = b.seen;
    b.poll.set(0, nRcvrs, 1, 1);
    /* every thread is past its first cycle */
    seen.waitCycles(seen.allCycles(), 1, 3.0);
    uint64_t c0 = 0, c1 = 0;
    for (int r = 0; r < nRcvrs; r++)
        c0 += seen.cycles(r);
    double cpu0 = seen.clientCpu(), t0 = now();
    sleepFor(b.win.idle);
    double cpu1 = seen.clientCpu(), t1 = now();
    for (int r = 0; r < nRcvrs; r++)
        c1 += seen.cycles(r);
    double share = (cpu1 - cpu0) / (t1 - t0);
    b.table.row("6", fmt("idle: 24 receivers at 1 s for %.0f s (%.1f cycles/s): CPU share of "
                         "one core", t1 - t0, double(c1 - c0) / (t1 - t0)),
                fmt("%.3f %%", share * 100), "", "", "", "<= 0.6 %",
                b.table.verdict(share <= 0.006));
}

/* ---------------------------------------------------------------------- */
/* 8: a silent receiver beside healthy ones, all at 1 s                    */

const int silentRcvr = 4;   /* receivers 0 .. silentRcvr - 1 stay healthy */
const double silentPeriod = 1.0;

/* The healthy receivers' periods, and record writes to the silent one, in
 * one window. */
void besideSilent(Bench &b, Lcg &rng)
{
    Table &t = b.table;
    SimSeen &seen = b.seen;
    const int S = silentRcvr;
    DBADDR addr;
    bool haveRec = bpmRecord(t, S, &addr);

    for (int r = 0; r < S; r++) {
        seen.rcvr[r].longestGap.store(0);
        seen.rcvr[r].gapSum.store(0);
        seen.rcvr[r].gapN.store(0);
    }
    seen.gapsOn.store(true);
    std::vector<uint64_t> c0 = seen.allCycles(0, S);
    b.sim.setSilent(S, true);
    const double t0 = now();
    std::vector<double> wrTime;
    int inAlarm = 0;
    epicsInt32 value = 100;
    while (haveRec && int(wrTime.size()) < b.win.silentWrites && now() - t0 < 40.0) {
        /* at any point of the poll thread's time-outs, yields and sleep */
        std::this_thread::sleep_for(std::chrono::milliseconds(rng.below(1000)));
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
        if (b.opt.verbose)
            fprintf(stderr, "cavRcvrBench: write to silent receiver %d at %.2f s: "
                            "%.3f s, %s\n", S, w0 - t0, w1 - w0,
                    alarmed ? "WRITE/INVALID" : "no write alarm");
    }
    double rest = t0 + b.win.silent - now();
    if (rest > 0)
        sleepFor(rest);
    seen.gapsOn.store(false);
    const double t1 = now();
    double longest = 0, gapSum = 0;
    uint64_t gapN = 0, cMin = UINT64_MAX, cMax = 0;
    for (int r = 0; r < S; r++) {
        /* a gap still open at the end counts too */
        double open = t1 - seen.rcvr[r].lastBpmRead.load();
        longest = std::max({longest, seen.rcvr[r].longestGap.load(), open});
        gapSum += seen.rcvr[r].gapSum.load();
        gapN += seen.rcvr[r].gapN.load();
        uint64_t c = seen.cycles(r) - c0[size_t(r)];
        cMin = std::min(cMin, c);
        cMax = std::max(cMax, c);
        if (b.opt.verbose)
            fprintf(stderr, "cavRcvrBench: healthy receiver %d: %llu cycles, "
                            "longest gap %.3f s\n", r, (unsigned long long)c,
                    std::max(seen.rcvr[r].longestGap.load(), open));
    }
    double limit = silentPeriod + 0.5;
    t.row("8", fmt("silent receiver beside %d healthy, all at %.0f s, %.0f s: longest gap "
                   "between cycles of a healthy one", S, silentPeriod, t1 - t0),
          seconds(longest),
          fmt("mean %.3f s, %llu..%llu cycles", gapN ? gapSum / double(gapN) : NAN,
              (unsigned long long)cMin, (unsigned long long)cMax),
          fmt("%.0f s period", silentPeriod), fmt("%.2f", longest / silentPeriod),
          fmt("<= %.1f s", limit), t.verdict(gapN > 0 && longest <= limit));
    if (haveRec) {
        Stats w = stats(wrTime);
        t.row("8", fmt("record write (dbPutField) to the silent receiver, %zu writes: until "
                       "done", wrTime.size()),
              seconds(w.median),
              fmt("max %.3f s, %d/%zu WRITE/INVALID", w.max, inAlarm, wrTime.size()),
              "", "", "max <= 3.5 s", t.verdict(w.n > 0 && w.max <= 3.5 && inAlarm == int(w.n)));
    }
    b.sim.setSilent(S, false);
}

/* Falling silent until the online flag reads 0, and back. */
void fallingSilent(Bench &b, Lcg &rng)
{
    Table &t = b.table;
    const int S = silentRcvr;
    auto isOnline = [] { return online(S); };
    std::vector<double> offTime, backTime;
    int lostRounds = 0;
    for (int k = 0; k < b.win.offlineRounds; k++) {
        if (!waitFor(isOnline, 10.0)) {
            lostRounds++;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng.below(1000)));
        b.sim.setSilent(S, true);
        double f0 = now();
        bool off = waitFor([&] { return !isOnline(); }, 10.0);
        double f1 = now();
        b.sim.setSilent(S, false);
        if (!off) {
            lostRounds++;
            continue;
        }
        offTime.push_back(f1 - f0);
        if (waitFor(isOnline, 10.0))
            backTime.push_back(now() - f1);
        if (b.opt.verbose)
            fprintf(stderr, "cavRcvrBench: receiver %d silent: offline after %.3f s\n",
                    S, f1 - f0);
    }
    if (lostRounds)
        t.note(fmt("silent receiver: %d round(s) without an online/offline change in 10 s",
                   lostRounds));
    Stats o = stats(offTime), back = stats(backTime);
    t.row("8", fmt("receiver falling silent at %.0f s period: until it reads offline "
                   "(%zu times)", silentPeriod, offTime.size()),
          seconds(o.median), fmt("max %.3f s", o.max), "", "", "max <= 3.5 s",
          t.verdict(o.n == size_t(b.win.offlineRounds) && o.max <= 3.5));
    t.row("8", "  and once it answers again: until it reads online",
          seconds(back.median), fmt("max %.3f s", back.max), "", "", "max <= 1.5 s",
          t.verdict(back.n > 0 && back.n == o.n && back.max <= 1.5));
}

void silentReceiverPhase(Bench &b)
{
    const int S = silentRcvr;
    b.poll.set(S + 1, nRcvrs, 0, 1);
    b.seen.waitQuiet(S + 1, nRcvrs, 3.0);
    b.poll.set(0, S + 1, 1, int(silentPeriod));
    b.seen.waitCycles(b.seen.allCycles(0, S + 1), 1, 3.0, 0, S + 1);
    if (!waitFor([] { return online(S); }, 5.0))
        b.table.note(fmt("silent receiver: receiver %d was not online before it fell silent",
                         S));
    Lcg rng(424242);
    besideSilent(b, rng);
    fallingSilent(b, rng);
    b.poll.set(0, S + 1, 0, 1);
}

/* ---------------------------------------------------------------------- */
/* 9: boot time with receivers that do not answer                          */

/* A TCP port free on 127.0.0.1 now, for a child IOC's servers */
unsigned freeLoopbackPort()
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
 * n receivers on the simulator's ports, each with its template loaded
 * (INIT=YES, PUSH as given), to its "iocRun: All initialization complete";
 * NAN when it did not get there within limit seconds. What the IOC printed
 * until then goes to *output when given. */
double bootSeconds(const std::string &top, const cavRcvrSim::Simulator &sim,
                   const char *push, double limit, int n = nRcvrs,
                   std::string *output = NULL)
{
    std::string ioc = top + "/bin/" BENCH_ARCH "/cavRcvrIoc";
    std::string script = fmt("dbLoadDatabase \"%s/dbd/cavRcvrIoc.dbd\"\n"
                             "cavRcvrIoc_registerRecordDeviceDriver pdbbase\n", top.c_str());
    for (int r = 0; r < n; r++) {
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
    if (output)
        *output = text;
    return took;
}

/* lines of text that contain what */
int countLines(const std::string &text, const char *what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* A receiver that answers a little within the version read's short wait
 * at attach: each reply this long after its request, give or take the
 * jitter */
const double attachDelay = 0.08, attachJitter = 0.008;

void bootTimePhase(Bench &b)
{
    Table &t = b.table;
    /* what the IOC costs without receivers: base's iocInit alone waits
     * half a second for its scan threads */
    double bare = bootSeconds(b.opt.top, b.sim, "NO", 120.0, 0);
    double alive = bootSeconds(b.opt.top, b.sim, "NO", 120.0);
    for (int r = 0; r < nRcvrs; r++)
        b.sim.setSilent(r, true);
    std::string deadText;
    double dead = bootSeconds(b.opt.top, b.sim, "NO", 120.0, nRcvrs, &deadText);
    double deadPush = bootSeconds(b.opt.top, b.sim, "YES", 120.0);
    for (int r = 0; r < nRcvrs; r++)
        b.sim.setSilent(r, false);
    for (int r = 0; r < nRcvrs; r++)
        b.sim.setDelay(r, attachDelay, attachJitter);
    std::string slowText;
    double slow = bootSeconds(b.opt.top, b.sim, "NO", 120.0, nRcvrs, &slowText);
    for (int r = 0; r < nRcvrs; r++)
        b.sim.setDelay(r, 0, 0);
    b.seen.waitQuiet(0, nRcvrs, 3.0);

    const char *failed = "Failed to read Rcvr";
    int deadFailed = countLines(deadText, failed);
    int slowFailed = countLines(slowText, failed);
    std::string ref = fmt("%.2f s", alive);
    t.row("9", "IOC start to iocRun, no receiver attached", fmt("%.2f s", bare), "", "", "",
          "(info)", "");
    t.row("9", "IOC start to iocRun, 24 receivers, all answer", ref, "", "", "", "(info)", "");
    t.row("9", "IOC start to iocRun, 24 receivers, none answers", fmt("%.2f s", dead),
          fmt("%d version reads failed", deadFailed), ref, "", "<= 3 s",
          t.verdict(dead <= 3.0));
    t.row("9", "  the same with PUSH=YES", fmt("%.2f s", deadPush), "", ref, "", "<= 3 s",
          t.verdict(deadPush <= 3.0));
    t.row("9", fmt("24 receivers answering in %.2f s (+-%.3f s): versions read at attach",
                   attachDelay, attachJitter),
          fmt("%d/%d", nRcvrs - slowFailed, nRcvrs),
          std::isnan(slow) ? "no iocRun" : fmt("iocRun after %.2f s", slow), "", "",
          fmt("%d/%d", nRcvrs, nRcvrs), t.verdict(!std::isnan(slow) && slowFailed == 0));
}

/* ---------------------------------------------------------------------- */
/* 10: receivers far slower than the loopback                              */

/* Two receivers, each reply this late (give or take a tenth), polled at
 * 1 s in parallel while records write to them */
const int slowRcvrs[SimSeen::slowN] = { 5, 6 };
const double slowDelays[SimSeen::slowN] = { 0.3, 1.5 };
const double slowJitter = 0.1;          /* of the delay */
const double slowPeriod = 1.0;

/* What one writer saw */
struct SlowWrites {
    std::vector<uint16_t> values;       /* written, in order */
    std::vector<double>   took;         /* dbPutField until it returned */
    int                   inAlarm = 0;  /* records left in WRITE/INVALID */
};

/* dbPutField on receiver r's BPM register 1 setpoint until 'until', each
 * write 0 to 1 s after the last one returned, values from first on. */
void slowWriter(int r, double until, uint16_t first, uint64_t seed, SlowWrites &w)
{
    DBADDR addr;
    char name[32];
    snprintf(name, sizeof name, "BENCH:%d:Bpm1", r);
    if (dbNameToAddr(name, &addr) != 0)
        return;
    Lcg rng(seed);
    epicsInt32 value = first;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng.below(1000)));
        if (now() >= until)
            break;
        double w0 = now();
        dbPutField(&addr, DBR_LONG, &value, 1);
        w.took.push_back(now() - w0);
        w.values.push_back(uint16_t(value));
        dbCommon *prec = addr.precord;
        dbScanLock(prec);
        w.inAlarm += prec->stat == WRITE_ALARM && prec->sevr == INVALID_ALARM;
        dbScanUnlock(prec);
        value++;
    }
}

void slowReceiversPhase(Bench &b)
{
    Table &t = b.table;
    SimSeen &seen = b.seen;
    const int N = SimSeen::slowN;
    const double warm = b.win.slowWarm, window = b.win.slowWindow;
    /* the last writes leave a slow receiver's poll cycle (4 exchanges of
     * 1.5 s and the period) to send again what did not take */
    const double writeTail = 8.0;

    for (int k = 0; k < N; k++) {
        seen.watchSlow(k, slowRcvrs[k]);
        b.sim.setDelay(slowRcvrs[k], slowDelays[k], slowJitter * slowDelays[k]);
        b.poll.set(slowRcvrs[k], 1, int(slowPeriod));
    }
    /* the receivers' round trips are learnt meanwhile */
    sleepFor(warm);

    bool marked = true;
    for (int k = 0; k < N; k++)
        marked = seen.takeMark(slowRcvrs[k], 5.0) && marked;
    ExchangeMark m0[N];
    for (int k = 0; k < N; k++) {
        const ExchangeMark &m = seen.rcvr[slowRcvrs[k]].mark;
        m0[k].requests = m.requests;
        memcpy(m0[k].figures, m.figures, sizeof m.figures);
        m0[k].time = m.time;
    }
    const double t0 = now(), t1 = t0 + window;

    SlowWrites writes[N];
    std::vector<std::thread> writers;
    for (int k = 0; k < N; k++)
        writers.emplace_back(slowWriter, slowRcvrs[k], t1 - writeTail, uint16_t(1000),
                             uint64_t(777 + k), std::ref(writes[k]));

    /* the online flags every 10 ms: when each read offline */
    std::vector<double> offline[N];
    unsigned samples = 0;
    while (now() < t1) {
        double at = now();
        for (int k = 0; k < N; k++)
            if (!online(slowRcvrs[k]))
                offline[k].push_back(at);
        samples++;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto &w : writers)
        w.join();
    for (int k = 0; k < N; k++)
        marked = seen.takeMark(slowRcvrs[k], 5.0) && marked;
    if (!marked)
        t.note("slow receivers: an exchange did not begin within 5 s of the window's "
               "start or end; its figures cover a shorter window");

    for (int k = 0; k < N; k++) {
        const int r = slowRcvrs[k];
        const ExchangeMark &m1 = seen.rcvr[r].mark;
        std::string rt = fmt("%.1f s", slowDelays[k]);

        /* requests per exchange, between the two marks */
        double req = double(m1.requests - m0[k].requests);
        double ex = double(m1.figures[RCVR_STAT_EXCHANGE] - m0[k].figures[RCVR_STAT_EXCHANGE]);
        double again = double(m1.figures[RCVR_STAT_RETRY] - m0[k].figures[RCVR_STAT_RETRY]);
        double late = double(m1.figures[RCVR_STAT_LATE_REPLY] -
                             m0[k].figures[RCVR_STAT_LATE_REPLY]);
        double perEx = ex > 0 ? req / ex : NAN;
        t.row("10", fmt("receiver at %s round trip (+-%.0f %%), polled at %.0f s, %.0f s "
                        "after %.0f s: requests per exchange", rt.c_str(),
                        slowJitter * 100, slowPeriod, m1.time - m0[k].time, warm),
              fmt("%.3f", perEx),
              fmt("%.0f requests / %.0f exchanges, %.0f sent again, %.0f late replies", req,
                  ex, again, late),
              "", "", "<= 1.05", t.verdict(ex > 0 && perEx <= 1.05));

        /* poll cycles that began and ended in the window, and whether the
         * receiver read online all through each */
        size_t n = std::min(seen.slowStartN[k].load(std::memory_order_acquire),
                            seen.slowStarts[k].size());
        std::vector<double> starts;
        for (size_t i = 0; i < n; i++)
            if (seen.slowStarts[k][i] >= t0 && seen.slowStarts[k][i] <= t1)
                starts.push_back(seen.slowStarts[k][i]);
        size_t cycles = starts.size() > 1 ? starts.size() - 1 : 0, on = 0;
        for (size_t i = 0; i < cycles; i++) {
            bool off = false;
            for (double at : offline[k])
                off = off || (at >= starts[i] && at < starts[i + 1]);
            on += !off;
        }
        std::vector<double> lengths;
        for (size_t i = 0; i < cycles; i++)
            lengths.push_back(starts[i + 1] - starts[i]);
        Stats cyc = stats(lengths);
        double share = cycles ? double(on) / double(cycles) : NAN;
        t.row("10", fmt("  %s receiver: share of poll cycles it read online all through",
                        rt.c_str()),
              fmt("%.0f %%", share * 100),
              fmt("%zu/%zu cycles of %.2f s, offline in %zu of %u samples", on, cycles,
                  cyc.median, offline[k].size(), samples),
              "", "", "100 %", t.verdict(cycles > 0 && on == cycles));

        /* each value written, as often as it reached the receiver */
        const SlowWrites &w = writes[k];
        size_t once = 0, never = 0, more = 0;
        for (uint16_t v : w.values) {
            uint32_t c = seen.slowSends[k][v].load();
            once += c == 1;
            never += c == 0;
            more += c > 1;
        }
        Stats took = stats(w.took);
        double sentOnce = w.values.empty() ? NAN : double(once) / double(w.values.size());
        t.row("10", fmt("  %s receiver: record writes (dbPutField) sent once", rt.c_str()),
              fmt("%.0f %%", sentOnce * 100),
              fmt("%zu/%zu, %zu more often, %zu never; %d WRITE/INVALID; until done "
                  "%.2f s, max %.2f s", once, w.values.size(), more, never, w.inAlarm,
                  took.median, took.max),
              "", "", ">= 95 %", t.verdict(!w.values.empty() && sentOnce >= 0.95));
    }

    for (int k = 0; k < N; k++) {
        b.poll.set(slowRcvrs[k], 0, 1);
        b.sim.setDelay(slowRcvrs[k], 0, 0);
    }
    for (int k = 0; k < N; k++) {
        seen.waitQuiet(slowRcvrs[k], 3.0);
        seen.watchSlow(k, -1);
    }
}

/* ---------------------------------------------------------------------- */

/* The line that says where the figures come from, then the table */
void report(Bench &b, double started)
{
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
           b.opt.quick ? " (quick run: short windows)" : "");
    b.table.print(stdout);
    fflush(stdout);
    fflush(stderr);
}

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

bool parseOptions(int argc, char **argv, Options &opt)
{
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-q"))
            opt.quick = true;
        else if (!strcmp(argv[i], "-v"))
            opt.verbose = true;
        else if (!strcmp(argv[i], "-t") && i + 1 < argc)
            opt.top = argv[++i];
        else {
            fprintf(stderr, "usage: %s [-q] [-v] [-t top]\n", argv[0]);
            return false;
        }
    }
    if (opt.top.empty())
        opt.top = exeTop();
    return true;
}

} /* namespace */

int main(int argc, char **argv)
{
    Options opt;
    if (!parseOptions(argc, argv, opt))
        return 2;
    const double started = now();

    SimSeen seen;
    cavRcvrSim::Simulator sim(nRcvrs);
    sim.setRequestHook([&seen](int r, const cavRcvrSim::Request &q) { seen.onRequest(r, q); });
    sim.start();
    if (!makePorts(sim))
        return 1;

    Bench b(opt, seen, sim);
    exchangePhase(b);           /* 1, 2, 7 */
    if (!startIoc(b))
        return 1;
    pollCyclePhase(b);          /* 3, 7 */
    manyReceiversPhase(b);      /* 4 */
    recordWritePhase(b);        /* 5 */
    idleCpuPhase(b);            /* 6 */
    silentReceiverPhase(b);     /* 8 */
    bootTimePhase(b);           /* 9 */
    slowReceiversPhase(b);      /* 10 */
    pollLoopAllocs(b);          /* 7 */
    report(b, started);

    /* The poll threads run until the process ends, as in an IOC: leave
     * without tearing anything down under them. */
    _exit(0);
}
