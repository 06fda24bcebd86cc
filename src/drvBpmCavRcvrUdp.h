/* drvBpmCavRcvrUdp.h - the receiver's UDP request/reply message and the
 * UDP transport's entry points.
 */
#ifndef DRV_BPM_CAV_RCVR_UDP_H
#define DRV_BPM_CAV_RCVR_UDP_H

#include <stddef.h>
#include <stdint.h>

#include <shareLib.h>

#include "drvBpmCavRcvrGen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The message types (RCVR_MSG_*) are the receiver core's
 * (drvBpmCavRcvrGen.h): its register groups are read with them. */

#define RCVR_MSG_VERS           1
#define RCVR_MSG_HDR_SIZE       8
#define RCVR_MSG_DATA_MAX       550

#define RCVR_MAX_PLL_WRITE_REGS 16

/* BPM CSR bit set by the receiver when it has lost its settings */
#define RCVR_BPM_CSR_NEED_RECOVER 0x0020
/* identity carried in the low 24 bits of PLL register 0 */
#define RCVR_PLL_CHIP_ID          0x485901

/* One request or reply. Multi-byte fields are big-endian on the wire. */
typedef struct RcvrMsg_ {
    uint8_t  vers;      /* message format version: 1 */
    uint8_t  id;        /* 0 */
    uint8_t  type;      /* RCVR_MSG_*, never 0 */
    uint8_t  task;      /* task id 1..255, echoed by the receiver */
    uint16_t addr;      /* BPM register number of a BPM write, else 0 */
    uint16_t cnt;       /* data length in 16-bit words */
    uint8_t  data[RCVR_MSG_DATA_MAX];
} RcvrMsg;

/* The shortest time-out of an attempt in seconds (default 0.25, 0.01 to
 * 60), and the times a request may go again within an exchange (default 7,
 * 0 to 10): an exchange waits (retries + 1) x time-out for its reply, 2 s by
 * default; the IOC shell sets them with "var". */
epicsShareExtern double cavRcvrUdpTimeout;
epicsShareExtern int    cavRcvrUdpRetries;

/* The EPICS priority of the poll threads started from now on (default
 * epicsThreadPriorityLow, 10; outside 0 to 99 the nearer limit). */
epicsShareExtern int    cavRcvrPollPriority;

/* One exchange with the receiver on asyn port 'device'. Replies with
 * another task id are dropped while the exchange waits; each time the
 * receiver's time-out (learnt from its round trip) passes, the request is
 * sent again, up to cavRcvrUdpRetries times, unless the receiver's last
 * exchange got no reply either (then it goes once).
 * 0: success (data_in_n reply bytes stored when data_in is given);
 * -1: refused request, memory failure, or a reply of the wrong length;
 * other: no reply, with the asyn status of the failed connect or of the last
 *     attempt (1: no reply in time). */
epicsShareFunc int rcvrUdpWriteRead(const void *device, unsigned int instance,
                                    uint8_t type, uint16_t addr,
                                    size_t data_out_n, const uint8_t *data_out,
                                    size_t data_in_n, uint8_t *data_in);

epicsShareFunc int rcvrUdpBpmRegWrite(const void *io_dev, unsigned int instance,
                                      unsigned int *reg, unsigned int data_out_n,
                                      uint16_t *data_out);
epicsShareFunc int rcvrUdpPllRegWrite(const void *io_dev, unsigned int instance,
                                      unsigned int *reg, unsigned int data_out_n,
                                      uint32_t *data_out);
epicsShareFunc int rcvrUdpInit(void *name, unsigned int instance,
                               uint16_t *fw_vers, int pass, void *device);

/* Body of a receiver's poll thread; usr_arg is its "Rcvr%i" device. */
epicsShareFunc void rcvrUdpReadStore(void *usr_arg);

/* The UDP transport's init function, registered as "drvRcvrUdpInit" */
epicsShareExtern RcvrInitFunc drvRcvrUdpInit;

#ifdef __cplusplus
}
#endif

#endif /* DRV_BPM_CAV_RCVR_UDP_H */
