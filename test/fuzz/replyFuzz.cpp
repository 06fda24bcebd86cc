/* replyFuzz.cpp - fuzz target over the reply path: the bytes a receiver can
 * send, taken by rcvrUdpWriteRead and on to the poll loop's stores.
 *
 * Receiver 0 is attached with the UDP transport (cavityRcvrInit ...
 * rcvrUdpInit) on an asyn test port "FUZZ" of this file (registered with
 * asyn through testAsynPort.h), and its poll thread runs with period 0. The port answers every read of an exchange
 * attempt with the next reply of the fuzz input:
 *
 *   input  := reply*
 *   reply  := ctl len byte[len]
 *   ctl    := bit 7 set: no reply (asynTimeout; len and bytes follow all
 *                        the same and are skipped)
 *             bit 6 set: the read fails with status 2 + (ctl & 3)
 *             bit 5 set: byte 3 (the task id) as given; clear: byte 3 is
 *                        replaced by the request's task id, so that most
 *                        replies are taken as answers
 *             bit 4 set: the reply is cut or padded with zeros to the
 *                        length the request expects
 *             bit 3 set: bytes 6-7 (cnt) as given; clear: replaced by the
 *                        words of data the request expects
 *   len    := number of reply bytes (fewer when the input ends)
 *
 * A reply longer than the read buffer is cut to it (as the UDP port does).
 * A reply whose header does not echo the request's (task id, version, id,
 * type, addr, cnt; or that is shorter than a header) is dropped by the
 * exchange, which reads again: the next reply of the input is then handed
 * to that read, within the same attempt. After a zero-length reply the next
 * flush drains the port with reads: those get nothing, and take no input.
 * When the input runs out the remaining reads of the cycle time out; at the
 * start of the next cycle the port stops the poll thread until the next
 * input. The one-second pause of the outage recovery and the poll period's
 * sleep are skipped for the poll thread (epicsThreadSleep is interposed).
 *
 * At the start of every cycle the port checks the cycle that has ended
 * against a model of the protocol: the requests (well formed, task ids
 * never 0 nor that of the exchange before, a retry only after a time-out,
 * as many as cavRcvrUdpRetries allows, and for the recovery's exchanges only
 * while the receiver answered its exchange before, a read after a
 * dropped reply only, the groups in their order, the recovery's writes with
 * the saved values, none while the receiver still asks after one and
 * none within a failed one's back-off) and what the poll loop stored (read caches, alarm
 * status and severity, online flag, firmware version, system block copy,
 * whether the system block is due). A difference aborts
 * with a message, which the fuzzer reports as a finding with its input.
 */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <alarm.h>
#include <epicsEvent.h>
#include <epicsExport.h>
#include <epicsThread.h>
#include <errlog.h>

#include "cavRcvrCompat.h"

#include <asynDriver.h>
#include <asynOctet.h>
#include <devBusMapped.h>

#include "devBpmCavRcvr.h"
#include "drvBpmCavRcvrUdp.h"
#include "testAsynPort.h"

#include <epicsExport.h>   /* REGISTRAR */

typedef std::vector<uint8_t> Bytes;

extern "C" const char *const fuzzCorpusName = "reply";

/* ---------------------------------------------------------------------- */
/* No waiting on the poll thread                                           */

static bool onPollThread(void)
{
    const char *name = epicsThreadGetNameSelf();
    size_t n = name ? strlen(name) : 0;
    return n >= 5 && strcmp(name + n - 5, "_Read") == 0;
}

extern "C" void epicsThreadSleep(double seconds)
{
    typedef void (*SleepFunc)(double);
    static SleepFunc real = (SleepFunc)dlsym(RTLD_NEXT, "epicsThreadSleep");
    if (onPollThread())
        return;
    if (real)
        real(seconds);
}

/* ---------------------------------------------------------------------- */
/* Failures                                                                */

static void fail(const char *fmt, ...) __attribute__((format(__printf__, 1, 2), noreturn));

static void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "replyFuzz: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    fflush(stderr);
    abort();
}

static uint16_t be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

static uint32_t be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* ---------------------------------------------------------------------- */
/* The port                                                                */

