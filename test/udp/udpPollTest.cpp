/* udpPollTest.cpp - the UDP transport's init function and poll loop in a
 * test IOC: receivers attached with cavityRcvrInit, over real UDP to the
 * receiver simulator and through model ports registered with asyn (an
 * in-process receiver whose groups can be made to answer short or not at
 * all, without waiting out time-outs).
 *
 *   receiver  port     init function    what it is used for
 *   0         RCVR0    drvRcvrUdpInit   end to end, initial settings
 *   1         RCVR1    udpTestInit      access flag and poll period
 *   2         RCVR2    udpTestInit      CSR recovery trigger
 *   3         RCVR3    udpTestInit      CSR bit without a recover operation
 *   4         RCVR4    udpTestInit      PLL chip identity
 *   5         MODEL5   udpTestInit      chip identity, group failures,
 *                                       online/offline
 *   6         MODEL6   udpTestInit      no features
 *   7         RCVR7    udpTestInit      silent receiver
 *   8         MODEL8   udpTestInit      FPGA monitoring only
 *   9         MODEL9   udpTestInit      no variable scan list
 *   10        MODEL10  udpTestInit      nobody answers
 *   11        MODEL11  udpTestInit      system read rule
 *   -         MODEL12  (pass 1 only)    a device without a record
 *   13        NOPORT13 drvRcvrUdpInit   a port that does not exist
 * (RCVRn is simulator receiver n.) Receivers 1 to 11 are polled one at a
 * time while they are tested, back to back (period 0) except receiver 1,
 * whose test is the period; between tests they look at their access flag
 * once a second.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <dbAccess.h>
#include <dbStaticLib.h>
#include <dbTest.h>
#include <dbUnitTest.h>
#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <registryFunction.h>
#include <testMain.h>

#include <asynDriver.h>
#include <asynOctet.h>
#include <drvAsynIPPort.h>
#include <devBusMapped.h>
#include <devGenVar.h>

#include <cavRcvrSim.h>

#include "devBpmCavRcvr.h"
#include "drvBpmCavRcvrStats.h"
#include "drvBpmCavRcvrUdp.h"
#include "testAsynPort.h"
#include "udpTestUtil.h"

extern "C" {
int udpTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);
extern void (*pvar_func_drvCavRcvrUdpRegister)(void); /* the registrar */
}

using cavRcvrSim::Simulator;
using cavRcvrSim::Request;

#define NSIM 8
#define ALL_FEATURES 0x1f

static Simulator *sim;

/* Receiver 14: a scripted receiver on 127.0.0.1, attached with
 * drvRcvrUdpInit, whose socket address the test learns from its requests;
 * it answers every read with fixed data while rcvr14Answers is set. */
static RcvrPeer         *peer14;
static std::atomic<bool> rcvr14Answers{true};
static const uint16_t    bpm14[4] = { 0x0000, 0x1111, 0x2222, 0x3333 };

static std::vector<Bytes> rcvr14Reply(const Bytes &req, size_t)
{
    Bytes d;

    if (!rcvr14Answers || req.size() < 8)
        return {};
    switch (req[2]) {
    case RCVR_MSG_SYS_READ:
        d.assign(22, 0);
        d[1] = 0x45;
        break;
    case RCVR_MSG_BPM_READ:
        for (uint16_t v : bpm14) {
            d.push_back((uint8_t)(v >> 8));
            d.push_back((uint8_t)v);
        }
        break;
    case RCVR_MSG_FPGA_MON_READ:
        d.assign(18, 0x21);
        break;
    case RCVR_MSG_PLL_READ:
        d.assign(64, 0);
        d[1] = 0x48;
        d[2] = 0x59;
        d[3] = 0x01;
        break;
    case RCVR_MSG_PLL_MON_READ:
        d.assign(16, 0x31);
        break;
    default:
        break;
    }
    return { RcvrPeer::reply(req, d) };
}

/* ---------------------------------------------------------------------- */
/* Requests seen per receiver                                              */

struct Seen {
    std::atomic<unsigned> type[256];
    std::atomic<unsigned> cycles;   /* BPM reads that are not a retry */
    std::atomic<unsigned> lastTask; /* of the request before */
    std::atomic<unsigned> reads;    /* read requests (types from 64) */
    std::atomic<unsigned> readsAtWrite; /* 'reads' when the last write came */
};
static Seen seen[RCVR_MAX_INSTANCES];

static void countRequest(unsigned inst, const uint8_t *req, size_t n)
{
    if (n < 4)
        return;
    seen[inst].type[req[2]]++;
    if (req[2] >= 64)
        seen[inst].reads++;
    else
        seen[inst].readsAtWrite = seen[inst].reads.load();
    /* a retry carries the id of the request just before it; any other
     * request one that differs from it (ids are drawn at random, so two
     * cycles' BPM reads may carry the same one) */
    if (req[2] == RCVR_MSG_BPM_READ && seen[inst].lastTask != req[3])
        seen[inst].cycles++;
    seen[inst].lastTask = req[3];
}

static unsigned nSeen(unsigned inst, uint8_t type)
{
    return seen[inst].type[type];
}

/* Waits until n more poll cycles of receiver inst have begun: the cycle
 * before the last of them is then complete, stores and scan requests
 * included. */
static bool waitCycles(unsigned inst, unsigned n, double timeout = 10.0)
{
    unsigned c0 = seen[inst].cycles;
    return waitFor([&] { return seen[inst].cycles >= c0 + n; }, timeout);
}

/* ---------------------------------------------------------------------- */
/* Model ports: a receiver in-process behind an asyn octet port            */

/* a group answered in full, one byte short, not at all, its request
 * refused by the port (a send error), or answered only at the last attempt
 * an exchange makes, every attempt before it lost */
enum { M_OK, M_SHORT, M_TIMEOUT, M_SENDERR, M_LAST };

struct ModelPort {
    unsigned   inst;
    std::mutex m;
    Bytes      data[256];   /* reply data per type */
    int        mode[256];
    Bytes      req;         /* request waiting for its reply */
    bool       pending;
    std::condition_variable cv;
    uint8_t    holdType;    /* a request of this type waits in the write */
    bool       held;        /* one waits */
    unsigned   releases;
    unsigned   attempt;     /* of the request in req: 1 first, 2 its retry ... */
    std::atomic<unsigned> offlineSeen;  /* requests sent while offline */
};
/* Never destroyed: the poll threads never end, and one may be in a model
 * port's write while the process exits. */
static ModelPort *const model = new ModelPort[RCVR_MAX_INSTANCES];

static asynStatus modelWrite(void *pvt, asynUser *, const char *data,
                             size_t numchars, size_t *nbytesTransfered)
{
    ModelPort                   *mp = (ModelPort *)pvt;
    std::unique_lock<std::mutex> g(mp->m);
    uint8_t                      type = numchars > 2 ? (uint8_t)data[2] : 0;

    countRequest(mp->inst, (const uint8_t *)data, numchars);
    /* the caller stays in its exchange, holding what it holds, until the
     * test lets it go */
    if (mp->holdType && type == mp->holdType) {
        unsigned r0 = mp->releases;
        mp->held = true;
        mp->cv.notify_all();
        mp->cv.wait(g, [mp, r0] { return mp->releases != r0; });
    }
    *nbytesTransfered = 0;
    if (mp->mode[type] == M_SENDERR)
        return asynError;
    if (__atomic_load_n(&rcvrOnln[mp->inst], __ATOMIC_RELAXED) == 0)
        mp->offlineSeen++;
    /* a retry sends the very bytes of the attempt before */
    mp->attempt = mp->req.size() == numchars && !memcmp(mp->req.data(), data, numchars)
                      ? mp->attempt + 1 : 1;
    mp->req = Bytes(data, data + numchars);
    mp->pending = true;
    *nbytesTransfered = numchars;
    return asynSuccess;
}

/* Stops the poll thread of model receiver inst at its next request of
 * 'type', inside that exchange (letting go of one it waits in); false when
 * none came within the time-out (then nothing is held). */
static bool modelHold(unsigned inst, uint8_t type, double timeout = 10.0)
{
    ModelPort                   *mp = &model[inst];
    std::unique_lock<std::mutex> g(mp->m);

    mp->holdType = type;
    if (mp->held) {     /* moves on from where it waits */
        mp->held = false;
        mp->releases++;
        mp->cv.notify_all();
    }
    if (!mp->cv.wait_for(g, std::chrono::duration<double>(timeout),
                         [mp] { return mp->held; }))
        mp->holdType = 0;
    return mp->held;
}

static void modelRelease(unsigned inst)
{
    ModelPort                  *mp = &model[inst];
    std::lock_guard<std::mutex> g(mp->m);

    mp->holdType = 0;
    mp->held = false;
    mp->releases++;
    mp->cv.notify_all();
}

static asynStatus modelRead(void *pvt, asynUser *, char *data, size_t maxchars,
                            size_t *nbytesTransfered, int *eomReason)
{
    ModelPort                  *mp = (ModelPort *)pvt;
    std::lock_guard<std::mutex> g(mp->m);
    uint8_t                     type;

    *nbytesTransfered = 0;
    *eomReason = 0;
    if (!mp->pending || mp->req.size() < 8)
        return asynTimeout;
    mp->pending = false;
    type = mp->req[2];
    if (mp->mode[type] == M_TIMEOUT)
        return asynTimeout;
    if (mp->mode[type] == M_LAST && mp->attempt < 1u + (unsigned)cavRcvrUdpRetries)
        return asynTimeout;
    Bytes r = RcvrPeer::reply(mp->req, mp->data[type]);
    if (mp->mode[type] == M_SHORT)
        r.pop_back();
    size_t n = r.size() < maxchars ? r.size() : maxchars;
    memcpy(data, r.data(), n);
    *nbytesTransfered = n;
    *eomReason = ASYN_EOM_END;
    return asynSuccess;
}

