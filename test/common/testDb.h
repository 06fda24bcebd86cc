/* testDb.h - a record field of the test IOC's database, read as a number.
 *
 * Header-only.
 */
#ifndef INC_testDb_H
#define INC_testDb_H

#include <string>

#include <dbAccess.h>

/* The field named pv ("REC" or "REC.FIELD") as a long; -1000 when there is
 * no such field or it cannot be read as one, a value no record here holds. */
inline long getLong(const std::string &pv)
{
    DBADDR     addr;
    epicsInt32 v = -1;
    if (dbNameToAddr(pv.c_str(), &addr) || dbGetField(&addr, DBR_LONG, &v, NULL, NULL, NULL))
        return -1000;
    return v;
}

#endif /* INC_testDb_H */