struct Read {
    asynStatus status;
    Bytes      reply;       /* the bytes the read stored */
};

struct Attempt {
    Bytes             req;
    std::vector<Read> reads;
};

struct Exchange {
    uint8_t              type;
    uint8_t              task;
    uint16_t             addr;
    Bytes                data;      /* request data */
    std::vector<Attempt> att;
};

/* What the poll loop must have stored, kept across cycles. */
struct Shadow {
    uint16_t bpm[4], fpga[9], pllMon[8];
    uint32_t pll[16];
    int      bpmErr, fpgaErr, pllErr, pllMonErr;
    char     onln;
    uint16_t vers;
    uint8_t  sys[22];
    int      sysValid;
    int      versAtAttach;  /* attaching (or a recovery) read the version */
    uint16_t versAttached;  /* the version the receiver is attached with; 0: none yet */
    bool     sysDue;        /* the next cycle begins with a system read */
};

static struct {
    /* input, handed over by the fuzzer thread */
    const uint8_t *data;
    size_t         size, pos;
    epicsEventId   go, done;

    uint8_t               scriptTask; /* attaching: the request to answer */
    uint8_t               scriptType;
    std::vector<Exchange> cycle;
    uint8_t               lastTask;
    bool                  draining;   /* flushed, no request written since */
    bool                  silent;     /* the exchange before got no reply */
    Shadow                want;
    RcvrData              rcvr;
    unsigned long         cycles;
    /* the recovery's state as the cycle under way began */
    epicsUInt64           cycleStart;
    int                   recoverUnconfirmed, recoverFailures;
    epicsUInt64           recoverNotBefore;
} fz;

/* Notes the recovery's state as a cycle begins. */
static void recoverSnap(void)
{
    fz.cycleStart         = epicsMonotonicGet();
    fz.recoverUnconfirmed = fz.rcvr->recoverUnconfirmed;
    fz.recoverFailures    = fz.rcvr->recoverFailures;
    fz.recoverNotBefore   = fz.rcvr->recoverNotBefore;
}

static const uint16_t bpmSaved[4] = { 0, 0x1111, 0x2222, 0x3333 };
static const uint32_t pllSaved3 = 0x030303, pllSaved14 = 0x141414, pllSaved15 = 0x151515;

static int replyDataLen(uint8_t type)
{
    switch (type) {
    case RCVR_MSG_BPM_READ:      return 8;
    case RCVR_MSG_PLL_READ:      return 64;
    case RCVR_MSG_FPGA_MON_READ: return 18;
    case RCVR_MSG_SYS_READ:      return 22;
    case RCVR_MSG_PLL_MON_READ:  return 16;
    default:                     return 0;
    }
}

/* A reply that the exchange drops and reads on after. */
static bool dropped(const Exchange &e, const Read &r)
{
    if (r.status != asynSuccess)
        return false;
    const Bytes &b = r.reply;
    if (b.size() < 8 || b[3] != e.task)
        return true;
    uint16_t addr = be16(&b[4]);
    return b[0] != 1 || b[1] != 0 || b[2] != e.type || (addr != 0 && addr != e.addr) ||
           be16(&b[6]) != replyDataLen(e.type) / 2;
}

/* How an attempt ended: the status of the read that ended it; a time-out
 * when its time ran out after a dropped reply. A read after the one that
 * ended the attempt is a fault. */
static asynStatus attemptStatus(const Exchange &e, const Attempt &a)
{
    for (size_t k = 0; k < a.reads.size(); k++) {
        if (dropped(e, a.reads[k]))
            continue;
        if (k + 1 != a.reads.size())
            fail("type %u: %zu reads after the one that ended the attempt", e.type,
                 a.reads.size() - k - 1);
        return a.reads[k].status;
    }
    return asynTimeout;
}

/* Attempts an exchange may make: the first and the retries the IOC shell
 * variable allows (0 to 10). */
static size_t maxAttempts(void)
{
    int r = cavRcvrUdpRetries;
    return 1 + (size_t)(r < 0 ? 0 : r > 10 ? 10 : r);
}