static asynStatus modelFlush(void *pvt, asynUser *)
{
    ModelPort                  *mp = (ModelPort *)pvt;
    std::lock_guard<std::mutex> g(mp->m);

    mp->pending = false;
    return asynSuccess;
}

static Bytes be16s(std::vector<unsigned> v)
{
    Bytes b;
    for (unsigned x : v) {
        b.push_back((uint8_t)(x >> 8));
        b.push_back((uint8_t)x);
    }
    return b;
}

static Bytes be32s(std::vector<unsigned> v)
{
    Bytes b;
    for (unsigned x : v) {
        b.push_back((uint8_t)(x >> 24));
        b.push_back((uint8_t)(x >> 16));
        b.push_back((uint8_t)(x >> 8));
        b.push_back((uint8_t)x);
    }
    return b;
}

/* Register contents of a model receiver, derived from 'base' so that each
 * setting is recognisable in the tables. */
static void modelSet(unsigned inst, unsigned base)
{
    ModelPort                  *mp = &model[inst];
    std::lock_guard<std::mutex> g(mp->m);
    std::vector<unsigned>       v;

    mp->data[RCVR_MSG_BPM_READ] = be16s({ base + 0x10, base + 1, base + 2,
                                          base + 3 });
    v.clear();
    for (unsigned k = 0; k < 9; k++)
        v.push_back(base + 0x100 + k);
    mp->data[RCVR_MSG_FPGA_MON_READ] = be16s(v);
    v.clear();
    v.push_back(RCVR_PLL_CHIP_ID);
    for (unsigned k = 1; k < 16; k++)
        v.push_back(base * 0x100 + k);
    mp->data[RCVR_MSG_PLL_READ] = be32s(v);
    v.clear();
    for (unsigned k = 0; k < 8; k++)
        v.push_back(base + 0x200 + k);
    mp->data[RCVR_MSG_PLL_MON_READ] = be16s(v);
}

static void modelSetData(unsigned inst, uint8_t type, const Bytes &d)
{
    std::lock_guard<std::mutex> g(model[inst].m);
    model[inst].data[type] = d;
}

static void modelMode(unsigned inst, uint8_t type, int mode)
{
    std::lock_guard<std::mutex> g(model[inst].m);
    model[inst].mode[type] = mode;
}

static void modelPort(unsigned inst, const char *name)
{
    static const TestAsynPortOps ops = { modelWrite, modelRead, modelFlush,
                                         NULL };
    Bytes sys(22);

    model[inst].inst = inst;
    sys[0] = 0x00;
    sys[1] = 0x45;
    for (int k = 2; k < 22; k++)
        sys[k] = (uint8_t)(0x30 + k);
    model[inst].data[RCVR_MSG_SYS_READ] = sys;
    modelSet(inst, 0x1000);
    if (!testAsynPortRegister(name, ops, &model[inst]))
        testAbort("cannot register the model port %s", name);
}

/* ---------------------------------------------------------------------- */
/* The test init function: the UDP transport's, with the record adjusted  */
/* before the poll thread starts                                           */

struct TestRcvr {
    bool              features;      /* replace the features ... */
    RcvrFeatures      featureSet;    /* ... with these */
    int               ops;           /* 0: the core's, 1: test recover, 2: none */
    bool              noVarScan;
    int               simIdx;        /* simulator receiver, or -1 */
    std::atomic<int>  recoverCalls;
    std::atomic<int>  recoverResult;
    std::atomic<bool> recoverSetsSysRead;
    std::atomic<bool> recoverClearsLost;
};
static TestRcvr   tr[RCVR_MAX_INSTANCES];
static RcvrOpsRec testOps, noRecoverOps;

static int testRecover(RcvrData rcvrData)
{
    TestRcvr &t = tr[rcvrData->instance];

    t.recoverCalls++;
    if (t.recoverSetsSysRead)
        rcvrData->regSysRead = 1;
    if (t.recoverClearsLost && t.simIdx >= 0)
        sim->setBpmReg(t.simIdx, 0, 0);
    return t.recoverResult;
}

static int udpTestInit(void *name, unsigned int instance, uint16_t *fw_vers,
                       int pass, void *device)
{
    if (pass && device) {
        DevBusMappedDev rcvr = (DevBusMappedDev)device;
        RcvrData        rcvrData = (RcvrData)rcvr->udata;
        TestRcvr       &t = tr[instance];

        if (!testOps.lock) {    /* the core's operations, once */
            testOps = *rcvrData->ops;
            testOps.recover = testRecover;
            noRecoverOps = *rcvrData->ops;
            noRecoverOps.recover = NULL;
        }
        if (t.ops == 1)
            rcvrData->ops = &testOps;
        else if (t.ops == 2)
            rcvrData->ops = &noRecoverOps;
        if (t.features)
            rcvrData->features = t.featureSet;
        if (t.noVarScan)
            rcvrVarScan[instance] = NULL;
    }
    return rcvrUdpInit(name, instance, fw_vers, pass, device);
}

/* ---------------------------------------------------------------------- */
/* Access to the tables, the record and the settings                      */

static volatile char *settingOf(const char *fmt, unsigned inst)
{
    char            name[20];
    DevBusMappedDev d = NULL;

    snprintf(name, sizeof(name), fmt, inst);
    waitFor([&] { return (d = devBusMappedFind(name)) != NULL; }, 5.0);
    if (!d)
        testAbort("no bus-mapped device %s", name);
    return (volatile char *)d->baseAddr;
}

static void setAccess(unsigned inst, int on)
{
    __atomic_store_n(settingOf("RcvrAcc%u", inst), (char)on, __ATOMIC_RELAXED);
}

static void setPeriod(unsigned inst, int seconds)
{
    __atomic_store_n(settingOf("RcvrPoll%u", inst), (char)seconds,
                     __ATOMIC_RELAXED);
}

/* A copy of a receiver's published row, taken under its variable mutex */
struct Row {
    uint16_t  bpm[4];
    uint16_t  fpga[9];
    uint32_t  pll[16];
    uint16_t  pllMon[8];
    char      onln;
    uint16_t  vers;
    unsigned  stat[RCVR_NUM_VARS];
    unsigned  sevr[RCVR_NUM_VARS];
};

static Row rowOf(unsigned inst)
{
    Row r;

    memset(&r, 0, sizeof(r));

    devGenVarLock(&rcvrVar[inst][0]);
    memcpy(r.bpm, regBpmRdCache[inst], sizeof(r.bpm));
    memcpy(r.fpga, regFpgaCache[inst], sizeof(r.fpga));
    memcpy(r.pll, regPllRdCache[inst], sizeof(r.pll));
    memcpy(r.pllMon, regPllMonCache[inst], sizeof(r.pllMon));
    r.onln = rcvrOnln[inst];
    r.vers = rcvrVers[inst];
    for (int k = 0; k < RCVR_NUM_VARS; k++) {
        r.stat[k] = rcvrVar[inst][k].stat;
        r.sevr[k] = rcvrVar[inst][k].sevr;
    }
    devGenVarUnlock(&rcvrVar[inst][0]);
    return r;
}

/* The row as a cycle left it: taken while the poll thread of model
 * receiver inst waits in the BPM read that begins its next cycle (the
 * system block not due). */
static bool rowAtCycleEnd(unsigned inst, Row *r)
{
    bool held = modelHold(inst, RCVR_MSG_BPM_READ);
    *r = rowOf(inst);
    modelRelease(inst);
    return held;
}

#define RCVR_VAR_VERS_IDX 38    /* the firmware version in a row */

static bool allInAlarm(const Row &r, int first, int n)
{
    for (int k = first; k < first + n; k++)
        if (r.stat[k] != 1 || r.sevr[k] != 3)
            return false;
    return true;
}

/* Variable entries of the groups */
struct Group {
    const char *name;
    int         first, n;
};
static const Group gBpm = { "BPM", 0, 4 }, gFpga = { "FPGA monitoring", 4, 9 },
                   gPll = { "PLL", 13, 16 }, gPllMon = { "PLL monitoring", 29, 8 };

/* 1: every entry of the group READ/INVALID, 0: every entry without alarm,
 * -1: mixed */
static int alarmOf(const Row &r, const Group &g)
{
    int bad = 0, good = 0;
    for (int k = g.first; k < g.first + g.n; k++) {
        if (r.stat[k] == 1 && r.sevr[k] == 3)
            bad++;
        else if (r.stat[k] == 0 && r.sevr[k] == 0)
            good++;
    }
    return bad == g.n ? 1 : good == g.n ? 0 : -1;
}

static double counter(const char *pv)
{
    DBADDR addr;
    double v = -1;
    long   n = 1;

    if (dbNameToAddr(pv, &addr) == 0)
        dbGetField(&addr, DBR_DOUBLE, &v, NULL, &n, NULL);
    return v;
}

struct ProcessCall {
    const char  *rec;
    epicsEventId done;
};

static void processRun(void *arg)
{
    ProcessCall *c = (ProcessCall *)arg;
    std::string  pv = std::string(c->rec) + ".PROC";
    DBADDR       addr;
    epicsInt32   one = 1;

    if (dbNameToAddr(pv.c_str(), &addr) == 0)
        dbPutField(&addr, DBR_LONG, &one, 1);
    epicsEventSignal(c->done);
}

