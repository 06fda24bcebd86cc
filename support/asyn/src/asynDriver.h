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

#include <stdarg.h>
#include <stddef.h>
#include <epicsStdio.h>
#include <epicsTime.h>
#include <shareLib.h>
#include <compilerDependencies.h>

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


/* asynTrace: what is traced (traceMask), how I/O bytes are shown
 * (traceIOMask) and what precedes each message (traceInfoMask), per port,
 * with a global setting for users not connected to a port. */
#define ASYN_TRACE_ERROR     0x0001
#define ASYN_TRACEIO_DEVICE  0x0002
#define ASYN_TRACEIO_FILTER  0x0004
#define ASYN_TRACEIO_DRIVER  0x0008
#define ASYN_TRACE_FLOW      0x0010
#define ASYN_TRACE_WARNING   0x0020

#define ASYN_TRACEIO_NODATA  0x0000
#define ASYN_TRACEIO_ASCII   0x0001
#define ASYN_TRACEIO_ESCAPE  0x0002
#define ASYN_TRACEIO_HEX     0x0004

#define ASYN_TRACEINFO_TIME   0x0001
#define ASYN_TRACEINFO_PORT   0x0002
#define ASYN_TRACEINFO_SOURCE 0x0004
#define ASYN_TRACEINFO_THREAD 0x0008

typedef struct asynTrace {
    asynStatus (*lock)(asynUser *pasynUser);
    asynStatus (*unlock)(asynUser *pasynUser);
    asynStatus (*setTraceMask)(asynUser *pasynUser, int mask);
    int        (*getTraceMask)(asynUser *pasynUser);
    asynStatus (*setTraceIOMask)(asynUser *pasynUser, int mask);
    int        (*getTraceIOMask)(asynUser *pasynUser);
    asynStatus (*setTraceInfoMask)(asynUser *pasynUser, int mask);
    int        (*getTraceInfoMask)(asynUser *pasynUser);
    asynStatus (*setTraceFile)(asynUser *pasynUser, FILE *fp);
    FILE      *(*getTraceFile)(asynUser *pasynUser);
    asynStatus (*setTraceIOTruncateSize)(asynUser *pasynUser, size_t size);
    size_t     (*getTraceIOTruncateSize)(asynUser *pasynUser);
    int (*print)(asynUser *pasynUser, int reason, const char *pformat, ...)
        EPICS_PRINTF_STYLE(3, 4);
    int (*printSource)(asynUser *pasynUser, int reason, const char *file, int line,
                       const char *pformat, ...) EPICS_PRINTF_STYLE(5, 6);
    int (*vprint)(asynUser *pasynUser, int reason, const char *pformat, va_list pvar)
        EPICS_PRINTF_STYLE(3, 0);
    int (*vprintSource)(asynUser *pasynUser, int reason, const char *file, int line,
                        const char *pformat, va_list pvar) EPICS_PRINTF_STYLE(5, 0);
    int (*printIO)(asynUser *pasynUser, int reason, const char *buffer, size_t len,
                   const char *pformat, ...) EPICS_PRINTF_STYLE(5, 6);
    int (*printIOSource)(asynUser *pasynUser, int reason, const char *buffer, size_t len,
                         const char *file, int line, const char *pformat, ...)
        EPICS_PRINTF_STYLE(7, 8);
    int (*vprintIO)(asynUser *pasynUser, int reason, const char *buffer, size_t len,
                    const char *pformat, va_list pvar) EPICS_PRINTF_STYLE(5, 0);
    int (*vprintIOSource)(asynUser *pasynUser, int reason, const char *buffer, size_t len,
                          const char *file, int line, const char *pformat, va_list pvar)
        EPICS_PRINTF_STYLE(7, 0);
} asynTrace;
epicsShareExtern asynTrace *pasynTrace;

/* The message is formatted only when the user's mask has the reason. */
#define asynPrint(pasynUser, reason, ...) \
    ((pasynTrace->getTraceMask((pasynUser)) & (reason)) \
         ? pasynTrace->printSource((pasynUser), (reason), __FILE__, __LINE__, __VA_ARGS__) \
         : 0)
#define asynPrintIO(pasynUser, reason, buffer, len, ...) \
    ((pasynTrace->getTraceMask((pasynUser)) & (reason)) \
         ? pasynTrace->printIOSource((pasynUser), (reason), (buffer), (len), __FILE__, \
                                     __LINE__, __VA_ARGS__) \
         : 0)

#ifdef __cplusplus
}
#endif

#endif /* ASYNDRIVER_H */
