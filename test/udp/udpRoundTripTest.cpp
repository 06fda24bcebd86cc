/* udpRoundTripTest.cpp - the exchange's timing against receivers of every
 * round trip, with the UDP transport and recovery as an IOC runs them
 * (drvRcvrUdpInit), over UDP to the simulator, whose replies are each
 * delayed on their own as a network would:
 *
 *   - a table of round trips (loopback to 1.5 s), polled back to back while
 *     register writes go to them: Online throughout, each value from its
 *     own request, requests per exchange and sends per write;
 *   - replies later than a whole exchange, scaled down (a 10 ms exchange,
 *     replies 21 ms late) to run a thousand exchanges: no reply is ever
 *     taken, and no task id goes again while a reply to it could come;
 *   - a receiver whose "settings lost" flag stays set whatever it is
 *     written: its recoveries back off and are logged once, while another
 *     receiver's cycles go on undisturbed.
 *
 * The table's rows and the stuck flag run side by side, each receiver in a
 * thread of its own; the late replies after them, since they change the
 * IOC's time-outs. bench/run measures the same figures over more samples.
 */
#include <map>
#include <mutex>

#include "udpPollFixture.h"
#include "testThread.h"

/* ---------------------------------------------------------------------- */
/* What the simulator's receivers were sent                                */

static std::mutex reqLock;
/* sends of each value written to BPM register 2, per receiver */
static std::map<uint16_t, int> writeSends[NSIM];
/* receiver STUCK's flag is set again by every CSR write while 'stuck' */
static const int STUCK = 6, STEADY = 7, LATE = 5;
static std::atomic<bool> stuck;
static std::vector<double> stuckRecoveries;   /* times of its recoveries' PLL writes */
static std::vector<double> steadyCycles;      /* times of receiver STEADY's BPM reads */
struct Sent { double at; uint8_t task; };
static std::vector<Sent> lateSent;            /* receiver LATE's requests */
static std::atomic<bool> lateLog;

static void requestHook(int r, const Request &q)
{
    uint8_t h[4] = { q.vers, q.id, q.type, q.task };
    countRequest(r, h, sizeof(h));

    std::lock_guard<std::mutex> g(reqLock);
    if (q.type == RCVR_MSG_BPM_WRITE && q.addr == 2 && q.payload.size() == 2)
        writeSends[r][(uint16_t)((q.payload[0] << 8) | q.payload[1])]++;
    if (r == STUCK && q.type == RCVR_MSG_PLL_WRITE)
        stuckRecoveries.push_back(nowSeconds());
    if (r == STUCK && stuck && q.type == RCVR_MSG_BPM_WRITE && q.addr == 0)
        sim->setBpmReg(STUCK, 0, 0x0020);
    /* its cycles once its own recovery, with its pause, is behind it */
    if (r == STEADY && q.type == RCVR_MSG_BPM_READ && !sim->settingsLost(STEADY))
        steadyCycles.push_back(nowSeconds());
    if (r == LATE && lateLog)
        lateSent.push_back({ nowSeconds(), q.task });
}

static epicsInt32 statOf(unsigned inst, int k)
{
    epicsInt32 f[RCVR_STAT_NUM_VARS];
    rcvrStatGet(inst, f);
    return f[k];
}

/* Waits until parked receiver inst has sent nothing for gap seconds: its
 * poll thread is done with its cycle. Then takes the receiver's row lock,
 * which the thread takes after each exchange, so that what the thread did
 * (reading the time-out variables among it) comes before what this thread
 * does next, as the sanitizer sees it too. */
static void quiet(unsigned inst, double gap)
{
    waitFor([&] {
        size_t n = sim->requestCount(inst);
        epicsThreadSleep(gap);
        return sim->requestCount(inst) == n;
    }, 30.0);
    (void)rowOf(inst);
}

/* ---------------------------------------------------------------------- */
/* The table of round trips                                                */

struct RoundTrip {
    unsigned    r;
    double      delay;          /* seconds, each way summed: the reply's delay */
    int         writes;
    /* results */
    bool        warm;           /* Online, and polled, with the delay on */
    int         cyclesSeen, offlineSeen;
    bool        fresh;          /* FPGA monitoring register 0 rose every cycle */
    double      perExchange;    /* requests per exchange in the window */
    int         acked, sentOnce;
    bool        landed;
    bool        storedAtEnd;    /* every group read without alarm at the end */
};

