/* asynTraceTest.cpp - asyn's trace commands as a start-up script uses them,
 * the same on the stand-in and the real module: masks given as numbers or
 * names, the defaults of a new port, the trace file, and what asynPrint
 * and asynPrintIO write there for each mask.
 */
#include <stdio.h>
#include <string.h>

#include <string>

#include <dbAccess.h>
#include <dbUnitTest.h>
#include <iocsh.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include <asynDriver.h>
#include <asynShellCommands.h>
#include <drvAsynIPPort.h>

#include "testCapture.h"

// Checks asyn's trace settings on one port, TRC, through a single asynUser that MAIN connects and
// the test functions share. The defaults are read first, then masks are set by shell command text
// and read back through pasynTrace, and last the trace goes to a file whose exact content is
// compared. The order matters, because the settings live in the port and carry over from one
// function to the next.
extern "C" int asynUdpTest_registerRecordDeviceDriver(struct dbBase *pdbbase);

// Connected to TRC at address -1, the port itself, which is also the address the commands set;
// that is why the getters see their effect.
static asynUser *user;

typedef int (*MaskGet)(asynUser *);

static void testMasks(void)
{
    // Names combine by bitwise OR, whether joined by + or |, in short or full form and in either
    // case: device+driver is 0x02 | 0x08 = 0x0a.
    static const struct {
        const char *command;
        MaskGet     get;
        int         want;
    } cases[] = {
        { "asynSetTraceMask TRC -1 0x21", NULL, 0x21 },
        { "asynSetTraceMask TRC -1 ERROR+FLOW", NULL, 0x11 },
        { "asynSetTraceMask TRC -1 ASYN_TRACEIO_DEVICE|ASYN_TRACE_WARNING", NULL, 0x22 },
        { "asynSetTraceMask TRC -1 device+driver", NULL, 0x0a },
        { "asynSetTraceMask TRC -1 0", NULL, 0 },
        { "asynSetTraceIOMask TRC -1 ESCAPE+HEX", NULL, 6 },
        { "asynSetTraceIOMask TRC -1 ASCII", NULL, 1 },
        { "asynSetTraceInfoMask TRC -1 TIME+THREAD", NULL, 9 },
        { "asynSetTraceInfoMask TRC -1 0x6", NULL, 6 },
    };

    testDiag("masks as numbers and names");
    for (auto &c : cases) {
        // The command's prefix picks the getter; 18 and 20 are the lengths of the two names
        // compared, so the arguments after them play no part.
        MaskGet get = strncmp(c.command, "asynSetTraceIOMask", 18) == 0 ? pasynTrace->getTraceIOMask
                      : strncmp(c.command, "asynSetTraceInfoMask", 20) == 0
                          ? pasynTrace->getTraceInfoMask
                          : pasynTrace->getTraceMask;
        iocshCmd(c.command);
        testOk(get(user) == c.want, "%s: 0x%x (want 0x%x)", c.command, get(user), c.want);
    }
    // Called as a function rather than through the shell, so that its return value can be checked.
    testOk(asynSetTraceMask("NOSUCHPORT", -1, 1) == -1, "a port that is not there: -1");
}

// Valid only while nothing has changed the port's settings, so it has to run before testMasks.
static void testDefaults(void)
{
    testOk(pasynTrace->getTraceMask(user) == ASYN_TRACE_ERROR &&
               pasynTrace->getTraceIOMask(user) == ASYN_TRACEIO_NODATA &&
               pasynTrace->getTraceInfoMask(user) == ASYN_TRACEINFO_TIME &&
               pasynTrace->getTraceFile(user) == stderr,
           "a new port traces errors, no data, the time, on stderr (0x%x 0x%x 0x%x)",
           pasynTrace->getTraceMask(user), pasynTrace->getTraceIOMask(user),
           pasynTrace->getTraceInfoMask(user));
}

/* What one print writes to the trace file: the message, then the bytes as
 * the I/O mask shows them */
