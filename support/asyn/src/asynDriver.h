/* asynDriver.h - asyn's port layer: statuses, the asynUser, interfaces,
 * the asynManager table and asynCommon.
 *
 * Written for this module as a stand-in for asyn. Names, values, field
 * order and signatures are asyn's, so that code built against it builds
 * unchanged against the real module. Only the part of asynManager that
 * the stand-in implements is declared.
 */
#ifndef ASYNDRIVER_H
#define ASYNDRIVER_H

#include <stddef.h>
#include <epicsStdio.h>
#include <epicsTime.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    asynSuccess,
    asynTimeout,
    asynOverflow,
    asynError,
    asynDisconnected,
    asynDisabled
} asynStatus;

typedef struct asynUser {
    char          *errorMessage;
    int            errorMessageSize;
    double         timeout;         /* seconds, set by the caller */
    void          *userPvt;
    void          *userData;
    void          *drvUser;         /* the driver's */
    int            reason;
    epicsTimeStamp timestamp;
    int            auxStatus;
    int            alarmStatus;
    int            alarmSeverity;
} asynUser;

typedef struct asynInterface {
    const char *interfaceType;      /* e.g. asynCommonType */
    void       *pinterface;         /* the table of methods */
    void       *drvPvt;             /* handed to each method */
} asynInterface;

/* registerPort attributes */
#define ASYN_MULTIDEVICE  0x0001
#define ASYN_CANBLOCK     0x0002

typedef void (*userCallback)(asynUser *pasynUser);

typedef struct asynManager {
    void       (*report)(FILE *fp, int details, const char *portName);
    asynUser  *(*createAsynUser)(userCallback process, userCallback timeout);
    asynStatus (*freeAsynUser)(asynUser *pasynUser);
    asynStatus (*connectDevice)(asynUser *pasynUser, const char *portName,
                                int addr);
    asynStatus (*disconnect)(asynUser *pasynUser);
    asynInterface *(*findInterface)(asynUser *pasynUser,
                                    const char *interfaceType,
                                    int interposeInterfaceOK);
    asynStatus (*lockPort)(asynUser *pasynUser);
    asynStatus (*unlockPort)(asynUser *pasynUser);
    asynStatus (*queueLockPort)(asynUser *pasynUser);
    asynStatus (*queueUnlockPort)(asynUser *pasynUser);
    /* for drivers */
    asynStatus (*registerPort)(const char *portName, int attributes,
                               int autoConnect, unsigned int priority,
                               unsigned int stackSize);
    asynStatus (*registerInterface)(const char *portName,
                                    asynInterface *pasynInterface);
    asynStatus (*exceptionConnect)(asynUser *pasynUser);
    asynStatus (*exceptionDisconnect)(asynUser *pasynUser);
    asynStatus (*enable)(asynUser *pasynUser, int yesNo);
    asynStatus (*isConnected)(asynUser *pasynUser, int *yesNo);
    asynStatus (*isEnabled)(asynUser *pasynUser, int *yesNo);
} asynManager;
epicsShareExtern asynManager *pasynManager;

/* Every port has this interface */
#define asynCommonType "asynCommon"
typedef struct asynCommon {
    void       (*report)(void *drvPvt, FILE *fp, int details);
    asynStatus (*connect)(void *drvPvt, asynUser *pasynUser);
    asynStatus (*disconnect)(void *drvPvt, asynUser *pasynUser);
} asynCommon;

#ifdef __cplusplus
}
#endif

#endif /* ASYNDRIVER_H */
