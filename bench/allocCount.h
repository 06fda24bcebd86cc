/* allocCount.h - per-thread counts of heap allocations in the benchmark.
 *
 * allocCount.cpp replaces malloc, calloc, realloc, free and the aligned
 * allocators of the benchmark process with wrappers that count calls per
 * thread and hand the work to the C library's own allocator. Every library
 * loaded into the process allocates through them (operator new included),
 * so the counts cover the library, the asyn layer and EPICS base alike.
 *
 * Each thread gets a slot on its first allocation, keyed by its Linux
 * thread id. A thread's own counts are read with allocCountSelf(); another
 * thread's, found by its id, with allocCountThread().
 */
#ifndef ALLOC_COUNT_H
#define ALLOC_COUNT_H

#include <sys/types.h>

struct AllocCounts {
    unsigned long allocs;   /* malloc, calloc, realloc, aligned allocations */
    unsigned long frees;    /* free of a non-null pointer, realloc to 0 */
};

/* false when the benchmark was built without the counting hook (as in a
 * sanitizer build, whose own allocator must stay in charge) */
bool allocCountEnabled();

/* counts of the calling thread so far */
AllocCounts allocCountSelf();

/* counts of the thread with Linux thread id tid; false when that thread has
 * not allocated anything since the process started */
bool allocCountThread(pid_t tid, AllocCounts *counts);

#endif /* ALLOC_COUNT_H */
