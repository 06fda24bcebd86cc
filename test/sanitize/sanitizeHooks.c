/* sanitizeHooks.c - what tools/run-sanitized preloads (LD_PRELOAD) into
 * every process of a sanitizer run, for the test programs that run an IOC
 * with dbUnitTest.h.
 *
 * testdbCleanup: does nothing. An IOC never frees its database; records
 * and what they point to live until the process ends. Freeing it at the
 * end of a test leaves EPICS base's own per-record data (the bo record's
 * callback, allocated in its init_record and never released) without a
 * reference, which LeakSanitizer would report as leaked by base. With the
 * database kept, memory that nothing points to is still reported, ours or
 * base's.
 *
 * testIocShutdownOk: runs as before, under a marker frame that
 * ThreadSanitizer shows in its stacks (sanitizeIocShutdown). EPICS base's
 * iocShutdown takes two of its own mutexes in the opposite order to
 * iocInit, which ThreadSanitizer reports as a lock-order inversion
 * (reproduced with base alone: one ao record, testIocInitOk,
 * testIocShutdownOk). Base is not instrumented, so nothing else in such a
 * report tells it from one of ours; tools/tsan-base.supp suppresses the
 * reports that have the marker in a stack, that is lock orders seen during
 * the shutdown of the test IOC, which production IOCs never do.
 *
 * In a process without ThreadSanitizer the marker is a plain call.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stddef.h>

typedef void (*voidFunc)(void);
typedef void (*entryFunc)(void *);

void sanitizeIocShutdown(voidFunc real) __attribute__((noinline));

void sanitizeIocShutdown(voidFunc real)
{
    entryFunc entry = (entryFunc)dlsym(RTLD_DEFAULT, "__tsan_func_entry");
    voidFunc  leave = (voidFunc)dlsym(RTLD_DEFAULT, "__tsan_func_exit");

    /* a frame whose return address lies in this function */
    if (entry && leave)
        entry((char *)&sanitizeIocShutdown + 8);
    real();
    if (entry && leave)
        leave();
}

void testIocShutdownOk(void)
{
    voidFunc real = (voidFunc)dlsym(RTLD_NEXT, "testIocShutdownOk");
    if (real)
        sanitizeIocShutdown(real);
}

void testdbCleanup(void)
{
}
