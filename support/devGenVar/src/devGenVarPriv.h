/* devGenVarPriv.h - internals shared by the devGenVar sources. */
#ifndef DEV_GEN_VAR_PRIV_H
#define DEV_GEN_VAR_PRIV_H

#include "devGenVar.h"

/* The array registered under name and its length; 0 when unknown. */
int genVarFind(const char *name, DevGenVar *pfirst, int *pn);

#endif /* DEV_GEN_VAR_PRIV_H */