/* Processes record rec in a thread of its own; false when that did not
 * end within timeout seconds, in which case model receiver inst is let go
 * so that it can end. */
static bool processWithin(const char *rec, double timeout, unsigned inst)
{
    ProcessCall c = { rec, epicsEventMustCreate(epicsEventEmpty) };
    bool        ended;

    epicsThreadMustCreate("process", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackSmall),
                          processRun, &c);
    ended = epicsEventWaitWithTimeout(c.done, timeout) == epicsEventWaitOK;
    if (!ended) {
        modelRelease(inst);
        epicsEventMustWait(c.done);
    }
    epicsEventDestroy(c.done);
    return ended;
}

/* Scan counters: V<n> processes on receiver n's variable scan list,
 * REGIO on "reg_io"; each bumps its counter record. */
static double varScans(unsigned inst)
{
    char pv[20];
    snprintf(pv, sizeof(pv), "VC%u", inst);
    return counter(pv);
}

static double regScans(void)
{
    return counter("REGIOC");
}


/* Polls back to back, or stops polling (with a 1 s period, so that an
 * idle thread does not spin). */
static void run(unsigned inst)
{
    setPeriod(inst, 0);
    setAccess(inst, 1);
}

static void park(unsigned inst)
{
    setAccess(inst, 0);
    setPeriod(inst, 1);
}

/* ---------------------------------------------------------------------- */
/* Set-up                                                                  */

static void attach(unsigned inst, const char *port, const char *initName)
{
    RcvrInitFunc f = rcvrInitFind(initName);

    if (!f)
        testAbort("init function %s not registered", initName);
    if (cavityRcvrInit(inst, (void *)port, f))
        testAbort("cavityRcvrInit %u failed", inst);
}

static std::string attachLog;
static int         initialAcc0, initialPoll0, initialAcc1, initialPoll1;

static void setUp(void)
{
    char host[64], port[20], macros[40];

    testdbPrepare();
    testdbReadDatabase("udpTestIoc.dbd", NULL, NULL);
    udpTestIoc_registerRecordDeviceDriver(pdbbase);

    sim = new Simulator(NSIM);
    sim->setRequestHook([](int r, const Request &q) {
        uint8_t h[4] = { q.vers, q.id, q.type, q.task };
        countRequest(r, h, sizeof(h));
    });
    sim->setPllReg(0, 5, 0x00abcd);
    sim->setPllReg(0, 15, 0x123456);
    sim->start();
    for (int r = 0; r < NSIM; r++) {
        snprintf(port, sizeof(port), "RCVR%d", r);
        snprintf(host, sizeof(host), "127.0.0.1:%u UDP", sim->port(r));
        if (drvAsynIPPortConfigure(port, host, 0, 0, 1))
            testAbort("drvAsynIPPortConfigure %s failed", port);
    }
    peer14 = new RcvrPeer();
    peer14->setResponder(rcvr14Reply);
    if (drvAsynIPPortConfigure("PEER14", peer14->hostInfo().c_str(), 0, 0, 1))
        testAbort("drvAsynIPPortConfigure PEER14 failed");
    for (unsigned i : { 5u, 6u, 8u, 9u, 10u, 11u, 12u }) {
        snprintf(port, sizeof(port), "MODEL%u", i);
        modelPort(i, port);
    }
    /* receiver 10 never answers */
    for (int type = 0; type < 256; type++)
        model[10].mode[type] = M_TIMEOUT;

    if (rcvrInitRegister("udpTestInit", udpTestInit) == 0)
        testAbort("cannot register udpTestInit");

    struct {
        unsigned    inst;
        const char *port;
        const char *init;
    } rcvrs[] = {
        { 10, "MODEL10", "udpTestInit" },   { 1, "RCVR1", "udpTestInit" },
        { 2, "RCVR2", "udpTestInit" },   { 3, "RCVR3", "udpTestInit" },
        { 4, "RCVR4", "udpTestInit" },   { 5, "MODEL5", "udpTestInit" },
        { 6, "MODEL6", "udpTestInit" },  { 7, "RCVR7", "udpTestInit" },
        { 8, "MODEL8", "udpTestInit" },  { 9, "MODEL9", "udpTestInit" },
        { 11, "MODEL11", "udpTestInit" }, { 0, "RCVR0", "drvRcvrUdpInit" },
        { 13, "NOPORT13", "drvRcvrUdpInit" }, { 14, "PEER14", "drvRcvrUdpInit" },
    };
    for (unsigned i = 1; i <= 11; i++) {
        tr[i].ops = 1;
        tr[i].simIdx = -1;
        tr[i].recoverClearsLost = true;
    }
    tr[3].ops = 2;
    tr[6].features = true;
    tr[6].featureSet = 0;
    tr[7].features = true;
    tr[7].featureSet = 0;
    tr[8].features = true;
    tr[8].featureSet = RCVR_FEAT_FPGA_MON;
    tr[9].noVarScan = true;

    for (size_t k = 0; k < sizeof(rcvrs) / sizeof(rcvrs[0]); k++) {
        unsigned i = rcvrs[k].inst;
        if (!strncmp(rcvrs[k].port, "RCVR", 4))
            tr[i].simIdx = (int)i;
        errlogCaptureStart();
        attach(i, rcvrs[k].port, rcvrs[k].init);
        if (i == 10)
            attachLog = errlogTake();
    }
    /* receiver 0 polls at once; its first cycle recovers the receiver and
     * so lasts more than 1 s: time to see the settings it started with
     * and to shorten its period from 10 s to 1 s */
    initialAcc0 = *settingOf("RcvrAcc%u", 0);
    initialPoll0 = *settingOf("RcvrPoll%u", 0);
    setPeriod(0, 1);
    initialAcc1 = *settingOf("RcvrAcc%u", 1);
    initialPoll1 = *settingOf("RcvrPoll%u", 1);
    setPeriod(1, 1);

    /* idle receivers sleep 1 s between looks at their access flag */
    for (unsigned i = 2; i <= 14; i++)
        if (i != 12)
            setPeriod(i, 1);

    for (unsigned i = 0; i <= 8; i++) {
        snprintf(macros, sizeof(macros), "N=%u", i);
        testdbReadDatabase("udpPollTest.db", NULL, macros);
    }
    testdbReadDatabase("udpRegScan.db", NULL, NULL);
}

/* ---------------------------------------------------------------------- */
/* Receiver 0: drvRcvrUdpInit end to end                                   */

static void testEndToEnd(void)
{
    testDiag("receiver 0, attached with drvRcvrUdpInit");

    /* the settings as the library starts: 0 polled every 10 s, others not */
    testOk(initialAcc0 == 1 && initialPoll0 == 10,
           "receiver 0 starts with access 1, period 10 (%d, %d)", initialAcc0,
           initialPoll0);
    testOk(initialAcc1 == 0 && initialPoll1 == 0,
           "receiver 1 starts with access 0, period 0 (%d, %d)", initialAcc1,
           initialPoll1);
    testOk(waitFor([] { return seen[0].cycles >= 2; }, 10.0),
           "receiver 0 is polled without any setting");

    std::vector<Request> q = sim->requests(0);
    testOk(q.size() >= 2 && q[0].type == RCVR_MSG_SYS_READ &&
               q[1].type == RCVR_MSG_BPM_WRITE && q[1].addr == 0 &&
               q[1].payload == Bytes({ 0x00, 0x20 }),
           "attaching reads the system block, then writes 0x20 to the CSR");
    testOk(epicsThreadGetId("Rcvr0_Read") != 0 &&
               epicsThreadGetId("Rcvr9_Read") != 0,
           "poll threads Rcvr0_Read ... Rcvr9_Read run");
    testOk(!sim->settingsLost(0), "the receiver's settings were recovered");

    /* one read by attaching, one by the first cycle, one by the recovery's
     * version check; the recovery asks for the block again, which the
     * second cycle reads */
    testOk(nSeen(0, RCVR_MSG_SYS_READ) == 4,
           "4 system reads, the second cycle's after the first's recovery (%u)",
           nSeen(0, RCVR_MSG_SYS_READ));
}

/* After iocInit: the tables hold the simulator's values */
static void testEndToEndTables(void)
{
    RcvrData rd = rcvrOf(0);
    Row      r;
    unsigned sysBefore = nSeen(0, RCVR_MSG_SYS_READ);

    testOk(waitCycles(0, 2), "receiver 0 keeps being polled");
    r = rowOf(0);
    testOk(r.bpm[0] == sim->bpmReg(0, 0) && r.bpm[1] == sim->bpmReg(0, 1) &&
               r.bpm[3] == sim->bpmReg(0, 3),
           "BPM row holds the receiver's registers");
    testOk(r.pll[0] == RCVR_PLL_CHIP_ID && r.pll[5] == 0x00abcd &&
               r.pll[15] == 0x123456,
           "PLL row holds the receiver's registers (0: 0x%06x)", r.pll[0]);
    testOk(r.fpga[1] >= 2050 && r.fpga[1] <= 2150 && r.pllMon[1] >= 1075 &&
               r.pllMon[1] <= 1125,
           "monitoring rows hold the receiver's values (%u, %u)", r.fpga[1],
           r.pllMon[1]);
    testOk(r.onln == 1 && r.vers == 0x0045, "online, firmware 0x%04x", r.vers);
    testOk(alarmOf(r, gBpm) == 0 && alarmOf(r, gFpga) == 0 &&
               alarmOf(r, gPll) == 0 && alarmOf(r, gPllMon) == 0,
           "no alarm on entries 0 to 36");
    testOk(nSeen(0, RCVR_MSG_SYS_READ) == sysBefore,
           "no further system read");

    rcvrLock(rd);
    bool sysOk = rd->regSysValid == 1 && rd->regSysCache[0] == 0 &&
                 rd->regSysCache[1] == 0 && rd->regSysCache[2] == 0x53 &&
                 rd->regSysCache[3] == 0x00 && rd->regSysCache[4] == 0x20 &&
                 !memcmp(&rd->regSysCache[12], "CAVRCVRSIM", 10);
    rcvrUnlock(rd);
    testOk(sysOk, "system block copy: bytes 2 to 21 as read, 0 and 1 zero");
    testOk(waitFor([] { return varScans(0) >= 2; }, 5.0),
           "the receiver's variable records are scanned");
    park(0);
}

