/* drvBpmCavRcvrStats.cpp - per-receiver statistics of the exchanges, their
 * publication as the generic variables "RcvrStat<n>", the counter reset
 * method "rcvrStatReset" and the receiver events of the IOC log.
 * See drvBpmCavRcvrStats.h.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dbFldTypes.h>
#include <dbScan.h>
#include <epicsAtomic.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <errlog.h>
#include <initHooks.h>

#include <devBusMapped.h>
#include <devGenVar.h>

#include <epicsExport.h>
#include "cavRcvrCompat.h"

#include "drvBpmCavRcvrStats.h"

#define RCVR_STAT_NAME_LEN     20
#define RCVR_STAT_PORT_LEN     40
// This bounds an event's text and its held copy. The line buffers add 40 bytes, enough after 159
// characters for the longest suffix: a ten-digit count, an eight-character time and the newline.
#define RCVR_STAT_TEXT_LEN     160
#define RCVR_STAT_RECENT_TASKS 64     /* exchanges in which a reply counts as late */
#define RCVR_STAT_PERIOD       1.0    /* seconds between publications */
#define RCVR_STAT_MIN_GAP      0.2    /* seconds: a fast poll loop publishes no more often */
#define RCVR_STAT_FIG_MAX      2147483647.0

/* One event kind of one receiver, under the receiver's lock. */
typedef struct RcvrEvtStateRec_ {
    int      written;                   /* a line went out */
    double   lastLine;                  /* when (steady seconds) */
    char     lastWall[12];              /* and by the wall clock, HH:MM:SS */
    // Counts the events since the last written line, including the one kept in heldText; zero
    // means nothing is waiting to be flushed.
    unsigned held;                      /* events held back since */
    double   lastHeld;                  /* the latest of them */
    char     heldText[RCVR_STAT_TEXT_LEN];
} RcvrEvtStateRec;

// Each receiver's record has two halves with different rules. The exchange path updates the
// counters and send numbers by atomic operations without waiting, while times, port and event
// states belong together and are touched only under the lock from rcvrStatLock. The record's
// address also identifies the receiver to the reset method.
typedef struct RcvrStatRec_ {
    /* epicsAtomic, no lock */
    size_t   count[RCVR_STAT_NUM_COUNTERS];
    // Numbers the requests and serves as the clock for judging late replies. The reset leaves it
    // alone, because clearing it would make the numbers stored in sentAt meaningless.
    int      sends;                     /* requests sent, never reset */
    int      sentAt[256];               /* sends when each task id was last sent, 0: never */

    /* under the receiver's lock */
    double   cycleBegin;                /* steady seconds */
    double   cycleTime;                 /* seconds, -1 before the first cycle */
    // Means something only once haveReply is set; until then the age is counted from attached.
    double   lastReply;                 /* steady seconds of the last good reply */
    int      haveReply;
    double   attached;                  /* when the receiver was attached */
    double   lastPublish;
    int      offline;                   /* as last logged: attached online */
    char     port[RCVR_STAT_PORT_LEN];  /* as handed at attach; "" before */
    RcvrEvtStateRec evt[RCVR_EVT_KINDS];
} RcvrStatRec;

static RcvrStatRec rcvrStat[RCVR_MAX_INSTANCES];

/* Published figures, read by the records under the receiver's lock */
static epicsInt32   rcvrStatFig[RCVR_MAX_INSTANCES][RCVR_STAT_NUM_VARS];
static DevGenVarRec rcvrStatVar[RCVR_MAX_INSTANCES][RCVR_STAT_NUM_VARS];
// One scan list per receiver, shared by all its variables, so a single request processes every
// record that shows them.
static IOSCANPVT    rcvrStatScan[RCVR_MAX_INSTANCES];
static int          rcvrStatPublished[RCVR_MAX_INSTANCES];   /* epicsAtomic */

/* The receivers' locks, created on first use from any thread */
static epicsMutexId rcvrStatLock(unsigned int instance)
{
    // A function-local static is constructed once, on the first call, even when several threads
    // arrive together. All locks are made in that one step. The index is not checked here, so
    // callers must reject an instance out of range first.
    static struct Locks {
        epicsMutexId m[RCVR_MAX_INSTANCES];
        Locks()
        {
            for (unsigned int i = 0; i < RCVR_MAX_INSTANCES; i++)
                m[i] = epicsMutexMustCreate();
        }
    } locks;
    return locks.m[instance];
}