/* What rcvrUdpWriteRead makes of the exchange: 0, -1 or the asyn status;
 * with data wanted, the reply data in *out. */
static int outcome1(const Exchange &e, bool wantData, Bytes *out, bool poll)
{
    /* each attempt that timed out is followed by the next one, up to the
     * last allowed; nothing follows one that ended otherwise, nor, but for
     * the poll thread's own, the first while the receiver is silent */
    for (size_t k = 0; k < e.att.size(); k++) {
        asynStatus st = attemptStatus(e, e.att[k]);
        bool       again = st == asynTimeout && (poll || !fz.silent) && k + 1 < maxAttempts();

        if (again && k + 1 == e.att.size())
            fail("type %u: no attempt %zu after a time-out", e.type, k + 2);
        if (!again && k + 1 != e.att.size())
            fail("type %u: attempt %zu after status %d%s", e.type, k + 2, st,
                 fz.silent ? " while silent" : "");
    }
    const Attempt &a = e.att.back();
    asynStatus     st = attemptStatus(e, a);
    if (st != asynSuccess)
        return st;
    const Bytes &reply = a.reads.back().reply;
    size_t n = (size_t)replyDataLen(e.type);
    if (reply.size() != n + 8)
        return -1;
    if (!wantData)
        return 0;
    if (out)
        out->assign(reply.begin() + 8, reply.end());
    return 0;
}

/* The same, once per exchange and in their order: it follows whether the
 * receiver is silent. poll: an exchange of the poll loop's own, not of the
 * recovery. */
static int outcome(const Exchange &e, bool wantData, Bytes *out, bool poll = true)
{
    int rval = outcome1(e, wantData, out, poll);
    fz.silent = rval > 0;
    return rval;
}

static void checkRequest(const Bytes &req)
{
    if (req.size() < 8)
        fail("request of %zu bytes", req.size());
    uint8_t type = req[2];
    size_t  n = req.size() - 8;
    if (req[0] != 1 || req[1] != 0 || type == 0 || req[3] == 0)
        fail("bad header %02x %02x %02x %02x", req[0], req[1], req[2], req[3]);
    if (be16(&req[6]) != n / 2 || (n & 1))
        fail("type %u: cnt %u for %zu data bytes", type, be16(&req[6]), n);
    bool write = type == RCVR_MSG_BPM_WRITE || type == RCVR_MSG_PLL_WRITE;
    if (!write && (n != 0 || be16(&req[4]) != 0 || replyDataLen(type) == 0))
        fail("read request type %u with %zu data bytes, addr %u", type, n, be16(&req[4]));
    if (type == RCVR_MSG_BPM_WRITE && n != 2)
        fail("BPM write with %zu data bytes", n);
    if (type == RCVR_MSG_PLL_WRITE && (be16(&req[4]) != 0 || n % 4 || n > 64))
        fail("PLL write with %zu data bytes, addr %u", n, be16(&req[4]));
}

static size_t next(size_t &i, uint8_t type)
{
    if (i >= fz.cycle.size())
        fail("cycle %lu: request %zu missing, type %u expected", fz.cycles, i, type);
    if (fz.cycle[i].type != type)
        fail("cycle %lu: request %zu is type %u, type %u expected", fz.cycles, i,
             fz.cycle[i].type, type);
    return i++;
}

/* A version read: the one shown, the attached one if none was known */
static void noteVersion(const Bytes &d)
{
    fz.want.vers = be16(&d[0]);
    if (!fz.want.versAttached)
        fz.want.versAttached = fz.want.vers;
}