/* ---------------------------------------------------------------------- */
/* The system block after a recovery (receiver 0)                          */

static void testRecoverySysRead(void)
{
    RcvrData    rd = rcvrOf(0);
    std::string log;
    uint32_t    uptime;

    testDiag("system block after a recovery (receiver 0)");

    /* the receiver comes back from a power cycle with other firmware: the
     * recovery finds the version changed, and the next cycle reads the
     * block that the records show */
    unsigned sys0 = nSeen(0, RCVR_MSG_SYS_READ);
    double   rs0 = regScans();
    errlogCaptureStart();
    sim->powerUp(0);
    sim->setFirmwareVersion(0, 0x0046);
    double t0 = nowSeconds();
    setAccess(0, 1);
    testOk(waitFor([] { return rowOf(0).vers == 0x0046; }, 10.0),
           "the next cycle reads the new firmware version (0x%04x)",
           rowOf(0).vers);
    rcvrCacheLock(rd);
    uptime = ((uint32_t)rd->regSysCache[8] << 24) | (rd->regSysCache[9] << 16) |
             (rd->regSysCache[10] << 8) | rd->regSysCache[11];
    rcvrCacheUnlock(rd);
    testOk(uptime <= nowSeconds() - t0 + 1,
           "system block copy: the uptime restarted with the power-up (%u s)",
           uptime);
    testOk(waitFor([&] { return regScans() >= rs0 + 1; }, 5.0) &&
               regScans() == rs0 + 1,
           "the register scan is requested once (%g)", regScans() - rs0);
    waitCycles(0, 2);
    park(0);
    log = errlogTake();
    testOk(nSeen(0, RCVR_MSG_SYS_READ) - sys0 == 2,
           "two system reads: the recovery's check and the next cycle's (%u)",
           nSeen(0, RCVR_MSG_SYS_READ) - sys0);
    testOk(countOf(log, "ERROR: Rcvr 0 FW version changed (or no Rcvr present) "
                        "-- was 0x0045 but now is 0x0046\n") == 1,
           "the recovery found the version changed, once");
}

/* ---------------------------------------------------------------------- */
/* Access flag and poll period                                             */

static void testAccessPeriod(void)
{
    Row    before, after;
    double vc;

    testDiag("access flag and period (receiver 1)");

    /* not polled while the flag is 0; what the tables show is kept */
    devGenVarLock(&rcvrVar[1][0]);
    regBpmRdCache[1][2] = 0x7777;
    __atomic_store_n(&rcvrOnln[1], 0, __ATOMIC_RELAXED);
    rcvrVar[1][5].stat = 1;
    rcvrVar[1][5].sevr = 3;
    devGenVarUnlock(&rcvrVar[1][0]);
    before = rowOf(1);
    vc = varScans(1);
    /* a window in which the thread looks at its flag without pause */
    setPeriod(1, 0);
    epicsThreadSleep(0.5);
    after = rowOf(1);
    testOk(sim->requestCount(1) == 2,
           "access 0: no message beyond the two of attaching (%zu)",
           sim->requestCount(1));
    testOk(!memcmp(&before, &after, sizeof(before)),
           "access 0: tables, online flag and alarms unchanged");
    testOk(varScans(1) == vc, "access 0: no scan requested");

    /* polling with a period of 1 s */
    setPeriod(1, 1);
    setAccess(1, 1);
    testOk(waitCycles(1, 3, 10.0), "access 1: polled");
    std::vector<Request> q = sim->requests(1);
    std::vector<double>  t;
    for (size_t i = 0; i < q.size(); i++)
        if (q[i].type == RCVR_MSG_BPM_READ)
            t.push_back(q[i].time);
    bool spaced = t.size() >= 3;
    for (size_t i = 1; spaced && i < t.size(); i++)
        spaced = t[i] - t[i - 1] > 0.9 && t[i] - t[i - 1] < 3.0;
    testOk(spaced, "period 1: cycles about 1 s apart");
    after = rowOf(1);
    testOk(after.onln == 1 && after.bpm[2] == sim->bpmReg(1, 2) &&
               alarmOf(after, gFpga) == 0,
           "access 1: online again, tables and alarms refreshed");
    testOk(waitFor([&] { return varScans(1) > vc; }, 5.0),
           "access 1: variable scans requested");

    /* back to 0: polling stops */
    setAccess(1, 0);
    waitCycles(1, 1, 1.5);     /* a cycle about to begin may still run */
    unsigned c = seen[1].cycles;
    epicsThreadSleep(1.5);
    testOk(seen[1].cycles == c, "access 0 again: polling stops");

    /* a byte above 127 is a negative period: the thread sleeps 127 s
     * instead of polling without pause */
    setPeriod(1, 200);
    setAccess(1, 1);
    testOk(waitCycles(1, 1, 3.0), "polled once more after the 1 s sleep");
    c = seen[1].cycles;
    epicsThreadSleep(1.5);
    testOk(seen[1].cycles == c,
           "period byte 200: no further cycle within 1.5 s (%u)",
           seen[1].cycles - c);
    setAccess(1, 0);
}

/* The period through its record: whatever the record's limits let
 * through, the byte holds 0 to 127 s, and dbior shows that period. */
static void testPeriodClamp(void)
{
    static const struct {
        long put;
        int  period;
    } cases[] = { { 50, 50 }, { 127, 127 }, { 128, 127 }, { 200, 127 },
                  { 256, 127 }, { 1000, 127 }, { 0, 0 }, { -1, 0 }, { -200, 0 } };
    testDiag("poll period limits (receiver 1, not polled)");
    setAccess(1, 0);
    for (const auto &c : cases) {
        testdbPutFieldOk("PP1", DBF_LONG, c.put);
        int  byte = __atomic_load_n(settingOf("RcvrPoll%u", 1), __ATOMIC_RELAXED);
        char want[40];
        snprintf(want, sizeof(want), "period %d s,", c.period);
        stdoutCaptureBegin();
        dbior("devCavRcvr", 1);
        std::string out = stdoutCaptureEnd();
        size_t      at = out.find("Rcvr  1:");
        std::string line = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
        testOk(byte == c.period && line.find(want) != std::string::npos,
               "PollPeriod %ld: the thread's period %d s (byte %d; dbior '%s')", c.put,
               c.period, byte, line.c_str());
    }
    setPeriod(1, 1);
}

/* ---------------------------------------------------------------------- */
/* CSR recovery trigger                                                    */

static const char *warnRcvr2 =
    "WARNING: Failed to configure receiver settings RCVR2\n";

