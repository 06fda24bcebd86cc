/* rcvrTestUtil.h - fixtures shared by the receiver library's test programs.
 *
 * - from test/common: errlog and stdout capture, the library's traces,
 *   the record of a receiver, waiting with a deadline, the mutex probe,
 *   child processes
 * - a record's value as a number
 * - a test transport: an init function and write callbacks that record
 *   every call (register numbers, values, lengths, order, lock state) and
 *   can be told to fail
 * - running this program again as a child with an argument, for the paths
 *   that stop through cantProceed and never return
 *
 * Included by exactly one source file of each test program.
 */
#ifndef RCVR_TEST_UTIL_H
#define RCVR_TEST_UTIL_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <dbAccess.h>
#include <epicsMutex.h>
#include <errlog.h>
#include <epicsUnitTest.h>

#include <devBusMapped.h>

#include "devBpmCavRcvr.h"
#include "rcvrTest.h"
#include "testCapture.h"
#include "testChild.h"
#include "testWait.h"

/* ---------------------------------------------------------------------- */
/* Records                                                                 */

/* A record's value as DBR_LONG, read under its lock; 0 when there is no
 * such record. No test output. */
static inline epicsInt32 getLong(const char *pv)
{
    DBADDR     addr;
    epicsInt32 v = 0;
    long       n = 1;
    if (dbNameToAddr(pv, &addr) == 0) {
        dbScanLock(addr.precord);
        dbGetField(&addr, DBR_LONG, &v, NULL, &n, NULL);
        dbScanUnlock(addr.precord);
    }
    return v;
}

/* ---------------------------------------------------------------------- */
/* Test transport                                                          */

enum TtKind { TT_INIT, TT_BPM, TT_PLL, TT_ASK };

struct TtCall {
    TtKind                kind;
    unsigned int          instance;
    const void           *io_dev;
    int                   pass;        /* TT_INIT */
    void                 *device;      /* TT_INIT */
    uint16_t              versIn;      /* TT_INIT: *fw_vers on entry */
    unsigned int          nbytes;      /* TT_BPM, TT_PLL: data_out_n */
    std::vector<unsigned> regs;
    std::vector<uint32_t> values;
    bool                  lockHeld;    /* the record lock was held */
    double                t;           /* epicsMonotonicGet, seconds */
};

struct TtConfig {
    uint16_t version;      /* delivered by pass 0 */
    bool     pass0Fail;
    bool     pass0Writes;  /* a failing pass 0 still stores 'version' */
    bool     pass1Fail;
    bool     askFail;      /* ttAsk: the request could not be sent */
    int      bpmFailReg;   /* BPM writes to this register fail; -1: none */
    bool     pllFail;
};

static std::vector<TtCall> ttLog;
static epicsMutexId        ttMutex;
static TtConfig            ttCfg[RCVR_MAX_INSTANCES];
static DevBusMappedDev     ttDev[RCVR_MAX_INSTANCES];   /* from pass 1 */

static inline void ttReset(void)
{
    if (!ttMutex) {
        ttMutex = epicsMutexMustCreate();
        for (unsigned i = 0; i < RCVR_MAX_INSTANCES; i++) {
            ttCfg[i].version    = 0x0045;
            ttCfg[i].bpmFailReg = -1;
        }
    }
    epicsMutexLock(ttMutex);
    ttLog.clear();
    epicsMutexUnlock(ttMutex);
}

static inline std::vector<TtCall> ttTake(void)
{
    std::vector<TtCall> v;
    epicsMutexLock(ttMutex);
    v.swap(ttLog);
    epicsMutexUnlock(ttMutex);
    return v;
}

static inline void ttAdd(const TtCall &c)
{
    epicsMutexLock(ttMutex);
    ttLog.push_back(c);
    epicsMutexUnlock(ttMutex);
}

static inline bool ttLockHeld(unsigned int instance)
{
    return instance < RCVR_MAX_INSTANCES && ttDev[instance] &&
           !mutexFreeForOthers(ttDev[instance]->mutex);
}

static inline int ttBpmWrite(const void *io_dev, unsigned int instance,
                      unsigned int *reg, unsigned int data_out_n,
                      uint16_t *data_out)
{
    TtCall c = {};
    c.kind     = TT_BPM;
    c.instance = instance;
    c.io_dev   = io_dev;
    c.nbytes   = data_out_n;
    c.regs.push_back(*reg);
    c.values.push_back(*data_out);
    c.lockHeld = ttLockHeld(instance);
    c.t        = nowSeconds();
    ttAdd(c);
    return (int)*reg == ttCfg[instance].bpmFailReg ? -1 : 0;
}

static inline int ttPllWrite(const void *io_dev, unsigned int instance,
                      unsigned int *reg, unsigned int data_out_n,
                      uint32_t *data_out)
{
    TtCall c = {};
    c.kind     = TT_PLL;
    c.instance = instance;
    c.io_dev   = io_dev;
    c.nbytes   = data_out_n;
    for (unsigned k = 0; k < data_out_n / 4; k++) {
        c.regs.push_back(reg[k]);
        c.values.push_back(data_out[k]);
    }
    c.lockHeld = ttLockHeld(instance);
    c.t        = nowSeconds();
    ttAdd(c);
    return ttCfg[instance].pllFail ? -1 : 0;
}