/* The recovery's requests, as far as it got. */
static void checkRecovery(size_t &i)
{
    Bytes d;
    /* the version first; nothing is written when it cannot be read, or to
     * a version the IOC would not attach */
    if (outcome(fz.cycle[next(i, RCVR_MSG_SYS_READ)], true, &d, false) != 0)
        return;
    noteVersion(d);
    fz.want.versAtAttach = 1;
    if (fz.want.vers != 0 && fz.want.vers != 0xff && fz.want.vers < 0x45)
        return;
    const Exchange &p = fz.cycle[next(i, RCVR_MSG_PLL_WRITE)];
    /* PLL registers 3 and 15 are staged and saved; 14 is staged, not saved */
    const uint8_t want[8] = { 0x03, 0x03, 0x03, 0x03, 0x0f, 0x15, 0x15, 0x15 };
    if (p.data.size() != 8 || memcmp(p.data.data(), want, 8) != 0)
        fail("recovery: PLL write of %zu bytes, not registers 3 and 15", p.data.size());
    if (outcome(p, false, NULL, false) != 0)
        return;
    for (unsigned k = 1; k <= 3; k++) {
        const Exchange &b = fz.cycle[next(i, RCVR_MSG_BPM_WRITE)];
        if (b.addr != k || be16(b.data.data()) != bpmSaved[k])
            fail("recovery: BPM write to %u of 0x%04x, register %u 0x%04x expected", b.addr,
                 be16(b.data.data()), k, bpmSaved[k]);
        if (outcome(b, false, NULL, false) != 0)
            return;
    }
    const Exchange &c = fz.cycle[next(i, RCVR_MSG_BPM_WRITE)];
    if (c.addr != 0 || be16(c.data.data()) != 0x0024)
        fail("recovery: CSR write to %u of 0x%04x", c.addr, be16(c.data.data()));
    /* a CSR write that fails ends the recovery, which then has failed */
    (void)outcome(c, false, NULL, false);
}

template <typename T>
static void store16(T *dst, const Bytes &d, int n)
{
    for (int k = 0; k < n; k++)
        dst[k] = be16(&d[2 * k]);
}

static void checkGroup(const char *what, int first, int n, int err)
{
    for (int k = first; k < first + n; k++) {
        const DevGenVarRec &v = rcvrVar[0][k];
        if (v.stat != (err ? 1 : 0) || v.sevr != (err ? 3 : 0))
            fail("cycle %lu: %s variable %d has alarm %u/%u, want %s", fz.cycles, what, k,
                 v.stat, v.sevr, err ? "1/3" : "0/0");
    }
}