static void roundTripRun(void *arg)
{
    RoundTrip &w = *static_cast<RoundTrip *>(arg);
    RcvrData   rd = rcvrDataOfInstance(w.r);

    /* its settings in place (recoveries are the stuck flag's); the first
     * cycle, the one under way when it reads Online, learns the round trip
     * (those slower than 0.1 s had no reply to the version read at attach) */
    sim->setBpmReg(w.r, 0, 0);
    run(w.r);
    w.warm = waitFor([&] { return rowOf(w.r).onln == 1; }, 30.0) && waitCycles(w.r, 2, 60.0);

    size_t   req0 = sim->requestCount(w.r);
    epicsInt32 ex0 = statOf(w.r, RCVR_STAT_EXCHANGE);
    uint16_t value = 0;

    /* writes between the poll's exchanges, then cycles */
    for (int k = 0; k < w.writes; k++) {
        unsigned int reg = 2;

        value = (uint16_t)(0x5A00 + 16 * w.r + k);
        rcvrLock(rd);
        w.acked += rcvrUdpBpmRegWrite(rd->io_dev, w.r, &reg, 2, &value) == 0;
        rcvrUnlock(rd);
    }
    uint16_t fpga = rowOf(w.r).fpga[0];
    w.fresh = true;
    /* two cycles begun: the first of them is then complete, and its FPGA
     * read came after the value above, which may be the FPGA read of the
     * cycle under way when it was taken */
    for (int k = 0; k < 2 && waitCycles(w.r, 2, 60.0); k++) {
        Row row = rowOf(w.r);
        w.cyclesSeen++;
        w.offlineSeen += row.onln != 1;
        w.fresh = w.fresh && row.fpga[0] != fpga && (uint16_t)(row.fpga[0] - fpga) < 0x8000;
        fpga = row.fpga[0];
    }
    Row row = rowOf(w.r);
    w.storedAtEnd = row.onln == 1 && row.vers == 0x0045 && alarmOf(row, gBpm) == 0 &&
                    alarmOf(row, gFpga) == 0 &&
                    alarmOf(row, gPll) == 0 && alarmOf(row, gPllMon) == 0;
    size_t     req = sim->requestCount(w.r) - req0;
    epicsInt32 ex = statOf(w.r, RCVR_STAT_EXCHANGE) - ex0;
    w.perExchange = ex > 0 ? (double)req / ex : 99.0;
    park(w.r);
    w.landed = sim->bpmReg(w.r, 2) == value;
    /* the cycle under way ends before anything else changes the time-outs */
    quiet(w.r, 2 * w.delay + 0.3);
    std::lock_guard<std::mutex> g(reqLock);
    for (int k = 0; k < w.writes; k++)
        w.sentOnce += writeSends[w.r][(uint16_t)(0x5A00 + 16 * w.r + k)] == 1;
}

/* ---------------------------------------------------------------------- */
/* A receiver that keeps asking for its settings                           */

struct StuckRun {
    epicsInt32 failed0, failed, restored0, restoredWhileStuck, restored;
    bool       backToNormal;
};

static void stuckRun(void *arg)
{
    StuckRun &s = *static_cast<StuckRun *>(arg);

    s.failed0   = statOf(STUCK, RCVR_STAT_RECOVERY_FAILED);
    s.restored0 = statOf(STUCK, RCVR_STAT_RECOVERY);
    stuck = true;
    for (unsigned i : { (unsigned)STUCK, (unsigned)STEADY }) {
        setPeriod(i, 1);
        setAccess(i, 1);
    }
    /* recoveries 2 and 4 s after the failures before them */
    epicsThreadSleep(14.0);
    s.failed = statOf(STUCK, RCVR_STAT_RECOVERY_FAILED) - s.failed0;
    s.restoredWhileStuck = statOf(STUCK, RCVR_STAT_RECOVERY) - s.restored0;
    stuck = false;
    /* the next recovery, after a back-off of 8 s at most, takes */
    s.backToNormal = waitFor([&] { return !sim->settingsLost(STUCK); }, 15.0) &&
                     waitCycles(STUCK, 2, 10.0);
    s.restored = statOf(STUCK, RCVR_STAT_RECOVERY) - s.restored0;
    park(STUCK);
    park(STEADY);
    /* longer than a recovery's pause */
    quiet(STUCK, 1.5);
    quiet(STEADY, 1.5);
}

