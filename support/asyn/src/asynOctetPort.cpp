/* asynOctetPort.cpp - the port registry, pasynOctetSyncIO and asynReport.
 *
 * A port is a name, an info text, a table of octet operations and a mutex.
 * Ports live until the process ends, so a user keeps a plain pointer to its
 * port and no lookup is needed after connect. Lookups take the registry
 * mutex for a map search only; I/O takes the port's own mutex.
 */
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include <epicsMutex.h>
#include <epicsStdio.h>
#include <errlog.h>
#include <iocsh.h>

#define epicsExportSharedSymbols
#include <shareLib.h>
#include <epicsExport.h>
#include "asynDriver.h"
#include "asynOctetSyncIO.h"
#include "asynOctetPort.h"

namespace {

// One registered port. Synchronous calls reach it through the pointer that connect stored in the
// user, take io, run the driver's operations from ops with drvPvt, and count each outcome here.
// The ops table is copied in, but drvPvt is kept as a bare pointer, so what it points to must stay
// valid as long as the port is used.
struct OctetPort {
    std::string      name;
    std::string      info;
    asynOctetPortOps ops;
    void            *drvPvt;
    epicsMutex       io;        /* held across each request on the port */
    /* Updated under io, read by asynReport without it */
    unsigned long    writes;
    unsigned long    reads;
    unsigned long    timeouts;
    unsigned long    errors;

