/* soakTest.cpp - the fault soak.
 *
 * One IOC in this process serves 24 receivers of an in-process receiver
 * simulator, attached as an st.cmd does it (drvAsynIPPortConfigure, then
 * cavityRcvrInit ... drvRcvrUdpInit) with the records of db/cavRcvr.template,
 * a third of them polled with period 0 and the rest with period 1.
 *
 * Fault phase (SOAK_MINUTES, default 3): an injector thread switches faults
 * on and off at random on up to 10 receivers at a time (silence, dropped
 * and delayed replies, wrong task ids, short and long replies, stray
 * datagrams, outages and their returns, a wrong PLL chip identity), while
 * four writer threads, each owning every fourth receiver, put BPM and PLL
 * setpoints through the records and keep a model of what each receiver
 * must hold: the last BPM value written with success, the last PLL value
 * staged. A monitor checks that every poll thread keeps sending and that
 * no record write takes longer than its bound.
 *
 * Then, with the faults off: after a settling time every receiver is online
 * without alarms; three receivers are silenced and go offline with alarms,
 * the others stay online; every receiver goes through one more outage and,
 * when it is back, holds exactly the modelled BPM 1-3 and PLL values.
 * Heap in use after warm-up and at the end bounds memory growth.
 *
 * The figures are printed as a table and, with SOAK_RECORD=1, written into
 * test/RELIABILITY.md.
 * SOAK_SEED fixes the random choices.
 */
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <dbAccess.h>
#include <dbUnitTest.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <iocsh.h>
#include <testMain.h>

#include <drvAsynIPPort.h>
#include <devBusMapped.h>

#include <cavRcvrSim.h>

#include "devBpmCavRcvr.h"
#include "testThread.h"
#include "testWait.h"

extern "C" int soakTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#define SOAK_SANITIZED 0
#endif

using cavRcvrSim::Simulator;
using cavRcvrSim::Request;