static void testOutput(void)
{
    // Has no terminating zero, so sizeof gives exactly the 3 bytes to trace.
    static const char bytes[] = { 'a', 'b', '\n' };
    // A print appears only if its reason is in the mask: mask 0x01 with reason 0x10 shares no bit
    // and writes nothing. asynPrintIO adds a newline after the message even with I/O mask 0, hence
    // "m 7\n\n"; with HEX the dump starts on a line of its own.
    static const struct {
        int         mask, ioMask, io;   /* io: asynPrintIO with 'bytes' */
        int         reason;
        const char *want;
    } cases[] = {
        { ASYN_TRACE_ERROR, 0, 0, ASYN_TRACE_ERROR, "m 7\n" },
        { ASYN_TRACE_ERROR, 0, 0, ASYN_TRACE_FLOW, "" },
        { ASYN_TRACE_FLOW, 0, 0, ASYN_TRACE_FLOW, "m 7\n" },
        { ASYN_TRACEIO_DEVICE, 0, 1, ASYN_TRACEIO_DEVICE, "m 7\n\n" },
        { ASYN_TRACEIO_DEVICE, ASYN_TRACEIO_HEX, 1, ASYN_TRACEIO_DEVICE, "m 7\n\n61 62 0a \n" },
        { ASYN_TRACEIO_DEVICE, ASYN_TRACEIO_ESCAPE, 1, ASYN_TRACEIO_DEVICE, "m 7\nab\\n\n" },
        { ASYN_TRACEIO_DEVICE, ASYN_TRACEIO_ASCII, 1, ASYN_TRACEIO_DEVICE, "m 7\nab\n\n" },
        { ASYN_TRACEIO_DEVICE, ASYN_TRACEIO_HEX, 1, ASYN_TRACEIO_DRIVER, "" },
    };
    const char *path = "asynTraceTest.trace";

    testDiag("what asynPrint and asynPrintIO write");
    // Without this each message would start with the time, and no fixed text could match.
    asynSetTraceInfoMask("TRC", -1, 0);
    for (auto &c : cases) {
        // Keeps one case's output from being taken for the next one's.
        remove(path);
        asynSetTraceMask("TRC", -1, c.mask);
        asynSetTraceIOMask("TRC", -1, c.ioMask);
        asynSetTraceFile("TRC", -1, path);
        if (c.io)
            asynPrintIO(user, c.reason, bytes, sizeof(bytes), "m %d\n", 7);
        else
            asynPrint(user, c.reason, "m %d\n", 7);
        // Takes the port off the file before it is read, so that the comparison does not depend on
        // text still buffered in the open stream.
        asynSetTraceFile("TRC", -1, "stderr");
        std::string got = readFile(path);
        testOk(got == c.want, "mask 0x%x io 0x%x reason 0x%x: '%s' (want '%s')", c.mask,
               c.ioMask, c.reason, esc(got).c_str(), esc(c.want).c_str());
    }
    remove(path);
    asynSetTraceFile("TRC", -1, "stdout");
    testOk(pasynTrace->getTraceFile(user) == stdout, "\"stdout\" is standard output");
    asynSetTraceFile("TRC", -1, "");
    testOk(pasynTrace->getTraceFile(user) == stderr, "\"\" is standard error");
    asynSetTraceInfoMask("TRC", -1, ASYN_TRACEINFO_TIME);
    asynSetTraceMask("TRC", -1, ASYN_TRACE_ERROR);
}

MAIN(asynTraceTest)
{
    testPlan(0);
    testdbPrepare();
    testdbReadDatabase("asynUdpTest.dbd", NULL, NULL);
    // Needs pdbbase, which loading the database definition has just filled.
    asynUdpTest_registerRecordDeviceDriver(pdbbase);
    /* nothing is sent: the port only carries the trace settings */
    if (drvAsynIPPortConfigure("TRC", "127.0.0.1:9 UDP", 0, 1, 1))
        testAbort("drvAsynIPPortConfigure TRC failed");
    user = pasynManager->createAsynUser(NULL, NULL);
    if (pasynManager->connectDevice(user, "TRC", -1) != asynSuccess)
        testAbort("connectDevice TRC: %s", user->errorMessage);
    testDefaults();
    testMasks();
    testOutput();
    // The last use of user; the test functions must all have run by now.
    pasynManager->freeAsynUser(user);
    testdbCleanup();
    return testDone();
}
