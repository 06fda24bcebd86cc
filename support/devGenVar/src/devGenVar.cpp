/* devGenVar.cpp - the registry of named generic-variable arrays.
 *
 * The arrays stay the owner's: the registry keeps their address and
 * length under a copy of the name. Entries are never removed.
 */
#include <map>
#include <new>
#include <string>
#include <utility>

#include <epicsMutex.h>
#include <epicsThread.h>
#include <errlog.h>

#include "devGenVarPriv.h"

namespace {

// Registration and lookup share one map, created by whichever call comes first and accessed only
// under its lock. devGenVarRegister adds a name once; genVarFind copies out the array's address
// and length. The lock does not cover the variables themselves.
struct Registry {
    epicsMutexId                                          lock;
    std::map<std::string, std::pair<DevGenVar, int> >     arrays;
};

Registry         *registry;
epicsThreadOnceId registryOnce = EPICS_THREAD_ONCE_INIT;

void registryInit(void *)
{
    registry = new Registry;
    registry->lock = epicsMutexMustCreate();
}

Registry *theRegistry()
{
    // Concurrent first callers wait here until registryInit has finished, so none gets a null
    // registry.
    epicsThreadOnce(&registryOnce, registryInit, NULL);
    return registry;
}

} // namespace

extern "C" {

long devGenVarRegister(const char *name, DevGenVar p, int n)
{
    // Tested before the other arguments, so an empty array succeeds even with a null name or
    // pointer.
    if (n == 0)
        return 0;
    if (!name || !*name || !p || n < 0) {
        errlogPrintf("devGenVarRegister: needs a name and at least one variable\n");
        return -1;
    }
    Registry *r = theRegistry();
    long status;
    epicsMutexMustLock(r->lock);
    // A taken name keeps its first entry and gives -1. Catching bad_alloc lets the unlock below
    // run.
    try {
        status = r->arrays.emplace(name, std::make_pair(p, n)).second ? 0 : -1;
    } catch (std::bad_alloc &) {
        status = -2;
    }
    epicsMutexUnlock(r->lock);
    if (status == -1)
        errlogPrintf("devGenVarRegister: \"%s\" is already registered\n", name);
    else if (status)
        errlogPrintf("devGenVarRegister: no memory for \"%s\"\n", name);
    return status;
}

} // extern "C"

int genVarFind(const char *name, DevGenVar *pfirst, int *pn)
{
    Registry *r = theRegistry();
    int found = 0;
    epicsMutexMustLock(r->lock);
    auto it = r->arrays.find(name);
    // On a miss *pfirst and *pn stay untouched, so callers must test the result first.
    if (it != r->arrays.end()) {
        *pfirst = it->second.first;
        *pn = it->second.second;
        found = 1;
    }
    epicsMutexUnlock(r->lock);
    return found;
}