static double rcvrStatNow(void)
{
    // Nanoseconds to seconds on the monotonic clock, so setting the wall clock disturbs neither
    // ages nor cycle times nor event windows.
    return (double)epicsMonotonicGet() * 1e-9;
}

/* The receiver's port as handed at attach; called holding its lock */
static const char *rcvrStatPort(const RcvrStatRec *st)
{
    return st->port[0] ? st->port : "?";
}

/* ---------------------------------------------------------------------- */
/* Counting                                                                */

void rcvrStatCount(unsigned int instance, RcvrStatKind kind)
{
    RcvrStatRec *st;

    if (instance >= RCVR_MAX_INSTANCES)
        return;
    st = &rcvrStat[instance];
    // Kinds below RCVR_STAT_NUM_COUNTERS index the counter table directly. RCVR_STAT_REPLY lies
    // outside it and only restarts the age of the last reply; other values are ignored.
    if (kind < RCVR_STAT_NUM_COUNTERS) {
        epicsAtomicIncrSizeT(&st->count[kind]);
    } else if (kind == RCVR_STAT_REPLY) {
        double now = rcvrStatNow();

        epicsMutexMustLock(rcvrStatLock(instance));
        st->lastReply = now;
        st->haveReply = 1;
        epicsMutexUnlock(rcvrStatLock(instance));
    }
}

void rcvrStatSent(unsigned int instance, uint8_t task)
{
    RcvrStatRec *st;

    if (instance >= RCVR_MAX_INSTANCES)
        return;
    st = &rcvrStat[instance];
    epicsAtomicIncrSizeT(&st->count[RCVR_STAT_EXCHANGE]);
    // The increment returns the new number, so the first request is stored as 1 and 0 stays free
    // to mean never sent. A task id used again simply overwrites its older number.
    epicsAtomicSetIntT(&st->sentAt[task], epicsAtomicIncrIntT(&st->sends));
}

// Sorts a reply that did not match into late or bad, by how many requests have gone out since its
// task id was last used. If task 7 went out as request 100, its reply is late while sends is at
// most 163 (63 < 64) and bad from 164 on.
void rcvrStatMismatch(unsigned int instance, int task)
{
    RcvrStatRec *st;
    int          at;

    if (instance >= RCVR_MAX_INSTANCES)
        return;
    st = &rcvrStat[instance];
    // An id outside 0..255, such as a negative one for a reply without a usable id, is treated
    // like one never sent and so counts as bad.
    at = task >= 0 && task < 256 ? epicsAtomicGetIntT(&st->sentAt[task]) : 0;
    if (at && epicsAtomicGetIntT(&st->sends) - at < RCVR_STAT_RECENT_TASKS)
        epicsAtomicIncrSizeT(&st->count[RCVR_STAT_LATE_REPLY]);
    else
        epicsAtomicIncrSizeT(&st->count[RCVR_STAT_BAD_REPLY]);
}

static epicsInt32 rcvrStatClip(double v)
{
    if (v < 0.0)
        return 0;
    // Rounds to the nearest whole number: 12.6 gives 13. The limit is tested before the cast
    // because converting a double beyond the integer range is undefined. In milliseconds the
    // ceiling is reached after about 24.8 days.
    return v > RCVR_STAT_FIG_MAX ? (epicsInt32)RCVR_STAT_FIG_MAX : (epicsInt32)(v + 0.5);
}

void rcvrStatGet(unsigned int instance, epicsInt32 figures[RCVR_STAT_NUM_VARS])
{
    RcvrStatRec *st;
    double       now = rcvrStatNow(), since;
    int          k;

    // Cleared before the range check, so a caller with an invalid instance still gets defined
    // figures, all zero.
    memset(figures, 0, sizeof(epicsInt32) * RCVR_STAT_NUM_VARS);
    if (instance >= RCVR_MAX_INSTANCES)
        return;
    st = &rcvrStat[instance];
    // The counters are read one after another without the lock, so an exchange running meanwhile
    // may show in one figure and not yet in another.
    for (k = 0; k < RCVR_STAT_NUM_COUNTERS; k++) {
        size_t n = epicsAtomicGetSizeT(&st->count[k]);
        figures[k] = n > 2147483647u ? 2147483647 : (epicsInt32)n;
    }
    epicsMutexMustLock(rcvrStatLock(instance));
    figures[RCVR_STAT_VAR_CYCLE_MS] = rcvrStatClip(st->cycleTime * 1e3);
    since = st->haveReply ? st->lastReply : st->attached;
    // The time was taken before waiting for the lock, so a reply recorded in between can be newer
    // than now. The small negative age is clipped to 0.
    figures[RCVR_STAT_VAR_AGE_MS] = rcvrStatClip((now - since) * 1e3);
    epicsMutexUnlock(rcvrStatLock(instance));
}

