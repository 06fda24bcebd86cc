/* asynShellCommands.h - what the iocsh command asynReport runs.
 *
 * Stand-in for the asyn header of the same name; only asynReport.
 */
#ifndef INCasynShellCommandsh
#define INCasynShellCommandsh 1

#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* pasynManager->report of every port (portName null) or the one named,
 * on the shell's standard output. Returns 0. */
epicsShareFunc int asynReport(int level, const char *portName);

#ifdef __cplusplus
}
#endif

#endif /* INCasynShellCommandsh */
