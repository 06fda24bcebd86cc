/* devBusMappedRegistry.cpp - the named devices, access methods and scan lists.
 *
 * Entries are never removed, so a pointer found once stays valid. Lookups
 * and registrations may come from any thread, before or during iocInit.
 */
#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>
#include <string>

#include <epicsMutex.h>
#include <epicsThread.h>
#include <errlog.h>

#include "devBusMappedPriv.h"

namespace {

struct Registry {
    epicsMutexId                              lock;
    std::map<std::string, DevBusMappedDev>    devices;
    std::map<std::string, DevBusMappedAccess> methods;
    std::map<std::string, IOSCANPVT>          scans;
};

Registry         *registry;
epicsThreadOnceId registryOnce = EPICS_THREAD_ONCE_INIT;

void addBuiltin(const char *name, DevBusMappedAccess acc)
{
    registry->methods[name] = acc;
}

void registryInit(void *)
{
    registry = new Registry;
    registry->lock = epicsMutexMustCreate();
    busMappedBuiltins(addBuiltin);
}

Registry *theRegistry()
{
    epicsThreadOnce(&registryOnce, registryInit, NULL);
    return registry;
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
    Registry *r = theRegistry();
    Guard g(r->lock);

    if (r->devices.count(name)) {
        errlogPrintf("devBusMappedRegister: device \"%s\" is already registered\n", name);
        return NULL;
    }
    DevBusMappedDev dev = (DevBusMappedDev)calloc(1, sizeof(*dev));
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
    dev->udata = NULL;
    dev->name = copy;
    return dev;
}

DevBusMappedDev devBusMappedFind(const char *name)
{
    if (!name)
        return NULL;
    Registry *r = theRegistry();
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
    Registry *r = theRegistry();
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
    Registry *r = theRegistry();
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
    Registry *r = theRegistry();
    Guard g(r->lock);
    auto it = r->methods.find(name);
    return it == r->methods.end() ? NULL : it->second;
}

int busMappedFindScan(const char *name, IOSCANPVT *pscan)
{
    Registry *r = theRegistry();
    Guard g(r->lock);
    auto it = r->scans.find(name);
    if (it == r->scans.end())
        return 0;
    *pscan = it->second;
    return 1;
}
