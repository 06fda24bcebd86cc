/* asynManager.cpp - ports, asynUsers and the port lock: pasynManager.
 *
 * A port is a name, its interfaces, a connected flag and two mutexes: one
 * for its own state and the port lock that users hold around I/O. Ports
 * live until the process ends, so a user keeps a plain pointer to its port.
 *
 * There is no port thread: queueLockPort takes the port lock in the
 * caller's thread, which is what the caller sees of asyn's queue anyway.
 * A port that is not connected is not locked (asynDisconnected), except
 * that one with autoConnect is first connected through its asynCommon
 * connect, when its asynCommon is registered and again on the first use
 * after it disconnected. A disabled port is not locked by queueLockPort
 * (asynDisabled); lockPort, which is for code that does its own checks,
 * takes the lock of any port, connected, enabled or not.
 *
 * In asyn a queued request is run by the port's thread, which lets the
 * port lock go after each one, so a thread waiting in lockPort gets the
 * lock before the next queued request, however fast they come. Here
 * queueLockPort gives way in the same manner: while a thread waits in
 * lockPort it does not take the lock.
 */
#include <stdarg.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <epicsAtomic.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsString.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <errlog.h>

#define epicsExportSharedSymbols
#include <shareLib.h>
#include "asynDriver.h"
#include "asynFreeList.h"

namespace {

enum { messageSize = 160 };

/* A port's trace settings, or the global ones (users not connected). The
 * masks and the size are read without the trace lock (asynPrint does, on
 * every call) and so kept with epicsAtomic; out and fp under the lock. */
struct Trace {
    enum Out { toErrlog, toStdout, toStderr, toFile };
    int    mask = ASYN_TRACE_ERROR;
    int    ioMask = ASYN_TRACEIO_NODATA;
    int    infoMask = ASYN_TRACEINFO_TIME;
    size_t truncate = 80;
    Out    out = toStderr;
    FILE  *fp = NULL;       /* toFile: opened by asynSetTraceFile, closed here */
};

struct Port {
    std::string                  name;
    Trace                        trace;
    int                          attributes;
    bool                         autoConnect;
    epicsMutex                   state;     /* guards interfaces */
    epicsMutex                   io;        /* the port lock */
    epicsEvent                   lockTaken; /* a lockPort waiter has the lock */
    int                          lockWaiting = 0;    /* epicsAtomic: threads in lockPort */
    std::vector<asynInterface *> interfaces;
    asynInterface               *common = NULL;
    asynUser                    *connectUser = NULL;
    int                          connected = 0;      /* epicsAtomic */
    int                          enabled = 1;        /* epicsAtomic */
    size_t                       numberConnects = 0; /* epicsAtomic */

    Port(const char *n, int attr, bool autoConn)
        : name(n), attributes(attr), autoConnect(autoConn) {}
};

struct Registry {
    epicsMutex                                  lock;
    std::map<std::string, Port *> byName;
    std::vector<Port *>                         inOrder;
};

/* Never destroyed: other threads may still use ports while the process
 * exits. */
Registry &registry()
{
    static Registry *reg = new Registry;
    return *reg;
}

Port *findPort(const char *name)
{
    if (!name)
        return NULL;
    Registry &reg = registry();
    epicsGuard<epicsMutex> guard(reg.lock);
    auto it = reg.byName.find(name);
    return it == reg.byName.end() ? NULL : it->second;
}

/* What createAsynUser hands out; the asynUser comes first so that the
 * two pointers convert. */
struct UserPvt {
    asynUser user;
    Port    *port;
    int      addr;
    UserPvt *next;                  /* on the free list */
    char     message[messageSize + 1];
};

/* Given-back users wait here for the next createAsynUser; never freed, so
 * that users given back at exit still find it. */
AsynFreeList<UserPvt> &freeUsers()
{
    static AsynFreeList<UserPvt> *list = new AsynFreeList<UserPvt>;
    return *list;
}

inline UserPvt *pvtOf(asynUser *pasynUser)
{
    return reinterpret_cast<UserPvt *>(pasynUser);
}

void setMessage(asynUser *pasynUser, const char *format, const char *name)
{
    epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                  format, name);
}