/* each receiver of the table answers with its delay from the start */
static RoundTrip rows[] = {
    { 0, 0.0, 8 }, { 1, 0.15, 8 }, { 2, 0.3, 6 }, { 3, 0.6, 5 }, { 4, 1.5, 4 },
};

static void testRoundTripsAndStuckFlag(void)
{
    StuckRun  stuckResult = {};

    testDiag("round trips from loopback to 1.5 s, and a flag that stays set");
    errlogCaptureStart();
    {
        std::vector<TestThread *> threads;
        for (RoundTrip &w : rows)
            threads.push_back(new TestThread("roundTrip", roundTripRun, &w));
        threads.push_back(new TestThread("stuck", stuckRun, &stuckResult));
        for (TestThread *t : threads)
            delete t;   /* joins */
    }
    std::string log = errlogTake();

    for (const RoundTrip &w : rows) {
        testOk(w.warm && w.cyclesSeen == 2 && w.offlineSeen == 0 && w.storedAtEnd,
               "%.2f s: Online in every cycle (%d of %d offline), every group and the version "
               "read", w.delay,
               w.offlineSeen, w.cyclesSeen);
        testOk(w.fresh, "%.2f s: each cycle's values from its own requests", w.delay);
        testOk(w.perExchange <= 1.1, "%.2f s: %.3f requests per exchange", w.delay,
               w.perExchange);
        testOk(w.acked == w.writes && w.landed && w.sentOnce >= w.writes - 1,
               "%.2f s: %d of %d writes acknowledged, the last on the receiver, %d sent once",
               w.delay, w.acked, w.writes, w.sentOnce);
    }

    /* the stuck flag: each recovery waits longer than the one before */
    std::vector<double> rec, steady;
    {
        std::lock_guard<std::mutex> g(reqLock);
        rec    = stuckRecoveries;
        steady = steadyCycles;
    }
    std::vector<double> gaps;
    for (size_t k = 1; k < rec.size(); k++)
        gaps.push_back(rec[k] - rec[k - 1]);
    bool longer = gaps.size() >= 2;     /* the last may be the one that takes */
    for (size_t k = 1; k < gaps.size(); k++)
        longer = longer && gaps[k] > gaps[k - 1] + 1.0;
    std::string gapText;
    for (double g : gaps)
        gapText += " " + std::to_string(g).substr(0, 4);
    testOk(rec.size() >= 3 && rec.size() <= 4 && longer && gaps[0] >= RCVR_RECOVER_BACKOFF_MIN,
           "stuck flag: %zu recoveries, further and further apart (s:%s)", rec.size(),
           gapText.c_str());
    testOk(stuckResult.failed >= (int)rec.size() - 2 && stuckResult.failed <= (int)rec.size() &&
               stuckResult.restoredWhileStuck == 0,
           "... each that did not take counted failed (%d), none restored (%d)",
           stuckResult.failed, stuckResult.restoredWhileStuck);
    testOk(countOf(log, "Rcvr6: settings lost, restoring them (RCVR6)") == 1 &&
               countOf(log, "ERROR: Rcvr 6 still asks for its settings after they were "
                            "restored; cannot complete recovery\n") == 1 &&
               countOf(log, "WARNING: Failed to configure receiver settings RCVR6") == 1,
           "... logged once for the episode");
    testOk(stuckResult.backToNormal && stuckResult.restored == 1 &&
               countOf(log, "Rcvr6: settings restored (RCVR6)") == 1,
           "... and restored once the receiver takes its settings (%d)", stuckResult.restored);
    double maxGap = 0;
    for (size_t k = 1; k < steady.size(); k++)
        maxGap = std::max(maxGap, steady[k] - steady[k - 1]);
    testOk(steady.size() >= 15 && maxGap < 1.5,
           "receiver 7 beside it: %zu cycles at 1 s, longest gap %.2f s", steady.size(), maxGap);
}

/* ---------------------------------------------------------------------- */
/* Replies later than a whole exchange                                     */

