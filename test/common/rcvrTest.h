/* rcvrTest.h - helpers of the receiver library's test programs: the
 * record of an attached receiver, and the library's debug traces of one
 * receiver, captured.
 *
 * Header-only.
 */
#ifndef INC_rcvrTest_H
#define INC_rcvrTest_H

#include <stdio.h>

#include <string>

#include <devBusMapped.h>

#include "devBpmCavRcvr.h"
#include "testCapture.h"

/* The record of receiver 'instance'; NULL when it is not attached. */
inline RcvrData rcvrOf(unsigned int instance)
{
    return rcvrDataOfInstance(instance);
}

/* What the library prints to standard output while f runs with the debug
 * flag of receiver i set; the flag is cleared again before the capture
 * ends. */
template <class F>
std::string rcvrTraced(unsigned int i, F f)
{
    rcvrTraceSet(i, 1);
    stdoutCaptureBegin();
    f();
    rcvrTraceSet(i, 0);
    return stdoutCaptureEnd();
}

#endif /* INC_rcvrTest_H */
