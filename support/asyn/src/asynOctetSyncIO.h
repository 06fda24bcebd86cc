/* asynOctetSyncIO.h - synchronous octet I/O on an asyn port.
 *
 * Stand-in for asyn's interface of the same name: the same global pointer
 * and, of asyn's table, the members the receiver support uses.
 *
 * connect gives out an asynUser bound to the port; it must be given back
 * with disconnect even when connect failed (its errorMessage then says
 * why). writeRead locks the port for its whole duration, does flush, write
 * and read and stops at the first step that fails, whose status it
 * returns.
 */
#ifndef INCasynOctetSyncIOh
#define INCasynOctetSyncIOh

#include <shareLib.h>
#include "asynDriver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct asynOctetSyncIO {
    asynStatus (*connect)(const char *port, int addr,
                          asynUser **ppasynUser, const char *drvInfo);
    asynStatus (*disconnect)(asynUser *pasynUser);
    asynStatus (*writeRead)(asynUser *pasynUser,
                            const char *write_buffer, size_t write_buffer_len,
                            char *read_buffer, size_t read_buffer_len,
                            double timeout,
                            size_t *nbytesOut, size_t *nbytesIn,
                            int *eomReason);
} asynOctetSyncIO;

epicsShareExtern asynOctetSyncIO *pasynOctetSyncIO;

#ifdef __cplusplus
}
#endif

#endif /* INCasynOctetSyncIOh */