static void testLateReplies(void)
{
    const double timeout = 0.01;
    const int    retries = 0;
    const double wait = timeout * (retries + 1), late = 2.1 * wait;
    double       savedTimeout = cavRcvrUdpTimeout;
    int          savedRetries = cavRcvrUdpRetries;

    testDiag("replies %.0f ms late, exchanges of %.0f ms", late * 1e3, wait * 1e3);
    cavRcvrUdpTimeout = timeout;
    cavRcvrUdpRetries = retries;
    sim->setDelay(LATE, late, late / 20);
    epicsInt32 ex0 = statOf(LATE, RCVR_STAT_EXCHANGE);
    epicsInt32 late0 = statOf(LATE, RCVR_STAT_LATE_REPLY);
    Row        before = rowOf(LATE);
    bool       wentOffline = false, cameBack = false, changed = false;

    lateLog = true;
    run(LATE);
    double end = nowSeconds() + 60.0;
    while (statOf(LATE, RCVR_STAT_EXCHANGE) - ex0 < 1000 && nowSeconds() < end) {
        Row r = rowOf(LATE);
        if (r.onln == 0)
            wentOffline = true;
        else if (wentOffline)
            cameBack = true;
        changed = changed || memcmp(r.bpm, before.bpm, sizeof(r.bpm)) ||
                  memcmp(r.fpga, before.fpga, sizeof(r.fpga)) ||
                  memcmp(r.pll, before.pll, sizeof(r.pll)) ||
                  memcmp(r.pllMon, before.pllMon, sizeof(r.pllMon)) ||
                  alarmOf(r, gBpm) != 1 || alarmOf(r, gPllMon) != 1;
        epicsThreadSleep(0.001);
    }
    park(LATE);
    lateLog = false;
    quiet(LATE, 0.1);           /* and the last replies on their way */
    epicsInt32 ex = statOf(LATE, RCVR_STAT_EXCHANGE) - ex0;
    epicsInt32 dropped = statOf(LATE, RCVR_STAT_LATE_REPLY) - late0;
    cavRcvrUdpTimeout = savedTimeout;
    cavRcvrUdpRetries = savedRetries;
    sim->setDelay(LATE, 0, 0);

    testOk(ex >= 1000 && wentOffline && !cameBack && !changed,
           "%d exchanges: Offline, never Online again, no value taken, every group "
           "READ/INVALID", (int)ex);
    testOk(dropped >= 100, "the late replies were dropped as late (%d)", (int)dropped);

    /* an id goes again only after the hold (10 s here), or after all but
     * 15 of the others: never while a reply to it may still come */
    std::vector<Sent> sent;
    {
        std::lock_guard<std::mutex> g(reqLock);
        sent = lateSent;
    }
    std::map<uint8_t, std::pair<double, size_t>> last;    /* id: when, which exchange */
    size_t exchanges = 0, tooSoon = 0;
    for (size_t k = 0; k < sent.size(); k++) {
        if (k && sent[k].task == sent[k - 1].task)
            continue;       /* the same request again */
        exchanges++;
        auto it = last.find(sent[k].task);
        if (it != last.end() && sent[k].at - it->second.first < 9.9 &&
            exchanges - it->second.second < 240)
            tooSoon++;
        last[sent[k].task] = { sent[k].at, exchanges };
    }
    testOk(exchanges >= 990 && tooSoon == 0,
           "no task id again while a reply to it could come (%zu of %zu exchanges)", tooSoon,
           exchanges);
}

/* ---------------------------------------------------------------------- */

MAIN(udpRoundTripTest)
{
    testPlan(0);
    pollIocPrepare();
    simCreate();
    sim->setRequestHook(requestHook);
    simStart({ 0, 1, 2, 3, 4, 5, 6, 7 });
    for (const RoundTrip &w : rows)
        sim->setDelay(w.r, w.delay, w.delay / 10);
    /* the port names stay: the library keeps them */
    static const char *ports[NSIM] = { "RCVR0", "RCVR1", "RCVR2", "RCVR3",
                                       "RCVR4", "RCVR5", "RCVR6", "RCVR7" };
    for (unsigned i = 0; i < NSIM; i++) {
        attach(i, ports[i], "drvRcvrUdpInit");
        park(i);
    }
    testIocInitOk();

    testRoundTripsAndStuckFlag();
    testLateReplies();

    pollIocFinish({ 0, 1, 2, 3, 4, 5, 6, 7 });
    return testDone();
}
