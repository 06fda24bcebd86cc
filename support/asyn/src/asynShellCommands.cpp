/* asynShellCommands.cpp - the iocsh commands asynReport, asynSetTraceMask,
 * asynSetTraceIOMask, asynSetTraceInfoMask, asynSetTraceIOTruncateSize and
 * asynSetTraceFile. */
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <epicsStdio.h>
#include <epicsString.h>
#include <iocsh.h>

#define epicsExportSharedSymbols
#include <shareLib.h>
#include <epicsExport.h>
#include "asynDriver.h"
#include "asynShellCommands.h"

// Provides the asynReport listing both as a C function and as a shell command. The registrar at
// the end makes the command known to iocsh, whose call unpacks the arguments and passes them on to
// pasynManager->report.
extern "C" int asynReport(int level, const char *portName)
{
    /* the shell's stdout, so that "asynReport 1 > file" works */
    pasynManager->report(epicsGetStdout(), level, portName);
    return 0;
}

namespace {

/* A user of the port named, or null for none named (the global trace).
 * *failed: the port is not there (its message is printed). */
asynUser *traceUser(const char *portName, int addr, bool *failed)
{
    *failed = false;
    if (!portName || !*portName)
        return NULL;
    asynUser *pasynUser = pasynManager->createAsynUser(NULL, NULL);
    if (pasynManager->connectDevice(pasynUser, portName, addr) != asynSuccess) {
        printf("%s\n", pasynUser->errorMessage);
        pasynManager->freeAsynUser(pasynUser);
        *failed = true;
        return NULL;
    }
    return pasynUser;
}

typedef asynStatus (*TraceSet)(asynUser *, int);

int traceSet(const char *portName, int addr, int mask, TraceSet set)
{
    bool      failed;
    asynUser *pasynUser = traceUser(portName, addr, &failed);

    if (failed)
        return -1;
    if (set(pasynUser, mask) != asynSuccess && pasynUser)
        printf("%s\n", pasynUser->errorMessage);
    if (pasynUser)
        pasynManager->freeAsynUser(pasynUser);
    return 0;
}

/* The names of a mask's bits, with or without their ASYN_ and TRACE
 * prefixes. */
struct MaskName {
    const char *name;
    int         bit;
};

const MaskName traceNames[] = {
    { "ERROR", ASYN_TRACE_ERROR },      { "DEVICE", ASYN_TRACEIO_DEVICE },
    { "FILTER", ASYN_TRACEIO_FILTER },  { "DRIVER", ASYN_TRACEIO_DRIVER },
    { "FLOW", ASYN_TRACE_FLOW },        { "WARNING", ASYN_TRACE_WARNING },
    { NULL, 0 }
};
const MaskName ioNames[] = {
    { "NODATA", ASYN_TRACEIO_NODATA }, { "ASCII", ASYN_TRACEIO_ASCII },
    { "ESCAPE", ASYN_TRACEIO_ESCAPE }, { "HEX", ASYN_TRACEIO_HEX },
    { NULL, 0 }
};
const MaskName infoNames[] = {
    { "TIME", ASYN_TRACEINFO_TIME },     { "PORT", ASYN_TRACEINFO_PORT },
    { "SOURCE", ASYN_TRACEINFO_SOURCE }, { "THREAD", ASYN_TRACEINFO_THREAD },
    { NULL, 0 }
};
const char *const prefixes[] = { "TRACEINFO_", "TRACEIO_", "TRACE_", NULL };

bool skipWord(const char **p, const char *word)
{
    size_t n = strlen(word);
    if (epicsStrnCaseCmp(*p, word, n) != 0)
        return false;
    *p += n;
    return true;
}

/* A number or names, joined by '+' or '|' ("0x11", "ERROR+FLOW"); what
 * cannot be read is reported and the mask so far taken. */
int maskOf(const char *text, const MaskName *names, const char *usage)
{
    int         mask = 0;
    const char *p = text;

    if (!p)
        return 0;
    for (;;) {
        char *end;
        long  v = strtol(p, &end, 0);

        if (end != p) {
            mask |= (int)v;
            p = end;
        } else {
            const MaskName *m;

            while (isspace((unsigned char)*p))
                p++;
            skipWord(&p, "ASYN_");
            for (const char *const *pre = prefixes; *pre; pre++)
                if (skipWord(&p, *pre))
                    break;
            for (m = names; m->name; m++)
                if (skipWord(&p, m->name))
                    break;
            if (!m->name)
                break;
            mask |= m->bit;
            while (isspace((unsigned char)*p))
                p++;
        }
        if (*p != '+' && *p != '|')
            break;
        p++;
    }
    if (*p)
        printf("%s\nError: Mask string invalid at \"%s\"\n", usage, p);
    return mask;
}

const char traceMaskUsage[] =
    "Set the trace mask of a port (none named: the global one), as a number\n"
    "or names joined by + or |:\n"
    "    0x01 ERROR  0x02 DEVICE  0x04 FILTER  0x08 DRIVER  0x10 FLOW  0x20 WARNING\n"
    "  e.g. asynSetTraceMask RCVR0 -1 ERROR+DEVICE\n";
const char traceIOMaskUsage[] =
    "Set how a port's traced I/O is shown, as a number or names:\n"
    "    0x01 ASCII  0x02 ESCAPE  0x04 HEX\n"
    "  e.g. asynSetTraceIOMask RCVR0 -1 HEX\n";
const char traceInfoMaskUsage[] =
    "Set what precedes each trace message of a port, as a number or names:\n"
    "    0x01 TIME  0x02 PORT  0x04 SOURCE  0x08 THREAD\n"
    "  e.g. asynSetTraceInfoMask RCVR0 -1 TIME+PORT\n";

const iocshArg portArg = { "portName", iocshArgString };
const iocshArg addrArg = { "addr", iocshArgInt };
const iocshArg maskArg = { "mask", iocshArgString };
const iocshArg sizeArg = { "size", iocshArgInt };
const iocshArg fileArg = { "filename", iocshArgString };
const iocshArg *const maskArgs[] = { &portArg, &addrArg, &maskArg };
const iocshArg *const sizeArgs[] = { &portArg, &addrArg, &sizeArg };
const iocshArg *const fileArgs[] = { &portArg, &addrArg, &fileArg };

const iocshArg  asynReportArg0 = { "level", iocshArgInt };
const iocshArg  asynReportArg1 = { "port", iocshArgString };
const iocshArg *const asynReportArgs[] = { &asynReportArg0, &asynReportArg1 };
const iocshFuncDef asynReportDef = { "asynReport", 2, asynReportArgs };

void asynReportCall(const iocshArgBuf *args)
{
    asynReport(args[0].ival, args[1].sval);
}

const iocshFuncDef traceMaskDef = { "asynSetTraceMask", 3, maskArgs };
const iocshFuncDef traceIOMaskDef = { "asynSetTraceIOMask", 3, maskArgs };
const iocshFuncDef traceInfoMaskDef = { "asynSetTraceInfoMask", 3, maskArgs };
const iocshFuncDef traceTruncateDef = { "asynSetTraceIOTruncateSize", 3, sizeArgs };
const iocshFuncDef traceFileDef = { "asynSetTraceFile", 3, fileArgs };

void traceMaskCall(const iocshArgBuf *a)
{
    asynSetTraceMask(a[0].sval, a[1].ival, maskOf(a[2].sval, traceNames, traceMaskUsage));
}
void traceIOMaskCall(const iocshArgBuf *a)
{
    asynSetTraceIOMask(a[0].sval, a[1].ival, maskOf(a[2].sval, ioNames, traceIOMaskUsage));
}
void traceInfoMaskCall(const iocshArgBuf *a)
{
    asynSetTraceInfoMask(a[0].sval, a[1].ival,
                         maskOf(a[2].sval, infoNames, traceInfoMaskUsage));
}
void traceTruncateCall(const iocshArgBuf *a)
{
    asynSetTraceIOTruncateSize(a[0].sval, a[1].ival, a[2].ival);
}
void traceFileCall(const iocshArgBuf *a)
{
    asynSetTraceFile(a[0].sval, a[1].ival, a[2].sval);
}

} /* namespace */

