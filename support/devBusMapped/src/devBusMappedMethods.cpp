/* devBusMappedMethods.cpp - the built-in memory access methods.
 *
 *   m8  m16  m32     native byte order
 *   be8 be16 be32    big endian
 *       le16 le32    little endian
 * and m8s, m16s, be8s, be16s, le16s, which sign-extend the register to
 * 32 bits on reads. Writes store the low bits of the value.
 *
 * Every access is made at pvt->addr, holding the device's mutex. An
 * aligned access is one relaxed atomic load or store of the register's
 * width, so the memory may be shared with threads that use the same width.
 */
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include <epicsEndian.h>
#include <epicsMutex.h>

#include "devBusMappedPriv.h"

namespace {

enum Order { Native, Big, Little };

template <class T> T swapBytes(T v);
template <> uint8_t  swapBytes(uint8_t v)  { return v; }
template <> uint16_t swapBytes(uint16_t v) { return __builtin_bswap16(v); }
template <> uint32_t swapBytes(uint32_t v) { return __builtin_bswap32(v); }

template <class T, Order order>
T toHost(T v)
{
#if EPICS_BYTE_ORDER == EPICS_ENDIAN_BIG
    return order == Little ? swapBytes(v) : v;
#else
    return order == Big ? swapBytes(v) : v;
#endif
}

template <class T>
T loadRaw(volatile void *addr)
{
    if (((uintptr_t)addr & (sizeof(T) - 1)) == 0)
        return __atomic_load_n((volatile T *)addr, __ATOMIC_RELAXED);
    T v;
    memcpy(&v, (const void *)addr, sizeof(v));
    return v;
}

template <class T>
void storeRaw(volatile void *addr, T v)
{
    if (((uintptr_t)addr & (sizeof(T) - 1)) == 0)
        __atomic_store_n((volatile T *)addr, v, __ATOMIC_RELAXED);
    else
        memcpy((void *)addr, &v, sizeof(v));
}

template <class T, Order order, bool sign>
int busRd(DevBusMappedPvt pvt, epicsUInt32 *pvalue, int, dbCommon *)
{
    epicsMutexMustLock(pvt->dev->mutex);
    T raw = toHost<T, order>(loadRaw<T>(pvt->addr));
    epicsMutexUnlock(pvt->dev->mutex);
    if (sign)
        *pvalue = (epicsUInt32)(epicsInt32)(typename std::make_signed<T>::type)raw;
    else
        *pvalue = raw;
    return 0;
}

template <class T, Order order>
int busWr(DevBusMappedPvt pvt, epicsUInt32 value, int, dbCommon *)
{
    T raw = toHost<T, order>((T)value);
    epicsMutexMustLock(pvt->dev->mutex);
    storeRaw<T>(pvt->addr, raw);
    epicsMutexUnlock(pvt->dev->mutex);
    return 0;
}

template <class T, Order order, bool sign>
struct Method {
    static DevBusMappedAccessRec acc;
};
template <class T, Order order, bool sign>
DevBusMappedAccessRec Method<T, order, sign>::acc = {
    busRd<T, order, sign>, busWr<T, order>
};

} // namespace

void busMappedBuiltins(void (*add)(const char *name, DevBusMappedAccess acc))
{
    add("m8",    &Method<uint8_t,  Native, false>::acc);
    add("m8s",   &Method<uint8_t,  Native, true>::acc);
    add("m16",   &Method<uint16_t, Native, false>::acc);
    add("m16s",  &Method<uint16_t, Native, true>::acc);
    add("m32",   &Method<uint32_t, Native, false>::acc);
    add("be8",   &Method<uint8_t,  Big,    false>::acc);
    add("be8s",  &Method<uint8_t,  Big,    true>::acc);
    add("be16",  &Method<uint16_t, Big,    false>::acc);
    add("be16s", &Method<uint16_t, Big,    true>::acc);
    add("be32",  &Method<uint32_t, Big,    false>::acc);
    add("le16",  &Method<uint16_t, Little, false>::acc);
    add("le16s", &Method<uint16_t, Little, true>::acc);
    add("le32",  &Method<uint32_t, Little, false>::acc);
}