static void testRecoveryTrigger(void)
{
    std::string log, out;
    Row         r;
    int         calls0, calls;

    testDiag("CSR recovery trigger (receivers 2 and 3)");
    run(2);
    /* the receiver came up with its settings lost: one recovery */
    testOk(waitCycles(2, 3), "receiver 2 polled");
    testOk(tr[2].recoverCalls == 1,
           "settings lost at power-up: one recovery (%d)",
           (int)tr[2].recoverCalls);

    struct {
        uint16_t csr;
        bool     recover;
    } cases[] = { { 0x0020, true }, { 0x0024, true }, { 0xffff, true },
                  { 0x2000, false }, { 0x0010, false }, { 0x0000, false } };
    tr[2].recoverClearsLost = false;
    for (size_t t = 0; t < sizeof(cases) / sizeof(cases[0]); t++) {
        sim->setBpmReg(2, 1, (uint16_t)(0x100 + t));
        sim->setBpmReg(2, 0, cases[t].csr);
        waitCycles(2, 2);   /* the cycle under way may see the last CSR */
        calls0 = tr[2].recoverCalls;
        waitCycles(2, 3);
        r = rowOf(2);
        calls = tr[2].recoverCalls - calls0;
        if (cases[t].recover)
            testOk(calls >= 2 && r.bpm[1] != 0x100 + t &&
                       alarmOf(r, gBpm) == 1 && alarmOf(r, gFpga) == 0 &&
                       alarmOf(r, gPll) == 0,
                   "CSR 0x%04x: recovery in every cycle (%d), BPM row not "
                   "stored, entries 0-3 READ/INVALID, the others not",
                   cases[t].csr, calls);
        else
            testOk(calls == 0 && r.bpm[1] == 0x100 + t &&
                       alarmOf(r, gBpm) == 0,
                   "CSR 0x%04x: no recovery (%d), BPM row stored, no alarm",
                   cases[t].csr, calls);
    }

    /* a recovery that clears the flag: one call, traced */
    tr[2].recoverClearsLost = true;
    calls0 = tr[2].recoverCalls;
    out = rcvrTraced(2, [&] {
        sim->setBpmReg(2, 0, 0x0020);
        waitCycles(2, 4);
    });
    testOk(tr[2].recoverCalls - calls0 == 1,
           "one call when the recovery clears the flag (%d)",
           tr[2].recoverCalls - calls0);
    testOk(countOf(out, "Need to recover rcvr RCVR2 settings\n") == 1,
           "trace 'Need to recover rcvr RCVR2 settings' once");

    /* a failing recovery is reported in every cycle that asks for one, at
     * most one line in 5 s: each line counts the failures held back since
     * the line before, and one held back goes out when its window ends */
    tr[2].recoverClearsLost = false;
    tr[2].recoverResult = 1;
    errlogCaptureStart();
    calls0 = tr[2].recoverCalls;
    sim->setBpmReg(2, 0, 0x0020);
    waitCycles(2, 3);
    tr[2].recoverClearsLost = true;
    waitCycles(2, 2);
    tr[2].recoverResult = 0;
    calls = tr[2].recoverCalls - calls0;
    unsigned lines = 0, reported = 0;
    log.clear();
    waitFor([&] {
        log += errlogTake();
        lines = reported = 0;
        std::string w(warnRcvr2, strlen(warnRcvr2) - 1);
        for (size_t at = log.find(w); at != std::string::npos; at = log.find(w, at + 1)) {
            unsigned more = 0;
            lines++;
            reported += 1 + (sscanf(log.c_str() + at + w.size(), " (%u more since", &more) == 1
                                 ? more : 0);
        }
        return reported >= (unsigned)calls;
    }, 15.0);
    testOk(calls >= 2 && reported == (unsigned)calls && lines < reported,
           "failing recovery: every call reported, in fewer lines (%d calls, %u reported "
           "in %u lines)", calls, reported, lines);

    /* a recovery that asks for the system block: the next cycle reads
     * it, once, and requests the register scan once */
    tr[2].recoverSetsSysRead = true;
    unsigned sys0 = nSeen(2, RCVR_MSG_SYS_READ);
    double   rs0 = regScans();
    calls0 = tr[2].recoverCalls;
    sim->setBpmReg(2, 0, 0x0020);
    waitCycles(2, 5);
    testOk(tr[2].recoverCalls - calls0 == 1 &&
               nSeen(2, RCVR_MSG_SYS_READ) == sys0 + 1,
           "recovery asking for the system block: one read follows (%u)",
           nSeen(2, RCVR_MSG_SYS_READ) - sys0);
    testOk(waitFor([&] { return regScans() >= rs0 + 1; }, 5.0) &&
               regScans() == rs0 + 1,
           "... and the register scan is requested once (%g)",
           regScans() - rs0);
    tr[2].recoverSetsSysRead = false;
    park(2);

    /* without a recover operation the BPM values still count as not read */
    sim->setBpmReg(3, 0, 0x0000);
    run(3);
    testOk(waitCycles(3, 3), "receiver 3 polled");
    sim->setBpmReg(3, 1, 0x4321);
    sim->setBpmReg(3, 0, 0x0020);
    waitCycles(3, 3);
    r = rowOf(3);
    testOk(r.bpm[1] != 0x4321 && alarmOf(r, gBpm) == 1,
           "no recover operation: BPM row not stored, READ/INVALID");
    sim->setBpmReg(3, 0, 0x0000);
    waitCycles(3, 3);
    r = rowOf(3);
    testOk(r.bpm[1] == 0x4321 && alarmOf(r, gBpm) == 0,
           "flag clear: BPM row stored again");
    park(3);
}

/* ---------------------------------------------------------------------- */
/* PLL chip identity                                                       */

static void testChipId(void)
{
    std::string log;
    Row         r;

    testDiag("PLL chip identity (receivers 4 and 5)");
    sim->setPllReg(4, 3, 0x333);
    run(4);
    testOk(waitCycles(4, 3), "receiver 4 polled");
    r = rowOf(4);
    testOk(r.pll[3] == 0x333 && alarmOf(r, gPll) == 0, "right chip: stored");

    errlogCaptureStart();
    sim->setChipId(4, 0x485902);
    sim->setPllReg(4, 3, 0x444);
    waitCycles(4, 3);
    r = rowOf(4);
    log = errlogTake();
    testOk(r.pll[3] == 0x333 && r.pll[0] == RCVR_PLL_CHIP_ID &&
               alarmOf(r, gPll) == 1 && alarmOf(r, gPllMon) == 0,
           "wrong chip: PLL row unchanged, entries 13-28 READ/INVALID");
    testOk(log.empty(), "wrong chip without debug: no message ('%s')",
           esc(log).c_str());

    rcvrTraced(4, [] { waitCycles(4, 2); });
    log = errlogTake();
    testOk(log.find("RCVR4 Error expected PLL chip ID 0x485901, received "
                    "0x485902. Failed to read PLL registers \n") !=
               std::string::npos,
           "wrong chip with debug: '%s'", esc(log.substr(0, 100)).c_str());
    sim->setChipId(4, RCVR_PLL_CHIP_ID);
    waitCycles(4, 2);
    r = rowOf(4);
    testOk(r.pll[3] == 0x444 && alarmOf(r, gPll) == 0,
           "right chip again: stored");
    park(4);

    /* only the low 24 bits of the first word are the identity */
    struct {
        uint32_t word;
        bool     good;
    } cases[] = { { 0xab485901, true }, { 0xff485901, true },
                  { 0x00485900, false }, { 0x00c85901, false },
                  { 0x00495901, false } };
    run(5);
    for (size_t t = 0; t < sizeof(cases) / sizeof(cases[0]); t++) {
        std::vector<unsigned> v = { cases[t].word };
        for (unsigned k = 1; k < 16; k++)
            v.push_back(0x500 + 0x10 * t + k);
        Row before = rowOf(5);
        modelSetData(5, RCVR_MSG_PLL_READ, be32s(v));
        waitCycles(5, 3);
        r = rowOf(5);
        if (cases[t].good)
            testOk(r.pll[0] == cases[t].word && r.pll[1] == 0x501 + 0x10 * t &&
                       alarmOf(r, gPll) == 0,
                   "first word 0x%08x passes, stored as read", cases[t].word);
        else
            testOk(!memcmp(r.pll, before.pll, sizeof(r.pll)) &&
                       alarmOf(r, gPll) == 1,
                   "first word 0x%08x fails, PLL row unchanged",
                   cases[t].word);
    }
    park(5);
    modelSet(5, 0x1000);
}

/* ---------------------------------------------------------------------- */
/* Group failures and the online flag (model receiver 5)                   */

