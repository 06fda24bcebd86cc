/* rcvrTestUtil.h - fixtures shared by the receiver library's test programs.
 *
 * - errlog capture (errlogAddListener) and stdout capture (the traces)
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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <errlog.h>
#include <epicsUnitTest.h>

#include <devBusMapped.h>

#include "devBpmCavRcvr.h"

/* ---------------------------------------------------------------------- */
/* Error log capture                                                       */

static epicsMutexId capMutex;
static std::string  capText;

static inline void capListener(void *, const char *message)
{
    epicsMutexLock(capMutex);
    capText += message;
    epicsMutexUnlock(capMutex);
}

static inline void errlogCaptureStart(void)
{
    if (!capMutex) {
        capMutex = epicsMutexMustCreate();
        errlogAddListener(capListener, NULL);
    }
    errlogFlush();
    epicsMutexLock(capMutex);
    capText.clear();
    epicsMutexUnlock(capMutex);
}

/* Everything logged since the last call (or the start). */
static inline std::string errlogTake(void)
{
    std::string s;
    errlogFlush();
    epicsMutexLock(capMutex);
    s.swap(capText);
    epicsMutexUnlock(capMutex);
    return s;
}

static inline unsigned countOf(const std::string &text, const std::string &what)
{
    unsigned n = 0;
    for (size_t p = text.find(what); p != std::string::npos;
         p = text.find(what, p + what.size()))
        n++;
    return n;
}

/* A text on one line, for test descriptions: newlines shown as \n. */
static inline std::string esc(const std::string &text)
{
    std::string s;
    for (size_t k = 0; k < text.size(); k++) {
        if (text[k] == '\n')
            s += "\\n";
        else
            s += text[k];
    }
    return s;
}

/* ---------------------------------------------------------------------- */
/* stdout capture, for the debug traces. No test output in between.        */

static int stdoutSaved = -1;
static FILE *stdoutFile;

static inline void stdoutCaptureBegin(void)
{
    fflush(stdout);
    stdoutFile  = tmpfile();
    stdoutSaved = dup(1);
    dup2(fileno(stdoutFile), 1);
}

static inline std::string stdoutCaptureEnd(void)
{
    std::string s;
    char        buf[512];
    size_t      n;

    fflush(stdout);
    dup2(stdoutSaved, 1);
    close(stdoutSaved);
    rewind(stdoutFile);
    while ((n = fread(buf, 1, sizeof(buf), stdoutFile)) > 0)
        s.append(buf, n);
    fclose(stdoutFile);
    return s;
}

/* ---------------------------------------------------------------------- */
/* Is a mutex held by another thread? Asked from a thread of its own.      */

struct MutexProbe {
    epicsMutexId m;
    epicsEventId done;
    bool         held;
};

static inline void mutexProbeRun(void *arg)
{
    MutexProbe *p = (MutexProbe *)arg;
    if (epicsMutexTryLock(p->m) == epicsMutexLockOK) {
        p->held = false;
        epicsMutexUnlock(p->m);
    } else {
        p->held = true;
    }
    epicsEventSignal(p->done);
}

static inline bool mutexHeldByOther(epicsMutexId m)
{
    MutexProbe p = { m, epicsEventMustCreate(epicsEventEmpty), false };
    epicsThreadMustCreate("mutexProbe", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackSmall),
                          mutexProbeRun, &p);
    epicsEventMustWait(p.done);
    epicsEventDestroy(p.done);
    return p.held;
}

/* ---------------------------------------------------------------------- */
/* Test transport                                                          */

enum TtKind { TT_INIT, TT_BPM, TT_PLL };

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
    int      bpmFailReg;   /* BPM writes to this register fail; -1: none */
    bool     pllFail;
};

static std::vector<TtCall> ttLog;
static epicsMutexId        ttMutex;
static TtConfig            ttCfg[RCVR_MAX_INSTANCES];
static DevBusMappedDev     ttDev[RCVR_MAX_INSTANCES];   /* from pass 1 */

static inline double ttNow(void)
{
    return epicsMonotonicGet() * 1e-9;
}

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
           mutexHeldByOther(ttDev[instance]->mutex);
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
    c.t        = ttNow();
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
    c.t        = ttNow();
    ttAdd(c);
    return ttCfg[instance].pllFail ? -1 : 0;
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
    c.t        = ttNow();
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
    int         fds[2];

    if (len <= 0 || pipe(fds) != 0) {
        testDiag("runChild: cannot start a child: %s", strerror(errno));
        return r;
    }
    self[len] = '\0';
    fflush(stdout);
    fflush(stderr);

    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(fds[1], 1);
        if (devnull >= 0)
            dup2(devnull, 2);
        close(fds[0]);
        close(fds[1]);
        execl(self, self, arg, (char *)NULL);
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        testDiag("runChild: fork failed: %s", strerror(errno));
        return r;
    }

    double deadline = ttNow() + timeout;
    bool   eof = false;
    for (;;) {
        bool all = true;
        for (size_t k = 0; k < until.size(); k++)
            if (r.out.find(until[k]) == std::string::npos)
                all = false;
        double left = deadline - ttNow();
        if (all || left <= 0)
            break;
        struct pollfd pfd = { fds[0], POLLIN, 0 };
        if (poll(&pfd, 1, (int)(left * 1000) + 1) <= 0)
            continue;
        char    buf[1024];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) {
            eof = true;     /* the child has ended */
            break;
        }
        r.out.append(buf, (size_t)n);
    }
    close(fds[0]);

    int status = 0;
    if (eof) {
        waitpid(pid, &status, 0);
        r.exited = true;
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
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
