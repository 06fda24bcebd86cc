/* udpPollFixture.h - the test IOC of the UDP poll loop's test programs:
 * receivers attached with cavityRcvrInit, over real UDP to the receiver
 * simulator and through model ports registered with asyn (an in-process
 * receiver whose groups can be made to answer short or not at all, without
 * waiting out time-outs).
 *
 * Each program attaches the receivers its tests need, with the numbers
 * and ports below (RCVRn is simulator receiver n, MODELn a model port),
 * and polls one at a time while it is tested: back to back (period 0), or
 * with the period under test; idle receivers look at their access flag
 * once a second.
 *
 *   pollIocPrepare()        the test IOC's database definitions and the
 *                           test init function udpTestInit
 *   simCreate(), simStart({n, ...})
 *                           the simulator, set up, then answering on
 *                           ports RCVRn for those given
 *   modelPort(n, "MODELn")  a model port
 *   attach(n, port, init)   cavityRcvrInit; then idle(n): a 1 s period
 *   loadRecords({n, ...}, regScanOn, bpmRecsOn)
 *                           the scan counters of those receivers, the
 *                           register scan's record on receiver regScanOn
 *                           and the BPM register records of bpmRecsOn
 *                           (-1: none)
 *   pollIocFinish({n, ...}) polling stopped, the IOC shut down
 *
 * Included by one source file of each test program.
 */
#ifndef UDP_POLL_FIXTURE_H
#define UDP_POLL_FIXTURE_H

#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <initializer_list>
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
}

using cavRcvrSim::Simulator;
using cavRcvrSim::Request;

#define NSIM 8

static Simulator *sim;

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

static inline void countRequest(unsigned inst, const uint8_t *req, size_t n)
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

static inline unsigned nSeen(unsigned inst, uint8_t type)
{
    return seen[inst].type[type];
}

/* Waits until n more poll cycles of receiver inst have begun: the cycle
 * before the last of them is then complete, stores and scan requests
 * included. */
static inline bool waitCycles(unsigned inst, unsigned n, double timeout = 10.0)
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
/* The model port of receiver inst. Made at the first use, and never
 * destroyed: the poll threads never end, and one may be in a model port's
 * write while the process exits. */
static inline ModelPort &modelOf(unsigned inst)
{
    static ModelPort *const model = new ModelPort[RCVR_MAX_INSTANCES];
    return model[inst];
}