/* The port of a user, or null with the reason in its errorMessage. */
Port *portOf(asynUser *pasynUser, const char *what)
{
    Port *port = pvtOf(pasynUser)->port;
    if (!port)
        setMessage(pasynUser, "%s: asynUser is not connected to a port",
                   what);
    return port;
}

bool isConnectedNow(Port *port)
{
    return epicsAtomicGetIntT(&port->connected) != 0;
}

/* Calls the driver's connect; the caller holds the port lock. */
void connectPort(Port *port)
{
    if (!port->common || isConnectedNow(port))
        return;
    asynCommon *common = static_cast<asynCommon *>(port->common->pinterface);
    port->connectUser->errorMessage[0] = '\0';
    port->connectUser->timeout = 1.0;
    common->connect(port->common->drvPvt, port->connectUser);
}

/* ---------------------------------------------------------------------- */

void report(FILE *fp, int details, const char *portName)
{
    std::vector<Port *> ports;
    if (portName && *portName) {
        Port *port = findPort(portName);
        if (!port) {
            fprintf(fp, "asynManager report: port %s not found\n", portName);
            return;
        }
        ports.push_back(port);
    } else {
        Registry &reg = registry();
        epicsGuard<epicsMutex> guard(reg.lock);
        ports = reg.inOrder;
    }
    for (Port *port : ports) {
        fprintf(fp, "%s multiDevice:%s canBlock:%s autoConnect:%s\n",
                port->name.c_str(),
                (port->attributes & ASYN_MULTIDEVICE) ? "Yes" : "No",
                (port->attributes & ASYN_CANBLOCK) ? "Yes" : "No",
                port->autoConnect ? "Yes" : "No");
        if (details >= 1)
            fprintf(fp, "    enabled:%s connected:%s numberConnects %lu\n",
                    epicsAtomicGetIntT(&port->enabled) ? "Yes" : "No",
                    isConnectedNow(port) ? "Yes" : "No",
                    (unsigned long)epicsAtomicGetSizeT(&port->numberConnects));
        asynInterface *common;
        {
            epicsGuard<epicsMutex> guard(port->state);
            common = port->common;
        }
        if (common) {
            asynCommon *methods = static_cast<asynCommon *>(common->pinterface);
            methods->report(common->drvPvt, fp, details);
        }
    }
}

asynUser *createAsynUser(userCallback process, userCallback timeout)
{
    (void)process;
    (void)timeout;
    UserPvt *pvt = freeUsers().take();
    memset(&pvt->user, 0, sizeof(pvt->user));
    pvt->user.errorMessage = pvt->message;
    pvt->user.errorMessageSize = messageSize;
    pvt->message[0] = '\0';
    pvt->port = NULL;
    pvt->addr = -1;
    pvt->next = NULL;
    return &pvt->user;
}

asynStatus disconnect(asynUser *pasynUser)
{
    UserPvt *pvt = pvtOf(pasynUser);
    if (!pvt->port) {
        setMessage(pasynUser, "%s: not connected", "disconnect");
        return asynError;
    }
    pvt->port = NULL;
    pvt->addr = -1;
    return asynSuccess;
}

asynStatus freeAsynUser(asynUser *pasynUser)
{
    UserPvt *pvt = pvtOf(pasynUser);
    if (pvt->port && disconnect(pasynUser) != asynSuccess)
        return asynError;
    freeUsers().give(pvt);
    return asynSuccess;
}

asynStatus connectDevice(asynUser *pasynUser, const char *portName, int addr)
{
    UserPvt *pvt = pvtOf(pasynUser);
    if (!portName) {
        setMessage(pasynUser, "%s: no port name", "connectDevice");
        return asynError;
    }
    Port *port = findPort(portName);
    if (!port) {
        setMessage(pasynUser, "connectDevice: port %s not found", portName);
        return asynError;
    }
    if (pvt->port) {
        setMessage(pasynUser, "connectDevice: asynUser already connected "
                   "to port %s", pvt->port->name.c_str());
        return asynError;
    }
    pvt->port = port;
    pvt->addr = addr;
    return asynSuccess;
}