/* The cycle that has just ended, in the poll thread before its next cycle. */
static void checkCycle(void)
{
    Shadow &w = fz.want;
    size_t  i = 0;
    Bytes   d;
    int     rval;

    /* the online flag follows every exchange of the loop (the last one
     * counts), the recovery's exchanges not */
    fz.cycles++;
    if (w.sysDue) {
        /* due until a read of it succeeds */
        rval = outcome(fz.cycle[next(i, RCVR_MSG_SYS_READ)], true, &d);
        w.onln = rval <= 0;
        if (rval == 0) {
            noteVersion(d);
            memcpy(&w.sys[2], &d[2], 20);
            w.sysValid = 1;
            w.sysDue = false;
        }
    }

    int rb = outcome(fz.cycle[next(i, RCVR_MSG_BPM_READ)], true, &d);
    w.bpmErr = 1;
    if (rb == 0) {
        if (be16(&d[0]) & RCVR_BPM_CSR_NEED_RECOVER) {
            /* a recovery, unless the one before was written and the
             * receiver still asks, or one failed and the back-off has not
             * passed (while the cycle ran: either) */
            bool ran = i < fz.cycle.size() && fz.cycle[i].type == RCVR_MSG_SYS_READ;
            bool must, may;
            if (fz.recoverUnconfirmed) {
                must = may = false;
            } else if (fz.recoverFailures == 0) {
                must = may = true;
            } else {
                must = fz.cycleStart >= fz.recoverNotBefore;
                may  = epicsMonotonicGet() >= fz.recoverNotBefore;
            }
            if (ran && !may)
                fail("cycle %lu: a recovery within its back-off", fz.cycles);
            if (!ran && must)
                fail("cycle %lu: no recovery, one was due", fz.cycles);
            /* a recovery asks for the system block, read next cycle */
            if (ran) {
                checkRecovery(i);
                w.sysDue = true;
            }
        } else {
            store16(w.bpm, d, 4);
            w.bpmErr = 0;
        }
    }
    w.onln = rb <= 0;

    rval = outcome(fz.cycle[next(i, RCVR_MSG_FPGA_MON_READ)], true, &d);
    w.onln = rval <= 0;
    w.fpgaErr = rval != 0;
    if (!w.fpgaErr)
        store16(w.fpga, d, 9);
    rval = outcome(fz.cycle[next(i, RCVR_MSG_PLL_READ)], true, &d);
    w.onln = rval <= 0;
    w.pllErr = rval != 0 || (be32(&d[0]) & 0xffffff) != RCVR_PLL_CHIP_ID;
    if (!w.pllErr)
        for (int k = 0; k < 16; k++)
            w.pll[k] = be32(&d[4 * k]);
    rval = outcome(fz.cycle[next(i, RCVR_MSG_PLL_MON_READ)], true, &d);
    w.onln = rval <= 0;
    w.pllMonErr = rval != 0;
    if (!w.pllMonErr)
        store16(w.pllMon, d, 8);
    if (i != fz.cycle.size())
        fail("cycle %lu: %zu requests after the PLL monitoring read", fz.cycles,
             fz.cycle.size() - i);

    /* what the poll loop stored */
    RcvrData r = fz.rcvr;
    if (memcmp(regBpmRdCache[0], w.bpm, sizeof(w.bpm)))
        fail("cycle %lu: BPM read cache differs", fz.cycles);
    if (memcmp(regFpgaCache[0], w.fpga, sizeof(w.fpga)))
        fail("cycle %lu: FPGA monitoring cache differs", fz.cycles);
    if (memcmp(regPllRdCache[0], w.pll, sizeof(w.pll)))
        fail("cycle %lu: PLL read cache differs", fz.cycles);
    if (memcmp(regPllMonCache[0], w.pllMon, sizeof(w.pllMon)))
        fail("cycle %lu: PLL monitoring cache differs", fz.cycles);
    checkGroup("BPM", RCVR_VAR_BPM, RCVR_NUM_BPM_REGS, w.bpmErr);
    checkGroup("FPGA monitoring", RCVR_VAR_FPGA_MON, RCVR_NUM_FPGA_MON_REGS, w.fpgaErr);
    checkGroup("PLL", RCVR_VAR_PLL, RCVR_NUM_PLL_REGS, w.pllErr);
    checkGroup("PLL monitoring", RCVR_VAR_PLL_MON, RCVR_NUM_PLL_MON_REGS, w.pllMonErr);
    /* online: known since the first exchange; the version: in alarm
     * until a system read succeeded, unless attaching or a recovery read it */
    checkGroup("online", RCVR_VAR_ONLINE, 1, 0);
    /* ... and in STATE/MAJOR while it differs from the attached one */
    if (!w.sysValid && !w.versAtAttach) {
        checkGroup("version", RCVR_VAR_VERSION, 1, 1);
    } else {
        const DevGenVarRec &v = rcvrVar[0][RCVR_VAR_VERSION];
        bool changed = w.vers != w.versAttached;
        if (v.stat != (changed ? STATE_ALARM : 0) || v.sevr != (changed ? MAJOR_ALARM : 0))
            fail("cycle %lu: version variable has alarm %u/%u, want %s", fz.cycles, v.stat,
                 v.sevr, changed ? "STATE/MAJOR" : "0/0");
    }
    if (rcvrOnln[0] != w.onln)
        fail("cycle %lu: online %d, want %d", fz.cycles, rcvrOnln[0], w.onln);
    if (rcvrVers[0] != w.vers)
        fail("cycle %lu: version 0x%04x, want 0x%04x", fz.cycles, rcvrVers[0], w.vers);
    if (r->regSysValid != w.sysValid || memcmp(r->regSysCache, w.sys, sizeof(w.sys)))
        fail("cycle %lu: system block copy differs", fz.cycles);
    if (!!r->regSysRead != w.sysDue)
        fail("cycle %lu: system read %s, want %s", fz.cycles, r->regSysRead ? "due" : "not due",
             w.sysDue ? "due" : "not due");
    if (r->regBpmValid != 0x0e || r->regPllValid != ((1u << 3) | (1u << 14) | (1u << 15)))
        fail("cycle %lu: write caches changed", fz.cycles);
}

