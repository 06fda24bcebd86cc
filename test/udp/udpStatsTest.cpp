/* udpStatsTest.cpp - the statistics that the UDP transport keeps per
 * receiver and the rate limit of the receiver events in the error log.
 *
 * Counters: a scripted peer on 127.0.0.1 behind an asyn IP port answers
 * each case's exchanges with one kind of fault; each case uses a receiver
 * number of its own, and all seven counters must end exactly as the case
 * says. Events: the rate limit is driven with given times, so nothing here
 * depends on how fast the test runs.
 */
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include <asynDriver.h>
#include <drvAsynIPPort.h>

#include "devBpmCavRcvr.h"
#include "drvBpmCavRcvrStats.h"
#include "drvBpmCavRcvrUdp.h"
#include "udpTestUtil.h"

static RcvrPeer *peer;

/* Task ids of the requests the peer got, in order */
static std::vector<uint8_t> tasksSeen;
static epicsMutexId         tasksLock;

static void noteTask(const Bytes &req)
{
    epicsMutexMustLock(tasksLock);
    tasksSeen.push_back(req.size() > 3 ? req[3] : 0);
    epicsMutexUnlock(tasksLock);
}

static uint8_t taskOf(size_t k)
{
    epicsMutexMustLock(tasksLock);
    uint8_t t = k < tasksSeen.size() ? tasksSeen[k] : 0;
    epicsMutexUnlock(tasksLock);
    return t;
}

static std::vector<Bytes> secondAttempt(const Bytes &req, size_t k)
{
    return k == 0 ? std::vector<Bytes>() : std::vector<Bytes>{ RcvrPeer::reply(req, bpmData) };
}
static std::vector<Bytes> shortReply(const Bytes &req, size_t)
{
    Bytes r = RcvrPeer::reply(req, bpmData);
    r.pop_back();
    return { r };
}
/* a task id this receiver was never asked with */
static std::vector<Bytes> wrongTask(const Bytes &req, size_t)
{
    Bytes r = RcvrPeer::reply(req, bpmData);
    r[3] = (uint8_t)(r[3] ^ 0x80);
    if (r[3] == 0)
        r[3] = 1;
    return { r };
}
/* the first exchange gets no reply; the second gets the reply to the
 * first one's request, then its own */
static std::vector<Bytes> lateThenOwn(const Bytes &req, size_t k)
{
    if (k < 2)
        return {};
    Bytes late = RcvrPeer::reply(req, bpmData);
    late[3] = taskOf(0);
    return { late, RcvrPeer::reply(req, bpmData) };
}
/* a datagram too short to carry a task id, then the reply */
static std::vector<Bytes> stubThenOwn(const Bytes &req, size_t)
{
    return { Bytes{ 1, 0, 65 }, RcvrPeer::reply(req, bpmData) };
}

/* the waiting task id on a reply of another type, then the reply */
static std::vector<Bytes> headerThenOwn(const Bytes &req, size_t)
{
    Bytes r = RcvrPeer::reply(req, bpmData);
    r[2] = (uint8_t)(r[2] + 1);
    return { r, RcvrPeer::reply(req, bpmData) };
}

static std::atomic<Script> script;

static std::vector<Bytes> respond(const Bytes &req, size_t k)
{
    noteTask(req);
    return script.load()(req, k);
}

struct CounterCase {
    const char *name;
    Script      script;
    int         exchanges;      /* rcvrUdpWriteRead calls */
    int         result;         /* of the last one: 0, -1 or 1 */
    int         want[RCVR_STAT_RECOVERY];  /* exchanges, time-outs, retries, bad, late */
    const char *port;           /* null: PEER */
};

static const CounterCase counterCases[] = {
    { "good reply",                       good,          1, 0,  { 1, 0, 0, 0, 0 } },
    { "no reply: attempt, retry",         silent,        1, 1,  { 1, 2, 1, 0, 0 } },
    { "silent, asked twice: one attempt", silent,        2, 1,  { 2, 3, 1, 0, 0 } },
    { "reply to the second attempt",      secondAttempt, 1, 0,  { 1, 1, 1, 0, 0 } },
    { "reply one byte short",             shortReply,    1, -1, { 1, 0, 0, 1, 0 } },
    { "wrong task id in every reply",     wrongTask,     1, 1,  { 1, 2, 1, 2, 0 } },
    { "late reply, then its own",         lateThenOwn,   2, 0,  { 2, 2, 1, 0, 1 } },
    { "no task byte, then its own",       stubThenOwn,   1, 0,  { 1, 0, 0, 1, 0 } },
    { "its task id, wrong header; its own", headerThenOwn, 1, 0, { 1, 0, 0, 1, 0 } },
    /* a port that cannot carry the request: nothing sent, nothing counted */
    { "port disabled",                    good,          2, 5,  { 0, 0, 0, 0, 0 }, "OFFPEER" },
};

