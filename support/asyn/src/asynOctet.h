/* asynOctet.h - the octet (byte stream) interface of an asyn port.
 *
 * Stand-in for asyn's header of the same name: same table, same members.
 * The stand-in calls write, read and flush; the other members are there so
 * that drivers fill the table as they would for asyn, and may be null.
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

typedef void (*interruptCallbackOctet)(void *userPvt, asynUser *pasynUser,
                                       char *data, size_t numchars,
                                       int eomReason);

#define asynOctetType "asynOctet"
typedef struct asynOctet {
    asynStatus (*write)(void *drvPvt, asynUser *pasynUser, const char *data,
                        size_t numchars, size_t *nbytesTransferred);
    asynStatus (*read)(void *drvPvt, asynUser *pasynUser, char *data,
                       size_t maxchars, size_t *nbytesTransferred,
                       int *eomReason);
    asynStatus (*flush)(void *drvPvt, asynUser *pasynUser);
    asynStatus (*registerInterruptUser)(void *drvPvt, asynUser *pasynUser,
                                        interruptCallbackOctet callback,
                                        void *userPvt, void **registrarPvt);
    asynStatus (*cancelInterruptUser)(void *drvPvt, asynUser *pasynUser,
                                      void *registrarPvt);
    asynStatus (*setInputEos)(void *drvPvt, asynUser *pasynUser,
                              const char *eos, int eoslen);
    asynStatus (*getInputEos)(void *drvPvt, asynUser *pasynUser, char *eos,
                              int eossize, int *eoslen);
    asynStatus (*setOutputEos)(void *drvPvt, asynUser *pasynUser,
                               const char *eos, int eoslen);
    asynStatus (*getOutputEos)(void *drvPvt, asynUser *pasynUser, char *eos,
                               int eossize, int *eoslen);
} asynOctet;

#ifdef __cplusplus
}
#endif

#endif /* asynOctetH */
