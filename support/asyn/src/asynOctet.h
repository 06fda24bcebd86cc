/* asynOctet.h - the octet (byte stream) interface of an asyn port.
 *
 * Stand-in for asyn's header of the same name: the members of asyn's
 * table that the stand-in calls, write, read and flush.
 */
#ifndef asynOctetH
#define asynOctetH

#include "asynDriver.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why a read ended */
#define ASYN_EOM_CNT 0x0001 /* the request count was reached */
#define ASYN_EOM_EOS 0x0002 /* an end-of-string was seen */
#define ASYN_EOM_END 0x0004 /* the device marked an end */

#define asynOctetType "asynOctet"
typedef struct asynOctet {
    asynStatus (*write)(void *drvPvt, asynUser *pasynUser, const char *data,
                        size_t numchars, size_t *nbytesTransferred);
    asynStatus (*read)(void *drvPvt, asynUser *pasynUser, char *data,
                       size_t maxchars, size_t *nbytesTransferred,
                       int *eomReason);
    asynStatus (*flush)(void *drvPvt, asynUser *pasynUser);
} asynOctet;

#ifdef __cplusplus
}
#endif

#endif /* asynOctetH */
