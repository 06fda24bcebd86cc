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
    /* Binds a new asynUser to port/addr; on failure *ppasynUser may hold a
     * user whose errorMessage says why (give it back with disconnect). */
    asynStatus (*connect)(const char *port, int addr,
                          asynUser **ppasynUser, const char *drvInfo);
    asynStatus (*disconnect)(asynUser *pasynUser);
    asynStatus (*write)(asynUser *pasynUser, const char *buffer,
                        size_t buffer_len, double timeout,
                        size_t *nbytesTransfered);
    asynStatus (*read)(asynUser *pasynUser, char *buffer, size_t buffer_len,
                       double timeout, size_t *nbytesTransfered,
                       int *eomReason);
    /* Serialised with all other users of the port: discards input already
     * waiting, writes, then reads one reply. */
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
