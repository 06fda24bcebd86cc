/* drvAsynIPPort.h - the IP port driver.
 *
 * Stand-in for asyn's driver of the same name. Only UDP is provided:
 *
 *   drvAsynIPPortConfigure("RCVR0", "127.0.0.1:50000 UDP", 0, 0, 0)
 *
 * creates the octet port "RCVR0" on a UDP socket connected to
 * 127.0.0.1:50000. The host is a dotted IPv4 address, "localhost" or a
 * host name (looked up once, here). The protocol is "UDP" in any case;
 * "host:port" alone or with "TCP" (asyn's default, a TCP stream) is refused,
 * as is anything else. Bad host info is reported in the error log with the
 * port name and the text, and no port is created.
 *
 * priority, noAutoConnect and noProcessEos are accepted and ignored: the
 * port needs no thread of its own, its socket is opened here and stays
 * open, and a datagram is a message with no end-of-string processing.
 *
 * Behaviour of the port:
 * - write sends one datagram.
 * - read returns one datagram. A datagram longer than the buffer gives the
 *   bytes that fit, asynSuccess and eomReason ASYN_EOM_CNT without
 *   ASYN_EOM_END; the rest of it is dropped. A datagram that fits gives
 *   ASYN_EOM_END (and ASYN_EOM_CNT when it filled the buffer exactly).
 * - flush drops every datagram waiting, without blocking; asynReport
 *   counts them as "stale datagrams flushed".
 * - A peer that refused an earlier datagram (ICMP port unreachable, seen
 *   as ECONNREFUSED on the connected socket) is treated as a peer that
 *   does not answer: the read waits out its time-out and gives
 *   asynTimeout. Other socket errors give asynError.
 *
 * Returns 0, or -1 when no port was created.
 */
#ifndef INCdrvAsynIPPortH
#define INCdrvAsynIPPortH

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

#endif /* INCdrvAsynIPPortH */