static asynStatus fuzzWrite(void *, asynUser *, const char *data, size_t n, size_t *nout)
{
    Bytes req((const uint8_t *)data, (const uint8_t *)data + n);
    *nout = n;
    if (!onPollThread()) {
        /* attaching, on the shell thread */
        fz.scriptTask = n > 3 ? req[3] : 0;
        fz.scriptType = n > 3 ? req[2] : 0;
        return asynSuccess;
    }

    fz.draining = false;
    checkRequest(req);
    /* the same bytes again after a time-out: a retry (task ids of
     * consecutive exchanges differ); anything else after the PLL monitoring
     * read: a new cycle */
    bool retry = !fz.cycle.empty() && fz.cycle.back().att.size() < maxAttempts() &&
                 attemptStatus(fz.cycle.back(), fz.cycle.back().att.back()) == asynTimeout &&
                 fz.cycle.back().att[0].req == req;
    if (!retry) {
        bool boundary = fz.cycle.empty() || fz.cycle.back().type == RCVR_MSG_PLL_MON_READ;
        if (boundary) {
            if (!fz.cycle.empty())
                checkCycle();
            fz.cycle.clear();
            if (fz.pos >= fz.size) {
                epicsEventSignal(fz.done);
                epicsEventMustWait(fz.go);
            }
            recoverSnap();
        }
        if (req[3] == fz.lastTask)
            fail("task id %u of the exchange before used again", req[3]);
        fz.lastTask = req[3];
        Exchange e;
        e.type = req[2];
        e.task = req[3];
        e.addr = be16(&req[4]);
        e.data.assign(req.begin() + 8, req.end());
        fz.cycle.push_back(e);
    }
    Attempt a;
    a.req = req;
    fz.cycle.back().att.push_back(a);
    return asynSuccess;
}

static asynStatus fuzzRead(void *, asynUser *, char *data, size_t maxchars, size_t *nin, int *eom)
{
    *nin = 0;
    *eom = 0;
    if (!onPollThread()) {
        /* attaching: a system block with version 0x0045, and the CSR write */
        bool    sys = fz.scriptType == RCVR_MSG_SYS_READ;
        uint8_t r[30] = { 1, 0, fz.scriptType, fz.scriptTask, 0, 0, 0, (uint8_t)(sys ? 11 : 0), 0x00, 0x45 };
        size_t  len = sys ? sizeof(r) : 8;
        size_t  n = maxchars < len ? maxchars : len;
        memcpy(data, r, n);
        *nin = n;
        *eom = ASYN_EOM_END;
        return asynSuccess;
    }

    /* the drain after a flush: nothing more is waiting */
    if (fz.draining)
        return asynTimeout;

    Exchange &e = fz.cycle.back();
    Attempt  &a = e.att.back();
    Read      rd;
    rd.status = asynTimeout;
    if (a.reads.size() && !dropped(e, a.reads.back()))
        fail("type %u: a read after the attempt's answer", e.type);
    if (fz.pos >= fz.size) {
        a.reads.push_back(rd);
        return asynTimeout;
    }
    uint8_t ctl = fz.data[fz.pos++];
    size_t  len = fz.pos < fz.size ? fz.data[fz.pos++] : 0;
    if (len > fz.size - fz.pos)
        len = fz.size - fz.pos;
    Bytes reply(fz.data + fz.pos, fz.data + fz.pos + len);
    fz.pos += len;

    if (ctl & 0x80) {
        a.reads.push_back(rd);
        return asynTimeout;
    }
    if (ctl & 0x40) {
        rd.status = (asynStatus)(2 + (ctl & 3));
        a.reads.push_back(rd);
        return rd.status;
    }
    if (ctl & 0x10)
        reply.resize(8 + replyDataLen(e.type), 0);
    if (!(ctl & 0x20) && reply.size() >= 4)
        reply[3] = e.task;
    if (!(ctl & 0x08) && reply.size() >= 8) {
        reply[6] = (uint8_t)(replyDataLen(e.type) / 2 >> 8);
        reply[7] = (uint8_t)(replyDataLen(e.type) / 2);
    }
    if (reply.size() > maxchars)
        reply.resize(maxchars);
    else
        *eom = ASYN_EOM_END;
    if (reply.size() == maxchars)
        *eom |= ASYN_EOM_CNT;
    if (!reply.empty())
        memcpy(data, reply.data(), reply.size());
    *nin = reply.size();
    rd.status = asynSuccess;
    rd.reply = reply;
    a.reads.push_back(rd);
    return asynSuccess;
}