/* The transport's ask: sending the version request ahead of its reply,
 * which pass 0 then delivers as configured. */
static inline int ttAsk(const char *io_dev, int instance)
{
    TtCall c = {};
    c.kind     = TT_ASK;
    c.instance = (unsigned int)instance;
    c.io_dev   = io_dev;
    c.t        = nowSeconds();
    ttAdd(c);
    return ttCfg[instance].askFail ? -1 : 0;
}

/* The init function that stands in for a transport. */
static inline int ttInit(void *io_dev, unsigned int instance, uint16_t *fw_vers,
                  int pass, void *device)
{
    TtCall    c = {};
    TtConfig &cfg = ttCfg[instance];

    c.kind     = TT_INIT;
    c.instance = instance;
    c.io_dev   = io_dev;
    c.pass     = pass;
    c.device   = device;
    c.versIn   = *fw_vers;
    c.t        = nowSeconds();
    ttAdd(c);

    if (pass == 0) {
        if (cfg.pass0Fail) {
            if (cfg.pass0Writes)
                *fw_vers = cfg.version;
            return -1;
        }
        *fw_vers = cfg.version;
        return 0;
    }
    if (pass == 2)
        return 0;
    if (cfg.pass1Fail)
        return -1;

    DevBusMappedDev dev = (DevBusMappedDev)device;
    RcvrData rcvrData = (RcvrData)dev->udata;
    ttDev[instance] = dev;
    rcvrLock(rcvrData);
    rcvrData->cb.rcvr_bpm_write = ttBpmWrite;
    rcvrData->cb.rcvr_pll_write = ttPllWrite;
    rcvrUnlock(rcvrData);
    return 0;
}

static inline std::string ttFormat(const TtCall &c)
{
    char        buf[64];
    std::string s;

    switch (c.kind) {
    case TT_INIT:
        snprintf(buf, sizeof(buf), "init%u pass %d", c.instance, c.pass);
        return buf;
    case TT_ASK:
        snprintf(buf, sizeof(buf), "ask%u", c.instance);
        return buf;
    case TT_BPM:
        snprintf(buf, sizeof(buf), "bpm%u n%u", c.instance, c.nbytes);
        break;
    case TT_PLL:
        snprintf(buf, sizeof(buf), "pll%u n%u", c.instance, c.nbytes);
        break;
    }
    s = buf;
    for (size_t k = 0; k < c.regs.size(); k++) {
        snprintf(buf, sizeof(buf), " %u=0x%x", c.regs[k], (unsigned)c.values[k]);
        s += buf;
    }
    return s;
}

/* The calls in order, one line each: "bpm1 n2 3=0x1234", "pll1 n8 3=0x3 15=0xf",
 * "init1 pass 0". */
static inline std::string ttFormatAll(const std::vector<TtCall> &v)
{
    std::string s;
    for (size_t k = 0; k < v.size(); k++)
        s += ttFormat(v[k]) + "\n";
    return s;
}

/* ---------------------------------------------------------------------- */
/* Running this program again as a child                                   */

static inline void childListener(void *, const char *message)
{
    size_t n = strlen(message);
    while (n > 0) {
        ssize_t w = write(1, message, n);
        if (w <= 0)
            break;
        message += w;
        n -= (size_t)w;
    }
}

/* In the child: error log messages go to stdout (the pipe), not the console. */
static inline void childLogSetup(void)
{
    eltc(0);
    errlogAddListener(childListener, NULL);
}

static inline void childSay(const char *text)
{
    errlogFlush();
    childListener(NULL, text);
}

struct ChildResult {
    std::string out;       /* what the child wrote to stdout */
    bool        exited;    /* it ended by itself (it was not stopped) */
};

/* Runs this program with 'arg'; reads its stdout until every text of 'until'
 * has appeared, it ends, or 'timeout' seconds pass; then kills it. */
static inline ChildResult runChild(const char *arg, const std::vector<std::string> &until,
                            double timeout)
{
    ChildResult r = { "", false };
    char        self[1024];
    ssize_t     len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    TestChild   child;

    if (len <= 0) {
        testDiag("runChild: cannot start a child: %s", strerror(errno));
        return r;
    }
    self[len] = '\0';
    if (!child.start({ self, arg }, false, true))
        return r;

    child.readUntil([&] {
        for (size_t k = 0; k < until.size(); k++)
            if (child.out.find(until[k]) == std::string::npos)
                return false;
        return true;
    }, timeout);
    r.out = child.out;
    if (child.eof()) {          /* the child has ended */
        child.wait(-1);
        r.exited = true;
    } else {
        child.stop(SIGKILL);
    }
    return r;
}

/* The texts appear in 'text' in this order. */
static inline bool inOrder(const std::string &text, const std::vector<std::string> &parts)
{
    size_t p = 0;
    for (size_t k = 0; k < parts.size(); k++) {
        size_t q = text.find(parts[k], p);
        if (q == std::string::npos)
            return false;
        p = q + parts[k].size();
    }
    return true;
}

#endif /* RCVR_TEST_UTIL_H */
