// UDP transport: placeholder until the transport lands.
#include <epicsExport.h>
#include <registryFunction.h>
static void drvCavRcvrUdpRegister(void) {}
extern "C" { epicsExportRegistrar(drvCavRcvrUdpRegister); }
