/* What the module takes from EPICS base that base 3.15 does not have yet,
 * behind the version that brought it. Included after base's own headers
 * (epicsTime.h, devSup.h) by the files that need it; on base 3.16 and 7.0
 * it adds nothing. */
#ifndef INC_cavRcvrCompat_H
#define INC_cavRcvrCompat_H

#include <epicsVersion.h>
#include <epicsTypes.h>

#if EPICS_VERSION_INT < VERSION_INT(3, 16, 1, 0)

#include <time.h>

/* Nanoseconds of a monotonic clock (POSIX), as base 3.16.1 gives it. */
static inline epicsUInt64 epicsMonotonicGet(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (epicsUInt64)ts.tv_sec * 1000000000u + (epicsUInt64)ts.tv_nsec;
}

#endif

#if EPICS_VERSION_INT < VERSION_INT(3, 16, 2, 0)

#include <dbScan.h>

struct dbCommon;

/* The common part of a device support entry table with its functions'
 * types, as base 3.16.2 declares it: the same layout as 3.15's dset. */
typedef struct typed_dset {
    long number;
    long (*report)(int lvl);
    long (*init)(int after);
    long (*init_record)(struct dbCommon *prec);
    long (*get_ioint_info)(int detach, struct dbCommon *prec, IOSCANPVT *pscan);
} typed_dset;

#endif

#endif /* INC_cavRcvrCompat_H */
