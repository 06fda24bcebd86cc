/* devBusMappedPriv.h - internals shared by the devBusMapped sources. */
#ifndef DEV_BUS_MAPPED_PRIV_H
#define DEV_BUS_MAPPED_PRIV_H

#include <link.h>
#include "devBusMapped.h"

/* Methods and scan lists by name; null / 0 when unknown. */
DevBusMappedAccess busMappedFindMethod(const char *name);
int busMappedFindScan(const char *name, IOSCANPVT *pscan);

/* Calls add(name, access) once for every built-in access method. */
void busMappedBuiltins(void (*add)(const char *name, DevBusMappedAccess acc));

/* devBusVmeLinkInit for a record's own link: the method must also go the
 * record's way, and SCAN "I/O Intr" needs a scan list. */
long busMappedInitRecord(dbCommon *prec, DBLINK *plink, int isOutput);

#endif /* DEV_BUS_MAPPED_PRIV_H */
