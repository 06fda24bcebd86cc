/* devBusMappedRegistry.cpp - the named devices, access methods and scan lists.
 *
 * Entries are never removed, so a pointer found once stays valid. The
 * registrar devBusMappedInit creates the registry; as with the real module
 * nothing can be registered or found before it has run (here the IOC stops
 * with a message saying so). After that, lookups and registrations may
 * come from any thread, before or during iocInit.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>
#include <string>

#include <cantProceed.h>
#include <drvSup.h>
#include <epicsAtomic.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <errlog.h>

#include "devBusMappedPriv.h"

#include <epicsExport.h>

namespace {

struct Registry {
    epicsMutexId                              lock;
    std::map<std::string, DevBusMappedDev>    devices;
    std::map<std::string, DevBusMappedAccess> methods;
    std::map<std::string, IOSCANPVT>          scans;
};

EpicsAtomicPtrT   registry;   /* a Registry, set once by the registrar */
epicsThreadOnceId registryOnce = EPICS_THREAD_ONCE_INIT;

Registry *building;

void addBuiltin(const char *name, DevBusMappedAccess acc)
{
    building->methods[name] = acc;
}

void registryInit(void *)
{
    building = new Registry;
    building->lock = epicsMutexMustCreate();
    busMappedBuiltins(addBuiltin);
    epicsAtomicSetPtrT(&registry, building);
}

class Guard {
public:
    explicit Guard(epicsMutexId m) : m_(m) { epicsMutexMustLock(m_); }
    ~Guard() { epicsMutexUnlock(m_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
private:
    epicsMutexId m_;
};

/* The registry; stops the IOC, naming 'caller', before the registrar has
 * run (the real module cannot be used then either). */
Registry *theRegistry(const char *caller)
{
    Registry *r = (Registry *)epicsAtomicGetPtrT(&registry);
    if (!r)
        cantProceed("%s: devBusMapped is not initialised: the registrar "
                    "devBusMappedInit (devBusMapped.dbd) has not run\n", caller);
    return r;
}

long busMappedReport(int level)
{
    Registry *r = (Registry *)epicsAtomicGetPtrT(&registry);
    printf("devBusMapped: bus-mapped registers (DTYP \"BusAddress\")\n");
    if (!r || level < 1)
        return 0;
    Guard g(r->lock);
    for (auto &d : r->devices)
        printf("  device %s at %p\n", d.first.c_str(), (void *)d.second->baseAddr);
    for (auto &m : r->methods)
        printf("  method %s\n", m.first.c_str());
    for (auto &s : r->scans)
        printf("  scan list %s\n", s.first.c_str());
    return 0;
}


/* Adds name -> value to map unless the name is taken; 0 on success. */
template <class T>
int addNamed(std::map<std::string, T> &map, const char *name, T value)
{
    try {
        return map.emplace(name, value).second ? 0 : -1;
    } catch (std::bad_alloc &) {
        return -2;
    }
}

} // namespace

extern "C" {

DevBusMappedDev devBusMappedRegister(const char *name, volatile void *baseAddress)
{
    if (!name || !*name) {
        errlogPrintf("devBusMappedRegister: a device needs a name\n");
        return NULL;
    }
    Registry *r = theRegistry("devBusMappedRegister");
    Guard g(r->lock);

    if (r->devices.count(name)) {
        errlogPrintf("devBusMappedRegister: device \"%s\" is already registered\n", name);
        return NULL;
    }
    DevBusMappedDev dev = (DevBusMappedDev)malloc(sizeof(*dev));
    char *copy = (char *)malloc(strlen(name) + 1);
    epicsMutexId mutex = epicsMutexCreate();
    if (!dev || !copy || !mutex ||
        addNamed(r->devices, name, dev) != 0) {
        errlogPrintf("devBusMappedRegister: no memory for device \"%s\"\n", name);
        if (mutex)
            epicsMutexDestroy(mutex);
        free(copy);
        free(dev);
        return NULL;
    }
    strcpy(copy, name);
    dev->baseAddr = baseAddress;
    dev->mutex = mutex;
    /* The real module leaves udata unset: so that no owner comes to count
     * on a start value, it starts as a pointer nobody may follow. */
    dev->udata = (void *)~(uintptr_t)0;
    dev->name = copy;
    return dev;
}

DevBusMappedDev devBusMappedFind(const char *name)
{
    if (!name)
        return NULL;
    Registry *r = theRegistry("devBusMappedFind");
    Guard g(r->lock);
    auto it = r->devices.find(name);
    return it == r->devices.end() ? NULL : it->second;
}

int devBusMappedRegisterIO(const char *name, DevBusMappedAccess acc)
{
    if (!name || !*name || !acc) {
        errlogPrintf("devBusMappedRegisterIO: a method needs a name and an access table\n");
        return -1;
    }
    Registry *r = theRegistry("devBusMappedRegisterIO");
    Guard g(r->lock);
    int status = addNamed(r->methods, name, acc);
    if (status == -1)
        errlogPrintf("devBusMappedRegisterIO: method \"%s\" is already registered\n", name);
    else if (status)
        errlogPrintf("devBusMappedRegisterIO: no memory for method \"%s\"\n", name);
    return status;
}

int devBusMappedRegisterIOScan(const char *name, IOSCANPVT scan)
{
    if (!name || !*name || !scan) {
        errlogPrintf("devBusMappedRegisterIOScan: a scan list needs a name and an initialised IOSCANPVT\n");
        return -1;
    }
    Registry *r = theRegistry("devBusMappedRegisterIOScan");
    Guard g(r->lock);
    int status = addNamed(r->scans, name, scan);
    if (status == -1)
        errlogPrintf("devBusMappedRegisterIOScan: scan list \"%s\" is already registered\n", name);
    else if (status)
        errlogPrintf("devBusMappedRegisterIOScan: no memory for scan list \"%s\"\n", name);
    return status;
}

} // extern "C"

DevBusMappedAccess busMappedFindMethod(const char *name)
{
    Registry *r = theRegistry("devBusMapped");
    Guard g(r->lock);
    auto it = r->methods.find(name);
    return it == r->methods.end() ? NULL : it->second;
}

int busMappedFindScan(const char *name, IOSCANPVT *pscan)
{
    Registry *r = theRegistry("devBusMapped");
    Guard g(r->lock);
    auto it = r->scans.find(name);
    if (it == r->scans.end())
        return 0;
    *pscan = it->second;
    return 1;
}

namespace {

/* The registrar of devBusMapped.dbd. registerRecordDeviceDriver may run
 * more than once in a process; the registry is made only the first time. */
void devBusMappedInit()
{
    epicsThreadOnce(&registryOnce, registryInit, NULL);
}

/* The driver entry of devBusMapped.dbd, for dbior. */
drvet devBusMapped = { 2, (DRVSUPFUN)busMappedReport, NULL };

} // namespace

extern "C" {
epicsExportRegistrar(devBusMappedInit);
epicsExportAddress(drvet, devBusMapped);
}