asynInterface *findInterface(asynUser *pasynUser, const char *interfaceType,
                             int interposeInterfaceOK)
{
    (void)interposeInterfaceOK;
    Port *port = portOf(pasynUser, "findInterface");
    if (!port || !interfaceType)
        return NULL;
    epicsGuard<epicsMutex> guard(port->state);
    for (asynInterface *iface : port->interfaces) {
        if (strcmp(iface->interfaceType, interfaceType) == 0)
            return iface;
    }
    return NULL;
}

asynStatus lockPort(asynUser *pasynUser)
{
    Port *port = portOf(pasynUser, "lockPort");
    if (!port)
        return asynError;
    epicsAtomicIncrIntT(&port->lockWaiting);
    port->io.lock();
    if (epicsAtomicDecrIntT(&port->lockWaiting) == 0)
        port->lockTaken.signal();
    return asynSuccess;
}

asynStatus unlockPort(asynUser *pasynUser)
{
    Port *port = portOf(pasynUser, "unlockPort");
    if (!port)
        return asynError;
    port->io.unlock();
    return asynSuccess;
}

asynStatus queueLockPort(asynUser *pasynUser)
{
    Port *port = portOf(pasynUser, "queueLockPort");
    if (!port)
        return asynError;
    if (!epicsAtomicGetIntT(&port->enabled)) {
        setMessage(pasynUser, "port %s disabled", port->name.c_str());
        return asynDisabled;
    }
    while (epicsAtomicGetIntT(&port->lockWaiting) > 0)
        port->lockTaken.wait(0.01);
    port->io.lock();
    if (!isConnectedNow(port) && port->autoConnect)
        connectPort(port);
    if (!isConnectedNow(port)) {
        port->io.unlock();
        setMessage(pasynUser, "port %s not connected", port->name.c_str());
        return asynDisconnected;
    }
    return asynSuccess;
}

asynStatus queueUnlockPort(asynUser *pasynUser)
{
    return unlockPort(pasynUser);
}

asynStatus registerPort(const char *portName, int attributes,
                        int autoConnect, unsigned int priority,
                        unsigned int stackSize)
{
    (void)priority;
    (void)stackSize;
    if (!portName || !*portName) {
        printf("registerPort: no port name\n");
        return asynError;
    }
    Registry &reg = registry();
    epicsGuard<epicsMutex> guard(reg.lock);
    if (reg.byName.find(portName) != reg.byName.end()) {
        printf("registerPort: port %s already registered\n", portName);
        return asynError;
    }
    Port *port = new Port(portName, attributes, autoConnect != 0);
    port->connectUser = createAsynUser(NULL, NULL);
    pvtOf(port->connectUser)->port = port;
    reg.byName[portName] = port;
    reg.inOrder.push_back(port);
    return asynSuccess;
}

asynStatus registerInterface(const char *portName,
                             asynInterface *pasynInterface)
{
    Port *port = findPort(portName);
    if (!port) {
        printf("registerInterface: port %s not registered\n",
               portName ? portName : "(null)");
        return asynError;
    }
    if (!pasynInterface || !pasynInterface->interfaceType ||
        !pasynInterface->pinterface) {
        printf("registerInterface: port %s: no interface\n", portName);
        return asynError;
    }
    bool isCommon = strcmp(pasynInterface->interfaceType, asynCommonType) == 0;
    {
        epicsGuard<epicsMutex> guard(port->state);
        for (asynInterface *iface : port->interfaces) {
            if (strcmp(iface->interfaceType,
                       pasynInterface->interfaceType) == 0) {
                printf("registerInterface: port %s already has an "
                       "interface %s\n", portName,
                       pasynInterface->interfaceType);
                return asynError;
            }
        }
        port->interfaces.push_back(pasynInterface);
        if (isCommon)
            port->common = pasynInterface;
    }
    if (isCommon && port->autoConnect) {
        epicsGuard<epicsMutex> guard(port->io);
        connectPort(port);
    }
    return asynSuccess;
}

