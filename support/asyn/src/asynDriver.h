/* asynDriver.h - the part of asyn's driver interface that this module uses.
 *
 * Written for this module as a stand-in for asyn: the names, values and
 * field names are asyn's, so that code built against it builds unchanged
 * against the real module.
 */
#ifndef INCasynDriverH
#define INCasynDriverH

#include <stddef.h>
#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    asynSuccess,        /* 0 */
    asynTimeout,        /* 1 */
    asynOverflow,       /* 2 */
    asynError,          /* 3 */
    asynDisconnected,   /* 4 */
    asynDisabled        /* 5 */
} asynStatus;

/* End-of-message reasons reported by reads */
#define ASYN_EOM_CNT 0x0001 /* request count reached */
#define ASYN_EOM_EOS 0x0002 /* end of string detected */
#define ASYN_EOM_END 0x0004 /* end indicator detected (a datagram ended) */

typedef struct asynUser {
    char   *errorMessage;
    int     errorMessageSize;
    double  timeout;        /* seconds, for I/O requests */
    void   *userPvt;
    void   *userData;
    void   *drvUser;
    int     reason;
    int     auxStatus;
} asynUser;

#ifdef __cplusplus
}
#endif

#endif /* INCasynDriverH */
