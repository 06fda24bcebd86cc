/* asynOctetSyncIO.cpp - pasynOctetSyncIO over pasynManager.
 *
 * connect binds an asynUser from pasynManager to the port and keeps the
 * port's asynOctet in a small record of its own, taken from a free list so
 * that connect-exchange-disconnect does not allocate. Every call locks the
 * port with queueLockPort, which also brings up a port that lost its
 * connection.
 */
#include <string.h>

#include <epicsMutex.h>
#include <epicsStdio.h>

#define epicsExportSharedSymbols
#include <shareLib.h>
#include "asynDriver.h"
#include "asynOctet.h"
#include "asynOctetSyncIO.h"
#include "asynFreeList.h"

namespace {

struct IoPvt {
    asynOctet *octet;
    void      *octetPvt;
    IoPvt     *next;                /* on the free list */
};

AsynFreeList<IoPvt> &freeIo()
{
    static AsynFreeList<IoPvt> *list = new AsynFreeList<IoPvt>;
    return *list;
}

IoPvt *ioTake()
{
    IoPvt *io = freeIo().take();
    io->octet = NULL;
    io->octetPvt = NULL;
    io->next = NULL;
    return io;
}

void ioGive(IoPvt *io)
{
    freeIo().give(io);
}

inline IoPvt *ioOf(asynUser *pasynUser)
{
    return static_cast<IoPvt *>(pasynUser->userPvt);
}

asynStatus connect(const char *port, int addr, asynUser **ppasynUser,
                   const char *drvInfo)
{
    (void)drvInfo;      /* no port here offers asynDrvUser */
    asynUser *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    IoPvt *io = ioTake();
    pasynUser->userPvt = io;
    *ppasynUser = pasynUser;
    asynStatus status = pasynManager->connectDevice(pasynUser, port, addr);
    if (status != asynSuccess)
        return status;
    if (!pasynManager->findInterface(pasynUser, asynCommonType, 1)) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "%s interface not supported", asynCommonType);
        return asynError;
    }
    asynInterface *iface = pasynManager->findInterface(pasynUser,
                                                       asynOctetType, 1);
    if (!iface) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "%s interface not supported", asynOctetType);
        return asynError;
    }
    io->octet = static_cast<asynOctet *>(iface->pinterface);
    io->octetPvt = iface->drvPvt;
    return asynSuccess;
}

asynStatus disconnect(asynUser *pasynUser)
{
    IoPvt *io = ioOf(pasynUser);
    asynStatus status = pasynManager->freeAsynUser(pasynUser);
    if (status != asynSuccess)
        return status;
    ioGive(io);
    return asynSuccess;
}

/* Unlocks and gives the first failure: the step's, else the unlock's. */
asynStatus unlockWith(asynUser *pasynUser, asynStatus status)
{
    asynStatus unlockStatus = pasynManager->queueUnlockPort(pasynUser);
    return unlockStatus != asynSuccess ? unlockStatus : status;
}

asynStatus writeRead(asynUser *pasynUser,
                     const char *write_buffer, size_t write_buffer_len,
                     char *read_buffer, size_t read_buffer_len,
                     double timeout, size_t *nbytesOut, size_t *nbytesIn,
                     int *eomReason)
{
    IoPvt *io = ioOf(pasynUser);
    /* a caller that looks at the counts after a failure sees nothing */
    *nbytesOut = 0;
    *nbytesIn = 0;
    if (eomReason)
        *eomReason = 0;
    pasynUser->timeout = timeout;
    asynStatus status = pasynManager->queueLockPort(pasynUser);
    if (status != asynSuccess)
        return status;
    status = io->octet->flush(io->octetPvt, pasynUser);
    if (status == asynSuccess)
        status = io->octet->write(io->octetPvt, pasynUser, write_buffer,
                                  write_buffer_len, nbytesOut);
    if (status == asynSuccess)
        status = io->octet->read(io->octetPvt, pasynUser, read_buffer,
                                 read_buffer_len, nbytesIn, eomReason);
    return unlockWith(pasynUser, status);
}

asynOctetSyncIO syncIO = { connect, disconnect, writeRead };

} /* namespace */

epicsShareDef asynOctetSyncIO *pasynOctetSyncIO = &syncIO;
