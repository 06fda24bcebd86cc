/* allocCount.cpp - counting wrappers around the C library's allocator.
 *
 * The wrappers are defined in the benchmark executable, so the dynamic
 * linker binds every shared library's malloc/calloc/realloc/free to them.
 * They forward to glibc's __libc_* entry points and count per thread in a
 * fixed table of slots: nothing here allocates (base's epicsAtomic is
 * inline), and a thread writes only its own slot.
 */
#include <algorithm>

#include <errno.h>
#include <stddef.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <epicsAtomic.h>

#include "allocCount.h"

#ifdef BENCH_NO_ALLOC_HOOK

bool allocCountEnabled() { return false; }
AllocCounts allocCountSelf() { return AllocCounts{0, 0}; }
bool allocCountThread(pid_t, AllocCounts *) { return false; }

#else

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void  __libc_free(void *p);
}

namespace {

enum { maxSlots = 1024 };

struct Slot {
    int    tid;         /* set once, after the slot is claimed */
    size_t allocs;
    size_t frees;
};

Slot slots[maxSlots];
int  slotsUsed;         /* slots [0, slotsUsed) are claimed */
Slot overflow;          /* threads beyond maxSlots share this one */

__thread Slot *mySlot;

Slot *slot()
{
    Slot *s = mySlot;
    if (s)
        return s;
    /* claim slot i; another thread may get there first */
    int i = epicsAtomicGetIntT(&slotsUsed);
    for (;;) {
        if (i >= maxSlots) {
            s = &overflow;
            break;
        }
        int was = epicsAtomicCmpAndSwapIntT(&slotsUsed, i, i + 1);
        if (was == i) {
            s = &slots[i];
            epicsAtomicSetIntT(&s->tid, int(syscall(SYS_gettid)));
            break;
        }
        i = was;
    }
    mySlot = s;
    return s;
}

inline void countAlloc() { epicsAtomicIncrSizeT(&slot()->allocs); }
inline void countFree() { epicsAtomicIncrSizeT(&slot()->frees); }

} /* namespace */

extern "C" {

void *malloc(size_t size)
{
    countAlloc();
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    countAlloc();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
    if (!p)
        countAlloc();
    else if (size == 0)
        countFree();
    else {
        /* a move counts as one allocation and one release */
        countAlloc();
        countFree();
    }
    return __libc_realloc(p, size);
}

void free(void *p)
{
    if (p)
        countFree();
    __libc_free(p);
}

void *memalign(size_t alignment, size_t size)
{
    countAlloc();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    countAlloc();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **pp, size_t alignment, size_t size)
{
    if (alignment % sizeof(void *) || (alignment & (alignment - 1)))
        return EINVAL;
    countAlloc();
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *pp = p;
    return 0;
}

void *valloc(size_t size)
{
    countAlloc();
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

} /* extern "C" */

bool allocCountEnabled() { return true; }

AllocCounts allocCountSelf()
{
    Slot *s = slot();
    return AllocCounts{epicsAtomicGetSizeT(&s->allocs), epicsAtomicGetSizeT(&s->frees)};
}

bool allocCountThread(pid_t tid, AllocCounts *counts)
{
    int n = std::min(epicsAtomicGetIntT(&slotsUsed), int(maxSlots));
    /* thread ids are reused: the newest slot of a tid is the live thread's */
    for (int i = n; i-- > 0;) {
        if (epicsAtomicGetIntT(&slots[i].tid) == int(tid)) {
            counts->allocs = epicsAtomicGetSizeT(&slots[i].allocs);
            counts->frees = epicsAtomicGetSizeT(&slots[i].frees);
            return true;
        }
    }
    return false;
}

#endif /* BENCH_NO_ALLOC_HOOK */
