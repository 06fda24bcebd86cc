/* asynShellCommands.cpp - the iocsh command asynReport. */
#include <epicsStdio.h>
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

static const iocshArg asynReportArg0 = { "level", iocshArgInt };
static const iocshArg asynReportArg1 = { "port", iocshArgString };
static const iocshArg *const asynReportArgs[] = {
    &asynReportArg0, &asynReportArg1
};
static const iocshFuncDef asynReportDef = { "asynReport", 2, asynReportArgs };

static void asynReportCall(const iocshArgBuf *args)
{
    // An omitted port arrives as a null string, which selects all ports; an omitted level is 0.
    asynReport(args[0].ival, args[1].sval);
}

static void asynRegister(void)
{
    iocshRegister(&asynReportDef, asynReportCall);
}
epicsExportRegistrar(asynRegister);
