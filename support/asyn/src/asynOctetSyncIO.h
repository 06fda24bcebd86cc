/* asynOctetSyncIO.h - synchronous octet I/O on an asyn port.
 *
 * Stand-in for asyn's interface of the same name: same table, same entries,
 * same global pointer.
 */
#ifndef INCasynOctetSyncIOH
#define INCasynOctetSyncIOH

#include <shareLib.h>
#include "asynDriver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct asynOctetSyncIO {
    /* Binds a new asynUser to port/addr (drvInfo is not used). On failure
     * (asynError, e.g. no such port) *ppasynUser still holds a new user
     * whose errorMessage says why, to be given back with disconnect; it is
     * null only when there was no memory for a user. */
    asynStatus (*connect)(const char *port, int addr,
                          asynUser **ppasynUser, const char *drvInfo);
    /* Frees the user that connect gave out. */
    asynStatus (*disconnect)(asynUser *pasynUser);
    asynStatus (*write)(asynUser *pasynUser, const char *buffer,
                        size_t buffer_len, double timeout,
                        size_t *nbytesTransfered);
    asynStatus (*read)(asynUser *pasynUser, char *buffer, size_t buffer_len,
                       double timeout, size_t *nbytesTransfered,
                       int *eomReason);
    /* Serialised with all other users of the port: discards input already
     * waiting, writes, then reads one reply, waiting up to timeout seconds
     * (< 0: for ever). No reply in time: asynTimeout. *nbytesIn = bytes
     * stored in read_buffer; the IP port cuts a longer reply to
     * read_buffer_len (asynSuccess, eomReason without ASYN_EOM_END). Any
     * other status comes from the port's driver unchanged. The first failing
     * step's status is returned and the later steps are not done. */
    asynStatus (*writeRead)(asynUser *pasynUser,
                            const char *write_buffer, size_t write_buffer_len,
                            char *read_buffer, size_t read_buffer_len,
                            double timeout,
                            size_t *nbytesOut, size_t *nbytesIn,
                            int *eomReason);
    asynStatus (*flush)(asynUser *pasynUser);
} asynOctetSyncIO;

epicsShareExtern asynOctetSyncIO *pasynOctetSyncIO;

#ifdef __cplusplus
}
#endif

#endif /* INCasynOctetSyncIOH */