static void testGroups(void)
{
    std::string out;
    Row         before, r;

    testDiag("group failures, online and offline (receiver 5)");

    /* entry 38 keeps the alarm it has without a system read; entry 37
     * loses it with the first change of the online flag */
    devGenVarLock(&rcvrVar[5][0]);
    rcvrVar[5][37].stat = 5;
    rcvrVar[5][37].sevr = 2;
    rcvrVar[5][38].stat = 6;
    rcvrVar[5][38].sevr = 1;
    devGenVarUnlock(&rcvrVar[5][0]);

    run(5);
    waitCycles(5, 2);
    /* a BPM register written through its record, read back below */
    testdbPutFieldOk("BPMW5", DBF_LONG, 0x1234);

    const Group *all[] = { &gBpm, &gFpga, &gPll, &gPllMon };
    struct {
        const char *what;
        uint8_t     type[4];    /* failing types, 0: none */
        int         mode;
        int         bad[4];     /* BPM, FPGA, PLL, PLL mon not stored */
        int         onln;       /* at the cycle's end: its last exchange */
        const char *trace;
    } cases[] = {
        { "all read", { 0 }, M_OK, { 0, 0, 0, 0 }, 1, "" },
        { "FPGA monitoring reply short", { RCVR_MSG_FPGA_MON_READ }, M_SHORT,
          { 0, 1, 0, 0 }, 1,
          "Failed to read rcvr MODEL5 FPGA monitoring registers\n" },
        { "PLL reply short", { RCVR_MSG_PLL_READ }, M_SHORT, { 0, 0, 1, 0 }, 1,
          "Failed to read MODEL5 PLL registers\n" },
        { "PLL monitoring silent", { RCVR_MSG_PLL_MON_READ }, M_TIMEOUT,
          { 0, 0, 0, 1 }, 0,
          "Failed to read MODEL5 PLL monitoring registers\n" },
        { "BPM silent", { RCVR_MSG_BPM_READ }, M_TIMEOUT, { 1, 0, 0, 0 }, 1,
          "Failed to read MODEL5 bpm registers\n" },
        { "BPM reply short", { RCVR_MSG_BPM_READ }, M_SHORT, { 1, 0, 0, 0 }, 1,
          "Failed to read MODEL5 bpm registers\n" },
        { "all silent",
          { RCVR_MSG_BPM_READ, RCVR_MSG_FPGA_MON_READ, RCVR_MSG_PLL_READ,
            RCVR_MSG_PLL_MON_READ },
          M_TIMEOUT, { 1, 1, 1, 1 }, 0, "" },
        { "all send errors",
          { RCVR_MSG_BPM_READ, RCVR_MSG_FPGA_MON_READ, RCVR_MSG_PLL_READ,
            RCVR_MSG_PLL_MON_READ },
          M_SENDERR, { 1, 1, 1, 1 }, 0, "MODEL5 asyn write/read error 3\n" },
        { "all read again", { 0 }, M_OK, { 0, 0, 0, 0 }, 1, "" },
    };
    for (size_t t = 0; t < sizeof(cases) / sizeof(cases[0]); t++) {
        unsigned base = 0x2000 + 0x100 * t;
        unsigned fpga0 = nSeen(5, RCVR_MSG_FPGA_MON_READ);
        unsigned cyc0 = seen[5].cycles;
        double   vc0 = varScans(5);

        out = rcvrTraced(5, [&] {
            for (int k = 0; k < 4 && cases[t].type[k]; k++)
                modelMode(5, cases[t].type[k], cases[t].mode);
            waitCycles(5, 2);
            before = rowOf(5);
            modelSet(5, base);
            waitCycles(5, 3);
        });
        bool atEnd = rowAtCycleEnd(5, &r);

        bool rowsOk = true, alarmsOk = true;
        for (int g = 0; g < 4; g++)
            if (alarmOf(r, *all[g]) != cases[t].bad[g])
                alarmsOk = false;
        rowsOk = (cases[t].bad[0] ? !memcmp(r.bpm, before.bpm, sizeof(r.bpm))
                                  : r.bpm[1] == base + 1) &&
                 (cases[t].bad[1]
                      ? !memcmp(r.fpga, before.fpga, sizeof(r.fpga))
                      : r.fpga[8] == base + 0x108) &&
                 (cases[t].bad[2] ? !memcmp(r.pll, before.pll, sizeof(r.pll))
                                  : r.pll[15] == base * 0x100 + 15) &&
                 (cases[t].bad[3]
                      ? !memcmp(r.pllMon, before.pllMon, sizeof(r.pllMon))
                      : r.pllMon[7] == base + 0x207);
        testOk(alarmsOk, "%s: READ/INVALID on exactly the groups not read",
               cases[t].what);
        testOk(rowsOk, "%s: groups read stored, the others unchanged",
               cases[t].what);
        testOk(atEnd && r.onln == cases[t].onln, "%s: %s at the cycle's end",
               cases[t].what, cases[t].onln ? "online" : "offline");
        testOk(!*cases[t].trace || countOf(out, cases[t].trace) > 0,
               "%s: trace '%s'", cases[t].what, esc(cases[t].trace).c_str());
        if (!cases[t].onln)
            testOk(nSeen(5, RCVR_MSG_FPGA_MON_READ) - fpga0 >=
                       seen[5].cycles - cyc0 - 1,
                   "%s: the later groups are still asked for",
                   cases[t].what);
        testOk(waitFor([&] { return varScans(5) > vc0; }, 5.0),
               "%s: variable scan requested", cases[t].what);

        for (int k = 0; k < 4 && cases[t].type[k]; k++)
            modelMode(5, cases[t].type[k], M_OK);
        waitCycles(5, 2);
    }

    /* every attempt but the last of each exchange lost: every group read,
     * and the receiver online all along */
    {
        const uint8_t types[] = { RCVR_MSG_SYS_READ, RCVR_MSG_BPM_READ,
                                  RCVR_MSG_FPGA_MON_READ, RCVR_MSG_PLL_READ,
                                  RCVR_MSG_PLL_MON_READ };
        epicsInt32 st0[RCVR_STAT_NUM_VARS], st1[RCVR_STAT_NUM_VARS];

        for (uint8_t type : types)
            modelMode(5, type, M_LAST);
        waitCycles(5, 2);
        unsigned off0 = model[5].offlineSeen;
        rcvrStatGet(5, st0);
        modelSet(5, 0x3000);
        waitCycles(5, 3);
        bool atEnd = rowAtCycleEnd(5, &r);
        rcvrStatGet(5, st1);
        bool alarmsOk = true;
        for (int g = 0; g < 4; g++)
            alarmsOk = alarmsOk && alarmOf(r, *all[g]) == 0;
        int exchanges = st1[RCVR_STAT_EXCHANGE] - st0[RCVR_STAT_EXCHANGE];
        int retries = st1[RCVR_STAT_RETRY] - st0[RCVR_STAT_RETRY];
        /* the figures were taken with an exchange under way: give or take
         * one exchange's retries */
        int off = retries - exchanges * cavRcvrUdpRetries;
        testOk(atEnd && alarmsOk && r.bpm[1] == 0x3001 && r.pllMon[7] == 0x3207,
               "every attempt but the last lost: every group read, without alarm");
        testOk(exchanges > 0 && off >= -cavRcvrUdpRetries && off <= cavRcvrUdpRetries,
               "... after %d retries for each of %d exchanges (%d retries)",
               cavRcvrUdpRetries, exchanges, retries);
        testOk(model[5].offlineSeen == off0 && r.onln == 1,
               "... online all along (%u requests sent while offline)",
               model[5].offlineSeen - off0);
        for (uint8_t type : types)
            modelMode(5, type, M_OK);
        waitCycles(5, 2);
    }

    /* offline, then a BPM failure that is not a time-out: online again */
    modelMode(5, RCVR_MSG_BPM_READ, M_TIMEOUT);
    testOk(waitFor([] { return rowOf(5).onln == 0; }, 5.0),
           "BPM read timing out: offline");
    modelMode(5, RCVR_MSG_BPM_READ, M_SHORT);
    testOk(waitFor([] { return rowOf(5).onln == 1; }, 5.0),
           "BPM reply short after that: online again");
    testOk(alarmOf(rowOf(5), gBpm) == 1, "... with the BPM entries in alarm");
    modelMode(5, RCVR_MSG_BPM_READ, M_OK);
    waitCycles(5, 2);

    r = rowOf(5);
    testOk(r.stat[37] == 0 && r.sevr[37] == 0 && r.stat[38] == 6 &&
               r.sevr[38] == 1,
           "entry 37 without alarm, entry 38 keeps its alarm status and "
           "severity");

    /* a change of the flag is published after the exchange, not at the
     * cycle's end: with the BPM read timing out, the records show offline
     * while the thread is in the FPGA read that follows */
    bool held = modelHold(5, RCVR_MSG_BPM_READ);
    testOk(held && waitFor([] { return counter("V5") == 1; }, 5.0),
           "online before (V5 %g)", counter("V5"));
    modelMode(5, RCVR_MSG_BPM_READ, M_TIMEOUT);
    held = modelHold(5, RCVR_MSG_FPGA_MON_READ);
    testOk(held && waitFor([] { return counter("V5") == 0; }, 5.0) &&
               rowOf(5).onln == 0,
           "offline on the records right after the BPM read (V5 %g)",
           counter("V5"));

    /* record reads of the write cache and the system block copy do not
     * wait for the exchange, which holds the record lock */
    for (const char *rec : { "BPMR5", "SYS5" }) {
        bool ended = processWithin(rec, 5.0, 5);
        testOk(ended, "%s processed while the poll thread is in an exchange",
               rec);
    }
    testOk(counter("BPMR5") == 0x1234 && counter("SYS5") == 0x32,
           "... reading the written BPM register 0x%x and system byte 0x%x",
           (unsigned)counter("BPMR5"), (unsigned)counter("SYS5"));
    modelMode(5, RCVR_MSG_BPM_READ, M_OK);
    modelRelease(5);
    park(5);
}

/* ---------------------------------------------------------------------- */
/* A record write while the poll thread is busy (receiver 5)               */

struct WriteCall {
    std::atomic<long> tid{0};
    epicsEventId      done;
    long              status = -1;
};

static void writeRun(void *arg)
{
    WriteCall *w = (WriteCall *)arg;
    DBADDR     addr;
    epicsInt32 value = 0x2345;

    w->tid = (long)syscall(SYS_gettid);
    if (dbNameToAddr("BPMW5", &addr) == 0)
        w->status = dbPutField(&addr, DBR_LONG, &value, 1);
    epicsEventSignal(w->done);
}

/* The state letter of a thread of this process ('S': asleep) */
static char threadState(long tid)
{
    char  path[64], buf[256];
    FILE *f;
    char *p = NULL;

    snprintf(path, sizeof(path), "/proc/self/task/%ld/stat", tid);
    if (!(f = fopen(path, "r")))
        return '?';
    if (fgets(buf, sizeof(buf), f))
        p = strrchr(buf, ')');
    fclose(f);
    return p && p[1] == ' ' ? p[2] : '?';
}

static void testWriteDuringCycle(void)
{
    testDiag("a record write while the poll thread is in an exchange (receiver 5)");

    DevBusMappedDev dev = devBusMappedFind("Rcvr5");
    if (!dev)
        testAbort("no bus-mapped device Rcvr5");
    run(5);
    bool held = modelHold(5, RCVR_MSG_BPM_READ);
    testOk(held, "the poll thread waits in the BPM read of a cycle");
    unsigned readsHeld = seen[5].reads;
    unsigned writes0 = nSeen(5, RCVR_MSG_BPM_WRITE);

    /* the write holds the record lock (devBusMapped takes it before the
     * access method) and sleeps: waiting for the poll thread's exchange */
    WriteCall w;
    w.done = epicsEventMustCreate(epicsEventEmpty);
    epicsThreadMustCreate("bpmWrite", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackMedium),
                          writeRun, &w);
    bool waiting = waitFor([&] {
        long tid = w.tid;
        if (!tid)
            return false;
        if (epicsMutexTryLock(dev->mutex) == epicsMutexLockOK) {
            epicsMutexUnlock(dev->mutex);
            return false;
        }
        return threadState(tid) == 'S';
    }, 10.0);
    testOk(waiting, "the write holds the record lock and waits");

    /* the exchange ends: the write goes before the rest of the cycle */
    modelRelease(5);
    bool written = epicsEventWaitWithTimeout(w.done, 10.0) == epicsEventWaitOK;
    if (!written)
        epicsEventMustWait(w.done);
    epicsEventDestroy(w.done);
    testOk(written && w.status == 0 &&
               nSeen(5, RCVR_MSG_BPM_WRITE) == writes0 + 1,
           "the write was sent (status %ld)", w.status);
    testOk(seen[5].readsAtWrite == readsHeld,
           "no read of the cycle went before it (%u after the held one)",
           seen[5].readsAtWrite - readsHeld);
    testOk(waitCycles(5, 2), "the poll thread goes on");
    park(5);
}

