/* rcvrTraced.h - the library's debug traces of one receiver, captured.
 *
 * Header-only.
 */
#ifndef INC_rcvrTraced_H
#define INC_rcvrTraced_H

#include "devBpmCavRcvr.h"
#include "testCapture.h"

/* What the library prints to standard output while f runs with the debug
 * flag of receiver i set; the flag is cleared again before the capture
 * ends. */
template <class F>
std::string rcvrTraced(unsigned int i, F f)
{
    __atomic_store_n(&rcvrDbg[i], 1, __ATOMIC_RELAXED);
    stdoutCaptureBegin();
    f();
    __atomic_store_n(&rcvrDbg[i], 0, __ATOMIC_RELAXED);
    return stdoutCaptureEnd();
}

#endif /* INC_rcvrTraced_H */