asynStatus exceptionConnect(asynUser *pasynUser)
{
    Port *port = portOf(pasynUser, "exceptionConnect");
    if (!port)
        return asynError;
    if (epicsAtomicCmpAndSwapIntT(&port->connected, 0, 1) != 0) {
        setMessage(pasynUser, "exceptionConnect: port %s already connected",
                   port->name.c_str());
        return asynError;
    }
    epicsAtomicIncrSizeT(&port->numberConnects);
    return asynSuccess;
}

asynStatus exceptionDisconnect(asynUser *pasynUser)
{
    Port *port = portOf(pasynUser, "exceptionDisconnect");
    if (!port)
        return asynError;
    if (epicsAtomicCmpAndSwapIntT(&port->connected, 1, 0) != 1) {
        setMessage(pasynUser, "exceptionDisconnect: port %s not connected",
                   port->name.c_str());
        return asynError;
    }
    return asynSuccess;
}

asynStatus enable(asynUser *pasynUser, int yesNo)
{
    Port *port = portOf(pasynUser, "enable");
    if (!port)
        return asynError;
    epicsAtomicSetIntT(&port->enabled, yesNo ? 1 : 0);
    return asynSuccess;
}

asynStatus isEnabled(asynUser *pasynUser, int *yesNo)
{
    Port *port = portOf(pasynUser, "isEnabled");
    if (!port)
        return asynError;
    *yesNo = epicsAtomicGetIntT(&port->enabled);
    return asynSuccess;
}

asynStatus isConnected(asynUser *pasynUser, int *yesNo)
{
    Port *port = portOf(pasynUser, "isConnected");
    if (!port)
        return asynError;
    *yesNo = isConnectedNow(port) ? 1 : 0;
    return asynSuccess;
}

asynManager manager = {
    report, createAsynUser, freeAsynUser, connectDevice, disconnect,
    findInterface, lockPort, unlockPort, queueLockPort, queueUnlockPort,
    registerPort, registerInterface,
    exceptionConnect, exceptionDisconnect, enable, isConnected, isEnabled
};

/* ---------------------------------------------------------------------- */
/* asynTrace                                                               */

Trace &globalTrace()
{
    static Trace *trace = new Trace;
    return *trace;
}

/* One lock for every trace: settings change and messages go out whole. */
epicsMutex &traceLockOf()
{
    static epicsMutex *lock = new epicsMutex;
    return *lock;
}

Trace &traceOf(asynUser *pasynUser)
{
    Port *port = pasynUser ? pvtOf(pasynUser)->port : NULL;
    return port ? port->trace : globalTrace();
}

asynStatus traceLock(asynUser *)
{
    traceLockOf().lock();
    return asynSuccess;
}

asynStatus traceUnlock(asynUser *)
{
    traceLockOf().unlock();
    return asynSuccess;
}

/* A null user sets the global trace; one that is not connected, nothing. */
Trace *traceToSet(asynUser *pasynUser, const char *what)
{
    if (!pasynUser)
        return &globalTrace();
    if (!pvtOf(pasynUser)->port) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "asynManager:%s -- not connected to port.", what);
        return NULL;
    }
    return &pvtOf(pasynUser)->port->trace;
}

asynStatus setTraceMask(asynUser *pasynUser, int mask)
{
    Trace *t = traceToSet(pasynUser, "setTraceMask");
    if (!t)
        return asynError;
    epicsAtomicSetIntT(&t->mask, mask);
    return asynSuccess;
}

int getTraceMask(asynUser *pasynUser)
{
    return epicsAtomicGetIntT(&traceOf(pasynUser).mask);
}

asynStatus setTraceIOMask(asynUser *pasynUser, int mask)
{
    Trace *t = traceToSet(pasynUser, "setTraceIOMask");
    if (!t)
        return asynError;
    epicsAtomicSetIntT(&t->ioMask, mask);
    return asynSuccess;
}

int getTraceIOMask(asynUser *pasynUser)
{
    return epicsAtomicGetIntT(&traceOf(pasynUser).ioMask);
}