static inline asynStatus modelWrite(void *pvt, asynUser *, const char *data,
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
    /* Online exists, under the variable mutex, once the receiver is
     * attached; the version read of the attach comes before */
    bool offline = true;
    if (RcvrData rd = rcvrDataOfInstance(mp->inst)) {
        rcvrCacheLock(rd);
        offline = rcvrOnln[mp->inst] == 0;
        rcvrCacheUnlock(rd);
    }
    if (offline)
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
static inline bool modelHold(unsigned inst, uint8_t type, double timeout = 10.0)
{
    ModelPort                   *mp = &modelOf(inst);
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

static inline void modelRelease(unsigned inst)
{
    ModelPort                  *mp = &modelOf(inst);
    std::lock_guard<std::mutex> g(mp->m);

    mp->holdType = 0;
    mp->held = false;
    mp->releases++;
    mp->cv.notify_all();
}

static inline asynStatus modelRead(void *pvt, asynUser *, char *data, size_t maxchars,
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

static inline asynStatus modelFlush(void *pvt, asynUser *)
{
    ModelPort                  *mp = (ModelPort *)pvt;
    std::lock_guard<std::mutex> g(mp->m);

    mp->pending = false;
    return asynSuccess;
}

static inline Bytes be16s(std::vector<unsigned> v)
{
    Bytes b;
    for (unsigned x : v) {
        b.push_back((uint8_t)(x >> 8));
        b.push_back((uint8_t)x);
    }
    return b;
}

static inline Bytes be32s(std::vector<unsigned> v)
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
static inline void modelSet(unsigned inst, unsigned base)
{
    ModelPort                  *mp = &modelOf(inst);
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

static inline void modelSetData(unsigned inst, uint8_t type, const Bytes &d)
{
    std::lock_guard<std::mutex> g(modelOf(inst).m);
    modelOf(inst).data[type] = d;
}

static inline void modelMode(unsigned inst, uint8_t type, int mode)
{
    std::lock_guard<std::mutex> g(modelOf(inst).m);
    modelOf(inst).mode[type] = mode;
}

static inline void modelPort(unsigned inst, const char *name)
{
    static const TestAsynPortOps ops = { modelWrite, modelRead, modelFlush,
                                         NULL };
    Bytes sys(22);

    modelOf(inst).inst = inst;
    sys[0] = 0x00;
    sys[1] = 0x45;
    for (int k = 2; k < 22; k++)
        sys[k] = (uint8_t)(0x30 + k);
    modelOf(inst).data[RCVR_MSG_SYS_READ] = sys;
    modelSet(inst, 0x1000);
    if (!testAsynPortRegister(name, ops, &modelOf(inst)))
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

static inline int testRecover(RcvrData rcvrData)
{
    TestRcvr &t = tr[rcvrData->instance];

    t.recoverCalls++;
    if (t.recoverSetsSysRead)
        rcvrData->regSysRead = 1;
    if (t.recoverClearsLost && t.simIdx >= 0 && sim)
        sim->setBpmReg(t.simIdx, 0, 0);
    return t.recoverResult;
}

static inline int udpTestInit(void *name, unsigned int instance, uint16_t *fw_vers,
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

static inline RcvrSettingRec *settingOf(const char *fmt, unsigned inst)
{
    char            name[20];
    DevBusMappedDev d = NULL;

    snprintf(name, sizeof(name), fmt, inst);
    waitFor([&] { return (d = devBusMappedFind(name)) != NULL; }, 5.0);
    if (!d)
        testAbort("no bus-mapped device %s", name);
    return (RcvrSettingRec *)d->baseAddr;
}

static inline void setAccess(unsigned inst, int on)
{
    rcvrSettingSet(settingOf("RcvrAcc%u", inst), on);
}

static inline void setPeriod(unsigned inst, int seconds)
{
    rcvrSettingSet(settingOf("RcvrPoll%u", inst), seconds);
}

/* ---------------------------------------------------------------------- */
/* Where a receiver's variables sit in its row of rcvrVar (and in a Row),
 * as the library's table of register groups says: the groups' entries,
 * then the online flag, then the firmware version. */

struct Group {
    const char *name;
    int         first, n;
};

static inline Group groupOf(const char *name, RcvrGroupId id)
{
    return Group{ name, int(rcvrGroups[id].firstVar), int(rcvrGroups[id].words) };
}

static const Group gBpm = groupOf("BPM", RCVR_GROUP_BPM),
                   gFpga = groupOf("FPGA monitoring", RCVR_GROUP_FPGA_MON),
                   gPll = groupOf("PLL", RCVR_GROUP_PLL),
                   gPllMon = groupOf("PLL monitoring", RCVR_GROUP_PLL_MON);


static inline DevGenVarRec *rcvrVarEntry(unsigned inst, int k)
{
    return &rcvrVar[inst][k];
}

static inline DevGenVarRec *rcvrVarOnline(unsigned inst)
{
    return rcvrVarEntry(inst, RCVR_VAR_ONLINE);
}

static inline DevGenVarRec *rcvrVarVersion(unsigned inst)
{
    return rcvrVarEntry(inst, RCVR_VAR_VERSION);
}

/* A receiver's variable mutex, which guards its row */
static inline void rowLock(unsigned inst)
{
    devGenVarLock(rcvrVarEntry(inst, 0));
}

static inline void rowUnlock(unsigned inst)
{
    devGenVarUnlock(rcvrVarEntry(inst, 0));
}

/* A copy of a receiver's published row, taken under its variable mutex */
struct Row {
    uint16_t  bpm[RCVR_NUM_BPM_REGS];
    uint16_t  fpga[RCVR_NUM_FPGA_MON_REGS];
    uint32_t  pll[RCVR_NUM_PLL_REGS];
    uint16_t  pllMon[RCVR_NUM_PLL_MON_REGS];
    char      onln;
    uint16_t  vers;
    unsigned  stat[RCVR_NUM_VARS];
    unsigned  sevr[RCVR_NUM_VARS];
};

static inline Row rowOf(unsigned inst)
{
    Row r;

    memset(&r, 0, sizeof(r));

    rowLock(inst);
    memcpy(r.bpm, regBpmRdCache[inst], sizeof(r.bpm));
    memcpy(r.fpga, regFpgaCache[inst], sizeof(r.fpga));
    memcpy(r.pll, regPllRdCache[inst], sizeof(r.pll));
    memcpy(r.pllMon, regPllMonCache[inst], sizeof(r.pllMon));
    r.onln = rcvrOnln[inst];
    r.vers = rcvrVers[inst];
    for (int k = 0; k < RCVR_NUM_VARS; k++) {
        r.stat[k] = rcvrVarEntry(inst, k)->stat;
        r.sevr[k] = rcvrVarEntry(inst, k)->sevr;
    }
    rowUnlock(inst);
    return r;
}

/* The row as a cycle left it: taken while the poll thread of model
 * receiver inst waits in the BPM read that begins its next cycle (the
 * system block not due). */
static inline bool rowAtCycleEnd(unsigned inst, Row *r)
{
    bool held = modelHold(inst, RCVR_MSG_BPM_READ);
    *r = rowOf(inst);
    modelRelease(inst);
    return held;
}


static inline bool allInAlarm(const Row &r, int first, int n)
{
    for (int k = first; k < first + n; k++)
        if (r.stat[k] != 1 || r.sevr[k] != 3)
            return false;
    return true;
}


/* 1: every entry of the group READ/INVALID, 0: every entry without alarm,
 * -1: mixed */
static inline int alarmOf(const Row &r, const Group &g)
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

static inline double counter(const char *pv)
{
    DBADDR addr;
    double v = -1;
    long   n = 1;

    if (dbNameToAddr(pv, &addr) == 0)
        dbGetField(&addr, DBR_DOUBLE, &v, NULL, &n, NULL);
    return v;
}


/* Scan counters: V<n> processes on receiver n's variable scan list,
 * REGIO on "reg_io"; each bumps its counter record. */
static inline double varScans(unsigned inst)
{
    char pv[20];
    snprintf(pv, sizeof(pv), "VC%u", inst);
    return counter(pv);
}

static inline double regScans(void)
{
    return counter("REGIOC");
}


/* Polls back to back, or stops polling (with a 1 s period, so that an
 * idle thread does not spin); idle: the 1 s period alone. */
static inline void run(unsigned inst)
{
    setPeriod(inst, 0);
    setAccess(inst, 1);
}

static inline void park(unsigned inst)
{
    setAccess(inst, 0);
    setPeriod(inst, 1);
}

static inline void idle(unsigned inst)
{
    setPeriod(inst, 1);
}

/* ---------------------------------------------------------------------- */
/* Set-up                                                                  */

/* The database definitions of the test IOC and the test init function;
 * receivers 1 to 11, when attached with it, get the test recover
 * operation, which clears the simulator's lost-settings flag. */
static inline void pollIocPrepare(void)
{
    testdbPrepare();
    testdbReadDatabase("udpTestIoc.dbd", NULL, NULL);
    udpTestIoc_registerRecordDeviceDriver(pdbbase);
    if (rcvrInitRegister("udpTestInit", udpTestInit) == 0)
        testAbort("cannot register udpTestInit");
    for (unsigned i = 1; i <= 11; i++) {
        tr[i].ops = 1;
        tr[i].simIdx = -1;
        tr[i].recoverClearsLost = true;
    }
}

/* The simulator, created (every request counted in 'seen') but not yet
 * answering, so that its registers can be set first */
static inline void simCreate(void)
{
    sim = new Simulator(NSIM);
    sim->setRequestHook([](int r, const Request &q) {
        uint8_t h[4] = { q.vers, q.id, q.type, q.task };
        countRequest(r, h, sizeof(h));
    });
}

/* ... started, with an asyn UDP port RCVRn for each simulator receiver n
 * given */
static inline void simStart(std::initializer_list<int> rcvrs)
{
    char host[64], port[20];

    sim->start();
    for (int r : rcvrs) {
        snprintf(port, sizeof(port), "RCVR%d", r);
        snprintf(host, sizeof(host), "127.0.0.1:%u UDP", sim->port(r));
        if (drvAsynIPPortConfigure(port, host, 0, 0, 1))
            testAbort("drvAsynIPPortConfigure %s failed", port);
    }
}

/* cavityRcvrInit of receiver inst on port with init function initName;
 * a receiver on a simulator port is known to the test recover operation
 * by its simulator receiver, the same number. */
static inline void attach(unsigned inst, const char *port, const char *initName)
{
    RcvrInitFunc f = rcvrInitFind(initName);

    if (!strncmp(port, "RCVR", 4))
        tr[inst].simIdx = (int)inst;

    if (!f)
        testAbort("init function %s not registered", initName);
    if (cavityRcvrInit(inst, (void *)port, f))
        testAbort("cavityRcvrInit %u failed", inst);
}

/* The records: the variable scan counter, FPGA register and poll period
 * record of each receiver in scanned (udpPollRcvr.db), the register scan's
 * counter on receiver regScanOn (udpRegScan.db) and the BPM register
 * records of receiver bpmRecsOn (udpBpmRegs.db); -1: none. */
static inline void loadRecords(std::initializer_list<unsigned> scanned,
                               int regScanOn, int bpmRecsOn)
{
    char macros[40];

    for (unsigned i : scanned) {
        snprintf(macros, sizeof(macros), "N=%u", i);
        testdbReadDatabase("udpPollRcvr.db", NULL, macros);
    }
    if (regScanOn >= 0) {
        snprintf(macros, sizeof(macros), "N=%d", regScanOn);
        testdbReadDatabase("udpRegScan.db", NULL, macros);
    }
    if (bpmRecsOn >= 0) {
        snprintf(macros, sizeof(macros), "N=%d", bpmRecsOn);
        testdbReadDatabase("udpBpmRegs.db", NULL, macros);
    }
}

/* Nothing polls any more; the threads stay, as in an IOC. */
static inline void pollIocFinish(std::initializer_list<unsigned> attached)
{
    for (unsigned i : attached)
        setAccess(i, 0);
    testIocShutdownOk();
    testdbCleanup();
}

#endif /* UDP_POLL_FIXTURE_H */