static std::string figuresText(const epicsInt32 *f, int n)
{
    std::string s;
    char        b[16];

    for (int k = 0; k < n; k++) {
        snprintf(b, sizeof(b), k ? " %d" : "%d", (int)f[k]);
        s += b;
    }
    return s;
}

static void testCounters(void)
{
    testDiag("counters: one receiver number per fault");
    unsigned int inst = 1;
    int          retries = cavRcvrUdpRetries;

    /* the counts above are those of exchanges with one retry */
    cavRcvrUdpRetries = 1;

    for (const CounterCase &c : counterCases) {
        epicsInt32 before[RCVR_STAT_NUM_VARS], f[RCVR_STAT_NUM_VARS];
        uint8_t    data[8];
        int        rval = 99;

        inst++;
        rcvrStatGet(inst, before);
        script = c.script;
        peer->clear();
        epicsMutexMustLock(tasksLock);
        tasksSeen.clear();
        epicsMutexUnlock(tasksLock);
        for (int e = 0; e < c.exchanges; e++)
            rval = rcvrUdpWriteRead(c.port ? c.port : "PEER", inst, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                    sizeof(data), data);
        rcvrStatGet(inst, f);
        testOk(rval == c.result && memcmp(f, c.want, sizeof(c.want)) == 0 &&
                   f[RCVR_STAT_RECOVERY] == 0 && f[RCVR_STAT_RECOVERY_FAILED] == 0,
               "%s (receiver %u): result %d, counters %s (want %s)", c.name, inst, rval,
               figuresText(f, RCVR_STAT_NUM_COUNTERS).c_str(),
               figuresText(c.want, RCVR_STAT_RECOVERY).c_str());
        if (c.result == 0)
            testOk(f[RCVR_STAT_VAR_AGE_MS] < before[RCVR_STAT_VAR_AGE_MS],
                   "%s: a good reply makes the last reply younger (%d ms, was %d ms)",
                   c.name, (int)f[RCVR_STAT_VAR_AGE_MS], (int)before[RCVR_STAT_VAR_AGE_MS]);
    }

    cavRcvrUdpRetries = retries;

    testDiag("the reset zeroes the counters");
    rcvrStatReset(inst);
    epicsInt32 f[RCVR_STAT_NUM_VARS];
    rcvrStatGet(inst, f);
    static const epicsInt32 zero[RCVR_STAT_NUM_COUNTERS] = { 0 };
    testOk(memcmp(f, zero, sizeof(zero)) == 0, "receiver %u after reset: %s", inst,
           figuresText(f, RCVR_STAT_NUM_COUNTERS).c_str());
    uint8_t data[8];
    script = good;
    rcvrUdpWriteRead("PEER", inst, RCVR_MSG_BPM_READ, 0, 0, NULL, sizeof(data), data);
    rcvrStatGet(inst, f);
    testOk(f[RCVR_STAT_EXCHANGE] == 1, "and counts again from 0 (%d)", (int)f[RCVR_STAT_EXCHANGE]);

    /* numbers outside 0..23 are ignored, and nothing else moves */
    rcvrStatGet(inst, f);
    rcvrStatCount(RCVR_MAX_INSTANCES, RCVR_STAT_TIMEOUT);
    rcvrStatMismatch(RCVR_MAX_INSTANCES, 3);
    epicsInt32 g[RCVR_STAT_NUM_VARS];
    rcvrStatGet(inst, g);
    rcvrStatGet(RCVR_MAX_INSTANCES, f);
    testOk(memcmp(f, zero, sizeof(zero)) == 0 && g[RCVR_STAT_TIMEOUT] == 0,
           "receiver number 24: nothing counted");
}

/* ---------------------------------------------------------------------- */
/* Recoveries                                                              */

static int recoverResult;
static int recoverCalls;

static void noLock(RcvrData) {}
static int  testRecover(RcvrData)
{
    recoverCalls++;
    return recoverResult;
}