/* ---------------------------------------------------------------------- */
/* Silent simulator (receiver 7, BPM registers only)                       */

static void testSilent(void)
{
    testDiag("silent receiver (receiver 7)");
    run(7);
    testOk(waitCycles(7, 3), "receiver 7 polled");
    sim->setSilent(7, true);
    testOk(waitFor([] { return rowOf(7).onln == 0; }, 10.0),
           "silent receiver goes offline");
    /* the flag is published after the exchange, the group at the cycle's end */
    testOk(waitFor([] { return alarmOf(rowOf(7), gBpm) == 1; }, 10.0),
           "its BPM entries are READ/INVALID");
    sim->setSilent(7, false);
    testOk(waitFor([] { return rowOf(7).onln == 1; }, 10.0),
           "answering again: online");
    waitCycles(7, 2);
    testOk(alarmOf(rowOf(7), gBpm) == 0, "BPM entries without alarm again");
    park(7);
}

/* ---------------------------------------------------------------------- */
/* Another sender on the receivers' network (receiver 14)                  */

/* While receiver 14 is polled, a socket of another port sends the IOC's
 * socket of that receiver, for every task id, replies to each read that
 * are wrong in one echoed field, runts, zero-length datagrams and junk, all
 * carrying the value 0x5901 where data go. None is the receiver's answer:
 * a silent receiver stays offline with its groups in alarm, an answering
 * one online with its own values, and 0x5901 is never published. */
struct Forger {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> rounds{0};
    int                fd;
    struct sockaddr_in to;
};

static void forgerRun(void *arg)
{
    Forger *f = static_cast<Forger *>(arg);
    static const uint8_t types[] = { RCVR_MSG_SYS_READ, RCVR_MSG_BPM_READ,
                                     RCVR_MSG_FPGA_MON_READ, RCVR_MSG_PLL_READ,
                                     RCVR_MSG_PLL_MON_READ };
    static const size_t  len[] = { 22, 8, 18, 64, 16 };

    while (!f->stop) {
        for (unsigned task = 1; task <= 255 && !f->stop; task++) {
            std::vector<Bytes> out;
            for (size_t k = 0; k < sizeof(types); k++) {
                Bytes r = { 1, 0, types[k], (uint8_t)task, 0, 0, 0, (uint8_t)(len[k] / 2) };
                for (size_t i = 0; i < len[k]; i += 2) {
                    r.push_back(0x59);
                    r.push_back(0x01);
                }
                Bytes w = r;
                w[2] = types[(k + 1) % sizeof(types)];          /* type */
                out.push_back(w);
                w = r;
                w[0] = 2;                                       /* version */
                out.push_back(w);
                w = r;
                w[5] = 1;                                       /* addr */
                out.push_back(w);
                w = r;
                w[7] = (uint8_t)(w[7] + 1);                     /* cnt */
                out.push_back(w);
            }
            out.push_back(Bytes({ 1, 0, RCVR_MSG_BPM_READ, (uint8_t)task }));  /* runt */
            out.push_back(Bytes());                                           /* empty */
            out.push_back(Bytes(task % 37 + 1, (uint8_t)(task * 7)));         /* junk */
            for (const Bytes &b : out)
                sendto(f->fd, b.data(), b.size(), 0, (const struct sockaddr *)&f->to,
                       sizeof(f->to));
        }
        f->rounds++;
        /* pace the rounds: the point is forged datagrams among the
         * receiver's, not a flood that overflows the socket's buffer */
        epicsThreadSleep(0.02);
    }
}

static bool noForgedValue(const Row &r)
{
    for (uint16_t v : r.bpm)
        if (v == 0x5901)
            return false;
    for (uint16_t v : r.fpga)
        if (v == 0x5901)
            return false;
    for (uint16_t v : r.pllMon)
        if (v == 0x5901)
            return false;
    return r.vers != 0x5901;
}

static void testForeignSender(void)
{
    Forger         f;
    unsigned short port = 0;

    testDiag("another sender on the receivers' network (receiver 14)");
    f.fd = udpBindLoopback(&port);
    if (f.fd < 0)
        testAbort("cannot bind the other sender's socket");
    f.to = peer14->lastClient();

    /* silent receiver: nothing of theirs counts as an answer */
    rcvr14Answers = false;
    run(14);
    testOk(waitFor([] { return rowOf(14).onln == 0; }, 15.0),
           "silent receiver 14 goes offline");
    epicsThreadOpts opts = EPICS_THREAD_OPTS_INIT;
    opts.joinable = 1;
    epicsThreadId tid = epicsThreadCreateOpt("forger", forgerRun, &f, &opts);
    if (!tid)
        testAbort("cannot start the other sender");
    size_t n0 = peer14->count();
    bool   offline = true, clean = true;
    testOk(waitFor([&] {
               Row r = rowOf(14);
               offline = offline && r.onln == 0;
               clean = clean && noForgedValue(r);
               return peer14->count() >= n0 + 10 && f.rounds >= 3;
           }, 30.0),
           "silent receiver 14 asked 10 times among forged datagrams");
    Row r = rowOf(14);
    testOk(offline && r.onln == 0, "... it stays offline throughout");
    testOk(clean && allInAlarm(r, gBpm.first, gBpm.n),
           "... no forged value published, its BPM group in alarm");

    /* answering receiver: online, with its own values */
    rcvr14Answers = true;
    testOk(waitFor([] {
               Row r = rowOf(14);
               return r.onln == 1 && alarmOf(r, gBpm) == 0 && r.bpm[1] == bpm14[1];
           }, 15.0),
           "answering receiver 14 among forged datagrams: online, its BPM values");
    n0 = peer14->count();
    bool online = true;
    clean = true;
    bool asked = waitFor([&] {
        Row r = rowOf(14);
        online = online && r.onln == 1;
        clean = clean && noForgedValue(r) && r.bpm[2] == bpm14[2];
        return peer14->count() >= n0 + 50 && f.rounds >= 3;
    }, 30.0);
    testOk(asked && online, "... it stays online through 50 more requests");
    testOk(clean, "... and only its own values are published");

    f.stop = true;
    epicsThreadMustJoin(tid);
    close(f.fd);
    park(14);
}

/* ---------------------------------------------------------------------- */
/* Absent features (receivers 6 and 8)                                     */

static void testFeatures(void)
{
    Row r;

    testDiag("absent features (receivers 6 and 8)");
    for (unsigned i : { 6u, 8u }) {
        devGenVarLock(&rcvrVar[i][0]);
        for (int k = 0; k < 9; k++)
            regFpgaCache[i][k] = 0xeeee;
        for (int k = 0; k < 16; k++)
            regPllRdCache[i][k] = 0xeeeeeeee;
        for (int k = 0; k < 8; k++)
            regPllMonCache[i][k] = 0xeeee;
        for (int k = 4; k < 37; k++) {
            rcvrVar[i][k].stat = 1;
            rcvrVar[i][k].sevr = 3;
        }
        devGenVarUnlock(&rcvrVar[i][0]);
        modelSet(i, 0x3000);
        run(i);
        waitCycles(i, 3);
        park(i);
    }

    r = rowOf(6);
    bool zero = true;
    for (int k = 0; k < 9; k++)
        zero = zero && r.fpga[k] == 0;
    for (int k = 0; k < 16; k++)
        zero = zero && r.pll[k] == 0;
    for (int k = 0; k < 8; k++)
        zero = zero && r.pllMon[k] == 0;
    testOk(zero, "no features: FPGA, PLL and PLL monitoring rows are 0");
    testOk(alarmOf(r, gFpga) == 0 && alarmOf(r, gPll) == 0 &&
               alarmOf(r, gPllMon) == 0,
           "no features: their entries show no alarm");
    testOk(r.bpm[1] == 0x3001 && alarmOf(r, gBpm) == 0, "BPM row stored");
    testOk(nSeen(6, RCVR_MSG_FPGA_MON_READ) == 0 &&
               nSeen(6, RCVR_MSG_PLL_READ) == 0 &&
               nSeen(6, RCVR_MSG_PLL_MON_READ) == 0 &&
               nSeen(6, RCVR_MSG_BPM_READ) > 0,
           "no features: only system and BPM reads are sent");

    r = rowOf(8);
    testOk(r.fpga[8] == 0x3108 && r.pll[3] == 0 && r.pllMon[3] == 0 &&
               alarmOf(r, gFpga) == 0 && alarmOf(r, gPll) == 0,
           "FPGA monitoring only: its row read, PLL rows 0 without alarm");
    testOk(nSeen(8, RCVR_MSG_FPGA_MON_READ) > 0 &&
               nSeen(8, RCVR_MSG_PLL_READ) == 0 &&
               nSeen(8, RCVR_MSG_PLL_MON_READ) == 0,
           "FPGA monitoring only: no PLL message");
}

/* ---------------------------------------------------------------------- */
/* System read rule (model receiver 11)                                    */