extern "C" {

int asynSetTraceMask(const char *portName, int addr, int mask)
{
    return traceSet(portName, addr, mask, pasynTrace->setTraceMask);
}

int asynSetTraceIOMask(const char *portName, int addr, int mask)
{
    return traceSet(portName, addr, mask, pasynTrace->setTraceIOMask);
}

int asynSetTraceInfoMask(const char *portName, int addr, int mask)
{
    return traceSet(portName, addr, mask, pasynTrace->setTraceInfoMask);
}

int asynSetTraceIOTruncateSize(const char *portName, int addr, int size)
{
    bool      failed;
    asynUser *pasynUser = traceUser(portName, addr, &failed);

    if (failed)
        return -1;
    pasynTrace->setTraceIOTruncateSize(pasynUser, size < 0 ? 0 : (size_t)size);
    if (pasynUser)
        pasynManager->freeAsynUser(pasynUser);
    return 0;
}

/* No name: the error log; "" or "stderr": standard error; "stdout":
 * standard output; else the file, created afresh. */
int asynSetTraceFile(const char *portName, int addr, const char *filename)
{
    bool      failed;
    asynUser *pasynUser = traceUser(portName, addr, &failed);
    FILE     *fp;

    if (failed)
        return -1;
    if (!filename)
        fp = NULL;
    else if (!*filename || strcmp(filename, "stderr") == 0)
        fp = stderr;
    else if (strcmp(filename, "stdout") == 0)
        fp = stdout;
    else if (!(fp = fopen(filename, "w"))) {
        printf("fopen failed %s\n", strerror(errno));
        if (pasynUser)
            pasynManager->freeAsynUser(pasynUser);
        return 0;
    }
    pasynTrace->setTraceFile(pasynUser, fp);
    if (pasynUser)
        pasynManager->freeAsynUser(pasynUser);
    return 0;
}

} /* extern "C" */

static void asynRegister(void)
{
    iocshRegister(&asynReportDef, asynReportCall);
    iocshRegister(&traceMaskDef, traceMaskCall);
    iocshRegister(&traceIOMaskDef, traceIOMaskCall);
    iocshRegister(&traceInfoMaskDef, traceInfoMaskCall);
    iocshRegister(&traceTruncateDef, traceTruncateCall);
    iocshRegister(&traceFileDef, traceFileCall);
}
epicsExportRegistrar(asynRegister);