/* ---------------------------------------------------------------------- */
/* Publishing                                                              */

static void rcvrStatPublish(unsigned int instance)
{
    epicsInt32 fig[RCVR_STAT_NUM_VARS];

    // Nothing is published before attach has finished, which lets the publisher thread walk the
    // whole table and skip receivers not in use.
    if (!epicsAtomicGetIntT(&rcvrStatPublished[instance]))
        return;
    epicsTimeStamp now;
    int            k;

    rcvrStatGet(instance, fig);
    epicsTimeGetCurrent(&now);
    // Figures and time stamps change under the lock the records read with, so a record does not
    // pair new figures with an old time. The scan request follows after the unlock.
    epicsMutexMustLock(rcvrStatLock(instance));
    memcpy(rcvrStatFig[instance], fig, sizeof(fig));
    /* the time the figures were taken, for records with TSE -2 */
    for (k = 0; k < RCVR_STAT_NUM_VARS; k++)
        rcvrStatVar[instance][k].ts = now;
    // Every publication moves this time, whether it came from a cycle, the reset or the publisher
    // thread, so all of them count towards the minimum gap.
    rcvrStat[instance].lastPublish = rcvrStatNow();
    epicsMutexUnlock(rcvrStatLock(instance));
    scanIoRequest(rcvrStatScan[instance]);
}

void rcvrStatCycleBegin(unsigned int instance)
{
    // Taken before the lock, as in rcvrStatCycleEnd, so that waiting for the lock at this point
    // does not shift the start.
    double now = rcvrStatNow();

    if (instance >= RCVR_MAX_INSTANCES)
        return;
    epicsMutexMustLock(rcvrStatLock(instance));
    rcvrStat[instance].cycleBegin = now;
    epicsMutexUnlock(rcvrStatLock(instance));
}

void rcvrStatCycleEnd(unsigned int instance)
{
    double now = rcvrStatNow();
    int    publish;

    if (instance >= RCVR_MAX_INSTANCES)
        return;
    epicsMutexMustLock(rcvrStatLock(instance));
    rcvrStat[instance].cycleTime = now - rcvrStat[instance].cycleBegin;
    /* every cycle of a loop with a period; a loop without one as often as
     * the callback threads can keep up with */
    publish = now - rcvrStat[instance].lastPublish >= RCVR_STAT_MIN_GAP;
    epicsMutexUnlock(rcvrStatLock(instance));
    if (publish)
        rcvrStatPublish(instance);
}

// Clears only the event counters; cycle time, reply age, send numbers and log states go on. Each
// counter is cleared on its own, so an exchange during the reset may already be counted again.
// Publishing at once shows the zeros without waiting for the next cycle.
void rcvrStatReset(unsigned int instance)
{
    int k;

    if (instance >= RCVR_MAX_INSTANCES)
        return;
    for (k = 0; k < RCVR_STAT_NUM_COUNTERS; k++)
        epicsAtomicSetSizeT(&rcvrStat[instance].count[k], 0);
    rcvrStatPublish(instance);
}

/* The counter reset: a write of a non-zero value to "RcvrStat<n>" */
static unsigned int rcvrStatInstanceOf(DevBusMappedPvt pvt)
{
    const RcvrStatRec *st = pvt && pvt->dev ? (const RcvrStatRec *)pvt->dev->baseAddr : NULL;

    // The base address is the one registered at attach, so its distance from the start of the
    // table is the instance: &rcvrStat[3] gives 3. An address outside the table yields
    // RCVR_MAX_INSTANCES, which both access functions turn into an error.
    if (st < &rcvrStat[0] || st >= &rcvrStat[RCVR_MAX_INSTANCES])
        return RCVR_MAX_INSTANCES;
    return (unsigned int)(st - &rcvrStat[0]);
}

static int rcvrStatResetRead(DevBusMappedPvt pvt, epicsUInt32 *pvalue, int idx,
                             dbCommon *prec)
{
    (void)idx;
    (void)prec;
    *pvalue = 0;
    // The value always reads as 0, as the reset keeps no state; only the status tells whether the
    // device belongs to a receiver.
    return rcvrStatInstanceOf(pvt) < RCVR_MAX_INSTANCES ? 0 : -1;
}