static void testRecoveries(void)
{
    static RcvrOpsRec ops = { noLock, noLock, testRecover };
    static RcvrOpsRec noRecover = { noLock, noLock, NULL };
    epicsInt32        f[RCVR_STAT_NUM_VARS];

    testDiag("recoveries: done when the receiver stops asking, failed, backed off");
    RcvrDataRec recs[2];
    memset(recs, 0, sizeof(recs));
    for (int k = 0; k < 2; k++) {
        recs[k].instance = 15 + k;
        recs[k].io_dev   = k ? "PORT16" : "PORT15";
        recs[k].ops      = &ops;
    }

    /* receiver 15: restored and confirmed, then a recovery that fails and
     * a back-off; receiver 16: written, and it still asks. Lines of a kind
     * within 5 s of the last are held back (the second "settings lost") */
    static const struct {
        int               rcvr, asks, result;
        RcvrSettingsState state;
        int               calls;
        const char       *log;
    } steps[] = {
        { 0, 1, 0, RCVR_SETTINGS_RESTORED, 1, "Rcvr15: settings lost, restoring them (PORT15)\n" },
        { 0, 0, 0, RCVR_SETTINGS_IN_PLACE, 0, "Rcvr15: settings restored (PORT15)\n" },
        { 0, 1, -1, RCVR_SETTINGS_LOST, 1, "WARNING: Failed to configure receiver settings PORT15\n" },
        { 0, 1, 0, RCVR_SETTINGS_LOST, 0, "" },
        { 1, 1, 0, RCVR_SETTINGS_RESTORED, 1, "Rcvr16: settings lost, restoring them (PORT16)\n" },
        { 1, 1, 0, RCVR_SETTINGS_LOST, 0,
          "ERROR: Rcvr 16 still asks for its settings after they were restored; cannot complete recovery\n"
          "WARNING: Failed to configure receiver settings PORT16\n" },
        { 1, 1, 0, RCVR_SETTINGS_LOST, 0, "" },
    };
    int n = 0;
    for (auto &s : steps) {
        int calls = recoverCalls;

        recoverResult = s.result;
        errlogCaptureStart();
        RcvrSettingsState state = rcvrRecoverCheck(&recs[s.rcvr], s.asks);
        std::string log = errlogTake();
        n++;
        testOk(state == s.state && recoverCalls - calls == s.calls,
               "step %d: state %d (%d), %d recover calls (%d)", n, (int)s.state, (int)state,
               s.calls, recoverCalls - calls);
        testOk(log == s.log, "step %d logged: '%s'", n, esc(log).c_str());
    }
    rcvrStatGet(15, f);
    testOk(f[RCVR_STAT_RECOVERY] == 1 && f[RCVR_STAT_RECOVERY_FAILED] == 1,
           "receiver 15: one done, one failed (%d, %d)", (int)f[RCVR_STAT_RECOVERY],
           (int)f[RCVR_STAT_RECOVERY_FAILED]);
    rcvrStatGet(16, f);
    testOk(f[RCVR_STAT_RECOVERY] == 0 && f[RCVR_STAT_RECOVERY_FAILED] == 1,
           "receiver 16: none done, one failed (%d, %d)", (int)f[RCVR_STAT_RECOVERY],
           (int)f[RCVR_STAT_RECOVERY_FAILED]);

    /* without a recover operation there is no recovery to count */
    RcvrDataRec &rec = recs[0];
    rec.ops = &noRecover;
    errlogCaptureStart();
    RcvrSettingsState state = rcvrRecoverCheck(&rec, 1);
    std::string log = errlogTake();
    rcvrStatGet(15, f);
    testOk(state == RCVR_SETTINGS_RESTORED && log.empty() && f[RCVR_STAT_RECOVERY] == 1 &&
               f[RCVR_STAT_RECOVERY_FAILED] == 1,
           "no recover operation: settled, nothing logged or counted ('%s')", esc(log).c_str());
}

/* ---------------------------------------------------------------------- */
/* Events                                                                  */

static bool endsWithHeld(const std::string &line, unsigned n)
{
    char want[40];

    snprintf(want, sizeof(want), " (%u more since ", n);
    size_t at = line.find(want);
    return at != std::string::npos && line.size() == at + strlen(want) + 8 + 2 &&
           line.compare(line.size() - 2, 2, ")\n") == 0;
}

