/* drvBpmCavRcvrUdp.cpp - the UDP transport of the cavity BPM receiver
 * library: the request/reply exchange over an asyn octet port, the BPM and
 * PLL register writes, the transport init function "drvRcvrUdpInit" and the
 * per-receiver poll thread that reads every register group and publishes it.
 *
 * Per-receiver settings that records change through bus-mapped devices:
 *   "RcvrAcc<n>"   non-zero: poll receiver n       (receiver 0: 1, others: 0)
 *   "RcvrPoll<n>"  seconds between poll cycles     (receiver 0: 10, others: 0)
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cantProceed.h>
#include <dbScan.h>
#include <epicsAtomic.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsString.h>
#include <epicsTime.h>
#include <epicsThread.h>
#include <errlog.h>
#include <initHooks.h>
#include <callback.h>

#include <asynDriver.h>
#include <asynOctet.h>
#include <asynOctetSyncIO.h>
#include <devBusMapped.h>
#include <devGenVar.h>

#include <epicsExport.h>
#include "cavRcvrCompat.h"

#include "drvBpmCavRcvrGen.h"
#include "devBpmCavRcvr.h"
#include "drvBpmCavRcvrStats.h"
#include "drvBpmCavRcvrUdp.h"

/* An exchange waits at most (retries + 1) x the time-out for its reply:
 * 2 s by default. Within that wait it sends its request again whenever one
 * time-out of the receiver's own has passed without the reply: the
 * receiver's smoothed round trip and its variation (as TCP keeps them),
 * never shorter than the time-out set, so that a lost datagram costs a
 * quarter of a second on a fast network while a slow receiver is asked
 * once and heard. */
#define RCVR_UDP_TIMEOUT     0.25   /* seconds: the shortest wait before a request goes again */
#define RCVR_UDP_TIMEOUT_MIN 0.01
#define RCVR_UDP_TIMEOUT_MAX 60.0
#define RCVR_UDP_RETRIES     7      /* requests sent again within one exchange, at most */
#define RCVR_UDP_RETRIES_MAX 10
#define RCVR_ATTEMPT_MIN     0.001  /* seconds: less left of an exchange's wait sends nothing more */
#define RCVR_RTT_MARGIN      0.05   /* seconds: least margin over the smoothed round trip */
#define RCVR_TASK_HOLD_MIN   10.0   /* seconds a task id is held back after its last send */
#define RCVR_TASK_HOLD_WAITS 5      /* or this many exchange waits, when longer */
#define RCVR_BPM_CSR_INIT    0x0020 /* written to the BPM CSR at start */
#define RCVR_POLL_PERIOD_MAX 127    /* seconds */
#define RCVR_IDLE_CHECK      0.1    /* seconds between looks at a cleared access flag */
#define RCVR_WAIT_SLICE      1.0    /* longest sleep before the poll settings are looked at again */
#define RCVR_WRITER_TURN     0.1    /* seconds the poll thread waits for a writer before it looks again */
#define RCVR_ATTACH_TIMEOUT  0.1    /* longest wait for the version read at attach, two sends */
#define RCVR_TASK_NAME_LEN   50
#define RCVR_PORT_TEXT_LEN   400    /* a failure's trace line */
#define RCVR_DEV_NAME_LEN    20

#define RCVR_ALARM_READ      1      /* READ_ALARM */
#define RCVR_ALARM_INVALID   3      /* INVALID_ALARM */

/* Poll settings of receiver 0 until a record sets them; the others are
 * not polled (access 0, period 0) */
#define RCVR_ACCESS_DFLT0    1
#define RCVR_POLL_PERIOD_DFLT0 10

/* Poll settings, one setting byte per receiver (RcvrSettingRec), written by
 * records through the "RcvrPoll%i" (rcvrPollPeriod) and "RcvrAcc%i" (m8)
 * devices and read by the poll threads. */
static RcvrSettingRec pollPeriod[RCVR_MAX_INSTANCES];
static RcvrSettingRec rcvrAccess[RCVR_MAX_INSTANCES];

/* ---------------------------------------------------------------------- */
/* Task ids                                                                */

/* A reply is matched to its request by its header, the task byte above
 * all. The receivers' network carries no authentication, so an id must not
 * be guessable by a sender that cannot see the requests: each is drawn from
 * a keyed mix of a counter shared by all threads, with the key read from the
 * system's random source once (where there is none, from the clocks and
 * addresses of the process). And an id is not used again with the same
 * receiver while a reply to its last request could still come: for
 * RCVR_TASK_HOLD_MIN seconds after that request was sent, or
 * RCVR_TASK_HOLD_WAITS times the longest wait of an exchange when that is
 * longer (rcvrTaskDraw). */
static size_t           rcvrTaskSeq;
static epicsUInt64      rcvrTaskKey;