static int rcvrStatResetWrite(DevBusMappedPvt pvt, epicsUInt32 value, int idx,
                              dbCommon *prec)
{
    unsigned int instance = rcvrStatInstanceOf(pvt);

    (void)idx;
    (void)prec;
    if (instance >= RCVR_MAX_INSTANCES)
        return -1;
    // Writing 0 succeeds without effect, so a record may return to 0 after a reset without causing
    // another.
    if (value)
        rcvrStatReset(instance);
    return 0;
}

static DevBusMappedAccessRec rcvrStatResetAccess = {
    rcvrStatResetRead, rcvrStatResetWrite
};

/* Once a second: every attached receiver's figures (its last reply ages
 * however long its cycles take), then the held-back events. */
static void rcvrStatPublisher(void *arg)
{
    unsigned int i;

    (void)arg;
    for (;;) {
        epicsThreadSleep(RCVR_STAT_PERIOD);
        for (i = 0; i < RCVR_MAX_INSTANCES; i++)
            rcvrStatPublish(i);
        rcvrStatEventsFlushAt(rcvrStatNow());
    }
}

static void rcvrStatPublisherStart(void *arg)
{
    (void)arg;
    epicsThreadMustCreate("RcvrStats", epicsThreadPriorityLow,
                          epicsThreadGetStackSize(epicsThreadStackSmall),
                          rcvrStatPublisher, NULL);
}

/* The publisher starts once the IOC runs: its scan requests would be dropped
 * before, and a thread made after iocInit finds the callback queues, which
 * iocInit creates, complete without any further synchronisation. */
static void rcvrStatIocRunning(initHookState state)
{
    // The running state can be announced again when a paused IOC resumes; the once guard keeps
    // that from starting a second publisher.
    static epicsThreadOnceId once = EPICS_THREAD_ONCE_INIT;

    if (state == initHookAfterIocRunning)
        epicsThreadOnce(&once, rcvrStatPublisherStart, NULL);
}

static void rcvrStatStart(void *arg)
{
    (void)arg;
    if (devBusMappedRegisterIO("rcvrStatReset", &rcvrStatResetAccess))
        errlogPrintf("ERROR: cannot register the access method rcvrStatReset\n");
    initHookRegister(rcvrStatIocRunning);
}

// Makes a receiver's statistics visible to records. The order matters: lock and start values
// first, then scan list and variables, then the registrations, and the published flag last.
// Counting does not depend on any of this and works even if publication fails.
void rcvrStatAttach(unsigned int instance, const char *port)
{
    static epicsThreadOnceId once = EPICS_THREAD_ONCE_INIT;
    char         name[RCVR_STAT_NAME_LEN];
    DevGenVar    v;
    epicsMutexId lock;
    int          k;

    if (instance >= RCVR_MAX_INSTANCES)
        return;
    lock = rcvrStatLock(instance);
    v = rcvrStatVar[instance];

    epicsMutexMustLock(lock);
    // Serves as the start of the reply age until the first good reply, so a receiver that never
    // answers shows a growing age.
    rcvrStat[instance].attached  = rcvrStatNow();
    rcvrStat[instance].cycleTime = 0.0;
    rcvrStat[instance].offline   = 0;
    epicsSnprintf(rcvrStat[instance].port, sizeof(rcvrStat[instance].port), "%s",
                  port ? port : "");
    epicsMutexUnlock(lock);

    scanIoInit(&rcvrStatScan[instance]);
    devGenVarInit(v, RCVR_STAT_NUM_VARS);
    for (k = 0; k < RCVR_STAT_NUM_VARS; k++) {
        v[k].scan_p = &rcvrStatScan[instance];
        // Hands the receiver's own lock to the generic variables, the same one rcvrStatPublish
        // holds while it replaces figures and time stamps.
        v[k].mtx    = lock;
        v[k].data_p = &rcvrStatFig[instance][k];
        v[k].dbr_t  = DBR_LONG;
    }
    snprintf(name, sizeof(name), "RcvrStat%u", instance);
    if (devGenVarRegister(name, v, RCVR_STAT_NUM_VARS)) {
        errlogPrintf("ERROR: Rcvr %u: cannot publish the statistics %s\n", instance, name);
        // The published flag stays 0, so neither the cycles nor the publisher thread will touch
        // this receiver's variables. The report still works, since it reads the live counters.
        return;
    }
    // The same name serves twice, as generic variable and as device, so the counter reset is
    // addressed by the name the figures are read under. A failure here costs only the reset;
    // publication goes on.
    if (!devBusMappedRegister(name, (volatile void *)&rcvrStat[instance]))
        errlogPrintf("ERROR: Rcvr %u: cannot register the device %s of the counter reset\n",
                     instance, name);
    // The first receiver to get this far registers the access method and the init hook for all of
    // them.
    epicsThreadOnce(&once, rcvrStatStart, NULL);
    epicsAtomicSetIntT(&rcvrStatPublished[instance], 1);
    rcvrStatPublish(instance);
}

