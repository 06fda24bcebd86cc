/* asynShellCommands.h - what the iocsh command asynReport runs.
 *
 * Stand-in for the asyn header of the same name: the report and the
 * trace commands.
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

/* The trace settings of a port (portName null or empty: the global
 * ones); -1 when the port is not there. */
epicsShareFunc int asynSetTraceMask(const char *portName, int addr, int mask);
epicsShareFunc int asynSetTraceIOMask(const char *portName, int addr, int mask);
epicsShareFunc int asynSetTraceInfoMask(const char *portName, int addr, int mask);
epicsShareFunc int asynSetTraceIOTruncateSize(const char *portName, int addr, int size);
epicsShareFunc int asynSetTraceFile(const char *portName, int addr, const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* INCasynShellCommandsh */