    OctetPort(const char *n, const char *i, const asynOctetPortOps &o,
              void *pvt)
        : name(n), info(i ? i : ""), ops(o), drvPvt(pvt),
          writes(0), reads(0), timeouts(0), errors(0) {}
};

struct Registry {
    epicsMutex lock;
    // The transparent std::less<> lets find compare a plain C string with the keys, so a lookup
    // builds no temporary std::string.
    std::map<std::string, OctetPort *, std::less<> > ports;
};

/* Never destroyed: threads may still look up ports while the process
 * exits. */
Registry &registry()
{
    static Registry *reg = new Registry;
    return *reg;
}

// The name must not be null, since it is compared as a string; callers test it first. The result
// is used after the lock is released, which works because entries are never removed from the map.
OctetPort *findPort(const char *name)
{
    Registry &reg = registry();
    epicsGuard<epicsMutex> guard(reg.lock);
    auto it = reg.ports.find(name);
    return it == reg.ports.end() ? NULL : it->second;
}

enum { errorMessageSize = 256 };

/* What connect hands out. Users that were given back wait on a short free
 * list for the next connect, so that the usual pattern of connecting for
 * one request and disconnecting again does not allocate each time. */
struct SyncUser {
    asynUser   user;            /* first: the asynUser* is the SyncUser* */
    OctetPort *port;            /* null when connect failed */
    int        addr;
    SyncUser  *next;            /* on the free list */
    char       message[errorMessageSize];
};

// Bounds the memory kept after a burst of connects: with 64 users parked, the next one given back
// goes to free() instead.
enum { freeUsersMax = 64 };

struct FreeUsers {
    epicsMutex lock;
    SyncUser  *head = NULL;
    int        count = 0;
};

FreeUsers &freeUsers()
{
    static FreeUsers *list = new FreeUsers;
    return *list;
}

// Returns a user with stale or uninitialized contents, or null when the list is empty and malloc
// fails. malloc runs after the list lock is released, so other threads don't wait for it.
SyncUser *userAlloc()
{
    FreeUsers &fl = freeUsers();
    {
        epicsGuard<epicsMutex> guard(fl.lock);
        if (SyncUser *su = fl.head) {
            fl.head = su->next;
            fl.count--;
            return su;
        }
    }
    return static_cast<SyncUser *>(malloc(sizeof(SyncUser)));
}

void userFree(SyncUser *su)
{
    FreeUsers &fl = freeUsers();
    {
        epicsGuard<epicsMutex> guard(fl.lock);
        if (fl.count < freeUsersMax) {
            su->next = fl.head;
            fl.head = su;
            fl.count++;
            return;
        }
    }
    free(su);
}

// Valid only for users handed out by syncConnect. An asynUser made elsewhere has no SyncUser
// around it, and the cast would reach into foreign memory.
inline SyncUser *syncUser(asynUser *pasynUser)
{
    return reinterpret_cast<SyncUser *>(pasynUser);
}

// Atomic because asynReport reads the counters without the port lock. Relaxed order is enough, as
// no other data depends on a counter's value.
inline void bump(unsigned long *counter)
{
    __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

inline unsigned long counterValue(const unsigned long *counter)
{
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

/* Counts a status that was not success. */
void countFailure(OctetPort *port, asynStatus status)
{
    // Only asynTimeout is counted apart; asynOverflow, asynDisconnected and the other failures all
    // add to errors.
    if (status == asynTimeout)
        bump(&port->timeouts);
    else
        bump(&port->errors);
}

/* The port of a user, or null with the reason in its errorMessage. */
OctetPort *userPort(asynUser *pasynUser)
{
    SyncUser *su = syncUser(pasynUser);
    if (!su->port)
        epicsSnprintf(su->message, sizeof(su->message),
                      "asynUser is not connected to a port");
    return su->port;
}

/* The three steps; the caller holds port->io. */
asynStatus doFlush(OctetPort *port, asynUser *pasynUser)
{
    // The flush operation is optional. Without one the step succeeds, so syncWriteRead goes on to
    // its write.
    if (!port->ops.flush)
        return asynSuccess;
    // A successful flush changes no counter; a failed one counts as a timeout or an error like any
    // other step.
    asynStatus status = port->ops.flush(port->drvPvt, pasynUser);
    if (status != asynSuccess)
        countFailure(port, status);
    return status;
}

asynStatus doWrite(OctetPort *port, asynUser *pasynUser, const char *buffer,
                   size_t len, size_t *nout)
{
    asynStatus status = port->ops.write(port->drvPvt, pasynUser, buffer, len,
                                        nout);
    if (status == asynSuccess)
        bump(&port->writes);
    else
        countFailure(port, status);
    return status;
}

asynStatus doRead(OctetPort *port, asynUser *pasynUser, char *buffer,
                  size_t len, size_t *nin, int *eom)
{
    asynStatus status = port->ops.read(port->drvPvt, pasynUser, buffer, len,
                                       nin, eom);
    // Only asynSuccess counts as a read. A read that times out after some bytes adds to timeouts,
    // while nin still carries whatever count the driver stored.
    if (status == asynSuccess)
        bump(&port->reads);
    else
        countFailure(port, status);
    return status;
}

// When the port is unknown this returns asynError but still hands out a user, so that the caller
// can read the reason in errorMessage. That user must be given back with disconnect too. Only when
// allocation fails is *ppasynUser null.
asynStatus syncConnect(const char *portName, int addr, asynUser **ppasynUser,
                       const char *drvInfo)
{
    (void)drvInfo;
    if (!ppasynUser)
        return asynError;
    SyncUser *su = userAlloc();
    *ppasynUser = NULL;
    if (!su)
        return asynError;
    // Clears what the previous holder of a recycled user left behind, such as its timeout, reason
    // and userPvt.
    memset(&su->user, 0, sizeof(su->user));
    su->user.errorMessage = su->message;
    su->user.errorMessageSize = sizeof(su->message);
    su->user.timeout = 1.0;
    su->message[0] = '\0';
    su->addr = addr;
    su->next = NULL;
    su->port = portName ? findPort(portName) : NULL;
    *ppasynUser = &su->user;
    if (!su->port) {
        epicsSnprintf(su->message, sizeof(su->message), "port %s not found",
                      portName ? portName : "(null)");
        return asynError;
    }
    return asynSuccess;
}

// Also takes users whose connect failed, as the port is not touched. The pointer must not be used
// afterwards: the same memory may already serve another connect.
asynStatus syncDisconnect(asynUser *pasynUser)
{
    if (!pasynUser)
        return asynError;
    userFree(syncUser(pasynUser));
    return asynSuccess;
}

// The byte count is stored even on failure, and is 0 when no port was reached; nbytesOut may be
// null.
asynStatus syncWrite(asynUser *pasynUser, const char *buffer,
                     size_t buffer_len, double timeout, size_t *nbytesOut)
{
    size_t nout = 0;
    asynStatus status = asynError;
    if (pasynUser) {
        if (OctetPort *port = userPort(pasynUser)) {
            // The timeout is handed to the driver through the user and does not limit the wait for
            // the port lock. It is set before that lock is taken, so one asynUser should serve one
            // thread at a time.
            pasynUser->timeout = timeout;
            epicsGuard<epicsMutex> guard(port->io);
            status = doWrite(port, pasynUser, buffer, buffer_len, &nout);
        }
    }
    if (nbytesOut)
        *nbytesOut = nout;
    return status;
}

asynStatus syncRead(asynUser *pasynUser, char *buffer, size_t buffer_len,
                    double timeout, size_t *nbytesIn, int *eomReason)
{
    size_t nin = 0;
    int eom = 0;
    asynStatus status = asynError;
    if (pasynUser) {
        if (OctetPort *port = userPort(pasynUser)) {
            pasynUser->timeout = timeout;
            epicsGuard<epicsMutex> guard(port->io);
            status = doRead(port, pasynUser, buffer, buffer_len, &nin, &eom);
        }
    }
    if (nbytesIn)
        *nbytesIn = nin;
    if (eomReason)
        *eomReason = eom;
    return status;
}

asynStatus syncWriteRead(asynUser *pasynUser,
                         const char *write_buffer, size_t write_buffer_len,
                         char *read_buffer, size_t read_buffer_len,
                         double timeout, size_t *nbytesOut, size_t *nbytesIn,
                         int *eomReason)
{
    size_t nout = 0, nin = 0;
    int eom = 0;
    asynStatus status = asynError;
    if (pasynUser) {
        if (OctetPort *port = userPort(pasynUser)) {
            pasynUser->timeout = timeout;
            // Held across all three steps, so no other user's request can come between this write
            // and its reply.
            epicsGuard<epicsMutex> guard(port->io);
            // Flushing first lets the driver drop input left from an earlier exchange, which could
            // otherwise be read as this reply. Each later step runs only if the one before
            // succeeded: if the write succeeds and the read times out, writes and timeouts each go
            // up by one and nout keeps the written count.
            status = doFlush(port, pasynUser);
            if (status == asynSuccess)
                status = doWrite(port, pasynUser, write_buffer,
                                 write_buffer_len, &nout);
            if (status == asynSuccess)
                status = doRead(port, pasynUser, read_buffer, read_buffer_len,
                                &nin, &eom);
        }
    }
    if (nbytesOut)
        *nbytesOut = nout;
    if (nbytesIn)
        *nbytesIn = nin;
    if (eomReason)
        *eomReason = eom;
    return status;
}

asynStatus syncFlush(asynUser *pasynUser)
{
    if (!pasynUser)
        return asynError;
    OctetPort *port = userPort(pasynUser);
    if (!port)
        return asynError;
    epicsGuard<epicsMutex> guard(port->io);
    return doFlush(port, pasynUser);
}

asynOctetSyncIO syncIO = {
    syncConnect, syncDisconnect, syncWrite, syncRead, syncWriteRead, syncFlush
};

// Reads the counters one by one without the port lock, so a report does not wait for a slow
// request, but the four numbers may come from slightly different moments.
void reportPort(FILE *fp, int level, OctetPort *port)
{
    fprintf(fp, "Port %s \"%s\"\n", port->name.c_str(), port->info.c_str());
    fprintf(fp, "    writes %lu, reads %lu, timeouts %lu, errors %lu\n",
            counterValue(&port->writes), counterValue(&port->reads),
            counterValue(&port->timeouts), counterValue(&port->errors));
    if (port->ops.report)
        port->ops.report(port->drvPvt, fp, level);
}

} /* namespace */

extern "C" {

epicsShareDef asynOctetSyncIO *pasynOctetSyncIO = &syncIO;

int asynOctetPortRegister(const char *portName, const char *info,
                          const asynOctetPortOps *ops, void *drvPvt)
{
    if (!portName || !*portName) {
        errlogPrintf("asynOctetPortRegister: no port name\n");
        return -1;
    }
    // write and read are called without a null test later, so they are required here; flush and
    // report may be null.
    if (!ops || !ops->write || !ops->read) {
        errlogPrintf("asynOctetPortRegister: %s: no write or read "
                     "operation\n", portName);
        return -1;
    }
    Registry &reg = registry();
    // Held from the duplicate test to the insertion, so two threads cannot both register the same
    // name.
    epicsGuard<epicsMutex> guard(reg.lock);
    if (reg.ports.find(portName) != reg.ports.end()) {
        errlogPrintf("asynOctetPortRegister: port %s already exists\n",
                     portName);
        return -1;
    }
    reg.ports[portName] = new OctetPort(portName, info, *ops, drvPvt);
    return 0;
}

int asynOctetPortExists(const char *portName)
{
    return portName && findPort(portName) ? 1 : 0;
}

void asynReportPorts(FILE *fp, int level, const char *portName)
{
    Registry &reg = registry();
    // Held while the drivers' report functions run, so connects and registrations in other threads
    // wait until the report is done.
    epicsGuard<epicsMutex> guard(reg.lock);
    if (portName && *portName) {
        auto it = reg.ports.find(portName);
        if (it == reg.ports.end())
            fprintf(fp, "asynReport: no port %s\n", portName);
        else
            reportPort(fp, level, it->second);
        return;
    }
    if (reg.ports.empty())
        fprintf(fp, "asynReport: no ports\n");
    for (auto &entry : reg.ports)
        reportPort(fp, level, entry.second);
}

void asynReport(int level, const char *portName)
{
    // epicsGetStdout follows the IOC shell's output redirection, so the report can be sent to a
    // file.
    asynReportPorts(epicsGetStdout(), level, portName);
}

} /* extern "C" */

static const iocshArg asynReportArg0 = { "level", iocshArgInt };
static const iocshArg asynReportArg1 = { "portName", iocshArgString };
static const iocshArg *const asynReportArgs[] = {
    &asynReportArg0, &asynReportArg1
};
// The 2 must match the length of asynReportArgs and the indexes used in asynReportCall.
static const iocshFuncDef asynReportDef = { "asynReport", 2, asynReportArgs };

static void asynReportCall(const iocshArgBuf *args)
{
    // Arguments left out in the shell arrive as 0 and a null string, so a bare "asynReport" lists
    // all ports at level 0.
    asynReport(args[0].ival, args[1].sval);
}

static void asynRegister(void)
{
    iocshRegister(&asynReportDef, asynReportCall);
}
epicsExportRegistrar(asynRegister);