static void testEventRateLimit(void)
{
    const unsigned int r = 20;
    std::string        log;
    int                written;

    testDiag("events: one line per receiver and kind in %.0f s", RCVR_EVT_WINDOW);
    errlogCaptureStart();
    testOk(rcvrStatEventAt(r, RCVR_EVT_OFFLINE, "Rcvr20: offline (no reply from X)", 100.0) == 1,
           "the first event is written");
    log = errlogTake();
    testOk(log == "Rcvr20: offline (no reply from X)\n", "as it is: '%s'", esc(log).c_str());

    /* a loop as fast as it gets, all within the window */
    written = 0;
    for (int k = 0; k < 1000; k++)
        written += rcvrStatEventAt(r, RCVR_EVT_OFFLINE, "Rcvr20: offline (no reply from X)",
                                   100.0 + k * 0.0049);
    log = errlogTake();
    testOk(written == 0 && log.empty(), "1000 more in the window: none written (%d, '%s')",
           written, esc(log.substr(0, 80)).c_str());

    /* the kinds are apart, and so are the receivers */
    testOk(rcvrStatEventAt(r, RCVR_EVT_ONLINE, "Rcvr20: online again (X answers)", 101.0) == 1 &&
               rcvrStatEventAt(r + 1, RCVR_EVT_OFFLINE, "Rcvr21: offline (no reply from Y)",
                               101.0) == 1,
           "another kind, another receiver: written in the same window");
    errlogTake();

    /* once the window has passed: the next one, with the count */
    testOk(rcvrStatEventAt(r, RCVR_EVT_OFFLINE, "Rcvr20: offline (no reply from X)", 105.0) == 1,
           "after the window the next event is written");
    log = errlogTake();
    testOk(log.rfind("Rcvr20: offline (no reply from X) (1000 more since ", 0) == 0 &&
               endsWithHeld(log, 1000),
           "and says how many were held back: '%s'", esc(log).c_str());

    /* held back and not followed: written once its window has passed */
    /* lines went out: online at 101, offline at 105 */
    testOk(rcvrStatEventAt(r, RCVR_EVT_ONLINE, "Rcvr20: online again (X answers)", 103.0) +
                   rcvrStatEventAt(r, RCVR_EVT_OFFLINE, "Rcvr20: offline (no reply from X)", 106.0) +
                   rcvrStatEventAt(r, RCVR_EVT_OFFLINE, "Rcvr20: offline (no reply from X)", 107.0) ==
               0,
           "online at 103, offline at 106 and 107: held back");
    log = errlogTake();

    /* each held line goes out when its own window has passed */
    struct {
        double      at;
        const char *line;       /* its start, "" none */
        bool        exact;
    } flushes[] = {
        { 104.0, "", true },
        { 106.5, "Rcvr20: online again (X answers)\n", true },
        { 109.0, "", true },
        { 110.0, "Rcvr20: offline (no reply from X) (1 more since ", false },
        { 130.0, "", true },
    };
    for (auto &fl : flushes) {
        rcvrStatEventsFlushAt(fl.at);
        log = errlogTake();
        bool ok = fl.exact ? log == fl.line : log.rfind(fl.line, 0) == 0 && endsWithHeld(log, 1);
        testOk(ok, "flush at %.1f: '%s'", fl.at, esc(log).c_str());
    }
    testOk(rcvrStatEventAt(r, RCVR_EVT_OFFLINE, "Rcvr20: offline (no reply from X)", 112.0) == 0,
           "a flushed line starts a window of its own");
    rcvrStatEventsFlushAt(200.0);
    errlogTake();

    testDiag("offline and online lines from the answers of the poll loop");
    struct {
        int         answered;
        const char *log;
    } answers[] = {
        { 1, "" },                                   /* online as attached */
        { 0, "Rcvr22: offline (no reply from ?)\n" },
        { 0, "" },                                   /* no change */
        { 1, "Rcvr22: online again (? answers)\n" },
        { 1, "" },
    };
    for (auto &a : answers) {
        rcvrStatOnline(22, a.answered);
        log = errlogTake();
        testOk(log == a.log, "answered %d: '%s'", a.answered, esc(log).c_str());
    }
}

MAIN(udpStatsTest)
{
    testPlan(0);
    tasksLock = epicsMutexMustCreate();
    peer = new RcvrPeer();
    peer->setResponder(respond);
    /* one datagram per read, as the start-up script configures receivers */
    if (drvAsynIPPortConfigure("PEER", peer->hostInfo().c_str(), 0, 0, 1))
        testAbort("drvAsynIPPortConfigure PEER failed");
    if (drvAsynIPPortConfigure("OFFPEER", peer->hostInfo().c_str(), 0, 0, 1))
        testAbort("drvAsynIPPortConfigure OFFPEER failed");
    {
        asynUser *off = pasynManager->createAsynUser(NULL, NULL);

        if (pasynManager->connectDevice(off, "OFFPEER", -1) != asynSuccess ||
            pasynManager->enable(off, 0) != asynSuccess)
            testAbort("cannot disable OFFPEER: %s", off->errorMessage);
        pasynManager->freeAsynUser(off);
    }

    testCounters();
    testRecoveries();
    testEventRateLimit();
    /* the peer's thread ends before the static data it answers with */
    delete peer;
    return testDone();
}