void rcvrStatReport(unsigned int instance)
{
    epicsInt32 f[RCVR_STAT_NUM_VARS];

    // Takes fresh figures rather than the published copy, so the report is current even between
    // publications.
    rcvrStatGet(instance, f);
    printf("             exchanges %d, time-outs %d, retries %d, bad replies %d, "
           "late replies %d\n",
           (int)f[RCVR_STAT_EXCHANGE], (int)f[RCVR_STAT_TIMEOUT], (int)f[RCVR_STAT_RETRY],
           (int)f[RCVR_STAT_BAD_REPLY], (int)f[RCVR_STAT_LATE_REPLY]);
    printf("             recoveries %d, failed %d, last cycle %.3f s, "
           "last good reply %.3f s ago\n",
           (int)f[RCVR_STAT_RECOVERY], (int)f[RCVR_STAT_RECOVERY_FAILED],
           f[RCVR_STAT_VAR_CYCLE_MS] / 1e3, f[RCVR_STAT_VAR_AGE_MS] / 1e3);
}

/* ---------------------------------------------------------------------- */
/* Events                                                                  */

/* The line of an event with the count of those held back before it;
 * called holding the receiver's lock. */
static void rcvrEvtLine(RcvrEvtStateRec *e, const char *text, unsigned int more,
                        double now, char *line, size_t n)
{
    epicsTimeStamp wall;

    // The line is built before lastWall is overwritten, because the count refers to the time of
    // the previous line, for example "(3 more since 12:00:00)".
    if (more)
        epicsSnprintf(line, n, "%s (%u more since %s)\n", text, more, e->lastWall);
    else
        epicsSnprintf(line, n, "%s\n", text);
    epicsTimeGetCurrent(&wall);
    epicsTimeToStrftime(e->lastWall, sizeof(e->lastWall), "%H:%M:%S", &wall);
    e->written  = 1;
    e->lastLine = now;
    // Restarting the count together with lastLine opens a new window, in which the next events of
    // this kind are held again.
    e->held     = 0;
}

// Returns 1 if a line was written and 0 if the event was held or rejected. The first event of a
// kind goes out at once; later ones within RCVR_EVT_WINDOW of the last line are only counted, with
// the newest text replacing the one before. The caller supplies the time, which must be on the
// same clock as rcvrStatNow.
int rcvrStatEventAt(unsigned int instance, RcvrEvtKind kind, const char *text,
                    double now)
{
    RcvrEvtStateRec *e;
    char             line[RCVR_STAT_TEXT_LEN + 40];

    if (instance >= RCVR_MAX_INSTANCES || kind >= RCVR_EVT_KINDS || !text)
        return 0;
    e = &rcvrStat[instance].evt[kind];
    epicsMutexMustLock(rcvrStatLock(instance));
    if (e->written && now - e->lastLine < RCVR_EVT_WINDOW) {
        e->held++;
        e->lastHeld = now;
        epicsSnprintf(e->heldText, sizeof(e->heldText), "%s", text);
        epicsMutexUnlock(rcvrStatLock(instance));
        return 0;
    }
    // The current event is not among the held ones, so the full count is passed. An older held
    // text is dropped here: the newer event speaks for it.
    rcvrEvtLine(e, text, e->held, now, line, sizeof(line));
    epicsMutexUnlock(rcvrStatLock(instance));
    // Written after the unlock, so logging does not keep the exchanges waiting. The text goes
    // through "%s" because a percent sign in a port name would otherwise be taken as a format.
    errlogPrintf("%s", line);
    return 1;
}

