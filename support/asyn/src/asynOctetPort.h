/* asynOctetPort.h - octet ports: the driver side of pasynOctetSyncIO.
 *
 * NOT part of real asyn. Real asyn has its own port driver interfaces
 * (asynManager, asynCommon, asynOctet); this stand-in has only this table.
 * Code that must also build against real asyn uses asynDriver.h,
 * asynOctetSyncIO.h and drvAsynIPPort.h only. Tests use this header to
 * register ports that behave as they need.
 *
 * Every registered port has a mutex of its own. pasynOctetSyncIO holds it
 * around each call into the port's operations, and across the whole of
 * flush + write + read in writeRead, so operations of one port are never
 * called concurrently and need no locking of their own (their report may
 * run at any time). Ports are never removed.
 *
 * The asynUser handed to the operations has its timeout set to the time-out
 * of the request, and an errorMessage buffer (errorMessageSize bytes) that
 * an operation fills with the reason when it fails. The caller sees the
 * status an operation returns unchanged.
 */
#ifndef INCasynOctetPortH
#define INCasynOctetPortH

#include <stdio.h>
#include <shareLib.h>
#include "asynDriver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct asynOctetPortOps {
    /* Sends numchars bytes; *nbytesTransfered = bytes sent. Required. */
    asynStatus (*write)(void *drvPvt, asynUser *pasynUser, const char *data,
                        size_t numchars, size_t *nbytesTransfered);
    /* Waits up to pasynUser->timeout seconds (< 0: for ever, 0: only what
     * is already there) for input and stores at most maxchars bytes of it;
     * *nbytesTransfered = bytes stored, *eomReason = ASYN_EOM_* bits.
     * No input in time: asynTimeout. Required. */
    asynStatus (*read)(void *drvPvt, asynUser *pasynUser, char *data,
                       size_t maxchars, size_t *nbytesTransfered,
                       int *eomReason);
    /* Drops pending input. May be null (nothing to drop). */
    asynStatus (*flush)(void *drvPvt, asynUser *pasynUser);
    /* Writes driver details for asynReport; details is its level. May be
     * null. Called without the port mutex. */
    void (*report)(void *drvPvt, FILE *fp, int details);
} asynOctetPortOps;

/* Registers an octet port. info is shown by asynReport (for the IP port:
 * its host info). The name, the info and the table are copied.
 * Returns 0, or -1 (with an error-log message) when the name is empty or
 * already taken, or write or read is missing. */
epicsShareFunc int asynOctetPortRegister(const char *portName,
                                         const char *info,
                                         const asynOctetPortOps *ops,
                                         void *drvPvt);

/* 1 when a port of that name is registered, else 0. */
epicsShareFunc int asynOctetPortExists(const char *portName);

/* The asynReport listing, to fp: every port (portName null or empty) or
 * the one named. Per port: a line 'Port <name> "<info>"', a line with its
 * counters (writes, reads, timeouts and errors of the operations called
 * through pasynOctetSyncIO), then the driver's report. */
epicsShareFunc void asynReportPorts(FILE *fp, int level,
                                    const char *portName);

/* What the iocsh command asynReport(level, portName) runs: the listing on
 * the shell's standard output. */
epicsShareFunc void asynReport(int level, const char *portName);

#ifdef __cplusplus
}
#endif

#endif /* INCasynOctetPortH */
