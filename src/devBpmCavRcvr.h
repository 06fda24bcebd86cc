/* devBpmCavRcvr.h - register access of the cavity BPM receiver library:
 * the bus-mapped access methods of the receivers' registers, the setpoint
 * bookkeeping and the register scan list, over the receiver core.
 *
 * Includes the core's header (drvBpmCavRcvrGen.h), so that a source that
 * uses register access sees the receiver record too.
 */
#ifndef DEV_BPM_CAV_RCVR_H
#define DEV_BPM_CAV_RCVR_H

#include <dbScan.h>
#include <shareLib.h>

#include "drvBpmCavRcvrGen.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "reg_io": scanned after each system block read, all receivers; set by
 * the driver table's init (epicsAtomic pointer, null until then) */
epicsShareExtern IOSCANPVT rcvrRegScan;

/* The register scan list once it exists, else null */
epicsShareFunc IOSCANPVT rcvrRegScanList(void);

/* Setpoints, called by the poll thread with no lock held once a cycle has
 * read the receiver. A setpoint that no one has set since the IOC started
 * takes the receiver's own value (from the IOC's start on); setpoints
 * whose last write did not reach the receiver are processed again once
 * the receiver answers with its settings in place. */
epicsShareFunc void rcvrSetpointsAdopt(RcvrData rcvrData);
epicsShareFunc void rcvrSetpointsResend(RcvrData rcvrData);

/* The read-back check, called by the poll thread with no lock held at the
 * end of a cycle, with whether the cycle read the BPM and PLL registers
 * (the settings in place): a setpoint whose register reads back another
 * value than the one it shows, at two checks in a row once a whole cycle
 * has read it after the value was set, is in WRITE/MAJOR alarm until they
 * agree, with one warning when it begins. The CSR and PLL register 0 are
 * not checked. */
epicsShareFunc void rcvrSetpointsCheck(RcvrData rcvrData, int bpmRead, int pllRead);
/* How many times a setpoint of the receiver began to differ */
epicsShareFunc unsigned long rcvrSetpointsDiffered(RcvrData rcvrData);

#ifdef __cplusplus
}
#endif

#endif /* DEV_BPM_CAV_RCVR_H */
