/* allocCount.cpp - counting wrappers around the C library's allocator.
 *
 * The wrappers are defined in the benchmark executable, so the dynamic
 * linker binds every shared library's malloc/calloc/realloc/free to them.
 * They forward to glibc's __libc_* entry points and count per thread in a
 * fixed table of slots: nothing here allocates, and a thread touches only
 * its own slot (the benchmark reads the others with relaxed loads).
 */
#include <errno.h>
#include <stddef.h>
#include <unistd.h>
#include <sys/syscall.h>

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
    pid_t         tid;      /* written once, before the slot is published */
    unsigned long allocs;
    unsigned long frees;
};

Slot slots[maxSlots];
unsigned int slotsUsed;     /* slots [0, slotsUsed) have a tid */
Slot overflow;              /* threads beyond maxSlots share this one */

__thread Slot *mySlot;

Slot *slot()
{
    Slot *s = mySlot;
    if (s)
        return s;
    unsigned int i = __atomic_load_n(&slotsUsed, __ATOMIC_RELAXED);
    if (i < maxSlots) {
        /* claim slot i; another thread may get there first */
        for (;;) {
            if (i >= maxSlots) {
                s = &overflow;
                break;
            }
            if (__atomic_compare_exchange_n(&slotsUsed, &i, i + 1, false,
                                            __ATOMIC_ACQ_REL,
                                            __ATOMIC_RELAXED)) {
                s = &slots[i];
                __atomic_store_n(&s->tid, (pid_t)syscall(SYS_gettid),
                                 __ATOMIC_RELEASE);
                break;
            }
        }
    } else {
        s = &overflow;
    }
    mySlot = s;
    return s;
}

inline void countAlloc()
{
    Slot *s = slot();
    __atomic_store_n(&s->allocs, __atomic_load_n(&s->allocs, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELAXED);
}

inline void countFree()
{
    Slot *s = slot();
    __atomic_store_n(&s->frees, __atomic_load_n(&s->frees, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELAXED);
}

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
    return AllocCounts{__atomic_load_n(&s->allocs, __ATOMIC_RELAXED),
                       __atomic_load_n(&s->frees, __ATOMIC_RELAXED)};
}

bool allocCountThread(pid_t tid, AllocCounts *counts)
{
    unsigned int n = __atomic_load_n(&slotsUsed, __ATOMIC_ACQUIRE);
    if (n > maxSlots)
        n = maxSlots;
    /* thread ids are reused: the newest slot of a tid is the live thread's */
    for (unsigned int i = n; i-- > 0;) {
        if (__atomic_load_n(&slots[i].tid, __ATOMIC_ACQUIRE) == tid) {
            counts->allocs = __atomic_load_n(&slots[i].allocs, __ATOMIC_RELAXED);
            counts->frees = __atomic_load_n(&slots[i].frees, __ATOMIC_RELAXED);
            return true;
        }
    }
    return false;
}

#endif /* BENCH_NO_ALLOC_HOOK */