void rcvrStatEventsFlushAt(double now)
{
    unsigned int i;

    for (i = 0; i < RCVR_MAX_INSTANCES; i++) {
        // Lines are collected here under the lock and logged after it. The array sits on the
        // publisher's small stack, so more event kinds or longer texts enlarge that thread's need.
        char lines[RCVR_EVT_KINDS][RCVR_STAT_TEXT_LEN + 40];
        int  order[RCVR_EVT_KINDS];
        int  n = 0, k, m;

        epicsMutexMustLock(rcvrStatLock(i));
        /* the latest held event of each kind, oldest first, so that the
         * log ends on the receiver's last event */
        for (k = 0; k < RCVR_EVT_KINDS; k++) {
            RcvrEvtStateRec *e = &rcvrStat[i].evt[k];

            if (!e->held || now - e->lastLine < RCVR_EVT_WINDOW)
                continue;
            // Insertion sort by the time of the latest held event. With times 30, 10 and 20 for
            // kinds 0, 1 and 2, order becomes 0, then 1 0, then 1 2 0. Equal times keep the order
            // of the kinds.
            for (m = n; m > 0 && rcvrStat[i].evt[order[m - 1]].lastHeld > e->lastHeld; m--)
                order[m] = order[m - 1];
            order[m] = k;
            n++;
        }
        for (m = 0; m < n; m++) {
            RcvrEvtStateRec *e = &rcvrStat[i].evt[order[m]];
            char             text[RCVR_STAT_TEXT_LEN];

            memcpy(text, e->heldText, sizeof(text));
            // The text printed is itself one of the held events, hence one less: three held give
            // "2 more", a single one gives no count at all.
            rcvrEvtLine(e, text, e->held - 1, now, lines[m], sizeof(lines[m]));
        }
        epicsMutexUnlock(rcvrStatLock(i));
        for (m = 0; m < n; m++)
            errlogPrintf("%s", lines[m]);
    }
}

static void rcvrStatEvent(unsigned int instance, RcvrEvtKind kind, const char *fmt,
                          const char *port)
{
    char text[RCVR_STAT_TEXT_LEN];

    // Every format passed in must take the instance as %u first and the port as %s second.
    epicsSnprintf(text, sizeof(text), fmt, instance, port);
    rcvrStatEventAt(instance, kind, text, rcvrStatNow());
}

void rcvrStatOnline(unsigned int instance, int answered)
{
    char port[RCVR_STAT_PORT_LEN];
    int  changed;

    if (instance >= RCVR_MAX_INSTANCES)
        return;
    epicsMutexMustLock(rcvrStatLock(instance));
    // Negating answered reduces any non-zero value to 0 or 1, comparable with the stored state.
    // Only a change is reported: a receiver that stays silent gives one offline event, not one per
    // poll. As attach starts with online, a first successful answer logs nothing.
    changed = rcvrStat[instance].offline != !answered;
    rcvrStat[instance].offline = !answered;
    // Copied while the lock is held, since the event is logged after the unlock and attach may
    // rewrite the port.
    epicsSnprintf(port, sizeof(port), "%s", rcvrStatPort(&rcvrStat[instance]));
    epicsMutexUnlock(rcvrStatLock(instance));
    if (!changed)
        return;
    if (answered)
        rcvrStatEvent(instance, RCVR_EVT_ONLINE, "Rcvr%u: online again (%s answers)", port);
    else
        rcvrStatEvent(instance, RCVR_EVT_OFFLINE, "Rcvr%u: offline (no reply from %s)", port);
}

void rcvrStatRecovering(unsigned int instance, const char *port, int log)
{
    if (instance >= RCVR_MAX_INSTANCES || !log)
        return;
    rcvrStatEvent(instance, RCVR_EVT_RECOVERING, "Rcvr%u: settings lost, restoring them (%s)",
                  port ? port : "?");
}

// A non-zero rval means the restore failed. The outcome is counted either way; log decides only
// whether an event is raised as well, so the counters stay complete when the caller wants silence.
void rcvrStatRecovered(unsigned int instance, const char *port, int rval, int log)
{
    char text[RCVR_STAT_TEXT_LEN];

    if (instance >= RCVR_MAX_INSTANCES)
        return;
    if (!port)
        port = "?";
    if (rval) {
        rcvrStatCount(instance, RCVR_STAT_RECOVERY_FAILED);
        if (!log)
            return;
        epicsSnprintf(text, sizeof(text), "WARNING: Failed to configure receiver settings %s",
                      port);
        rcvrStatEventAt(instance, RCVR_EVT_RECOVERY_FAILED, text, rcvrStatNow());
    } else {
        rcvrStatCount(instance, RCVR_STAT_RECOVERY);
        if (log)
            rcvrStatEvent(instance, RCVR_EVT_RECOVERED, "Rcvr%u: settings restored (%s)", port);
    }
}
