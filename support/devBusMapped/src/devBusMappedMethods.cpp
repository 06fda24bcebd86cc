/* devBusMappedMethods.cpp - the built-in memory access methods.
 *
 *   m8  m16  m32     native byte order
 *   be32             big endian (also what a link without a method gets)
 *   le16s            little endian, sign-extended to 32 bits on reads
 * Writes store the low bits of the value.
 *
 * Every access copies the register's bytes at pvt->addr while holding the
 * device's mutex: code that shares the memory with records takes that
 * mutex too.
 */
#include <string.h>

#include <epicsMutex.h>
#include <epicsTypes.h>

#include "devBusMappedPriv.h"

namespace {

enum Order { Native, Big, Little };

/* The bit position of byte k of a W-byte register in the value. */
template <unsigned W, Order O>
unsigned shiftOf(unsigned k)
{
    return 8 * (O == Big ? W - 1 - k : k);
}

template <unsigned W, Order O, bool S>
int busRd(DevBusMappedPvt pvt, epicsUInt32 *pvalue, int, dbCommon *)
{
    epicsUInt8 b[W];
    epicsMutexMustLock(pvt->dev->mutex);
    memcpy(b, (const void *)pvt->addr, W);
    epicsMutexUnlock(pvt->dev->mutex);

    epicsUInt32 v = 0;
    if (O == Native) {
        epicsUInt8 n8;
        epicsUInt16 n16;
        epicsUInt32 n32;
        switch (W) {
        case 1: memcpy(&n8, b, 1);  v = n8;  break;
        case 2: memcpy(&n16, b, 2); v = n16; break;
        default: memcpy(&n32, b, 4); v = n32; break;
        }
    } else {
        for (unsigned k = 0; k < W; k++)
            v |= (epicsUInt32)b[k] << shiftOf<W, O>(k);
    }
    unsigned bits = 8 * W;
    if (S && bits < 32 && (v >> (bits - 1)) & 1)
        v |= ~0u << bits;
    *pvalue = v;
    return 0;
}

template <unsigned W, Order O>
int busWr(DevBusMappedPvt pvt, epicsUInt32 value, int, dbCommon *)
{
    epicsUInt8 b[W];
    if (O == Native) {
        epicsUInt8 n8 = (epicsUInt8)value;
        epicsUInt16 n16 = (epicsUInt16)value;
        switch (W) {
        case 1: memcpy(b, &n8, 1);  break;
        case 2: memcpy(b, &n16, 2); break;
        default: memcpy(b, &value, 4); break;
        }
    } else {
        for (unsigned k = 0; k < W; k++)
            b[k] = (epicsUInt8)(value >> shiftOf<W, O>(k));
    }
    epicsMutexMustLock(pvt->dev->mutex);
    memcpy((void *)pvt->addr, b, W);
    epicsMutexUnlock(pvt->dev->mutex);
    return 0;
}

template <unsigned W, Order O, bool S>
struct Method {
    static DevBusMappedAccessRec acc;
};
template <unsigned W, Order O, bool S>
DevBusMappedAccessRec Method<W, O, S>::acc = { busRd<W, O, S>, busWr<W, O> };

} // namespace

void busMappedBuiltins(void (*add)(const char *name, DevBusMappedAccess acc))
{
    add("m8",    &Method<1, Native, false>::acc);
    add("m16",   &Method<2, Native, false>::acc);
    add("m32",   &Method<4, Native, false>::acc);
    add("be32",  &Method<4, Big,    false>::acc);
    add("le16s", &Method<2, Little, true>::acc);
}
