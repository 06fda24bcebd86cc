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

asynStatus write(asynUser *pasynUser, char const *buffer, size_t buffer_len,
                 double timeout, size_t *nbytesTransferred)
{
    IoPvt *io = ioOf(pasynUser);
    pasynUser->timeout = timeout;
    asynStatus status = pasynManager->queueLockPort(pasynUser);
    if (status != asynSuccess)
        return status;
    status = io->octet->write(io->octetPvt, pasynUser, buffer, buffer_len,
                              nbytesTransferred);
    return unlockWith(pasynUser, status);
}

asynStatus read(asynUser *pasynUser, char *buffer, size_t buffer_len,
                double timeout, size_t *nbytesTransferred, int *eomReason)
{
    IoPvt *io = ioOf(pasynUser);
    pasynUser->timeout = timeout;
    asynStatus status = pasynManager->queueLockPort(pasynUser);
    if (status != asynSuccess)
        return status;
    status = io->octet->read(io->octetPvt, pasynUser, buffer, buffer_len,
                             nbytesTransferred, eomReason);
    return unlockWith(pasynUser, status);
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

asynStatus flush(asynUser *pasynUser)
{
    IoPvt *io = ioOf(pasynUser);
    pasynUser->timeout = 1.0;
    asynStatus status = pasynManager->queueLockPort(pasynUser);
    if (status != asynSuccess)
        return status;
    status = io->octet->flush(io->octetPvt, pasynUser);
    return unlockWith(pasynUser, status);
}

/* The end-of-string calls go to the driver under lockPort; a driver
 * without them does not support them. */
asynStatus eosMissing(asynUser *pasynUser, const char *what)
{
    epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                  "%s not supported by the port", what);
    return asynError;
}

template <typename Call>
asynStatus eosCall(asynUser *pasynUser, bool present, const char *what,
                   Call call)
{
    asynStatus status = pasynManager->lockPort(pasynUser);
    if (status != asynSuccess)
        return status;
    status = present ? call() : eosMissing(pasynUser, what);
    asynStatus unlockStatus = pasynManager->unlockPort(pasynUser);
    return unlockStatus != asynSuccess ? unlockStatus : status;
}

asynStatus setInputEos(asynUser *pasynUser, const char *eos, int eoslen)
{
    IoPvt *io = ioOf(pasynUser);
    return eosCall(pasynUser, io->octet && io->octet->setInputEos,
                   "setInputEos", [&] {
        return io->octet->setInputEos(io->octetPvt, pasynUser, eos, eoslen);
    });
}

asynStatus getInputEos(asynUser *pasynUser, char *eos, int eossize,
                       int *eoslen)
{
    IoPvt *io = ioOf(pasynUser);
    return eosCall(pasynUser, io->octet && io->octet->getInputEos,
                   "getInputEos", [&] {
        return io->octet->getInputEos(io->octetPvt, pasynUser, eos, eossize,
                                      eoslen);
    });
}

asynStatus setOutputEos(asynUser *pasynUser, const char *eos, int eoslen)
{
    IoPvt *io = ioOf(pasynUser);
    return eosCall(pasynUser, io->octet && io->octet->setOutputEos,
                   "setOutputEos", [&] {
        return io->octet->setOutputEos(io->octetPvt, pasynUser, eos, eoslen);
    });
}

asynStatus getOutputEos(asynUser *pasynUser, char *eos, int eossize,
                        int *eoslen)
{
    IoPvt *io = ioOf(pasynUser);
    return eosCall(pasynUser, io->octet && io->octet->getOutputEos,
                   "getOutputEos", [&] {
        return io->octet->getOutputEos(io->octetPvt, pasynUser, eos, eossize,
                                       eoslen);
    });
}

/* connect, one call, disconnect */
template <typename Call>
asynStatus once(const char *port, int addr, const char *drvInfo, Call call)
{
    asynUser *pasynUser = NULL;
    asynStatus status = connect(port, addr, &pasynUser, drvInfo);
    if (status == asynSuccess)
        status = call(pasynUser);
    disconnect(pasynUser);
    return status;
}

asynStatus writeOnce(const char *port, int addr, char const *buffer,
                     size_t buffer_len, double timeout,
                     size_t *nbytesTransferred, const char *drvInfo)
{
    return once(port, addr, drvInfo, [&](asynUser *u) {
        return write(u, buffer, buffer_len, timeout, nbytesTransferred);
    });
}

asynStatus readOnce(const char *port, int addr, char *buffer,
                    size_t buffer_len, double timeout,
                    size_t *nbytesTransferred, int *eomReason,
                    const char *drvInfo)
{
    return once(port, addr, drvInfo, [&](asynUser *u) {
        return read(u, buffer, buffer_len, timeout, nbytesTransferred,
                    eomReason);
    });
}

asynStatus writeReadOnce(const char *port, int addr,
                         const char *write_buffer, size_t write_buffer_len,
                         char *read_buffer, size_t read_buffer_len,
                         double timeout, size_t *nbytesOut, size_t *nbytesIn,
                         int *eomReason, const char *drvInfo)
{
    return once(port, addr, drvInfo, [&](asynUser *u) {
        return writeRead(u, write_buffer, write_buffer_len, read_buffer,
                         read_buffer_len, timeout, nbytesOut, nbytesIn,
                         eomReason);
    });
}

asynStatus flushOnce(const char *port, int addr, const char *drvInfo)
{
    return once(port, addr, drvInfo, [&](asynUser *u) { return flush(u); });
}

asynStatus setInputEosOnce(const char *port, int addr, const char *eos,
                           int eoslen, const char *drvInfo)
{
    return once(port, addr, drvInfo, [&](asynUser *u) {
        return setInputEos(u, eos, eoslen);
    });
}

asynStatus getInputEosOnce(const char *port, int addr, char *eos,
                           int eossize, int *eoslen, const char *drvInfo)
{
    return once(port, addr, drvInfo, [&](asynUser *u) {
        return getInputEos(u, eos, eossize, eoslen);
    });
}

asynStatus setOutputEosOnce(const char *port, int addr, const char *eos,
                            int eoslen, const char *drvInfo)
{
    return once(port, addr, drvInfo, [&](asynUser *u) {
        return setOutputEos(u, eos, eoslen);
    });
}

asynStatus getOutputEosOnce(const char *port, int addr, char *eos,
                            int eossize, int *eoslen, const char *drvInfo)
{
    return once(port, addr, drvInfo, [&](asynUser *u) {
        return getOutputEos(u, eos, eossize, eoslen);
    });
}

asynOctetSyncIO syncIO = {
    connect, disconnect, write, read, writeRead, flush,
    setInputEos, getInputEos, setOutputEos, getOutputEos,
    writeOnce, readOnce, writeReadOnce, flushOnce,
    setInputEosOnce, getInputEosOnce, setOutputEosOnce, getOutputEosOnce
};

} /* namespace */

epicsShareDef asynOctetSyncIO *pasynOctetSyncIO = &syncIO;
