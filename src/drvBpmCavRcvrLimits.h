/* drvBpmCavRcvrLimits.h - how many receivers one IOC attaches. The one
 * figure every part of the library, statistics included, sizes its
 * per-receiver tables by.
 */
#ifndef DRV_BPM_CAV_RCVR_LIMITS_H
#define DRV_BPM_CAV_RCVR_LIMITS_H

#define RCVR_MAX_INSTANCES 24   /* receivers 0..23 */

#endif /* DRV_BPM_CAV_RCVR_LIMITS_H */