static void testSysRead(void)
{
    RcvrData    rd = rcvrOf(11);
    std::string out;
    bool        valid;

    testDiag("system read rule (receiver 11)");
    /* never polled so far: nothing was read but the version, at attach */
    Row      r0 = rowOf(11);
    uint16_t attachVers = r0.vers;
    testOk(allInAlarm(r0, 0, RCVR_VAR_VERS_IDX) && r0.stat[38] == 0 && r0.sevr[38] == 0 &&
               attachVers != 0,
           "before the first poll read all variables but the version read at attach "
           "(0x%04x) are READ/INVALID", attachVers);
    modelMode(11, RCVR_MSG_SYS_READ, M_SHORT);
    unsigned sys0 = nSeen(11, RCVR_MSG_SYS_READ);   /* attaching's */
    /* The register scan is shared by all receivers, and one that an earlier
     * test parked may still end the cycle under way with a system read:
     * count from a moment 1.5 s after the last scan of any of them. */
    double rs0 = regScans(), start = nowSeconds(), quietSince = start;
    while (nowSeconds() - quietSince < 1.5 && nowSeconds() - start < 10.0) {
        epicsThreadSleep(0.05);
        if (regScans() != rs0) {
            rs0 = regScans();
            quietSince = nowSeconds();
        }
    }

    out = rcvrTraced(11, [&] {
        run(11);
        waitCycles(11, 4);
    });
    rcvrLock(rd);
    valid = rd->regSysValid;
    rcvrUnlock(rd);
    unsigned failed = nSeen(11, RCVR_MSG_SYS_READ) - sys0;
    testOk(failed >= 3, "a failing system read is asked for in every cycle "
           "(%u)", failed);
    testOk(!valid && rowOf(11).vers == attachVers,
           "while it fails: not valid, the firmware version read at attach");
    Row r = rowOf(11);
    testOk(alarmOf(r, gBpm) == 0 && alarmOf(r, gFpga) == 0 &&
               alarmOf(r, gPll) == 0 && alarmOf(r, gPllMon) == 0 &&
               r.stat[37] == 0 && r.sevr[37] == 0 && r.sevr[38] == 0 &&
               r.vers == attachVers,
           "the groups and Online read, without alarm; the version as read "
           "at attach");
    testOk(countOf(out, "Failed to read rcvr MODEL11 sys registers\n") > 0,
           "trace 'Failed to read rcvr MODEL11 sys registers'");

    modelSetData(11, RCVR_MSG_SYS_READ,
                 Bytes({ 0x01, 0x02, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,
                         0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1,
                         0xb2, 0xb3, 0xb4, 0xb5 }));
    modelMode(11, RCVR_MSG_SYS_READ, M_OK);
    waitCycles(11, 5);
    park(11);
    waitCycles(11, 1, 0.5);
    unsigned total = nSeen(11, RCVR_MSG_SYS_READ) - sys0;

    /* every cycle with the block due asked for it once; only the good
     * read, which ended that, requested the register scan */
    testOk(waitFor([&] { return regScans() >= rs0 + 1; }, 5.0) &&
               regScans() == rs0 + 1,
           "register scan requested once, after the good read (%u reads, %g "
           "scans)", total, regScans() - rs0);
    unsigned cycles = seen[11].cycles;
    run(11);
    waitCycles(11, 5);
    park(11);
    testOk(nSeen(11, RCVR_MSG_SYS_READ) - sys0 == total &&
               seen[11].cycles > cycles + 3,
           "after the good read no system read is asked for");

    rcvrLock(rd);
    valid = rd->regSysValid;
    bool copied = rd->regSysCache[0] == 0 && rd->regSysCache[1] == 0 &&
                  rd->regSysCache[2] == 0xa2 && rd->regSysCache[21] == 0xb5;
    rcvrUnlock(rd);
    testOk(valid && copied, "system block copied from byte 2, bytes 0-1 zero");
    r = rowOf(11);
    testOk(r.vers == 0x0102 && r.stat[38] == 0 && r.sevr[38] == 0,
           "firmware version 0x0102 from bytes 0-1, without alarm");
}

/* ---------------------------------------------------------------------- */
/* A port that cannot be reached (receiver 13)                             */

static void testNoPort(void)
{
    static const char *connectErr =
        "rcvrUdpWriteRead: ERROR returned by pasynOctetSyncIO->connect for "
        "NOPORT13\n";

    testDiag("a port that cannot be reached (receiver 13)");
    /* attaching found no port: offline from the start */
    testOk(rowOf(13).onln == 0, "offline as attached");
    errlogCaptureStart();
    setAccess(13, 1);
    testOk(waitFor([] {
               Row r = rowOf(13);
               return r.onln == 0 && r.stat[37] == 0 && r.sevr[37] == 0;
           }, 5.0),
           "connect failures: offline, Online without alarm");
    Row r = rowOf(13);
    testOk(allInAlarm(r, 0, 37) && allInAlarm(r, 38, 1),
           "nothing read: the groups and the version READ/INVALID");
    park(13);
    std::string log = errlogTake();
    testOk(countOf(log, connectErr) > 0, "'%s' reported", esc(connectErr).c_str());
}

/* ---------------------------------------------------------------------- */
/* No variable scan list (receiver 9)                                      */

static void testNoVarScan(void)
{
    testDiag("receiver without a variable scan list (receiver 9)");
    modelSet(9, 0x4000);
    run(9);
    testOk(waitCycles(9, 4), "polled");
    park(9);
    Row r = rowOf(9);
    testOk(r.bpm[1] == 0x4001 && r.pll[15] == 0x400000 + 15 &&
               alarmOf(r, gBpm) == 0,
           "tables filled");
    testOk(nSeen(9, RCVR_MSG_SYS_READ) == 2,
           "the system block was read once by the loop (%u with attaching's)",
           nSeen(9, RCVR_MSG_SYS_READ));
}

/* ---------------------------------------------------------------------- */
/* Pass 1 and the registrar                                                */

static void cantProceedRun(void *)
{
    pvar_func_drvCavRcvrUdpRegister();
}

static void testInitAndRegistrar(void)
{
    uint16_t vers = 0x45;

    testDiag("pass 1 and the registrar");

    /* attaching a receiver that does not answer still starts its thread */
    testOk(countOf(attachLog, "WARNING: Failed to read Rcvr 10 FW version\n")
               == 1,
           "receiver 10: pass 0 failed at attach");
    testOk(epicsThreadGetId("Rcvr10_Read") != 0,
           "receiver 10: pass 1 started Rcvr10_Read all the same");

    /* a device without a record */
    DevBusMappedDev dev = devBusMappedRegister("UdpNoRec", (volatile void *)1);
    if (dev)
        dev->udata = NULL;      /* devBusMapped leaves it to its user */
    unsigned        n0 = nSeen(12, RCVR_MSG_BPM_WRITE);
    testOk(dev && rcvrUdpInit((void *)"MODEL12", 12, &vers, 1, dev) == -1,
           "pass 1 with a device without a record: -1");
    testOk(rcvrUdpInit((void *)"MODEL12", 12, &vers, 1, NULL) == -1,
           "pass 1 without a device: -1");
    testOk(nSeen(12, RCVR_MSG_BPM_WRITE) == n0 &&
               epicsThreadGetId("UdpNoRec_Read") == 0 &&
               devBusMappedFind("RcvrPoll12") == NULL,
           "... nothing sent, no thread started");

    testOk(rcvrInitFind("drvRcvrUdpInit") == rcvrUdpInit &&
               drvRcvrUdpInit == rcvrUdpInit,
           "the registrar entered rcvrUdpInit as drvRcvrUdpInit");

    /* a second registration cannot enter the name: the IOC stops */
    errlogCaptureStart();
    epicsThreadMustCreate("udpRegTwice", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackSmall),
                          cantProceedRun, NULL);
    std::string log;
    waitFor([&] {
        log += errlogTake();
        return log.find("can't proceed") != std::string::npos;
    }, 5.0);
    size_t at = log.find("Unable to register rcvrUdpInit\n");
    testOk(at != std::string::npos && (at == 0 || log[at - 1] == '\n'),
           "registering twice: '%s'", esc(log.substr(0, 80)).c_str());
}

/* ---------------------------------------------------------------------- */
/* Period 0: cycles outrun the records                                     */

static void testFastPollScans(void)
{
    testDiag("period 0 (receiver 4): scan requests coalesce, the records end on the last cycle");

    errlogCaptureStart();
    errlogTake();
    double   vc = varScans(4);
    unsigned c0 = seen[4].cycles;
    run(4);
    testOk(waitCycles(4, 3000, 30.0), "period 0: cycles without pause");
    setAccess(4, 0);
    unsigned c;
    do {                            /* until the last cycle has ended */
        c = seen[4].cycles;
        epicsThreadSleep(0.3);
    } while (seen[4].cycles != c);
    double scans = varScans(4) - vc;
    testOk(scans >= 1 && scans <= c - c0,
           "%.0f variable scans for %u cycles", scans, c - c0);

    devGenVarLock(&rcvrVar[4][0]);
    double last = regFpgaCache[4][0];
    devGenVarUnlock(&rcvrVar[4][0]);
    testOk(waitFor([&] { return counter("F4") == last; }, 5.0),
           "the records read the last cycle's values (%.0f, table %.0f)",
           counter("F4"), last);
    std::string log = errlogTake();
    testOk(log.find("ring buffer full") == std::string::npos,
           "no callback queue overflow: '%s'", esc(log.substr(0, 120)).c_str());
    park(4);
}

/* ---------------------------------------------------------------------- */

MAIN(udpPollTest)
{
    testPlan(0);
    setUp();
    testEndToEnd();

    testIocInitOk();
    testEndToEndTables();
    testRecoverySysRead();
    testAccessPeriod();
    testPeriodClamp();
    testRecoveryTrigger();
    testChipId();
    testGroups();
    testWriteDuringCycle();
    testSilent();
    testForeignSender();
    testFeatures();
    testSysRead();
    testNoPort();
    testNoVarScan();
    testFastPollScans();
    testInitAndRegistrar();

    /* nothing polls any more; the threads stay, as in an IOC */
    for (unsigned i = 0; i <= 14; i++)
        if (i != 12)
            setAccess(i, 0);
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