asynStatus setTraceInfoMask(asynUser *pasynUser, int mask)
{
    Trace *t = traceToSet(pasynUser, "setTraceInfoMask");
    if (!t)
        return asynError;
    epicsAtomicSetIntT(&t->infoMask, mask);
    return asynSuccess;
}

int getTraceInfoMask(asynUser *pasynUser)
{
    return epicsAtomicGetIntT(&traceOf(pasynUser).infoMask);
}

/* null: the error log; stdout, stderr: those; else a file that the trace
 * owns from now on and closes when another takes its place. */
asynStatus setTraceFile(asynUser *pasynUser, FILE *fp)
{
    Trace &t = traceOf(pasynUser);
    epicsGuard<epicsMutex> guard(traceLockOf());
    if (t.out == Trace::toFile && t.fp && t.fp != fp)
        fclose(t.fp);
    t.fp = NULL;
    if (!fp)
        t.out = Trace::toErrlog;
    else if (fp == stdout)
        t.out = Trace::toStdout;
    else if (fp == stderr)
        t.out = Trace::toStderr;
    else {
        t.out = Trace::toFile;
        t.fp  = fp;
    }
    return asynSuccess;
}

FILE *traceFileOf(const Trace &t)
{
    switch (t.out) {
    case Trace::toStdout: return stdout;
    case Trace::toStderr: return stderr;
    case Trace::toFile:   return t.fp;
    default:              return NULL;
    }
}

FILE *getTraceFile(asynUser *pasynUser)
{
    return traceFileOf(traceOf(pasynUser));
}

asynStatus setTraceIOTruncateSize(asynUser *pasynUser, size_t size)
{
    epicsAtomicSetSizeT(&traceOf(pasynUser).truncate, size);
    return asynSuccess;
}

size_t getTraceIOTruncateSize(asynUser *pasynUser)
{
    return epicsAtomicGetSizeT(&traceOf(pasynUser).truncate);
}

void appendf(std::string &s, const char *format, ...) EPICS_PRINTF_STYLE(2, 3);

void appendv(std::string &s, const char *format, va_list pvar)
{
    char    small[256];
    va_list again;

    va_copy(again, pvar);
    int n = epicsVsnprintf(small, sizeof(small), format, pvar);
    if (n >= 0 && (size_t)n < sizeof(small)) {
        s += small;
    } else if (n > 0) {
        std::vector<char> big((size_t)n + 1);
        epicsVsnprintf(&big[0], big.size(), format, again);
        s += &big[0];
    }
    va_end(again);
}

void appendf(std::string &s, const char *format, ...)
{
    va_list pvar;
    va_start(pvar, format);
    appendv(s, format, pvar);
    va_end(pvar);
}

/* What precedes a message, as the info mask asks. */
void tracePrefix(std::string &s, const Trace &t, asynUser *pasynUser,
                 const char *file, int line)
{
    int info = epicsAtomicGetIntT(&t.infoMask);

    if (info & ASYN_TRACEINFO_TIME) {
        epicsTimeStamp now;
        char           text[40] = "";

        if (epicsTimeGetCurrent(&now) == 0)
            epicsTimeToStrftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S.%03f", &now);
        appendf(s, "%s ", text);
    }
    if ((info & ASYN_TRACEINFO_PORT) && pasynUser && pvtOf(pasynUser)->port)
        appendf(s, "[%s,%d,%d] ", pvtOf(pasynUser)->port->name.c_str(),
                pvtOf(pasynUser)->addr, pasynUser->reason);
    if (info & ASYN_TRACEINFO_SOURCE) {
        const char *base = file ? strrchr(file, '/') : NULL;
        appendf(s, "[%s:%d] ", base ? base + 1 : file ? file : "", line);
    }
    if (info & ASYN_TRACEINFO_THREAD)
        appendf(s, "[%s,%p,%u] ", epicsThreadGetNameSelf(), (void *)epicsThreadGetIdSelf(),
                epicsThreadGetPrioritySelf());
}

int traceEmit(const Trace &t, const std::string &s)
{
    FILE *fp = traceFileOf(t);
    if (!fp) {
        errlogPrintf("%s", s.c_str());
        return (int)s.size();
    }
    fputs(s.c_str(), fp);
    fflush(fp);
    return (int)s.size();
}