namespace {

const int    NRCVR       = 24;
const int    NWRITERS    = 4;
const int    MAX_FAULTED = 10;      /* receivers with a fault at one time */
const double WRITE_BOUND = 45.0;    /* seconds a record write may take */
const double STALL_BOUND = 60.0;    /* seconds a poll thread may send nothing */
const size_t HEAP_SLACK  = 8u << 20;

std::string pv(int r, const char *name)
{
    return "SK" + std::to_string(r) + ":" + name;
}

/* ---------------------------------------------------------------------- */
/* What the simulator sees                                                 */

struct Seen {
    std::atomic<unsigned long> requests{0};
    std::atomic<unsigned long> bpmReads{0};
    std::atomic<unsigned long> csrRestores{0};    /* 0x0024 written to the CSR */
    std::atomic<double>        lastRequest{0};
    std::atomic<double>        lastRestore{0};
};
Seen seen[NRCVR];

void onRequest(int r, const Request &q)
{
    Seen &s = seen[r];
    double t = nowSeconds();
    s.requests++;
    s.lastRequest = t;
    if (q.type == cavRcvrSim::msgBpmRead)
        s.bpmReads++;
    if (q.type == cavRcvrSim::msgBpmWrite && q.addr == 0 && q.payload.size() >= 2 &&
        q.payload[0] == 0x00 && q.payload[1] == 0x24) {
        s.csrRestores++;
        s.lastRestore = t;
    }
}

/* ---------------------------------------------------------------------- */
/* Error log                                                               */

/* Never destroyed: the error-log thread may call the listener while the
 * process exits. */
std::mutex                            logMutex;
std::map<std::string, unsigned long> &logKinds = *new std::map<std::string, unsigned long>;
std::vector<std::string>             &logUnexpected = *new std::vector<std::string>;
unsigned long                         logUnexpectedCount;

bool startsWith(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* When each receiver's last outage ended (nowSeconds()), 0: none yet */
std::atomic<double> outageEnded[NRCVR];

/* A read-back warning: "WARNING: SK<n>:<record>: Rcvr <n> BPM|PLL register
 * <r> reads back 0x<held>, not the 0x<shown> the setpoint shows". */
bool readbackWarning(const char *message, unsigned *rcvr, unsigned *held)
{
    unsigned r1, r2, reg, shown;
    char     rec[64], kind[8], tail[64];

    return sscanf(message, "WARNING: SK%u:%63[^:]: Rcvr %u %7s register %u reads back 0x%x, "
                           "not the 0x%x %63[^\n]", &r1, rec, &r2, kind, &reg, held, &shown,
                  tail) == 8 &&
           r1 == r2 && *held != shown && !strcmp(tail, "the setpoint shows") && (*rcvr = r1) < NRCVR;
}

/* A setpoint of PLL register 14, which a recovery does not write back,
 * reads back what the outage left: "WARNING: SK<n>:PllReg14Set: Rcvr <n>
 * PLL register 14 reads back 0x<v>, not the 0x<v> the setpoint shows". */
bool pll14NotRestored(const char *message)
{
    unsigned r1, r2, held, shown;
    char     tail[64];

    return sscanf(message, "WARNING: SK%u:PllReg14Set: Rcvr %u PLL register 14 reads back "
                           "0x%x, not the 0x%x %63[^\n]", &r1, &r2, &held, &shown, tail) == 5 &&
           r1 == r2 && held != shown && !strcmp(tail, "the setpoint shows");
}

/* The messages a soak may cause: the receivers' events (offline, online
 * again, a recovery and how it ended), a recovery that fails because the
 * receiver fell silent or answered wrongly in the middle of it, one after
 * which it lost its settings again at once, the boot's poll defaults (no
 * autosave here), PLL register 14 after an outage, and a register that an
 * outage during a recovery left at 0. Any other read-back warning is a
 * setpoint that showed the alarm without cause, or a receiver that lost a
 * value some other way. */
void logListener(void *, const char *message)
{
    const char *kind = NULL;
    if (!strcmp(message, "Starting iocInit\n") ||
        !strcmp(message, "iocRun: All initialization complete\n"))
        return;
    unsigned r, held;
    if (startsWith(message, "rcvrPollDefaults: Rcvr 0, 1, 2, ") &&
        strstr(message, ", 23 had no saved poll settings; polled with the template's defaults\n"))
        kind = "poll defaults at boot";
    else if (pll14NotRestored(message))
        kind = "PLL register 14 not restored";
    /* An outage that began after a recovery had written the registers and
     * ended while its CSR write was sent again: the CSR write reached the
     * receiver after its power-up, which then reports its settings in place
     * with its registers at 0. The receiver holds 0: the alarm is true.
     * Within the longest recovery back-off (60 s) after an outage. */
    else if (readbackWarning(message, &r, &held) && held == 0 && outageEnded[r] > 0 &&
             nowSeconds() - outageEnded[r] < 70.0)
        kind = "settings lost in an outage during a recovery";
    else if (startsWith(message, "WARNING: Failed to configure receiver settings SOAK"))
        kind = "failed recovery";
    else if (startsWith(message, "ERROR: Failed to get Rcvr ") &&
             strstr(message, " FW version; cannot complete recovery\n"))
        kind = "version not read in recovery";
    else if (startsWith(message, "ERROR: Failed to write Rcvr ") &&
             strstr(message, " BPM CSR; cannot complete recovery\n"))
        kind = "CSR not written in recovery";
    /* an outage, or a power-up, right after a recovery: the receiver asks
     * again at the next read, as one that did not take its settings would */
    else if (startsWith(message, "ERROR: Rcvr ") &&
             strstr(message, " still asks for its settings after they were restored; "
                             "cannot complete recovery\n"))
        kind = "asks again after a recovery";
    else if (startsWith(message, "Rcvr") && strstr(message, ": offline (no reply from SOAK"))
        kind = "event: offline";
    else if (startsWith(message, "Rcvr") && strstr(message, ": online again (SOAK"))
        kind = "event: online again";
    else if (startsWith(message, "Rcvr") && strstr(message, ": settings lost, restoring them (SOAK"))
        kind = "event: settings lost";
    else if (startsWith(message, "Rcvr") && strstr(message, ": settings restored (SOAK"))
        kind = "event: settings restored";
    else if (startsWith(message, "callbackRequest: ") && strstr(message, "ring buffer full"))
        kind = "callback queue full";

    std::lock_guard<std::mutex> g(logMutex);
    if (kind) {
        logKinds[kind]++;
    } else {
        logUnexpectedCount++;
        if (logUnexpected.size() < 10)
            logUnexpected.push_back(message);
    }
}

/* ---------------------------------------------------------------------- */
/* Faults                                                                  */

enum FaultKind {
    F_SILENCE, F_DROP, F_DELAY, F_WRONGTASK, F_SHORT, F_LONG, F_STRAY,
    F_OUTAGE, F_CHIPID, F_KINDS
};
const char *const faultName[F_KINDS] = {
    "silence", "dropped replies", "delayed replies", "wrong task ids",
    "short replies", "long replies", "stray datagrams", "outages",
    "wrong PLL chip id"
};

Simulator *sim;

struct Injector {
    std::mt19937_64     rng;
    std::atomic<bool>   stop{false};
    std::atomic<bool>   done{false};
    unsigned long       injected[F_KINDS] = {};
    unsigned long       outageReturns = 0;
    int                 active[NRCVR];
    double              until[NRCVR];

    explicit Injector(uint64_t seed) : rng(seed)
    {
        for (int r = 0; r < NRCVR; r++)
            active[r] = -1;
    }

    double uniform(double a, double b)
    {
        return std::uniform_real_distribution<double>(a, b)(rng);
    }
    int pick(int a, int b)
    {
        return std::uniform_int_distribution<int>(a, b)(rng);
    }

    void begin(int r, int kind)
    {
        double len = uniform(0.5, 4.0);
        switch (kind) {
        case F_SILENCE:   sim->setSilent(r, true); len = uniform(1.0, 5.0); break;
        case F_DROP:      sim->setDropShare(r, uniform(0.2, 1.0)); break;
        case F_DELAY:     sim->setDelay(r, uniform(0.05, 1.5), uniform(0, 0.3)); break;
        case F_WRONGTASK: sim->setWrongTask(r, true); break;
        case F_SHORT:     sim->setReplyLengthDelta(r, -pick(1, 8)); break;
        case F_LONG:      sim->setReplyLengthDelta(r, pick(1, 40)); break;
        case F_STRAY:     sim->sendStray(r, pick(1, 5)); len = 0.3; break;
        case F_OUTAGE:    sim->beginOutage(r); len = uniform(1.0, 6.0); break;
        case F_CHIPID:    sim->setChipId(r, (uint32_t)pick(0, 0xffffff) ^ 0x000100); break;
        }
        injected[kind]++;
        active[r] = kind;
        until[r] = nowSeconds() + len;
    }

    void end(int r)
    {
        switch (active[r]) {
        case F_SILENCE:   sim->setSilent(r, false); break;
        case F_DROP:      sim->setDropShare(r, 0); break;
        case F_DELAY:     sim->setDelay(r, 0); break;
        case F_WRONGTASK: sim->setWrongTask(r, false); break;
        case F_SHORT:
        case F_LONG:      sim->setReplyLengthDelta(r, 0); break;
        case F_STRAY:     break;
        case F_OUTAGE:    sim->endOutage(r); outageReturns++; outageEnded[r] = nowSeconds(); break;
        case F_CHIPID:    sim->setChipId(r, cavRcvrSim::pllChipId); break;
        }
        active[r] = -1;
    }

    void run()
    {
        while (!stop) {
            double t = nowSeconds();
            int nactive = 0;
            for (int r = 0; r < NRCVR; r++) {
                if (active[r] >= 0 && t >= until[r])
                    end(r);
                if (active[r] >= 0)
                    nactive++;
            }
            if (nactive < MAX_FAULTED) {
                int r = pick(0, NRCVR - 1);
                if (active[r] < 0)
                    begin(r, pick(0, F_KINDS - 1));
            }
            epicsThreadSleep(uniform(0.05, 0.15));
        }
        for (int r = 0; r < NRCVR; r++)
            if (active[r] >= 0)
                end(r);
        done = true;
    }
};

/* ---------------------------------------------------------------------- */
/* Writers                                                                 */

/* What a receiver must hold after it came back from an outage. */
struct Model {
    uint16_t bpm[4] = {};
    uint32_t pll[16] = {};
    bool     pllStaged[16] = {};
};
Model model[NRCVR];

struct Addr {
    std::map<std::string, DBADDR> cache;
    DBADDR &get(const std::string &name)
    {
        auto it = cache.find(name);
        if (it != cache.end())
            return it->second;
        DBADDR a;
        if (dbNameToAddr(name.c_str(), &a))
            testAbort("no record %s", name.c_str());
        return cache[name] = a;
    }
};

long getLong(DBADDR &a)
{
    epicsInt32 v = 0;
    long       n = 1;
    if (dbGetField(&a, DBR_LONG, &v, NULL, &n, NULL))
        return -999999;
    return v;
}

struct Writer {
    int                       id;
    std::mt19937_64           rng;
    Addr                      addr;
    std::atomic<bool>         stop{false};
    std::atomic<bool>         done{false};
    std::atomic<double>       putSince{0};   /* start of the put in progress, 0: none */
    std::atomic<unsigned long> nWrites{0}, nFailed{0}, nLate{0}, nBad{0};
    std::atomic<double>       longest{0};
    std::string               firstBad;
    std::mutex                badMutex;

    Writer(int i, uint64_t seed) : id(i), rng(seed) {}

    int pick(int a, int b)
    {
        return std::uniform_int_distribution<int>(a, b)(rng);
    }

    void bad(const std::string &what)
    {
        nBad++;
        std::lock_guard<std::mutex> g(badMutex);
        if (firstBad.empty())
            firstBad = what;
    }

    /* Puts v into the record; true when the record took it without alarm. */
    bool put(const std::string &name, epicsInt32 v)
    {
        DBADDR &a = addr.get(name);
        DBADDR &sevr = addr.get(name + ".SEVR");
        double t0 = nowSeconds();
        putSince = t0;
        long st = dbPutField(&a, DBR_LONG, &v, 1);
        double dt = nowSeconds() - t0;
        putSince = 0;
        nWrites++;
        if (dt > longest)
            longest = dt;
        if (dt > WRITE_BOUND) {
            nLate++;
            bad(name + " took " + std::to_string(dt) + " s");
        }
        /* a write that the receiver did not take fails the processing */
        bool ok = st == 0 && getLong(sevr) != INVALID_ALARM;
        if (!ok)
            nFailed++;
        return ok;
    }

    void run()
    {
        std::vector<int> mine;
        for (int r = id; r < NRCVR; r += NWRITERS)
            mine.push_back(r);

        while (!stop) {
            int r = mine[pick(0, (int)mine.size() - 1)];
            int what = pick(0, 99);
            if (what < 55) {
                int      reg = pick(1, 3);
                uint16_t v = (uint16_t)pick(0, 0xffff);
                std::string n = "BpmReg" + std::to_string(reg) + "Set";
                /* a value that did not reach the receiver is written once
                 * it answers again: the last one put is the one it ends with */
                put(pv(r, n.c_str()), v);
                model[r].bpm[reg] = v;
            } else if (what < 90) {
                int k = pick(1, 3);
                for (int j = 0; j < k; j++) {
                    int      reg = pick(1, 15);
                    uint32_t v = (uint32_t)pick(0, 0xffffff);
                    std::string n = "PllReg" + std::to_string(reg) + "Set";
                    /* staging keeps the value; the record is in alarm when
                     * the receiver reads Offline, and is processed again
                     * once it answers */
                    put(pv(r, n.c_str()), (epicsInt32)v);
                    model[r].pll[reg] = v;
                    model[r].pllStaged[reg] = true;
                    std::string s = "PllReg" + std::to_string(reg) + "Staged";
                    long back = getLong(addr.get(pv(r, s.c_str())));
                    if (back != (long)v)
                        bad(pv(r, s.c_str()) + " reads " + std::to_string(back) +
                            ", staged " + std::to_string(v));
                }
                put(pv(r, "PllSend"), 1);
            } else {
                epicsThreadSleep(0.01 * pick(1, 5));
            }
        }
        done = true;
    }
};

void runInjector(void *arg)
{
    ((Injector *)arg)->run();
}

void runWriter(void *arg)
{
    ((Writer *)arg)->run();
}

/* ---------------------------------------------------------------------- */
/* Memory                                                                  */

size_t heapInUse()
{
#if SOAK_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

size_t rssBytes()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return (size_t)resident * (size_t)sysconf(_SC_PAGESIZE);
}

std::string mib(size_t bytes)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f MiB", bytes / 1048576.0);
    return buf;
}

/* ---------------------------------------------------------------------- */
/* Checks at the end                                                       */

unsigned long failures;

void check(bool ok, const std::string &what)
{
    if (!ok) {
        failures++;
        testDiag("FAILED: %s", what.c_str());
    }
}

/* Online and alarms of every receiver as the simulator last behaved:
 * the silent ones offline with their groups in alarm, the others online
 * without alarms. True when all receivers match. */
bool receiversMatch(Addr &addr, const std::vector<bool> &silent, std::string &why)
{
    static const char *const groups[] = { "BpmReg1", "FpgaMon1", "PllReg0", "PllMon1" };
    for (int r = 0; r < NRCVR; r++) {
        long onln = getLong(addr.get(pv(r, "Online")));
        long osev = getLong(addr.get(pv(r, "Online.SEVR")));
        if (silent[r] ? (onln != 0 || osev != MAJOR_ALARM) : (onln != 1 || osev != NO_ALARM)) {
            why = pv(r, "Online") + " " + std::to_string(onln) + " severity " +
                  std::to_string(osev);
            return false;
        }
        for (const char *g : groups) {
            std::string n = std::string(g);
            long sevr = getLong(addr.get(pv(r, (n + ".SEVR").c_str())));
            long stat = getLong(addr.get(pv(r, (n + ".STAT").c_str())));
            bool ok = silent[r] ? (sevr == INVALID_ALARM && stat == READ_ALARM)
                                : (sevr == NO_ALARM && stat == NO_ALARM);
            if (!ok) {
                why = pv(r, g) + " status " + std::to_string(stat) + " severity " +
                      std::to_string(sevr);
                return false;
            }
        }
        if (!silent[r]) {
            long chip = getLong(addr.get(pv(r, "PllReg0")));
            if ((chip & 0xffffff) != (long)cavRcvrSim::pllChipId) {
                why = pv(r, "PllReg0") + " reads " + std::to_string(chip);
                return false;
            }
        }
    }
    return true;
}

/* The setpoints that a recovery restores show no alarm: each receiver
 * holds what they show (PLL register 14, never restored, is left out). */
bool setpointsAgree(Addr &addr, std::string &why)
{
    std::vector<std::string> names;
    for (int k = 1; k <= 3; k++)
        names.push_back("BpmReg" + std::to_string(k) + "Set");
    for (int k = 1; k <= 15; k++)
        if (k != 14)
            names.push_back("PllReg" + std::to_string(k) + "Set");
    for (int r = 0; r < NRCVR; r++)
        for (const std::string &n : names) {
            long sevr = getLong(addr.get(pv(r, (n + ".SEVR").c_str())));
            if (sevr != NO_ALARM) {
                why = pv(r, n.c_str()) + " severity " + std::to_string(sevr);
                return false;
            }
        }
    return true;
}

/* Every receiver sends at least n more BPM reads than counted in 'from'. */
bool allCycled(const std::vector<unsigned long> &from, unsigned long n, double timeout)
{
    return waitFor([&] {
        for (int r = 0; r < NRCVR; r++)
            if (seen[r].bpmReads < from[r] + n)
                return false;
        return true;
    }, timeout);
}

std::vector<unsigned long> bpmReadCounts()
{
    std::vector<unsigned long> v(NRCVR);
    for (int r = 0; r < NRCVR; r++)
        v[r] = seen[r].bpmReads;
    return v;
}

/* The receiver holds what the model says, and so do the library's caches. */
unsigned verifySettings(int r, std::string &why)
{
    unsigned verified = 0;
    const Model &m = model[r];

    for (int k = 1; k <= 3; k++, verified++)
        if (sim->bpmReg(r, k) != m.bpm[k] && why.empty())
            why = "receiver " + std::to_string(r) + " BPM " + std::to_string(k) + " holds " +
                  std::to_string(sim->bpmReg(r, k)) + ", last written " + std::to_string(m.bpm[k]);
    for (int k = 1; k <= 15; k++, verified++) {
        /* register 14 is not restored: back to its power-up value, unless a
         * send that had failed went again after the last outage */
        uint32_t want = (k != 14 && m.pllStaged[k]) ? m.pll[k] : 0;
        if (k == 14 && m.pllStaged[k] && sim->pllReg(r, k) == m.pll[k])
            want = m.pll[k];
        if (sim->pllReg(r, k) != want && why.empty())
            why = "receiver " + std::to_string(r) + " PLL " + std::to_string(k) + " holds " +
                  std::to_string(sim->pllReg(r, k)) + ", want " + std::to_string(want);
    }

    DevBusMappedDev dev = devBusMappedFind(("Rcvr" + std::to_string(r)).c_str());
    RcvrData rd = dev ? (RcvrData)dev->udata : NULL;
    if (!rd) {
        why = "receiver " + std::to_string(r) + " has no record";
        return verified;
    }
    rcvrLock(rd);
    for (int k = 1; k <= 3; k++)
        if (m.bpm[k] && (!(rd->regBpmValid & (1u << k)) || rd->regBpmWrtCache[k] != m.bpm[k]) &&
            why.empty())
            why = "receiver " + std::to_string(r) + " BPM cache " + std::to_string(k);
    for (int k = 1; k <= 15; k++)
        if (m.pllStaged[k] != !!(rd->regPllValid & (1u << k)) ||
            (m.pllStaged[k] && rd->regPllWrtCache[k] != m.pll[k]))
            if (why.empty())
                why = "receiver " + std::to_string(r) + " PLL cache " + std::to_string(k);
    rcvrUnlock(rd);
    return verified;
}

/* Only on request, so that a test run leaves the work tree as it was. */
void writeReport(const std::string &table)
{
    if (!getenv("SOAK_RECORD")) {
        testDiag("figures not recorded; SOAK_RECORD=1 writes them into %s", SOAK_REPORT);
        return;
    }
    const std::string begin = "<!-- soak: begin -->", end = "<!-- soak: end -->";
    std::string text;
    {
        std::ifstream in(SOAK_REPORT);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    std::string section = begin + "\n" + table + end;
    size_t b = text.find(begin), e = text.find(end);
    if (b != std::string::npos && e != std::string::npos && e > b)
        text.replace(b, e + end.size() - b, section);
    else
        text += "\n## Latest soak\n\n" + section + "\n";
    std::ofstream out(SOAK_REPORT);
    out << text;
    if (!out)
        testDiag("could not write %s", SOAK_REPORT);
}

} // namespace

/* ---------------------------------------------------------------------- */

MAIN(soakTest)
{
    double   minutes = getenv("SOAK_MINUTES") ? atof(getenv("SOAK_MINUTES")) : 3.0;
    uint64_t seed = getenv("SOAK_SEED") ? strtoull(getenv("SOAK_SEED"), NULL, 0)
                                        : (uint64_t)time(NULL);
    if (minutes <= 0)
        minutes = 3.0;

    errlogInit2(1 << 20, 0);
    testPlan(0);
    testDiag("soak: %d receivers, %.2f minutes of faults, seed %llu", NRCVR, minutes,
             (unsigned long long)seed);

    /* small request logs, so that they are full after the warm-up */
    Simulator s(NRCVR, 0, 64);
    sim = &s;
    s.setRequestHook(onRequest);
    s.start();

    testdbPrepare();
    testdbReadDatabase("soakTestIoc.dbd", NULL, NULL);
    soakTestIoc_registerRecordDeviceDriver(pdbbase);

    eltc(0);
    errlogAddListener(logListener, NULL);

    for (int r = 0; r < NRCVR; r++) {
        char host[64], cmd[128], macros[96];
        snprintf(host, sizeof(host), "127.0.0.1:%u UDP", s.port(r));
        if (drvAsynIPPortConfigure(("SOAK" + std::to_string(r)).c_str(), host, 0, 0, 1))
            testAbort("drvAsynIPPortConfigure SOAK%d failed", r);
        snprintf(cmd, sizeof(cmd), "cavityRcvrInit %d SOAK%d drvRcvrUdpInit", r, r);
        if (iocshCmd(cmd))
            testAbort("%s failed", cmd);
        /* Enabled at once with period 1, the receiver is polled at the
         * soak's pace until the records set its own settings (a receiver
         * left disabled idles: test/badInput checks that). */
        std::string n = std::to_string(r);
        DevBusMappedDev acc = NULL, poll = NULL;
        waitFor([&] {
            acc = devBusMappedFind(("RcvrAcc" + n).c_str());
            poll = devBusMappedFind(("RcvrPoll" + n).c_str());
            return acc && poll;
        }, 10.0);
        if (!acc || !poll)
            testAbort("receiver %d: no poll settings", r);
        rcvrSettingSet((RcvrSettingRec *)poll->baseAddr, 1);
        rcvrSettingSet((RcvrSettingRec *)acc->baseAddr, 1);
        /* period 0 (free-running) is below the template's floor for
         * operators, POLL_MIN 1: the start-up lines lower it */
        snprintf(macros, sizeof(macros), "P=SK,N=%d,POLL=%d,POLL_MIN=0,ACCESS=1", r,
                 r % 3 == 0 ? 0 : 1);
        testdbReadDatabase("cavRcvr.template", SOAK_DB_DIR, macros);
    }
    testIocInitOk();

    Addr addr;
    std::vector<bool> noneSilent(NRCVR, false);
    std::string why;

    /* every receiver recovers from its power-up and comes online */
    bool up = waitFor([&] {
        for (int r = 0; r < NRCVR; r++)
            if (s.settingsLost(r))
                return false;
        return true;
    }, 60.0);
    testOk(up, "all %d receivers recovered from their power-up", NRCVR);
    allCycled(bpmReadCounts(), 2, 30.0);
    testOk(waitFor([&] { return receiversMatch(addr, noneSilent, why); }, 20.0),
           "all online without alarms before the faults (%s)", why.c_str());

    /* fault phase */
    Injector inj(seed);
    std::vector<Writer *> writers;
    for (int w = 0; w < NWRITERS; w++)
        writers.push_back(new Writer(w, seed * 31 + w + 1));
    TestThread injThread("soakFaults", runInjector, &inj);
    std::vector<std::unique_ptr<TestThread>> wThreads;
    for (Writer *w : writers)
        wThreads.emplace_back(
            new TestThread(("soakWriter" + std::to_string(w->id)).c_str(), runWriter, w));

    double tStart = nowSeconds(), tEnd = tStart + minutes * 60.0;
    double warmAt = tStart + std::min(60.0, 0.2 * minutes * 60.0);
    size_t heapWarm = 0, rssWarm = 0;
    unsigned long stalls = 0, stuckPuts = 0;
    std::string stallWhy;
    double nextDiag = tStart + 30.0;

    while (nowSeconds() < tEnd) {
        epicsThreadSleep(0.5);
        double t = nowSeconds();
        if (!heapWarm && t >= warmAt) {
            heapWarm = heapInUse();
            rssWarm = rssBytes();
        }
        for (int r = 0; r < NRCVR; r++) {
            if (t - seen[r].lastRequest > STALL_BOUND) {
                stalls++;
                if (stallWhy.empty())
                    stallWhy = "receiver " + std::to_string(r) + " sent nothing for " +
                               std::to_string(t - seen[r].lastRequest) + " s";
                seen[r].lastRequest = t;    /* count each stall once */
            }
        }
        for (Writer *w : writers) {
            double since = w->putSince;
            if (since > 0 && t - since > 2 * WRITE_BOUND) {
                stuckPuts++;
                w->putSince = 0;
            }
        }
        if (t >= nextDiag) {
            unsigned long ex = 0;
            for (int r = 0; r < NRCVR; r++)
                ex += seen[r].requests;
            testDiag("%.0f s: %lu exchanges so far", t - tStart, ex);
            nextDiag += 30.0;
        }
    }

    /* faults off, writers stopped */
    inj.stop = true;
    for (Writer *w : writers)
        w->stop = true;
    bool injDone = waitFor([&] { return inj.done.load(); }, 30.0);
    bool writersDone = waitFor([&] {
        for (Writer *w : writers)
            if (!w->done)
                return false;
        return true;
    }, 2 * WRITE_BOUND);
    testOk(injDone && writersDone, "injector and writers stopped (no write hangs)");
    if (!injDone || !writersDone) {
        testDiag("a thread hangs; the IOC cannot be shut down");
        testDone();
        fflush(stdout);
        _exit(1);
    }
    injThread.join();
    for (auto &t : wThreads)
        t->join();
    size_t heapEnd = heapInUse(), rssEnd = rssBytes();
    double faultMinutes = (nowSeconds() - tStart) / 60.0;

    unsigned long writes = 0, failedWrites = 0, lateWrites = 0, badWrites = 0;
    double longest = 0;
    for (Writer *w : writers) {
        writes += w->nWrites;
        failedWrites += w->nFailed;
        lateWrites += w->nLate;
        badWrites += w->nBad;
        longest = std::max(longest, w->longest.load());
        if (!w->firstBad.empty())
            testDiag("writer %d: %s", w->id, w->firstBad.c_str());
    }

    testOk(stalls == 0, "every poll thread kept cycling (%lu stalls%s%s)", stalls,
           stallWhy.empty() ? "" : ": ", stallWhy.c_str());
    check(stalls == 0, "poll threads stalled");
    testOk(lateWrites == 0 && stuckPuts == 0,
           "every record write ended within %.0f s (longest %.1f s)", WRITE_BOUND, longest);
    check(lateWrites == 0 && stuckPuts == 0, "record writes over their bound");
    testOk(badWrites == 0, "staging and staged read-backs as expected (%lu wrong)", badWrites);
    check(badWrites == 0, "writes that went wrong");

    /* settle: every receiver online, no alarms */
    std::vector<unsigned long> c0 = bpmReadCounts();
    bool settled = allCycled(c0, 4, 120.0);
    bool matched = settled && waitFor([&] { return receiversMatch(addr, noneSilent, why); }, 20.0);
    testOk(matched, "after settling: all online, no alarms, PLL identity read (%s)",
           matched ? "" : why.c_str());
    check(matched, "online and alarms after settling: " + why);

    /* three receivers fall silent: offline with alarms, the others not */
    std::vector<bool> silent(NRCVR, false);
    std::mt19937_64 pickRng(seed ^ 0x5a5a);
    for (int n = 0; n < 3;) {
        int r = (int)(pickRng() % NRCVR);
        if (!silent[r]) {
            silent[r] = true;
            s.setSilent(r, true);
            n++;
        }
    }
    c0 = bpmReadCounts();
    allCycled(c0, 3, 120.0);
    matched = waitFor([&] { return receiversMatch(addr, silent, why); }, 30.0);
    testOk(matched, "three silent receivers offline with alarms, the rest online (%s)",
           matched ? "" : why.c_str());
    check(matched, "online and alarms with three silent receivers: " + why);
    for (int r = 0; r < NRCVR; r++)
        s.setSilent(r, false);

    /* one more outage for all: each comes back with its settings */
    for (int r = 0; r < NRCVR; r++)
        s.beginOutage(r);
    epicsThreadSleep(2.5);
    double tBack = nowSeconds();
    for (int r = 0; r < NRCVR; r++)
        s.endOutage(r);
    bool restored = waitFor([&] {
        for (int r = 0; r < NRCVR; r++)
            if (s.settingsLost(r) || seen[r].lastRestore < tBack)
                return false;
        return true;
    }, 120.0);
    testOk(restored, "every receiver recovered after the last outage");
    check(restored, "recovery after the last outage");
    unsigned long verified = 0;
    std::string settingsWhy;
    for (int r = 0; r < NRCVR; r++) {
        std::string w;
        verified += verifySettings(r, w);
        if (!w.empty() && settingsWhy.empty())
            settingsWhy = w;
        check(w.empty(), w);
    }
    testOk(settingsWhy.empty(), "every receiver holds its last saved BPM 1-3 and PLL values (%s)",
           settingsWhy.c_str());

    c0 = bpmReadCounts();
    allCycled(c0, 3, 120.0);
    matched = waitFor([&] { return receiversMatch(addr, noneSilent, why); }, 20.0);
    testOk(matched, "all online without alarms at the end (%s)", matched ? "" : why.c_str());
    check(matched, "online and alarms at the end: " + why);
    matched = waitFor([&] { return setpointsAgree(addr, why); }, 20.0);
    testOk(matched, "BPM 1-3 and PLL setpoints but 14 without alarms at the end (%s)",
           matched ? "" : why.c_str());
    check(matched, "setpoint alarms at the end: " + why);

    /* memory */
    size_t heapFinal = heapInUse();
    size_t bound = heapWarm + heapWarm / 10 + HEAP_SLACK;
    bool memOk = heapWarm && heapEnd <= bound && heapFinal <= bound;
    testOk(memOk, "heap in use %s after warm-up, %s at the end of the faults, %s at the end"
           " (bound %s)", mib(heapWarm).c_str(), mib(heapEnd).c_str(), mib(heapFinal).c_str(),
           mib(bound).c_str());
    check(memOk, "heap growth");

    std::map<std::string, unsigned long> kinds;
    std::vector<std::string> unexpected;
    unsigned long nUnexpected;
    {
        std::lock_guard<std::mutex> g(logMutex);
        kinds = logKinds;
        unexpected = logUnexpected;
        nUnexpected = logUnexpectedCount;
    }
    /* Scan requests that the IOC had to drop: the variables' I/O Intr scans
     * asked for faster than the callback threads process them. */
    unsigned long overflows = kinds["callback queue full"];
    testOk(overflows == 0, "no callback queue overflow (%lu reported)", overflows);
    check(overflows == 0, "callback queue overflows");
    testOk(nUnexpected == 0, "no unexpected error-log message (%lu)", nUnexpected);
    for (const std::string &m : unexpected)
        testDiag("unexpected: %s", m.c_str());
    check(nUnexpected == 0, "unexpected error-log messages");

    /* the table */
    unsigned long exchanges = 0, restores = 0, faults = 0;
    for (int r = 0; r < NRCVR; r++) {
        exchanges += seen[r].requests;
        restores += seen[r].csrRestores;
    }
    for (int k = 0; k < F_KINDS; k++)
        faults += inj.injected[k];

    char line[160];
    std::string table;
    auto row = [&](const std::string &what, const std::string &value) {
        snprintf(line, sizeof(line), "| %-40s | %28s |\n", what.c_str(), value.c_str());
        table += line;
    };
    char when[32];
    time_t tnow = time(NULL);
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M UTC", gmtime(&tnow));
    table += std::string("Run of ") + when + ", seed " + std::to_string(seed) +
             (SOAK_SANITIZED ? ", sanitizer build" : "") + ".\n\n";
    row("figure", "value");
    table += "|------------------------------------------|------------------------------|\n";
    row("receivers", std::to_string(NRCVR) + " (8 at period 0, 16 at 1)");
    snprintf(line, sizeof(line), "%.2f", faultMinutes);
    row("minutes of faults", line);
    row("exchanges (requests received)", std::to_string(exchanges));
    row("faults injected", std::to_string(faults));
    for (int k = 0; k < F_KINDS; k++)
        row(std::string("  ") + faultName[k], std::to_string(inj.injected[k]));
    row("outage returns", std::to_string(inj.outageReturns + NRCVR));
    row("recoveries (CSR 0x0024 writes received)", std::to_string(restores));
    row("failed recoveries (error log)", std::to_string(kinds["failed recovery"]));
    row("PLL 14 read-back warnings (error log)",
        std::to_string(kinds["PLL register 14 not restored"]));
    row("settings lost within a recovery (log)",
        std::to_string(kinds["settings lost in an outage during a recovery"]));
    row("callback queue overflows (error log)", std::to_string(overflows));
    row("record writes", std::to_string(writes));
    row("  failed (WRITE/INVALID alarm)", std::to_string(failedWrites));
    snprintf(line, sizeof(line), "%.1f s", longest);
    row("  longest", line);
    row("settings verified (registers)", std::to_string(verified));
    row("heap in use after warm-up / end", mib(heapWarm) + " / " + mib(heapFinal));
    row("RSS after warm-up / end", mib(rssWarm) + " / " + mib(rssEnd));
    row("failures", std::to_string(failures));
    table += "\n";

    testDiag("soak figures:");
    std::istringstream lines(table);
    for (std::string l; std::getline(lines, l);)
        testDiag("%s", l.c_str());
    writeReport(table);

    testOk(failures == 0, "soak without failures");

    testIocShutdownOk();
    testdbCleanup();
    for (Writer *w : writers)
        delete w;
    s.stop();
    return testDone();
}