static epicsUInt64 rcvrMix64(epicsUInt64 z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static void rcvrTaskKeyInit(void *unused)
{
    epicsUInt64    key = 0;
    FILE          *f = fopen("/dev/urandom", "rb");
    epicsTimeStamp now;
    int            got = 0;

    (void)unused;
    if (f) {
        got = fread(&key, sizeof(key), 1, f) == 1;
        fclose(f);
    }
    if (!got) {
        epicsTimeGetCurrent(&now);
        key = rcvrMix64(((epicsUInt64)now.secPastEpoch << 32) ^ now.nsec ^
                        epicsMonotonicGet() ^ (epicsUInt64)(size_t)&key ^
                        (epicsUInt64)(size_t)epicsThreadGetIdSelf());
    }
    rcvrTaskKey = key;
}

/* The key, read at the first use. Every exchange draws an id, and
 * epicsThreadOnce takes a mutex of the whole process at each call, which
 * the poll threads of all receivers would share; a local static is
 * initialised once, and looked at without a lock afterwards. */
static void rcvrTaskKeyReady(void)
{
    static const bool ready = (rcvrTaskKeyInit(NULL), true);

    (void)ready;
}

static uint8_t rcvrTaskNext(void)
{
    epicsUInt64 n = (epicsUInt64)epicsAtomicIncrSizeT(&rcvrTaskSeq);

    return (uint8_t)(rcvrMix64(rcvrTaskKey + n * 0x9E3779B97F4A7C15ull) % 255u + 1u);
}

/* The task ids of one receiver: when each was last sent, and all 255 in
 * the order of their last sends, oldest first (a list threaded through
 * prev/next, 0 its head and tail), so that the oldest is at hand. Kept
 * under the receiver's link. */
typedef struct RcvrTaskIdsRec_ {
    int         ordered;        /* the list is set up */
    epicsUInt64 sentAt[256];    /* epicsMonotonicGet() of the last send, 0: never */
    uint8_t     prev[256], next[256];
} RcvrTaskIdsRec;

/* The list at first use: the ids in an order of the key's, so that those
 * never sent are taken in no order an outside sender could follow. */
static void rcvrTaskIdsOrder(RcvrTaskIdsRec *ids)
{
    uint8_t      order[255];
    unsigned int t, k;

    rcvrTaskKeyReady();
    for (t = 0; t < 255; t++)
        order[t] = (uint8_t)(t + 1);
    for (t = 254; t > 0; t--) {
        uint8_t v;

        k        = rcvrTaskNext() % (t + 1);
        v        = order[t];
        order[t] = order[k];
        order[k] = v;
    }
    ids->next[0] = order[0];
    ids->prev[0] = order[254];
    for (t = 0; t < 255; t++) {
        ids->prev[order[t]] = t ? order[t - 1] : 0;
        ids->next[order[t]] = t < 254 ? order[t + 1] : 0;
    }
    ids->ordered = 1;
}

/* Task id 'task' was sent at 'at': it goes to the end of the list. */
static void rcvrTaskSent(RcvrTaskIdsRec *ids, uint8_t task, epicsUInt64 at)
{
    if (!ids->ordered)
        rcvrTaskIdsOrder(ids);
    ids->sentAt[task] = at;
    ids->next[ids->prev[task]] = ids->next[task];
    ids->prev[ids->next[task]] = ids->prev[task];
    ids->prev[task] = ids->prev[0];
    ids->next[task] = 0;
    ids->next[ids->prev[0]] = task;
    ids->prev[0] = task;
}

/* A task id for a new request to a receiver: one drawn at random, taken
 * if it was not sent to the receiver within the last 'hold' nanoseconds;
 * else one drawn among the RCVR_TASK_OLDEST sent longest ago (the oldest
 * when that one is held and the oldest is not). So an id goes again only
 * when it has been held, or when all but RCVR_TASK_OLDEST - 1 others went
 * since: a receiver polled so fast that it uses every id within the hold. */
#define RCVR_TASK_OLDEST 16

static uint8_t rcvrTaskHeld(const RcvrTaskIdsRec *ids, uint8_t task, epicsUInt64 now,
                            epicsUInt64 hold)
{
    return ids->sentAt[task] && now - ids->sentAt[task] < hold;
}

static uint8_t rcvrTaskDraw(RcvrTaskIdsRec *ids, epicsUInt64 now, epicsUInt64 hold)
{
    uint8_t      task;
    unsigned int k;

    rcvrTaskKeyReady();
    if (!ids->ordered)
        rcvrTaskIdsOrder(ids);
    task = rcvrTaskNext();
    if (!rcvrTaskHeld(ids, task, now, hold))
        return task;
    task = ids->next[0];
    for (k = rcvrTaskNext() % RCVR_TASK_OLDEST; k > 0; k--)
        task = ids->next[task];
    if (rcvrTaskHeld(ids, task, now, hold) && !rcvrTaskHeld(ids, ids->next[0], now, hold))
        task = ids->next[0];
    return task;
}

static inline void rcvrPutBe16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline void rcvrPutBe32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline uint16_t rcvrGetBe16(const void *v)
{
    const uint8_t *p = (const uint8_t *)v;
    return (uint16_t)((p[0] << 8) | p[1]);
}

static inline uint32_t rcvrGetBe32(const void *v)
{
    const uint8_t *p = (const uint8_t *)v;
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) |
           ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* ---------------------------------------------------------------------- */
/* asyn trace                                                              */

/* What the exchanges trace through each receiver's asyn user, so that
 * asynSetTraceMask on the receiver's port shows them with the port's own
 * I/O: ASYN_TRACE_ERROR an exchange that failed, ASYN_TRACEIO_DEVICE each
 * request and each datagram that came, ASYN_TRACE_FLOW recoveries and
 * Online changes. */
static const char *rcvrMsgTypeName(uint8_t type)
{
    switch (type) {
    case RCVR_MSG_BPM_WRITE:     return "BPM write";
    case RCVR_MSG_PLL_WRITE:     return "PLL write";
    case RCVR_MSG_BPM_READ:      return "BPM read";
    case RCVR_MSG_PLL_READ:      return "PLL read";
    case RCVR_MSG_FPGA_MON_READ: return "FPGA monitor read";
    case RCVR_MSG_SYS_READ:      return "system read";
    case RCVR_MSG_PLL_MON_READ:  return "PLL monitor read";
    default:                     return "unknown type";
    }
}

static const char *rcvrAsynStatusName(int status)
{
    switch (status) {
    case asynSuccess:      return "asynSuccess";
    case asynTimeout:      return "asynTimeout";
    case asynOverflow:     return "asynOverflow";
    case asynError:        return "asynError";
    case asynDisconnected: return "asynDisconnected";
    case asynDisabled:     return "asynDisabled";
    default:               return "asyn status unknown";
    }
}

/* ---------------------------------------------------------------------- */
/* One request/reply exchange                                              */

/* Set while a receiver's last exchange got no reply. The poll thread goes
 * on asking it with whole exchanges, so that it hears a receiver that comes
 * back, however slow; every other exchange with it (a record write) sends
 * its request once and waits one time-out, so that it ends within the poll
 * thread's exchange and one time-out (2.25 s by default) however the poll
 * thread stands. */
static int rcvrSilent[RCVR_MAX_INSTANCES];

/* Set while cavityRcvrInit reads a receiver's firmware version: a short
 * wait (two sends within it), so that receivers that are off do not hold up
 * the start-up script; the poll thread finds them later. */
static int rcvrAttaching[RCVR_MAX_INSTANCES];

/* The shortest time-out of a request and the number of times it may be sent
 * again within one exchange, for every receiver of the IOC; together they
 * give the longest wait of an exchange, (retries + 1) x time-out. The
 * start-up script may set them before iocInit ("var cavRcvrUdpTimeout
 * 0.2"); each exchange reads them once, and values out of range are taken
 * as the nearest limit. */
extern "C" {
double cavRcvrUdpTimeout = RCVR_UDP_TIMEOUT;
int    cavRcvrUdpRetries = RCVR_UDP_RETRIES;
epicsExportAddress(double, cavRcvrUdpTimeout);
epicsExportAddress(int, cavRcvrUdpRetries);
}

/* The priority of a poll thread as it starts: sites tune priorities, as
 * asyn's port configure commands let them ("var cavRcvrPollPriority 20"
 * before cavityRcvrInit). */
extern "C" {
int cavRcvrPollPriority = epicsThreadPriorityLow;
epicsExportAddress(int, cavRcvrPollPriority);
}

static unsigned int rcvrPollPriority(void)
{
    int p = cavRcvrPollPriority;

    return p < (int)epicsThreadPriorityMin   ? epicsThreadPriorityMin
           : p > (int)epicsThreadPriorityMax ? epicsThreadPriorityMax
                                             : (unsigned int)p;
}

static double rcvrUdpTimeout(void)
{
    double t = cavRcvrUdpTimeout;

    if (!(t >= RCVR_UDP_TIMEOUT_MIN))    /* NaN too */
        return RCVR_UDP_TIMEOUT_MIN;
    return t > RCVR_UDP_TIMEOUT_MAX ? RCVR_UDP_TIMEOUT_MAX : t;
}

static int rcvrUdpRetries(void)
{
    int n = cavRcvrUdpRetries;

    return n < 0 ? 0 : n > RCVR_UDP_RETRIES_MAX ? RCVR_UDP_RETRIES_MAX : n;
}

/* A receiver's way to its port. The asyn user is connected by its first
 * exchange and kept for the next ones, with the port's octet interface
 * and the two message buffers, so that an exchange neither goes through
 * asynManager's tables nor allocates. An exchange that the port fails
 * (any status but success and time-out) gives the user back, and the
 * next exchange connects a new one, as does an exchange that names
 * another port. The lock lets one exchange at a time use the link; it is
 * taken inside the record lock, if that is held, and nothing is locked
 * inside it but the port.
 *
 * The poll thread's exchanges come one after another, and a mutex does not
 * go to the thread that waited for it when its holder takes it again at
 * once. So the others' exchanges (record writes, which hold the record
 * lock) count themselves in 'waiting' before they take the lock, and the
 * poll thread lets them go first: it waits for 'turn', which each of them
 * signals when it is done.
 *
 * The link also keeps the receiver's round trip, the way TCP keeps it for
 * its retransmission timer: a smoothed round trip and its mean variation,
 * from replies to requests that went once only (a reply to a request sent
 * again may answer either send), and from them the time-out after which a
 * request goes again. A reply that came only after the request went again
 * doubles that time-out until the next clean measurement, so a receiver
 * that became slower is soon asked once per exchange again. */
typedef struct RcvrUdpLinkRec_ {
    epicsMutexId lock;
    int          waiting;   /* epicsAtomic: exchanges of other threads waiting */
    epicsEventId turn;      /* one of them is done */
    int          suspect;   /* the last attempt got no reply: see rcvrPortLock */
    asynUser    *user;      /* null: not connected */
    char        *port;      /* the port name user is connected to */
    asynOctet   *octet;     /* the port's octet interface, as the user finds it */
    void        *octetPvt;
    int          drain;     /* a zero-length datagram came: see rcvrPortFlush */
    int          ask;       /* the attach's version read, made ahead: RcvrAskState */
    int          askSends;  /* its request went this many times */
    int          askRval;   /* once collected: what the exchange would have returned */
    uint8_t      askTask;   /* its task id */
    epicsUInt64  askedAt;   /* its last send */
    int          rttKnown;  /* srtt and rttvar hold a measurement */
    double       srtt;      /* seconds: smoothed round trip */
    double       rttvar;    /* seconds: its mean variation */
    double       rto;       /* seconds before a request goes again; 0: the shortest */
    RcvrTaskIdsRec ids;     /* the task ids sent to the receiver */
    epicsUInt64  errorAt;   /* epicsMonotonicGet() of the last failure traced, 0: none */
    unsigned int errorsHeld;     /* failures not traced since */
    epicsTimeStamp errorsSince;  /* when the first of them failed */
    RcvrMsg      msg;
    union {                 /* a byte more than a message: a longer reply shows */
        RcvrMsg  msg;
        uint8_t  bytes[sizeof(RcvrMsg) + 1];
    } rply;
} RcvrUdpLinkRec, *RcvrUdpLink;

static RcvrUdpLinkRec  rcvrUdpLink[RCVR_MAX_INSTANCES];

static bool rcvrUdpLinkCreate(void)
{
    unsigned int i;

    for (i = 0; i < RCVR_MAX_INSTANCES; i++) {
        rcvrUdpLink[i].lock = epicsMutexMustCreate();
        rcvrUdpLink[i].turn = epicsEventMustCreate(epicsEventEmpty);
    }
    return true;
}

/* Receiver n's link, its lock and event made at the first use (a local
 * static, as for the task key: no lock once made). */
static RcvrUdpLink rcvrUdpLinkOf(unsigned int instance)
{
    static const bool made = rcvrUdpLinkCreate();

    (void)made;
    return &rcvrUdpLink[instance];
}

/* Takes a receiver's link; the poll thread's exchanges (polite) after
 * those of other threads that are waiting. */
static RcvrUdpLink rcvrUdpLinkLock(unsigned int instance, int polite)
{
    RcvrUdpLink link;

    link = rcvrUdpLinkOf(instance);
    if (!polite) {
        epicsAtomicIncrIntT(&link->waiting);
        epicsMutexMustLock(link->lock);
        epicsAtomicDecrIntT(&link->waiting);
        return link;
    }
    for (;;) {
        epicsMutexMustLock(link->lock);
        if (epicsAtomicGetIntT(&link->waiting) == 0)
            return link;
        epicsMutexUnlock(link->lock);
        epicsEventWaitWithTimeout(link->turn, RCVR_WRITER_TURN);
    }
}

static void rcvrUdpLinkUnlock(RcvrUdpLink link, int polite)
{
    epicsMutexUnlock(link->lock);
    if (!polite)
        epicsEventSignal(link->turn);
}

/* Gives the link's asyn user back. */
static void rcvrUdpLinkDrop(RcvrUdpLink link)
{
    if (link->user)
        pasynOctetSyncIO->disconnect(link->user);
    free(link->port);
    link->user     = NULL;
    link->port     = NULL;
    link->octet    = NULL;
    link->octetPvt = NULL;
}

/* Connects the link to port unless it is already. A port that cannot be
 * connected is reported every time it is tried, and leaves the link
 * without a user. */
static asynStatus rcvrUdpLinkConnect(RcvrUdpLink link, const char *port)
{
    asynUser      *pasyn_user = NULL;
    asynInterface *iface;
    asynStatus     status;

    if (link->user && strcmp(link->port, port) == 0)
        return asynSuccess;
    rcvrUdpLinkDrop(link);

    status = pasynOctetSyncIO->connect(port, 0, &pasyn_user, NULL);
    iface  = status == asynSuccess
                 ? pasynManager->findInterface(pasyn_user, asynOctetType, 1)
                 : NULL;
    if (!iface) {
        errlogPrintf("rcvrUdpWriteRead: ERROR returned by "
                     "pasynOctetSyncIO->connect for %s\n", port);
        if (pasyn_user)
            pasynOctetSyncIO->disconnect(pasyn_user);
        return status != asynSuccess ? status : asynError;
    }
    link->port = epicsStrDup(port);
    link->user = pasyn_user;
    link->octet    = (asynOctet *)iface->pinterface;
    link->octetPvt = iface->drvPvt;
    return asynSuccess;
}

/* Takes the port for one attempt. A port that is connected and enabled is
 * taken with lockPort: this thread then does the I/O itself under the
 * port's lock, which keeps out every other user of the port, those that
 * go through the port's queue included, as synchronous I/O may. Otherwise
 * it is taken through the queue (queueLockPort), as pasynOctetSyncIO
 * would: there the port is connected first if it connects by itself, a
 * disabled port is refused, and a port that stays down times out.
 *
 * After an attempt that got no reply (suspect: it timed out, or the port
 * failed it) the port is taken through the queue as well, until an
 * attempt gets through again. Such an attempt held the port for its time-out,
 * or failed at once while asyn may still call the port connected (asyn's
 * IP port after its socket was shut at exit, say); a poll thread that took
 * the lock straight back would keep it from a thread that has been waiting
 * for it all that time, which a mutex does not hand over. Through the
 * queue the port goes round asyn's port thread, as with pasynOctetSyncIO,
 * and the waiter gets its turn. */
static asynStatus rcvrPortLock(asynUser *pasyn_user, int suspect, int *queued)
{
    int yes = 0;

    *queued = suspect ||
              !(pasynManager->isConnected(pasyn_user, &yes) == asynSuccess && yes &&
                pasynManager->isEnabled(pasyn_user, &yes) == asynSuccess && yes);
    return *queued ? pasynManager->queueLockPort(pasyn_user)
                   : pasynManager->lockPort(pasyn_user);
}

/* Lets the port go; the first failure wins, the attempt's before the
 * unlock's. */
static asynStatus rcvrPortUnlock(asynUser *pasyn_user, int queued, asynStatus status)
{
    asynStatus unlock_status = queued ? pasynManager->queueUnlockPort(pasyn_user)
                                      : pasynManager->unlockPort(pasyn_user);

    return unlock_status != asynSuccess ? unlock_status : status;
}

/* Discards input already waiting. asyn's IP port stops its flush at the
 * first zero-length datagram, so once one has come on this link (anyone on
 * the network can send one) the flush is repeated, each time after a read
 * that finds another datagram, until a read finds none or the rounds run
 * out; what a flood leaves behind is dropped by the reply checks. Until
 * then a flush is the port's alone, which costs no wait. */
#define RCVR_DRAIN_ROUNDS 64

static asynStatus rcvrPortFlush(RcvrUdpLink link)
{
    asynUser  *pasyn_user = link->user;
    asynStatus status = link->octet->flush(link->octetPvt, pasyn_user);
    size_t     n = 0;
    int        eom_reason = 0;
    int        k;

    if (status != asynSuccess || !link->drain)
        return status;
    pasyn_user->timeout = 0.0;
    for (k = 0; k < RCVR_DRAIN_ROUNDS; k++) {
        if (link->octet->read(link->octetPvt, pasyn_user, (char *)link->rply.bytes,
                              sizeof(link->rply.bytes), &n, &eom_reason) != asynSuccess)
            break;
        status = link->octet->flush(link->octetPvt, pasyn_user);
        if (status != asynSuccess)
            return status;
    }
    link->drain = k == RCVR_DRAIN_ROUNDS;
    return asynSuccess;
}

/* Sends the request, holding the port. Input already waiting is discarded
 * first (not when the request goes again, since the reply to its first send
 * may be waiting): a datagram that came before the request cannot answer
 * it, and the reply checks alone would take one forged for its task id out
 * of a pile sent for every id. *sent: when the request went. */
static asynStatus rcvrPortSend(RcvrUdpLink link, unsigned int instance, int attempt,
                               const RcvrMsg *msg, size_t msg_n, epicsUInt64 *sent)
{
    asynUser  *pasyn_user = link->user;
    size_t     sent_n = 0;
    asynStatus status = asynSuccess;

    if (attempt == 1)
        status = rcvrPortFlush(link);
    if (status != asynSuccess)
        return status;
    *sent  = epicsMonotonicGet();
    status = link->octet->write(link->octetPvt, pasyn_user, (const char *)msg, msg_n,
                                &sent_n);
    /* the exchange counts once its request went: one that fails before
     * (a port that cannot be connected) is not counted */
    if (status == asynSuccess && attempt == 1)
        rcvrStatSent(instance, msg->task);
    if (status == asynSuccess)
        asynPrintIO(pasyn_user, ASYN_TRACEIO_DEVICE, (const char *)msg, msg_n,
                    "%s rcvr %u: request %s task %u, attempt %d, %u bytes\n",
                    link->port, instance, rcvrMsgTypeName(msg->type),
                    (unsigned int)msg->task, attempt, (unsigned int)msg_n);
    return status;
}

/* One more reply within what is left of the attempt, holding the port. */
static asynStatus rcvrPortRead(RcvrUdpLink link, RcvrMsg *rply, size_t rply_n,
                               double timeout, size_t *rcvd_n)
{
    int eom_reason = 0;

    *rcvd_n = 0;
    link->user->timeout = timeout;
    return link->octet->read(link->octetPvt, link->user, (char *)rply, rply_n,
                             rcvd_n, &eom_reason);
}

/* What a datagram that came while an attempt waits is to it. Its reply
 * echoes the request's header: version 1, id 0, the request's type and task
 * id, addr 0 (or the register number of a BPM write) and in cnt the words of
 * data the request asks for. A datagram too short for the task byte, or with
 * another task id, is taken for a late reply to an earlier request; one with
 * the task id but shorter than a header or with any other field of the
 * header wrong answers no request of this IOC. Both are dropped. A datagram
 * that matches is the reply, whose length is checked by the exchange. */
typedef enum {
    RCVR_RPLY_MATCH = 0,
    RCVR_RPLY_OTHER_TASK,
    RCVR_RPLY_FOREIGN
} RcvrRplyKind;

static RcvrRplyKind rcvrReplyKind(const RcvrMsg *msg, const RcvrMsg *rply, size_t n,
                                  size_t rply_n)
{
    uint16_t addr;

    if (n <= offsetof(RcvrMsg, task) || rply->task != msg->task)
        return RCVR_RPLY_OTHER_TASK;
    if (n < RCVR_MSG_HDR_SIZE)
        return RCVR_RPLY_FOREIGN;
    addr = rcvrGetBe16(&rply->addr);
    if (rply->vers != RCVR_MSG_VERS || rply->id != 0 || rply->type != msg->type ||
        (addr != 0 && addr != rcvrGetBe16(&msg->addr)) ||
        rcvrGetBe16(&rply->cnt) != (rply_n - RCVR_MSG_HDR_SIZE) / 2)
        return RCVR_RPLY_FOREIGN;
    return RCVR_RPLY_MATCH;
}

/* A datagram that came while an exchange waits, as it was taken. */
static void rcvrTraceDatagram(RcvrUdpLink link, unsigned int instance, const RcvrMsg *msg,
                              const RcvrMsg *rply, size_t n, RcvrRplyKind kind)
{
    static const char *const taken[] = {
        "reply", "dropped, another task id", "dropped, header does not match"
    };

    asynPrintIO(link->user, ASYN_TRACEIO_DEVICE, (const char *)rply, n,
                "%s rcvr %u: %s to %s task %u: task %d, %u bytes\n", link->port, instance,
                taken[kind], rcvrMsgTypeName(msg->type), (unsigned int)msg->task,
                n > offsetof(RcvrMsg, task) ? (int)rply->task : -1, (unsigned int)n);
}

/* asyn traces errors by default, and a receiver that answers wrongly at a
 * poll period of 0 fails thousands of exchanges a second: with ERROR alone
 * a receiver's failures are traced at most once in RCVR_ERROR_TRACE_GAP
 * seconds, the next line saying how many were held back and since when.
 * With DEVICE on as well (someone looking at the I/O) every one is. */
#define RCVR_ERROR_TRACE_GAP 1.0

static void rcvrTraceFailure(RcvrUdpLink link, const char *text)
{
    epicsUInt64 now = epicsMonotonicGet();
    int         mask = pasynTrace->getTraceMask(link->user);
    char        since[40];

    if (!(mask & ASYN_TRACE_ERROR))
        return;
    if (!(mask & ASYN_TRACEIO_DEVICE) && link->errorAt &&
        now - link->errorAt < (epicsUInt64)(RCVR_ERROR_TRACE_GAP * 1e9)) {
        if (link->errorsHeld++ == 0)
            epicsTimeGetCurrent(&link->errorsSince);
        return;
    }
    link->errorAt = now;
    if (!link->errorsHeld) {
        asynPrint(link->user, ASYN_TRACE_ERROR, "%s\n", text);
        return;
    }
    epicsTimeToStrftime(since, sizeof(since), "%H:%M:%S.%03f", &link->errorsSince);
    asynPrint(link->user, ASYN_TRACE_ERROR, "%s (%u more failed since %s)\n", text,
              link->errorsHeld, since);
    link->errorsHeld = 0;
}

static double rcvrSecondsSince(epicsUInt64 since, epicsUInt64 now)
{
    return now > since ? (double)(now - since) * 1e-9 : 0.0;
}

/* One attempt: sends the request (unless 'send' is 0: its reply is
 * awaited again) and waits up to timeout seconds for the reply that
 * carries its task id, which may also answer an earlier send of the same
 * request. Other datagrams are dropped and the wait goes on for what is
 * left of the time-out, since the right reply may still follow; the attempt
 * times out when it does not. The port is held from the request to the end
 * of the wait, so no other user of the port reads the reply, or discards
 * it, meanwhile. *sent: when the request went (left alone when it is not
 * sent); *got: when the reply came. */
static asynStatus rcvrUdpAttempt(RcvrUdpLink link, const char *port,
                                 unsigned int instance, int attempt,
                                 const RcvrMsg *msg, size_t msg_n,
                                 RcvrMsg *rply, size_t rply_n, size_t *rcvd_n,
                                 double timeout, int send,
                                 epicsUInt64 *sent, epicsUInt64 *got)
{
    epicsUInt64    now, until;
    int            queued = 0;
    asynStatus     status;
    RcvrRplyKind   kind;
    size_t         read_n = rply_n + 1;     /* a longer reply must show */

    *rcvd_n = 0;
    link->user->timeout = timeout;
    status = rcvrPortLock(link->user, link->suspect, &queued);
    if (status != asynSuccess) {
        link->suspect = 1;
        return status;
    }
    now = epicsMonotonicGet();
    status = asynSuccess;
    if (send) {
        *sent  = now;
        status = rcvrPortSend(link, instance, attempt, msg, msg_n, sent);
        rcvrTaskSent(&link->ids, msg->task, *sent);
        now = *sent;
    }
    until = now + (epicsUInt64)(timeout * 1e9);
    if (status == asynSuccess)
        status = rcvrPortRead(link, rply, read_n, timeout, rcvd_n);
    while (status == asynSuccess &&
           (kind = rcvrReplyKind(msg, rply, *rcvd_n, rply_n),
            rcvrTraceDatagram(link, instance, msg, rply, *rcvd_n, kind),
            kind != RCVR_RPLY_MATCH)) {
        /* a zero-length datagram ends asyn's flush: the next one drains */
        if (*rcvd_n == 0)
            link->drain = 1;
        /* one with the waiting task id but a header of no request is bad,
         * not late */
        if (kind == RCVR_RPLY_FOREIGN)
            rcvrStatCount(instance, RCVR_STAT_BAD_REPLY);
        else
            rcvrStatMismatch(instance, *rcvd_n > offsetof(RcvrMsg, task) ? rply->task : -1);
        if (rcvrTraceOn(instance))
            printf(kind == RCVR_RPLY_OTHER_TASK
                       ? "%s Outgoing and incoming task IDs do not match\n"
                       : "%s Reply header does not match the request\n", port);
        now = epicsMonotonicGet();
        if (now >= until) {
            status = asynTimeout;
            break;
        }
        status = rcvrPortRead(link, rply, read_n, rcvrSecondsSince(now, until), rcvd_n);
    }
    *got   = epicsMonotonicGet();
    status = rcvrPortUnlock(link->user, queued, status);
    link->suspect = status != asynSuccess;
    return status;
}

/* The time-out after which a request goes again: the receiver's own, within
 * [shortest, longest]. */
static double rcvrRtoBounded(const RcvrUdpLinkRec *link, double shortest, double longest)
{
    double rto = link->rto;

    if (rto < shortest)
        rto = shortest;
    return rto > longest ? longest : rto;
}

/* What an exchange that got its reply tells of the round trip. A request
 * that went once gives a measurement (RFC 6298's gains). A reply after the
 * request went again may answer either send (Karn's rule): when it came
 * within the receiver's known round trip of the last send, that send was
 * answered and an earlier datagram lost, and the time-out stays; else the
 * receiver may have become slower, and the time-out is doubled, up to the
 * longest wait of an exchange, until a request that goes once is answered.
 * rtt: from the first send to the reply; sinceLast: from the last send. */
static void rcvrRttNote(RcvrUdpLink link, int sends, double rtt, double sinceLast,
                        double shortest, double longest)
{
    if (sends > 1) {
        double rto;

        if (link->rttKnown && sinceLast <= link->srtt + (4.0 * link->rttvar > RCVR_RTT_MARGIN
                                                             ? 4.0 * link->rttvar
                                                             : RCVR_RTT_MARGIN))
            return;
        rto = 2.0 * rcvrRtoBounded(link, shortest, longest);
        link->rto = rto > longest ? longest : rto;
        return;
    }
    if (!link->rttKnown) {
        link->srtt     = rtt;
        link->rttvar   = rtt / 2.0;
        link->rttKnown = 1;
    } else {
        double err = link->srtt - rtt;

        link->rttvar = 0.75 * link->rttvar + 0.25 * (err < 0.0 ? -err : err);
        link->srtt   = 0.875 * link->srtt + 0.125 * rtt;
    }
    link->rto = link->srtt +
                (4.0 * link->rttvar > RCVR_RTT_MARGIN ? 4.0 * link->rttvar : RCVR_RTT_MARGIN);
}

/* The link's request: the header with a new task id, the data. The id is
 * held back for RCVR_TASK_HOLD_MIN seconds, or RCVR_TASK_HOLD_WAITS times
 * 'wait' (the longest an exchange waits) when that is longer. */
static void rcvrMsgFill(RcvrUdpLink link, epicsUInt64 now, double wait, uint8_t type,
                        uint16_t addr, size_t data_out_n, const uint8_t *data_out)
{
    RcvrMsg *msg = &link->msg;

    msg->vers = RCVR_MSG_VERS;
    msg->id   = 0;
    msg->type = type;
    msg->task = rcvrTaskDraw(&link->ids, now,
                             (epicsUInt64)(1e9 * (wait * RCVR_TASK_HOLD_WAITS > RCVR_TASK_HOLD_MIN
                                                      ? wait * RCVR_TASK_HOLD_WAITS
                                                      : RCVR_TASK_HOLD_MIN)));
    rcvrPutBe16((uint8_t *)&msg->addr, addr);
    rcvrPutBe16((uint8_t *)&msg->cnt, (uint16_t)(data_out_n / 2));
    if (data_out_n)
        memcpy(msg->data, data_out, data_out_n);
}

/* The exchange; polite for the poll thread's own (see RcvrUdpLinkRec).
 *
 * It waits at most 'wait' = (retries + 1) x the shortest time-out for its
 * reply, sending the request (the same bytes, the same task id) again each
 * time the receiver's time-out passes without it, at most retries times,
 * and takes the reply to any of the sends. A receiver that did not answer
 * its last exchange is asked the same way by the poll thread, and once, for
 * one time-out, by anyone else; at attach it is asked twice within at most
 * RCVR_ATTACH_TIMEOUT. */
static int rcvrUdpExchange(const void *device, unsigned int instance, int polite,
                           uint8_t type, uint16_t addr,
                           size_t data_out_n, const uint8_t *data_out,
                           size_t data_in_n, uint8_t *data_in)
{
    const char    *port = (const char *)device;
    RcvrUdpLinkRec once;    /* of a number beyond the table: for this call */
    RcvrUdpLink    link;
    RcvrMsg       *msg;
    RcvrMsg       *rply;
    size_t         msg_n, rply_n;
    size_t         rcvd_n = 0;
    int            rval;
    asynStatus     status;
    double         shortest, longest, wait, interval;
    int            sends, k;
    epicsUInt64    start, end, sent = 0, first = 0, got = 0;

    /* Requests the receiver cannot take are refused before anything is
     * sent: no type, more data than a message holds, half a word of data. */
    if (type == 0 || !port)
        return -1;
    if (data_out_n > RCVR_MSG_DATA_MAX || (data_out_n & 1) ||
        data_in_n > RCVR_MSG_DATA_MAX || (data_out_n && !data_out))
        return -1;

    if (instance < RCVR_MAX_INSTANCES) {
        link = rcvrUdpLinkLock(instance, polite);
    } else {
        memset(&once, 0, offsetof(RcvrUdpLinkRec, msg));
        link = &once;
    }

    /* A port that cannot be reached gets no request and gives no reply:
     * its asyn status is passed on like that of a silent receiver. */
    status = rcvrUdpLinkConnect(link, port);
    if (status != asynSuccess) {
        rval = status;
        if (instance < RCVR_MAX_INSTANCES)
            epicsAtomicSetIntT(&rcvrSilent[instance], 1);
        goto unlock;
    }

    shortest = rcvrUdpTimeout();
    sends    = rcvrUdpRetries() + 1;
    longest  = shortest * sends;
    wait     = longest;
    interval = rcvrRtoBounded(link, shortest, longest);
    if (instance < RCVR_MAX_INSTANCES && epicsAtomicGetIntT(&rcvrAttaching[instance])) {
        /* twice, so that one lost datagram does not cost the version */
        wait     = wait < RCVR_ATTACH_TIMEOUT ? wait : RCVR_ATTACH_TIMEOUT;
        sends    = sends < 2 ? sends : 2;
        interval = wait / sends;
    } else if (!polite && instance < RCVR_MAX_INSTANCES &&
               epicsAtomicGetIntT(&rcvrSilent[instance])) {
        wait  = interval;
        sends = 1;
    }

    start = epicsMonotonicGet();
    msg  = &link->msg;
    rply = &link->rply.msg;
    rcvrMsgFill(link, start, wait, type, addr, data_out_n, data_out);

    msg_n  = data_out_n + RCVR_MSG_HDR_SIZE;
    rply_n = data_in_n + RCVR_MSG_HDR_SIZE;

    end = start + (epicsUInt64)(wait * 1e9);
    for (k = 0;; k++) {
        double left = rcvrSecondsSince(epicsMonotonicGet(), end);

        status = rcvrUdpAttempt(link, port, instance, k + 1, msg, msg_n, rply, rply_n, &rcvd_n,
                                k == 0 || interval < left ? interval : left, 1,
                                &sent, &got);
        if (k == 0)
            first = sent;
        if (status == asynSuccess)
            break;
        if (rcvrTraceOn(instance)) {
            if (k == 0)
                printf("%s asyn write/read error %i\n", port, (int)status);
            else if (k == 1)
                printf("%s second try write/read error %i\n", port, (int)status);
            else
                printf("%s try %i write/read error %i\n", port, k + 1, (int)status);
        }
        if (status != asynTimeout)
            break;
        rcvrStatCount(instance, RCVR_STAT_TIMEOUT);
        if (k + 1 >= sends || rcvrSecondsSince(epicsMonotonicGet(), end) < RCVR_ATTEMPT_MIN)
            break;
        /* no reply yet: the same request again, listening on for both */
        rcvrStatCount(instance, RCVR_STAT_RETRY);
    }
    rval = status;
    if (status != asynSuccess)
        goto done;
    rcvrRttNote(link, k + 1, rcvrSecondsSince(first, got), rcvrSecondsSince(sent, got),
                shortest, longest);

    /* the reply is exactly as long as asked for, a write's too */
    if (rcvd_n != rply_n) {
        rcvrStatCount(instance, RCVR_STAT_BAD_REPLY);
        if (rcvrTraceOn(instance))
            printf("%s Error received %i bytes, expected %i\n", port,
                   (int)rcvd_n, (int)rply_n);
        rval = -1;
        goto done;
    }
    if (data_in)
        memcpy(data_in, rply->data, data_in_n);
    rval = 0;
    rcvrStatCount(instance, RCVR_STAT_REPLY);

done:
    if (rval != 0) {
        char reason[64], text[RCVR_PORT_TEXT_LEN];

        if (status == asynTimeout)
            snprintf(reason, sizeof(reason), "no reply within %.3f s",
                     rcvrSecondsSince(start, epicsMonotonicGet()));
        else if (status == asynSuccess)
            snprintf(reason, sizeof(reason), "reply of %u bytes, expected %u",
                     (unsigned int)rcvd_n, (unsigned int)rply_n);
        else
            snprintf(reason, sizeof(reason), "port failed");
        snprintf(text, sizeof(text), "%s rcvr %u: %s task %u failed after %d attempt%s: %s (%s)%s%s",
                 port, instance, rcvrMsgTypeName(type), (unsigned int)msg->task, k + 1,
                 k ? "s" : "", reason, rcvrAsynStatusName(status),
                 status != asynSuccess && status != asynTimeout ? ": " : "",
                 status != asynSuccess && status != asynTimeout
                     ? link->user->errorMessage : "");
        rcvrTraceFailure(link, text);
    }
    /* any reply, even a bad one, is a receiver that is there */
    if (instance < RCVR_MAX_INSTANCES)
        epicsAtomicSetIntT(&rcvrSilent[instance], rval > 0);
    /* a port that failed gets a new user next time */
    if (link == &once || (status != asynSuccess && status != asynTimeout))
        rcvrUdpLinkDrop(link);
unlock:
    if (link != &once)
        rcvrUdpLinkUnlock(link, polite);
    return rval;
}

int rcvrUdpWriteRead(const void *device, unsigned int instance,
                     uint8_t type, uint16_t addr,
                     size_t data_out_n, const uint8_t *data_out,
                     size_t data_in_n, uint8_t *data_in)
{
    return rcvrUdpExchange(device, instance, 0, type, addr, data_out_n, data_out,
                           data_in_n, data_in);
}

/* ---------------------------------------------------------------------- */
/* The version reads of attaches made ahead                                */

/* The start-up command sends each receiver's version request as it attaches
 * it (rcvrUdpAsk) and goes on; the replies are collected together when the
 * first of those receivers is finished (pass 0, at iocInit), so that the
 * receivers that do not answer share one wait instead of one each. The
 * request goes twice within at most RCVR_ATTACH_TIMEOUT, as the version read
 * of an attach does. A reply may have waited in the port for a while before
 * it is read, so it gives no round trip. */
typedef enum {
    RCVR_ASK_NONE = 0,
    RCVR_ASK_OUT,           /* sent, reply not collected yet */
    RCVR_ASK_IN             /* collected: askRval, and the reply in rply */
} RcvrAskState;

/* Sends the link's version request for its send 'attempt', holding the
 * port for the send only. */
static asynStatus rcvrUdpAskSend(RcvrUdpLink link, unsigned int instance, int attempt)
{
    int        queued = 0;
    asynStatus status;

    link->user->timeout = RCVR_ATTACH_TIMEOUT;
    status = rcvrPortLock(link->user, link->suspect, &queued);
    if (status != asynSuccess) {
        link->suspect = 1;
        return status;
    }
    link->askedAt = epicsMonotonicGet();
    status = rcvrPortSend(link, instance, attempt, &link->msg, RCVR_MSG_HDR_SIZE,
                          &link->askedAt);
    rcvrTaskSent(&link->ids, link->msg.task, link->askedAt);
    return rcvrPortUnlock(link->user, queued, status);
}

static int rcvrUdpAsk(const char *io_dev, int instance)
{
    RcvrUdpLink link;
    asynStatus  status;

    if (instance < 0 || instance >= RCVR_MAX_INSTANCES || !io_dev)
        return -1;
    link   = rcvrUdpLinkLock((unsigned int)instance, 0);
    link->ask = RCVR_ASK_NONE;
    status = rcvrUdpLinkConnect(link, io_dev);
    if (status == asynSuccess) {
        rcvrMsgFill(link, epicsMonotonicGet(), RCVR_ATTACH_TIMEOUT, RCVR_MSG_SYS_READ, 0, 0,
                    NULL);
        status = rcvrUdpAskSend(link, (unsigned int)instance, 1);
        if (status != asynSuccess)
            rcvrUdpLinkDrop(link);
    }
    if (status == asynSuccess) {
        link->ask      = RCVR_ASK_OUT;
        link->askSends = 1;
        link->askTask  = link->msg.task;
    }
    rcvrUdpLinkUnlock(link, 0);
    return status == asynSuccess ? 0 : -1;
}

/* One look at a receiver's asked reply, holding its link: waits what is
 * left of the current send's share of the wait; without the reply, sends
 * the request again unless this was the last send. */
static void rcvrUdpAskRound(RcvrUdpLink link, unsigned int instance, int sends,
                            double interval)
{
    const size_t rply_n = RCVR_MSG_HDR_SIZE + RCVR_SYS_BLOCK_SIZE;
    size_t       rcvd_n = 0;
    epicsUInt64  got = 0;
    double       left;
    asynStatus   status;

    if (link->msg.task != link->askTask || link->msg.type != RCVR_MSG_SYS_READ || !link->user) {
        link->ask     = RCVR_ASK_IN;   /* the link went to another request meanwhile */
        link->askRval = asynTimeout;
        return;
    }
    left   = interval - rcvrSecondsSince(link->askedAt, epicsMonotonicGet());
    status = rcvrUdpAttempt(link, link->port, instance, link->askSends, &link->msg,
                            RCVR_MSG_HDR_SIZE, &link->rply.msg, rply_n, &rcvd_n,
                            left > 0.0 ? left : 0.0, 0, &link->askedAt, &got);
    if (status == asynSuccess) {
        link->ask = RCVR_ASK_IN;
        if (rcvd_n == rply_n) {
            link->askRval = 0;
            rcvrStatCount(instance, RCVR_STAT_REPLY);
        } else {
            link->askRval = -1;
            rcvrStatCount(instance, RCVR_STAT_BAD_REPLY);
        }
        return;
    }
    if (status == asynTimeout)
        rcvrStatCount(instance, RCVR_STAT_TIMEOUT);
    if (status == asynTimeout && link->askSends < sends) {
        /* the same request again; the next round listens for both */
        rcvrStatCount(instance, RCVR_STAT_RETRY);
        status = rcvrUdpAskSend(link, instance, ++link->askSends);
        if (status == asynSuccess)
            return;
    }
    link->ask     = RCVR_ASK_IN;
    link->askRval = status;
    if (status != asynTimeout) {
        rcvrUdpLinkDrop(link);
    } else {
        char text[RCVR_PORT_TEXT_LEN];

        snprintf(text, sizeof(text), "%s rcvr %u: %s task %u failed after %d attempt%s: "
                 "no reply within %.3f s (%s)", link->port, instance,
                 rcvrMsgTypeName(RCVR_MSG_SYS_READ), (unsigned int)link->askTask,
                 link->askSends, link->askSends > 1 ? "s" : "", sends * interval,
                 rcvrAsynStatusName(status));
        rcvrTraceFailure(link, text);
    }
}

/* Collects the reply of every receiver asked and not collected yet: each
 * send gets its share of the wait, all receivers' at the same time. */
static void rcvrUdpAskCollect(void)
{
    double       wait  = rcvrUdpTimeout() * (rcvrUdpRetries() + 1);
    int          sends = rcvrUdpRetries() + 1;
    int          round;
    unsigned int i;

    if (wait > RCVR_ATTACH_TIMEOUT)
        wait = RCVR_ATTACH_TIMEOUT;
    if (sends > 2)
        sends = 2;
    for (round = 0; round < sends; round++) {
        for (i = 0; i < RCVR_MAX_INSTANCES; i++) {
            RcvrUdpLink link = rcvrUdpLinkLock(i, 0);

            if (link->ask == RCVR_ASK_OUT)
                rcvrUdpAskRound(link, i, sends, wait / sends);
            rcvrUdpLinkUnlock(link, 0);
        }
    }
}

/* The reply of a version read made ahead: 1 when receiver 'instance' was
 * asked, with *rval what the exchange would have returned and the system
 * block in data; 0 when it was not. */
static int rcvrUdpAskTake(unsigned int instance, uint8_t *data, size_t n, int *rval)
{
    RcvrUdpLink link = rcvrUdpLinkLock(instance, 0);
    int         state = link->ask;

    rcvrUdpLinkUnlock(link, 0);
    if (state == RCVR_ASK_NONE)
        return 0;
    if (state == RCVR_ASK_OUT)
        rcvrUdpAskCollect();
    link = rcvrUdpLinkLock(instance, 0);
    *rval = link->ask == RCVR_ASK_IN ? link->askRval : asynTimeout;
    if (*rval == 0)
        memcpy(data, link->rply.msg.data, n);
    link->ask = RCVR_ASK_NONE;
    epicsAtomicSetIntT(&rcvrSilent[instance], *rval > 0);
    rcvrUdpLinkUnlock(link, 0);
    return 1;
}

/* Whether receiver 'instance' waits for the reply of its version read */
static int rcvrUdpAsked(unsigned int instance)
{
    RcvrUdpLink link = rcvrUdpLinkLock(instance, 0);
    int         asked = link->ask != RCVR_ASK_NONE;

    rcvrUdpLinkUnlock(link, 0);
    return asked;
}

/* ---------------------------------------------------------------------- */
/* Register writes                                                         */

int rcvrUdpBpmRegWrite(const void *io_dev, unsigned int instance,
                       unsigned int *reg, unsigned int data_out_n,
                       uint16_t *data_out)
{
    uint8_t data[2];

    (void)data_out_n;   /* always exactly one register */
    rcvrPutBe16(data, data_out[0]);
    return rcvrUdpWriteRead(io_dev, instance, RCVR_MSG_BPM_WRITE,
                            (uint16_t)reg[0], sizeof(data), data, 0, NULL)
           ? -1 : 0;
}

int rcvrUdpPllRegWrite(const void *io_dev, unsigned int instance,
                       unsigned int *reg, unsigned int data_out_n,
                       uint32_t *data_out)
{
    uint8_t      data[RCVR_MAX_PLL_WRITE_REGS * 4];
    unsigned int n = data_out_n / 4;
    unsigned int k;

    /* one word per register, at most one request's worth; each word is
     * the register number over a 24-bit value, and nothing is sent when a
     * value would spill into the number */
    if (data_out_n % 4 || n > RCVR_MAX_PLL_WRITE_REGS)
        return -1;
    for (k = 0; k < n; k++)
        if (reg[k] > 0xFF || data_out[k] > RCVR_PLL_VALUE_MAX)
            return -1;
    for (k = 0; k < n; k++)
        rcvrPutBe32(&data[4 * k], (reg[k] << 24) | data_out[k]);
    return rcvrUdpWriteRead(io_dev, instance, RCVR_MSG_PLL_WRITE, 0,
                            data_out_n, data, 0, NULL)
           ? -1 : 0;
}

/* ---------------------------------------------------------------------- */
/* Variable scans                                                          */

/* A receiver polled with period 0 finishes cycles faster than the IOC's
 * callback threads process its records. One scan request per cycle would
 * then fill the callback queues, which all I/O Intr records of the IOC
 * share, and scans of other devices would be lost. So a receiver has at
 * most one request of its variable scan outstanding: a cycle that ends
 * while one is still queued or running leaves a note, and the scan is
 * requested once more when the outstanding one completes, so the records
 * always end up reading the latest cycle. */
typedef struct RcvrScanGate_ {
    epicsMutexId lock;
    epicsEventId idle;      /* signalled when pending drops to 0 */
    int          installed; /* completion callback set on rcvrVarScan[i] */
    int          pending;   /* callbacks queued or running */
    int          again;     /* a cycle ended while pending */
} RcvrScanGate;

static RcvrScanGate rcvrVarScanGate[RCVR_MAX_INSTANCES];

static int rcvrBitCount(unsigned int v)
{
    int n = 0;
    for (; v; v &= v - 1)
        n++;
    return n;
}

/* Requests the scan unless one is outstanding; loops only when every
 * callback of the request completed before the request's count was known. */
static void rcvrVarScanRequest(unsigned int instance)
{
    RcvrScanGate *gate = &rcvrVarScanGate[instance];
    IOSCANPVT     scan = rcvrVarScan[instance];
    int           more = 1;

    if (!scan || !rcvrRecordsEnter())
        return;
    if (!gate->installed) {
        scanIoRequest(scan);
        rcvrRecordsLeave();
        return;
    }
    while (more) {
        epicsMutexMustLock(gate->lock);
        if (gate->pending > 0) {
            gate->again = 1;
            epicsMutexUnlock(gate->lock);
            break;
        }
        gate->again   = 0;
        gate->pending = NUM_CALLBACK_PRIORITIES;   /* until the count is known */
        epicsMutexUnlock(gate->lock);

        unsigned int queued = scanIoRequest(scan);

        epicsMutexMustLock(gate->lock);
        gate->pending -= NUM_CALLBACK_PRIORITIES - rcvrBitCount(queued);
        if (gate->pending == 0)
            epicsEventSignal(gate->idle);
        more = gate->pending == 0 && gate->again;
        epicsMutexUnlock(gate->lock);
    }
    rcvrRecordsLeave();
}

/* The poll thread publishes a cycle only once the records have taken the
 * previous one: the scan's chain reads the variables one record at a time,
 * and a cycle stored in the middle of it would give records of two cycles
 * (and a group PV of them, mixed). Nothing is held while it waits; the
 * timeout only re-checks. */
static void rcvrVarScanSettle(unsigned int instance)
{
    RcvrScanGate *gate = &rcvrVarScanGate[instance];

    if (!gate->installed)
        return;
    epicsMutexMustLock(gate->lock);
    while (gate->pending > 0) {
        epicsMutexUnlock(gate->lock);
        epicsEventWaitWithTimeout(gate->idle, 1.0);
        epicsMutexMustLock(gate->lock);
    }
    epicsMutexUnlock(gate->lock);
}

/* Called by the callback thread of each priority once its records are done */
static void rcvrVarScanDone(void *usr, IOSCANPVT scan, int prio)
{
    unsigned int  instance = (unsigned int)(size_t)usr;
    RcvrScanGate *gate = &rcvrVarScanGate[instance];
    int           request;

    (void)scan;
    (void)prio;
    epicsMutexMustLock(gate->lock);
    /* a request made around the gate (a scan of the list by other code)
     * completes here too: never count below zero */
    if (gate->pending > 0)
        gate->pending--;
    if (gate->pending == 0)
        epicsEventSignal(gate->idle);
    request = gate->pending == 0 && gate->again;
    epicsMutexUnlock(gate->lock);
    if (request)
        rcvrVarScanRequest(instance);
}

static void rcvrVarScanGateInstall(unsigned int instance)
{
    RcvrScanGate *gate = &rcvrVarScanGate[instance];

    if (gate->installed || !rcvrVarScan[instance])
        return;
    gate->lock = epicsMutexMustCreate();
    gate->idle = epicsEventMustCreate(epicsEventEmpty);
    scanIoSetComplete(rcvrVarScan[instance], rcvrVarScanDone,
                      (void *)(size_t)instance);
    gate->installed = 1;
}

/* Poll threads start when the receivers are attached, before iocInit, and
 * the scan requests of their first cycles find the IOC not yet running:
 * they are dropped. Once it runs, let the records read what those cycles
 * stored. */
static void rcvrIocRunningHook(initHookState state)
{
    unsigned int i;
    IOSCANPVT    regScan;

    if (state != initHookAfterIocRunning)
        return;
    for (i = 0; i < RCVR_MAX_INSTANCES; i++) {
        RcvrData rcvrData = rcvrDataOfInstance(i);

        rcvrVarScanRequest(i);
        /* what the first cycles read, before the IOC ran */
        if (rcvrData)
            rcvrSetpointsAdopt(rcvrData);
    }
    regScan = rcvrRegScanList();
    if (regScan)
        scanIoRequest(regScan);
}

/* ---------------------------------------------------------------------- */
/* Poll period access                                                      */

/* Access method "rcvrPollPeriod" of the "RcvrPoll%i" devices: the period
 * is kept in a byte, so a write is taken to the nearest of 0 and 127 s
 * whatever the record's limits let through, rather than wrapped (200 would
 * be -56, 256 would be 0). */
static int rcvrPollPeriodRead(DevBusMappedPvt pvt, epicsUInt32 *pvalue, int idx,
                              dbCommon *prec)
{
    int period = rcvrSettingGet((const RcvrSettingRec *)pvt->addr);

    (void)idx;
    (void)prec;
    *pvalue = (epicsUInt32)(period < 0 ? RCVR_POLL_PERIOD_MAX : period);
    return 0;
}

static int rcvrPollPeriodWrite(DevBusMappedPvt pvt, epicsUInt32 value, int idx,
                               dbCommon *prec)
{
    epicsInt32 period = (epicsInt32)value;

    (void)idx;
    (void)prec;
    if (period < 0)
        period = 0;
    else if (period > RCVR_POLL_PERIOD_MAX)
        period = RCVR_POLL_PERIOD_MAX;
    rcvrSettingSet((RcvrSettingRec *)pvt->addr, period);
    return 0;
}

static DevBusMappedAccessRec rcvrPollPeriodAccess = {
    rcvrPollPeriodRead, rcvrPollPeriodWrite
};
static int rcvrPollPeriodIO;    /* epicsAtomic: the method is registered */

/* ---------------------------------------------------------------------- */
/* Init function                                                           */

/* Starts a receiver once its version is known: the CSR, then the poll
 * thread. The CSR is not written to a receiver that did not answer the
 * version read a moment ago: it would hold up the start-up for the
 * time-out, and the recovery writes it once the receiver answers. */
static int rcvrUdpStart(RcvrData rcvrData, DevBusMappedDev rcvr)
{
    unsigned int instance = rcvrData->instance;
    unsigned int reg = 0;
    uint16_t     data_out = RCVR_BPM_CSR_INIT;
    char         taskName[RCVR_TASK_NAME_LEN];

    rcvrLock(rcvrData);
    if (!epicsAtomicGetIntT(&rcvrSilent[instance]))
        rcvrUdpBpmRegWrite(rcvrData->io_dev, instance, &reg, sizeof(data_out), &data_out);
    rcvrUnlock(rcvrData);

    snprintf(taskName, sizeof(taskName), "%s_Read", rcvr->name);
    epicsThreadMustCreate(taskName, rcvrPollPriority(),
                          epicsThreadGetStackSize(epicsThreadStackMedium),
                          rcvrUdpReadStore, rcvr);
    return 0;
}

int rcvrUdpInit(void *name, unsigned int instance, uint16_t *fw_vers,
                int pass, void *device)
{
    uint8_t         dataSys[RCVR_SYS_BLOCK_SIZE];
    char            str[RCVR_DEV_NAME_LEN];
    DevBusMappedDev rcvr = (DevBusMappedDev)device;
    DevBusMappedDev setting;
    RcvrData        rcvrData;

    if (pass == 0) {
        /* the reply to a request sent ahead, or at attach (no record yet)
         * one short exchange, or a recovery's whole one */
        int attaching = instance < RCVR_MAX_INSTANCES && !rcvrDataOfInstance(instance);
        int rval;

        memset(dataSys, 0, sizeof(dataSys));
        if (instance >= RCVR_MAX_INSTANCES ||
            !rcvrUdpAskTake(instance, dataSys, sizeof(dataSys), &rval)) {
            if (attaching)
                epicsAtomicSetIntT(&rcvrAttaching[instance], 1);
            rval = rcvrUdpWriteRead(name, instance, RCVR_MSG_SYS_READ, 0, 0, NULL,
                                    sizeof(dataSys), dataSys);
            if (attaching)
                epicsAtomicSetIntT(&rcvrAttaching[instance], 0);
        }
        if (rval)
            return -1;
        *fw_vers = rcvrGetBe16(dataSys);
        return 0;
    }

    if (!(rcvrData = rcvrDataOfDevice(rcvr)))
        return -1;

    if (pass == 2)
        return rcvrUdpStart(rcvrData, rcvr);

    rcvrLock(rcvrData);
    rcvrData->cb.rcvr_bpm_write = rcvrUdpBpmRegWrite;
    rcvrData->cb.rcvr_pll_write = rcvrUdpPllRegWrite;
    rcvrUnlock(rcvrData);

    /* The poll settings are published here, on the shell thread, rather
     * than by the new thread itself: records that name them are initialised
     * by iocInit, which may run before the thread is first scheduled. */
    if (!epicsAtomicCmpAndSwapIntT(&rcvrPollPeriodIO, 0, 1) &&
        devBusMappedRegisterIO("rcvrPollPeriod", &rcvrPollPeriodAccess))
        errlogPrintf("ERROR during devBusMappedRegisterIO\n");
    if (instance == 0) {
        rcvrSettingSet(&pollPeriod[0], RCVR_POLL_PERIOD_DFLT0);
        rcvrSettingSet(&rcvrAccess[0], RCVR_ACCESS_DFLT0);
    }
    snprintf(str, sizeof(str), "RcvrPoll%u", instance);
    if ((setting = devBusMappedRegister(str, &pollPeriod[instance])))
        rcvrSettingDevice(&pollPeriod[instance], setting->mutex);
    snprintf(str, sizeof(str), "RcvrAcc%u", instance);
    if ((setting = devBusMappedRegister(str, &rcvrAccess[instance])))
        rcvrSettingDevice(&rcvrAccess[instance], setting->mutex);
    /* register access reads them from the record (offline writes, the
     * report) */
    rcvrLock(rcvrData);
    rcvrData->pollAccess = &rcvrAccess[instance];
    rcvrData->pollPeriod = &pollPeriod[instance];
    rcvrUnlock(rcvrData);

    /* until a reply comes, the variables carry the time of the attach */
    {
        epicsTimeStamp now;
        int            k;

        epicsTimeGetCurrent(&now);
        rcvrCacheLock(rcvrData);
        for (k = 0; k < RCVR_NUM_VARS; k++)
            rcvrVar[instance][k].ts = now;
        rcvrCacheUnlock(rcvrData);
    }

    rcvrVarScanGateInstall(instance);

    /* a receiver whose version is still to come is started by pass 2 */
    return rcvrUdpAsked(instance) ? 0 : rcvrUdpStart(rcvrData, rcvr);
}

RcvrInitFunc drvRcvrUdpInit = rcvrUdpInit;

/* ---------------------------------------------------------------------- */
/* Poll thread                                                             */

/* A flow trace of a receiver's, through its link's asyn user when it has
 * one (the link lock keeps the user from being dropped meanwhile; it is
 * taken with nothing else held). */
static void rcvrTraceFlow(unsigned int instance, const char *format, ...)
    EPICS_PRINTF_STYLE(2, 3);

static void rcvrTraceFlow(unsigned int instance, const char *format, ...)
{
    RcvrUdpLink link;
    va_list     pvar;

    link = rcvrUdpLinkOf(instance);
    epicsMutexMustLock(link->lock);
    if (link->user && (pasynTrace->getTraceMask(link->user) & ASYN_TRACE_FLOW)) {
        va_start(pvar, format);
        pasynTrace->vprintSource(link->user, ASYN_TRACE_FLOW, __FILE__, __LINE__, format,
                                 pvar);
        va_end(pvar);
    }
    epicsMutexUnlock(link->lock);
}

/* Alarm of one variable: none when it holds a reading, else
 * READ_ALARM/INVALID_ALARM. Called holding the variable mutex. */
static void rcvrVarAlarm(DevGenVar var, int err)
{
    var->stat = err ? RCVR_ALARM_READ : 0;
    var->sevr = err ? RCVR_ALARM_INVALID : 0;
}

/* The same for the n variables of one group. */
static void rcvrGroupAlarm(DevGenVar var, int n, int err)
{
    int k;

    for (k = 0; k < n; k++)
        rcvrVarAlarm(&var[k], err);
}

/* Seconds to sleep after a cycle. The byte is signed; a value above 127
 * written into it (negative here) is taken as the longest period, 127 s,
 * so the thread never asks for a negative sleep. */
static double rcvrPollSleep(unsigned int instance)
{
    int period = rcvrSettingGet(&pollPeriod[instance]);

    if (period < 0)
        period = RCVR_POLL_PERIOD_MAX;
    return (double)period;
}

/* Waits for the poll period after a cycle (polling), or before looking at a
 * cleared access flag again (not polling: at least RCVR_IDLE_CHECK, so that
 * period 0 does not spin on a CPU). A long period is slept in slices of
 * RCVR_WAIT_SLICE with the settings read again after each: a period lowered
 * from 127 s, or polling switched on or off, applies within a second, not
 * after the rest of the sleep that was under way. */
static void rcvrPollWait(unsigned int instance, int polling)
{
    epicsUInt64 start = epicsMonotonicGet();

    for (;;) {
        double period = rcvrPollSleep(instance);
        double left;

        if (!polling && period < RCVR_IDLE_CHECK)
            period = RCVR_IDLE_CHECK;
        if (polling && period <= 0.0) {
            epicsThreadSleep(0.0);      /* period 0: give way, then go on */
            return;
        }
        left = period - (double)(epicsMonotonicGet() - start) * 1e-9;
        if (left <= 0.0)
            return;
        epicsThreadSleep(left < RCVR_WAIT_SLICE ? left : RCVR_WAIT_SLICE);
        if ((rcvrSettingGet(&rcvrAccess[instance]) != 0) != polling)
            return;             /* polling switched on or off meanwhile */
    }
}

/* The poll thread's reads do not hold the record lock: devBusMapped takes
 * it (the device mutex) before it calls an access method, out of the
 * library's sight, so a record write waiting for it would wait for as many
 * cycles as the mutex is taken again before the writer wakes. The reads are
 * kept apart from the record's writes by the receiver's link, where writes
 * go first (rcvrUdpLinkLock), so a write waits for one exchange at most. The
 * record lock is taken for what changes the record: the system block's
 * store and a recovery. */
static int rcvrPollExchange(RcvrData rcvrData, uint8_t type, size_t n, void *data)
{
    return rcvrUdpExchange(rcvrData->io_dev, rcvrData->instance, 1, type, 0, 0, NULL,
                           n, (uint8_t *)data);
}

/* The online flag after an exchange of the poll loop: online when the
 * receiver answered, even with a bad reply; offline when no reply came for
 * whatever reason (time-out, a port that cannot be reached, a send error),
 * for which rcvrUdpWriteRead passes on the asyn status. A change is
 * published at once, not at the end of the cycle. */
static void rcvrNoteAnswer(RcvrData rcvrData, DevGenVar var, int rval, int *known)
{
    unsigned int instance = rcvrData->instance;
    char         answered = rval <= 0;
    bool         changed;

    rcvrCacheLock(rcvrData);
    changed = !*known || answered != rcvrOnln[instance];
    if (changed) {
        rcvrOnln[instance] = answered;
        rcvrVarAlarm(&var[RCVR_VAR_ONLINE], 0);
        epicsTimeGetCurrent(&var[RCVR_VAR_ONLINE].ts);  /* when it changed */
    }
    rcvrCacheUnlock(rcvrData);
    if (!changed)
        return;
    *known = 1;
    rcvrTraceFlow(instance, "%s rcvr %u: Online %s\n", (const char *)rcvrData->io_dev,
                  instance, answered ? "yes, it answers" : "no, no reply");
    rcvrStatOnline(instance, answered);
    rcvrVarScanRequest(instance);
}

/* Stores a group's registers read from the wire into its read cache, or
 * flags its variables in alarm; called holding the variable mutex. */
static void rcvrGroupStore(RcvrData rcvrData, DevGenVar var, const RcvrGroupRec *grp,
                           const uint8_t *data, int err, const epicsTimeStamp *ts)
{
    unsigned int k;

    /* the time the group's reply came (or its exchange gave up): what a
     * record with TSE -2 takes as its time */
    for (k = 0; k < grp->words; k++)
        var[grp->firstVar + k].ts = *ts;

    if (!err) {
        for (k = 0; k < grp->words; k++) {
            void *reg = rcvrGroupReg(grp, rcvrData->instance, k);

            if (grp->width == 4)
                *(uint32_t *)reg = rcvrGetBe32(&data[4 * k]);
            else
                *(uint16_t *)reg = rcvrGetBe16(&data[2 * k]);
        }
    }
    rcvrGroupAlarm(&var[grp->firstVar], (int)grp->words, err);
}

/* What the BPM group's CSR says: an outage recovery when the settings were
 * lost (the group stays in alarm for this cycle). *settled: the receiver
 * answered with its settings in place, or they were written just now.
 * 1 when the group is not to be published. */
static int rcvrBpmCheck(RcvrData rcvrData, const uint8_t *data, int *settled)
{
    int               asks = (rcvrGetBe16(data) & RCVR_BPM_CSR_NEED_RECOVER) != 0;
    RcvrSettingsState state;

    if (asks && rcvrTraceOn(rcvrData->instance))
        printf("Need to recover rcvr %s settings\n", (const char *)rcvrData->io_dev);
    rcvrLock(rcvrData);
    state = rcvrRecoverCheck(rcvrData, asks);
    rcvrUnlock(rcvrData);
    if (asks)
        rcvrTraceFlow(rcvrData->instance, "%s rcvr %u: settings lost; recovery %s\n",
                      (const char *)rcvrData->io_dev, rcvrData->instance,
                      state == RCVR_SETTINGS_RESTORED ? "wrote them"
                                                      : "could not write them (yet)");
    *settled = state != RCVR_SETTINGS_LOST;
    return state != RCVR_SETTINGS_IN_PLACE;
}

/* The PLL group's register 0 carries the chip's identity: a reply without
 * it is no reading. 1 when the group is not to be published. */
static int rcvrPllCheck(RcvrData rcvrData, const uint8_t *data)
{
    uint32_t id = rcvrGetBe32(data) & 0xFFFFFF;

    if (id == RCVR_PLL_CHIP_ID)
        return 0;
    if (rcvrTraceOn(rcvrData->instance))
        errlogPrintf("%s Error expected PLL chip ID 0x%06x, "
                     "received 0x%06x. Failed to read PLL "
                     "registers \n", (const char *)rcvrData->io_dev, RCVR_PLL_CHIP_ID,
                     (unsigned int)id);
    return 1;
}

/* Seconds between reads of the system block when nothing asks for one:
 * the firmware version and serial number of a receiver swapped while the
 * IOC runs, without an outage */
#define RCVR_SYS_REREAD 30.0

/* Two attached receivers whose system blocks give the same serial number
 * (bytes 2 and 3; 0x0000 and 0xffff are none) are one receiver reached
 * under two numbers: one warning for each pair, by the poll thread that
 * first sees it (epicsAtomic flags). */
static int rcvrCopyWarned[RCVR_MAX_INSTANCES][RCVR_MAX_INSTANCES];

static void rcvrCopyCheck(RcvrData rcvrData, unsigned int serial)
{
    unsigned int instance = rcvrData->instance, j;

    if (serial == 0x0000 || serial == 0xffff)
        return;
    for (j = 0; j < RCVR_MAX_INSTANCES; j++) {
        RcvrData other = j == instance ? NULL : rcvrDataOfInstance(j);
        unsigned int lo = j < instance ? j : instance, hi = j < instance ? instance : j;
        int same;

        if (!other)
            continue;
        rcvrCacheLock(other);
        same = other->regSysValid &&
               rcvrGetBe16(&other->regSysCache[2]) == serial;
        rcvrCacheUnlock(other);
        if (same && epicsAtomicCmpAndSwapIntT(&rcvrCopyWarned[lo][hi], 0, 1) == 0)
            errlogPrintf("WARNING: Rcvr %u (port %s) and Rcvr %u (port %s) report the same "
                         "serial number 0x%04x: two receiver numbers reach one receiver\n",
                         lo, (const char *)rcvrDataOfInstance(lo)->io_dev,
                         hi, (const char *)rcvrDataOfInstance(hi)->io_dev, serial);
    }
}

void rcvrUdpReadStore(void *usr_arg)
{
    DevBusMappedDev rcvr = (DevBusMappedDev)usr_arg;
    RcvrData        rcvrData = (RcvrData)rcvr->udata;
    const char     *name = (const char *)rcvrData->io_dev;
    unsigned int    instance = rcvrData->instance;
    RcvrFeatures    features = rcvrData->features;
    DevGenVar       var = &rcvrVar[instance][0];

    uint8_t  dataSys[RCVR_SYS_BLOCK_SIZE];
    uint8_t  data[RCVR_NUM_GROUPS][RCVR_GROUP_BYTES_MAX];
    int      err[RCVR_NUM_GROUPS];
    epicsTimeStamp readAt[RCVR_NUM_GROUPS], sysAt;
    int      sysRead, settled;
    int      rval, g, k;
    int      onlineKnown = 0;
    epicsInt32     cycleStat[RCVR_STAT_NUM_VARS];
    epicsTimeStamp cycleAt;
    int      bpmFresh, copyDue = 0;
    unsigned int copySerial = 0;
    epicsUInt64 sysReadAt = 0;

    memset(dataSys, 0, sizeof(dataSys));
    memset(data, 0, sizeof(data));
    memset(readAt, 0, sizeof(readAt));
    memset(&sysAt, 0, sizeof(sysAt));

    for (;;) {
        if (!rcvrSettingGet(&rcvrAccess[instance])) {
            rcvrPollWait(instance, 0);   /* not polled: look again later */
            continue;
        }

        rcvrStatCycleBegin(instance);

        /* system block, when due; only this thread clears or sets the
         * flag once it runs (a recovery runs on it too) */
        sysRead = 0;
        if (!rcvrData->regSysRead && sysReadAt &&
            epicsMonotonicGet() - sysReadAt > (epicsUInt64)(RCVR_SYS_REREAD * 1e9))
            rcvrData->regSysRead = 1;   /* a receiver swapped without an outage */
        if (rcvrData->regSysRead) {
            rval = rcvrPollExchange(rcvrData, RCVR_MSG_SYS_READ, sizeof(dataSys),
                                    dataSys);
            epicsTimeGetCurrent(&sysAt);
            if (rval) {
                if (rcvrTraceOn(instance))
                    printf("Failed to read rcvr %s sys registers\n", name);
            } else {
                /* done until a recovery asks for it again, maybe later in
                 * this same cycle; a failed read is tried next cycle */
                rcvrLock(rcvrData);
                rcvrData->regSysRead = 0;
                sysRead = 1;
                rcvrCacheLock(rcvrData);
                rcvrData->regSysValid = 1;
                memcpy(&rcvrData->regSysCache[2], &dataSys[2],
                       RCVR_SYS_BLOCK_SIZE - 2);
                rcvrCacheUnlock(rcvrData);
                rcvrFirmwareNote(rcvrData, rcvrGetBe16(dataSys));
                rcvrUnlock(rcvrData);
                sysReadAt = epicsMonotonicGet();
                copySerial = rcvrGetBe16(&dataSys[2]);
                copyDue = 1;
            }
            rcvrNoteAnswer(rcvrData, var, rval, &onlineKnown);
        }

        /* each register group the firmware has, in the table's order; the
         * BPM group's CSR tells whether the settings were lost, the PLL
         * group's register 0 whether the chip answered */
        settled = 0;
        bpmFresh = 0;
        for (g = 0; g < RCVR_NUM_GROUPS; g++) {
            const RcvrGroupRec *grp = &rcvrGroups[g];

            err[g] = 0;
            if (grp->feature && !(features & grp->feature))
                continue;
            rval = rcvrPollExchange(rcvrData, grp->type, grp->words * grp->width, data[g]);
            epicsTimeGetCurrent(&readAt[g]);
            err[g] = rval != 0;
            if (rval == 0 && g == RCVR_GROUP_BPM) {
                err[g] = rcvrBpmCheck(rcvrData, data[g], &settled);
                /* what the receiver holds for its settings: not when
                 * they were lost (written after this read, or not yet) */
                bpmFresh = !err[g];
            }
            rcvrNoteAnswer(rcvrData, var, rval, &onlineKnown);
            if (rval) {
                if (rcvrTraceOn(instance))
                    printf(grp->failTrace, name);
            } else if (g == RCVR_GROUP_PLL) {
                err[g] = rcvrPllCheck(rcvrData, data[g]);
            }
        }

        /* the cycle's statistics, taken before the records see the cycle */
        rcvrStatCycleEnd(instance);
        rcvrStatGet(instance, cycleStat);

        /* publish every group, the cycle count and the statistics in one
         * hold of the variable mutex, once the records have taken the
         * last cycle */
        rcvrVarScanSettle(instance);
        epicsTimeGetCurrent(&cycleAt);
        rcvrCacheLock(rcvrData);
        for (g = 0; g < RCVR_NUM_GROUPS; g++)
            rcvrGroupStore(rcvrData, var, &rcvrGroups[g], data[g], err[g], &readAt[g]);
        if (sysRead)
            var[RCVR_VAR_VERSION].ts = sysAt;  /* when the system block came */
        if (!err[RCVR_GROUP_BPM])
            rcvrData->regBpmRead = 1;
        if (!err[RCVR_GROUP_PLL] && (features & RCVR_FEAT_PLL))
            rcvrData->regPllRead = 1;
        /* a count that wraps to 0, never negative */
        rcvrCycle[instance] = (epicsInt32)(((epicsUInt32)rcvrCycle[instance] + 1) & 0x7fffffffu);
        rcvrCycleOnln[instance] = rcvrOnln[instance];
        memcpy(rcvrCycleStat[instance], cycleStat, sizeof(cycleStat));
        for (k = 0; k < RCVR_NUM_VARS - RCVR_VAR_CYCLE; k++) {
            rcvrVarAlarm(&var[RCVR_VAR_CYCLE + k], 0);
            var[RCVR_VAR_CYCLE + k].ts = cycleAt;
        }
        rcvrCacheUnlock(rcvrData);

        rcvrVarScanRequest(instance);

        /* the receiver answered with its settings in place: writes that
         * did not reach it go again; setpoints no one set take its values */
        if (settled)
            rcvrSetpointsResend(rcvrData);
        rcvrSetpointsAdopt(rcvrData);
        /* and every setpoint shows what the receiver holds; PLL registers
         * only when the cycle's CSR told that the settings are in place or
         * were written before the PLL read (not a receiver that began to
         * answer within the cycle, nor one whose recovery waits) */
        rcvrSetpointsCheck(rcvrData, bpmFresh,
                           settled && (features & RCVR_FEAT_PLL) && !err[RCVR_GROUP_PLL]);

        /* the serial number against the other receivers': once all are
         * attached, which they are before iocInit, so inside the record
         * gate (the IOC's start opened it after the last attach, and its
         * lock orders those records' creation before these reads) */
        if (copyDue && rcvrRecordsEnter()) {
            rcvrCopyCheck(rcvrData, copySerial);
            rcvrRecordsLeave();
            copyDue = 0;
        }

        /* the records of the system block read what this cycle stored */
        if (sysRead) {
            IOSCANPVT regScan = rcvrRegScanList();

            if (regScan && rcvrRecordsEnter()) {
                scanIoRequest(regScan);
                rcvrRecordsLeave();
            }
        }

        rcvrPollWait(instance, 1);
    }
}

/* ---------------------------------------------------------------------- */
/* Registrar                                                               */

/* The start-up command's check of a receiver's port: one that asyn does
 * not know is a typing error or a port configured too late, and would
 * leave a receiver that never answers. */
static int rcvrUdpPortCheck(const char *port, int instance)
{
    asynUser  *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    asynStatus status = asynError;

    if (pasynUser) {
        status = pasynManager->connectDevice(pasynUser, port, -1);
        if (status == asynSuccess)
            pasynManager->disconnect(pasynUser);
        pasynManager->freeAsynUser(pasynUser);
    }
    if (status == asynSuccess)
        return 0;
    errlogPrintf("cavityRcvrInit: ERROR -- asyn port '%s' not found; Rcvr %i not attached "
                 "(create the port first, e.g. with drvAsynIPPortConfigure)\n",
                 port, instance);
    return -1;
}

/* The UDP transport reaches each receiver through an asyn port of its own,
 * and can send the version request of an attach ahead of its reply. */
static const RcvrTransportRec rcvrUdpTransport = {
    rcvrUdpInit,
    1,
    rcvrUdpPortCheck,
    rcvrUdpAsk
};

static void drvCavRcvrUdpRegister(void)
{
    static int hooked;

    if (!rcvrTransportRegister("drvRcvrUdpInit", &rcvrUdpTransport))
        cantProceed("Unable to register rcvrUdpInit\n");
    if (!hooked) {
        hooked = 1;
        initHookRegister(rcvrIocRunningHook);
    }
}

extern "C" {
epicsExportRegistrar(drvCavRcvrUdpRegister);
}
