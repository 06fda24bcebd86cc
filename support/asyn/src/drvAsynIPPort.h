/* drvAsynIPPort.h - the IP port driver.
 *
 * Stand-in for asyn's driver of the same name. Only UDP is provided:
 *
 *   drvAsynIPPortConfigure("RCVR0", "127.0.0.1:50000 UDP", 0, 0, 1)
 *
 * registers the octet port "RCVR0" (ASYN_CANBLOCK) that sends datagrams to
 * 127.0.0.1:50000. The host is a dotted IPv4 address, "localhost" or a host
 * name (looked up once, here). The protocol is "UDP" in any case; TCP,
 * asyn's default, and anything else is refused, as are a port number out
 * of 1..65535 and a host that cannot be found. Refusals are reported in
 * the error log with the port name and the text; no port is registered.
 * A name already registered is refused by pasynManager->registerPort,
 * which says so on standard output as asyn does.
 *
 * As with asyn's driver:
 * - The socket is opened by the port's connect, at once unless
 *   noAutoConnect, and is not connected to the peer: a reply is taken
 *   from whoever sends one, and a peer that refuses is one that does not
 *   answer.
 * - A send or receive error closes the socket and disconnects the port;
 *   with autoConnect the port opens a new one when next used.
 * - write sends one datagram; flush drops every datagram waiting.
 * - noProcessEos must be 1 (asyn's end-of-string processing is not
 *   provided; 0 is refused): a read returns one datagram cut to the buffer
 *   (ASYN_EOM_CNT when it filled it), the rest dropped; no datagram in time
 *   is asynTimeout.
 * - asynReport level 1 shows whether the socket is open, level 2 also the
 *   bytes written and read.
 *
 * Returns 0, or -1 when no port was registered.
 */
#ifndef DRVASYNIPPORT_H
#define DRVASYNIPPORT_H

#include <shareLib.h>

#ifdef __cplusplus
extern "C" {
#endif

epicsShareFunc int drvAsynIPPortConfigure(const char *portName,
                                          const char *hostInfo,
                                          unsigned int priority,
                                          int noAutoConnect,
                                          int noProcessEos);

#ifdef __cplusplus
}
#endif

#endif /* DRVASYNIPPORT_H */