int vprintSource(asynUser *pasynUser, int reason, const char *file, int line,
                 const char *pformat, va_list pvar)
{
    Trace &t = traceOf(pasynUser);
    if (!(reason & epicsAtomicGetIntT(&t.mask)))
        return 0;
    epicsGuard<epicsMutex> guard(traceLockOf());
    std::string s;
    tracePrefix(s, t, pasynUser, file, line);
    appendv(s, pformat, pvar);
    return traceEmit(t, s);
}

int printSource(asynUser *pasynUser, int reason, const char *file, int line,
                const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    int n = vprintSource(pasynUser, reason, file, line, pformat, pvar);
    va_end(pvar);
    return n;
}

int vprint(asynUser *pasynUser, int reason, const char *pformat, va_list pvar)
{
    return vprintSource(pasynUser, reason, "", 0, pformat, pvar);
}

int print(asynUser *pasynUser, int reason, const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    int n = vprintSource(pasynUser, reason, "", 0, pformat, pvar);
    va_end(pvar);
    return n;
}

/* The message, then the first 'truncate' bytes of the buffer in each form
 * the I/O mask asks for: as text, escaped, in hex (20 bytes a line). */
int vprintIOSource(asynUser *pasynUser, int reason, const char *buffer, size_t len,
                   const char *file, int line, const char *pformat, va_list pvar)
{
    Trace &t = traceOf(pasynUser);
    if (!(reason & epicsAtomicGetIntT(&t.mask)))
        return 0;
    epicsGuard<epicsMutex> guard(traceLockOf());
    std::string s;
    int         ioMask = epicsAtomicGetIntT(&t.ioMask);
    size_t      truncate = epicsAtomicGetSizeT(&t.truncate);
    size_t      n = len < truncate ? len : truncate;

    tracePrefix(s, t, pasynUser, file, line);
    appendv(s, pformat, pvar);
    if ((ioMask & ASYN_TRACEIO_ASCII) && n > 0) {
        s.append(buffer, n);
        s += '\n';
    }
    if ((ioMask & ASYN_TRACEIO_ESCAPE) && n > 0) {
        std::vector<char> esc(4 * n + 1);
        epicsStrSnPrintEscaped(&esc[0], esc.size(), buffer, n);
        s += &esc[0];
        s += '\n';
    }
    if ((ioMask & ASYN_TRACEIO_HEX) && truncate > 0) {
        for (size_t k = 0; k < n; k++) {
            if (k % 20 == 0)
                s += '\n';
            appendf(s, "%2.2x ", (unsigned char)buffer[k]);
        }
        s += '\n';
    }
    if (ioMask == 0 || truncate == 0)
        s += '\n';
    return traceEmit(t, s);
}

int printIOSource(asynUser *pasynUser, int reason, const char *buffer, size_t len,
                  const char *file, int line, const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    int n = vprintIOSource(pasynUser, reason, buffer, len, file, line, pformat, pvar);
    va_end(pvar);
    return n;
}

int vprintIO(asynUser *pasynUser, int reason, const char *buffer, size_t len,
             const char *pformat, va_list pvar)
{
    return vprintIOSource(pasynUser, reason, buffer, len, "", 0, pformat, pvar);
}

int printIO(asynUser *pasynUser, int reason, const char *buffer, size_t len,
            const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    int n = vprintIOSource(pasynUser, reason, buffer, len, "", 0, pformat, pvar);
    va_end(pvar);
    return n;
}

asynTrace trace = {
    traceLock, traceUnlock,
    setTraceMask, getTraceMask, setTraceIOMask, getTraceIOMask,
    setTraceInfoMask, getTraceInfoMask, setTraceFile, getTraceFile,
    setTraceIOTruncateSize, getTraceIOTruncateSize,
    print, printSource, vprint, vprintSource,
    printIO, printIOSource, vprintIO, vprintIOSource
};

} /* namespace */

epicsShareDef asynManager *pasynManager = &manager;
epicsShareDef asynTrace   *pasynTrace = &trace;
