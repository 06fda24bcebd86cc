/* drvBpmCavRcvrStats.h - per-receiver statistics of the exchanges and the
 * receiver events written to the IOC log.
 *
 * The transport counts what happens to each exchange through one-line
 * calls at the points where it judges a reply; the counters are base's
 * epicsAtomic size_t, the times sit under a short mutex of each receiver's
 * own, never held across network I/O. Once a receiver is attached, its
 * figures are published as the generic variables "RcvrStat<n>" (scanned
 * "I/O Intr" on a list of their own) at the end of each poll cycle and
 * once a second, whatever the receiver does, and "dbior devCavRcvr 2"
 * prints them. A record writing to the bus-mapped device "RcvrStat<n>"
 * with the access method "rcvrStatReset" zeroes the counters.
 *
 * The statistics run nothing and look nothing up: the receiver core and
 * the transport hand them what they count and name (the port at attach,
 * the outcome of a recovery that the core ran).
 *
 * Events (offline, online again, recovery begun, done, failed) are
 * written to the error log at most once per receiver and kind in
 * RCVR_EVT_WINDOW seconds; the events held back are counted and named in
 * the next line of that kind: "(3 more since 16:40:01)". A line held back
 * goes out once the window has passed, so the log ends on the last event.
 */
#ifndef DRV_BPM_CAV_RCVR_STATS_H
#define DRV_BPM_CAV_RCVR_STATS_H

#include <stddef.h>
#include <stdint.h>

#include <epicsTypes.h>
#include <shareLib.h>

#include "drvBpmCavRcvrLimits.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the transport reports; the first RCVR_STAT_NUM_COUNTERS are
 * counters, in the order of the published variables. */
typedef enum RcvrStatKind_ {
    RCVR_STAT_EXCHANGE = 0,     /* an exchange sent its request */
    RCVR_STAT_TIMEOUT,          /* an attempt got no reply in time */
    RCVR_STAT_RETRY,            /* the request sent a second time */
    RCVR_STAT_BAD_REPLY,        /* a reply with a task id this receiver was
                                   not asked with lately, or of the wrong
                                   length */
    RCVR_STAT_LATE_REPLY,       /* a reply to an earlier request, dropped */
    RCVR_STAT_RECOVERY,         /* a recovery that restored the settings */
    RCVR_STAT_RECOVERY_FAILED,  /* a recovery that failed */
    RCVR_STAT_NUM_COUNTERS,
    RCVR_STAT_REPLY = RCVR_STAT_NUM_COUNTERS  /* an exchange got its reply:
                                                 times the last good reply */
} RcvrStatKind;

/* Published variables "RcvrStat<n>": the counters, then two times in
 * milliseconds (records scale them to seconds); all DBR_LONG, held at
 * 2147483647 when larger. */
#define RCVR_STAT_VAR_CYCLE_MS  RCVR_STAT_NUM_COUNTERS        /* last poll cycle */
#define RCVR_STAT_VAR_AGE_MS    (RCVR_STAT_NUM_COUNTERS + 1)  /* since the last good reply */
#define RCVR_STAT_NUM_VARS      (RCVR_STAT_NUM_COUNTERS + 2)

/* Events of the IOC log */
typedef enum RcvrEvtKind_ {
    RCVR_EVT_OFFLINE = 0,
    RCVR_EVT_ONLINE,
    RCVR_EVT_RECOVERING,
    RCVR_EVT_RECOVERED,
    RCVR_EVT_RECOVERY_FAILED,
    RCVR_EVT_KINDS
} RcvrEvtKind;

#define RCVR_EVT_WINDOW 5.0     /* seconds between lines of one kind */

/* Counting, for the transport. Numbers outside 0..23 are ignored. */
epicsShareFunc void rcvrStatCount(unsigned int instance, RcvrStatKind kind);
/* An exchange sends its request with this task id (counts the exchange). */
epicsShareFunc void rcvrStatSent(unsigned int instance, uint8_t task);
/* A reply that does not carry the task id of the exchange waiting for it:
 * task is its task byte, -1 when the reply is too short to have one. A
 * task id sent to this receiver within its last 64 exchanges makes a late
 * reply, any other a bad one. */
epicsShareFunc void rcvrStatMismatch(unsigned int instance, int task);

/* The poll loop */
epicsShareFunc void rcvrStatCycleBegin(unsigned int instance);
epicsShareFunc void rcvrStatCycleEnd(unsigned int instance);   /* publishes */
/* The answer of the poll loop's last exchange: logs the change between
 * offline and online (a receiver is taken as online when attached). */
epicsShareFunc void rcvrStatOnline(unsigned int instance, int answered);
/* An outage recovery of the receiver on 'port' begins: its event, when
 * 'log' (the first of an episode). */
epicsShareFunc void rcvrStatRecovering(unsigned int instance, const char *port, int log);
/* It ended with result 'rval' (0: settings restored): counted, and its
 * event when 'log'. */
epicsShareFunc void rcvrStatRecovered(unsigned int instance, const char *port, int rval,
                                      int log);

/* Figures of receiver 'instance' as published, in variable order. */
epicsShareFunc void rcvrStatGet(unsigned int instance,
                                epicsInt32 figures[RCVR_STAT_NUM_VARS]);
/* Zeroes the counters (not the times) and publishes at once. */
epicsShareFunc void rcvrStatReset(unsigned int instance);

/* At attach, on the shell thread, before the poll thread starts: keeps the
 * name of the receiver's port for its events (null: "?"), publishes
 * "RcvrStat<n>" and starts the once-a-second publisher. Reports failures;
 * attaching goes on without the statistics. */
epicsShareFunc void rcvrStatAttach(unsigned int instance, const char *port);
/* The receiver's lines of "dbior devCavRcvr 2" */
epicsShareFunc void rcvrStatReport(unsigned int instance);

/* One event: writes 'text' (one line, no newline) for receiver 'instance'
 * unless a line of that kind went out less than RCVR_EVT_WINDOW seconds
 * before 'now' (seconds on any steady clock); 1 when it was written. */
epicsShareFunc int rcvrStatEventAt(unsigned int instance, RcvrEvtKind kind,
                                   const char *text, double now);
/* Writes the held-back lines whose window has passed at 'now'. */
epicsShareFunc void rcvrStatEventsFlushAt(double now);

#ifdef __cplusplus
}
#endif

#endif /* DRV_BPM_CAV_RCVR_STATS_H */