static asynStatus fuzzFlush(void *, asynUser *)
{
    fz.draining = onPollThread();
    return asynSuccess;
}

static const TestAsynPortOps fuzzOps = { fuzzWrite, fuzzRead, fuzzFlush, NULL };

/* The UDP transport's init function; before pass 1 starts the poll thread,
 * the write caches get values as records would have written them, so that
 * recoveries have registers to restore. */
static int fuzzInit(void *io_dev, unsigned int instance, uint16_t *fw_vers, int pass,
                    void *device)
{
    if (pass) {
        RcvrData r = (RcvrData)((DevBusMappedDev)device)->udata;
        fz.rcvr = r;
        rcvrLock(r);
        for (int k = 1; k <= 3; k++)
            r->regBpmWrtCache[k] = bpmSaved[k];
        r->regBpmValid = 0x0e;
        r->regPllWrtCache[3] = pllSaved3;
        r->regPllWrtCache[14] = pllSaved14;
        r->regPllWrtCache[15] = pllSaved15;
        r->regPllValid = (1u << 3) | (1u << 14) | (1u << 15);
        rcvrUnlock(r);
    }
    return rcvrUdpInit(io_dev, instance, fw_vers, pass, device);
}

/* ---------------------------------------------------------------------- */

/* devBusMapped.dbd's registrar, which an IOC runs in registerRecordDeviceDriver */
extern "C" REGISTRAR pvar_func_devBusMappedInit;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    eltc(0);
    pvar_func_devBusMappedInit();
    fz.go = epicsEventMustCreate(epicsEventEmpty);
    fz.done = epicsEventMustCreate(epicsEventEmpty);
    if (!testAsynPortRegister("FUZZ", fuzzOps, NULL))
        fail("cannot register the port");

    if (cavityRcvrInit(0, (void *)"FUZZ", fuzzInit))
        fail("cannot attach receiver 0");

    /* the poll thread waits at its first request for the first input */
    if (epicsEventWaitWithTimeout(fz.done, 20.0) != epicsEventOK)
        fail("the poll thread did not start");
    /* nothing has been read yet: every variable in alarm, but the version
     * when attaching read it */
    epicsMutexMustLock(mtx[0]);
    bool versAtAttach = rcvrVers[0] != 0;
    for (int k = 0; k < RCVR_NUM_VARS; k++) {
        bool read = k == RCVR_VAR_VERSION && versAtAttach;
        if (rcvrVar[0][k].stat != (read ? 0 : 1) || rcvrVar[0][k].sevr != (read ? 0 : 3))
            fail("before the first read: variable %d has alarm %u/%u, want %d/%d", k,
                 rcvrVar[0][k].stat, rcvrVar[0][k].sevr, read ? 0 : 1, read ? 0 : 3);
    }
    epicsMutexUnlock(mtx[0]);
    DevBusMappedDev poll = devBusMappedFind("RcvrPoll0");
    if (!poll)
        fail("no RcvrPoll0");
    rcvrSettingSet((RcvrSettingRec *)poll->baseAddr, 0);

    Shadow &w = fz.want;
    memset(&w, 0, sizeof(w));
    w.onln = rcvrOnln[0];
    w.vers = rcvrVers[0];
    w.versAtAttach = versAtAttach;
    w.versAttached = rcvrVers[0];
    w.sysDue = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes copy(data, data + size);
    fz.data = copy.data();
    fz.size = copy.size();
    fz.pos = 0;
    epicsEventSignal(fz.go);
    if (epicsEventWaitWithTimeout(fz.done, 30.0) != epicsEventOK)
        fail("the poll thread did not come back to the start of a cycle");
    fz.data = NULL;
    fz.size = 0;
    return 0;
}
