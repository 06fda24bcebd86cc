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
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <epicsAtomic.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsStdio.h>

#define epicsExportSharedSymbols
#include <shareLib.h>
#include "asynDriver.h"
#include "asynFreeList.h"

namespace {

enum { messageSize = 160 };

struct Port {
    std::string                  name;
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

} /* namespace */

epicsShareDef asynManager *pasynManager = &manager;
