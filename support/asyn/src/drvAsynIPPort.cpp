/* drvAsynIPPort.cpp - octet ports on connected UDP sockets.
 *
 * One exchange through pasynOctetSyncIO->writeRead costs a non-blocking
 * drain (one recv that finds nothing), a send, a poll and a recv; nothing
 * is allocated. The socket is opened by drvAsynIPPortConfigure and stays
 * open until the process ends.
 */
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <string.h>
#include <strings.h>
#include <poll.h>
#include <arpa/inet.h>

#include <string>

#include <osiSock.h>
#include <epicsTime.h>
#include <epicsStdio.h>
#include <errlog.h>
#include <iocsh.h>

#define epicsExportSharedSymbols
#include <shareLib.h>
#include <epicsExport.h>
#include "asynDriver.h"
#include "asynOctetPort.h"
#include "drvAsynIPPort.h"

namespace {

const char *const fn = "drvAsynIPPortConfigure";

struct IpPort {
    std::string        name;
    SOCKET             fd;
    struct sockaddr_in peer;
    unsigned long      flushed;     /* stale datagrams dropped by flush */
};

void socketError(asynUser *pasynUser, const IpPort *port, const char *what,
                 int err)
{
    char text[128];
    epicsSocketConvertErrorToString(text, sizeof(text), err);
    epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                  "%s %s: %s", port->name.c_str(), what, text);
}

asynStatus ipWrite(void *drvPvt, asynUser *pasynUser, const char *data,
                   size_t numchars, size_t *nbytesTransfered)
{
    IpPort *port = static_cast<IpPort *>(drvPvt);
    bool refusedBefore = false;
    *nbytesTransfered = 0;
    for (;;) {
        ssize_t n = send(port->fd, data, numchars, 0);
        if (n >= 0) {
            *nbytesTransfered = (size_t)n;
            if ((size_t)n != numchars) {
                epicsSnprintf(pasynUser->errorMessage,
                              pasynUser->errorMessageSize,
                              "%s send: %zu of %zu bytes sent",
                              port->name.c_str(), (size_t)n, numchars);
                return asynError;
            }
            return asynSuccess;
        }
        int err = SOCKERRNO;
        if (err == EINTR)
            continue;
        /* A refusal of an earlier datagram is reported once, at the next
         * call on the socket: that is old news, send again. */
        if (err == ECONNREFUSED && !refusedBefore) {
            refusedBefore = true;
            continue;
        }
        socketError(pasynUser, port, "send", err);
        return asynError;
    }
}

asynStatus ipRead(void *drvPvt, asynUser *pasynUser, char *data,
                  size_t maxchars, size_t *nbytesTransfered, int *eomReason)
{
    IpPort *port = static_cast<IpPort *>(drvPvt);
    const double timeout = pasynUser->timeout;
    const epicsUInt64 start = epicsMonotonicGet();
    *nbytesTransfered = 0;
    *eomReason = 0;
    for (bool first = true;; first = false) {
        int waitMs = -1;
        if (timeout >= 0) {
            double left = timeout;
            if (!first)
                left -= (epicsMonotonicGet() - start) * 1e-9;
            if (left < 0)
                left = 0;
            waitMs = left * 1e3 >= INT_MAX ? INT_MAX : (int)ceil(left * 1e3);
        }
        struct pollfd pfd;
        pfd.fd = port->fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int ready = poll(&pfd, 1, waitMs);
        if (ready < 0) {
            int err = SOCKERRNO;
            if (err == EINTR)
                continue;
            socketError(pasynUser, port, "poll", err);
            return asynError;
        }
        if (ready == 0) {
            epicsSnprintf(pasynUser->errorMessage,
                          pasynUser->errorMessageSize,
                          "%s no reply within %g s", port->name.c_str(),
                          timeout);
            return asynTimeout;
        }
        /* MSG_TRUNC: the result is the datagram's full length */
        ssize_t n = recv(port->fd, data, maxchars, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0) {
            size_t stored = (size_t)n < maxchars ? (size_t)n : maxchars;
            *nbytesTransfered = stored;
            if ((size_t)n <= maxchars)
                *eomReason |= ASYN_EOM_END;
            if (stored == maxchars)
                *eomReason |= ASYN_EOM_CNT;
            return asynSuccess;
        }
        int err = SOCKERRNO;
        /* ECONNREFUSED: a datagram was refused; the peer does not answer,
         * so keep waiting for the time-out like for any silent peer. */
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK ||
            err == ECONNREFUSED)
            continue;
        socketError(pasynUser, port, "recv", err);
        return asynError;
    }
}

asynStatus ipFlush(void *drvPvt, asynUser *pasynUser)
{
    IpPort *port = static_cast<IpPort *>(drvPvt);
    char scrap;
    for (;;) {
        /* With MSG_TRUNC and a 1-byte buffer each call drops one datagram */
        ssize_t n = recv(port->fd, &scrap, sizeof(scrap),
                         MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0) {
            __atomic_fetch_add(&port->flushed, 1, __ATOMIC_RELAXED);
            continue;
        }
        int err = SOCKERRNO;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return asynSuccess;
        if (err == EINTR || err == ECONNREFUSED)
            continue;
        socketError(pasynUser, port, "recv", err);
        return asynError;
    }
}

void ipReport(void *drvPvt, FILE *fp, int details)
{
    IpPort *port = static_cast<IpPort *>(drvPvt);
    fprintf(fp, "    stale datagrams flushed %lu\n",
            __atomic_load_n(&port->flushed, __ATOMIC_RELAXED));
    if (details >= 1) {
        osiSockAddr local;
        osiSocklen_t len = sizeof(local);
        char localText[32] = "?", peerText[32];
        if (getsockname(port->fd, &local.sa, &len) == 0)
            ipAddrToDottedIP(&local.ia, localText, sizeof(localText));
        ipAddrToDottedIP(&port->peer, peerText, sizeof(peerText));
        fprintf(fp, "    UDP socket %d, local %s, peer %s\n", (int)port->fd,
                localText, peerText);
    }
}

const asynOctetPortOps ipOps = { ipWrite, ipRead, ipFlush, ipReport };

std::string trim(const std::string &s)
{
    const char *space = " \t\r\n";
    size_t first = s.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

/* Parses "host:port UDP" into an address; false (reported) when it is not
 * one that this driver can use. */
bool parseHostInfo(const char *portName, const char *hostInfo,
                   struct sockaddr_in *peer)
{
    std::string text = trim(hostInfo ? hostInfo : "");
    if (text.empty()) {
        errlogPrintf("%s: %s: no host info, expected \"host:port UDP\"\n",
                     fn, portName);
        return false;
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        errlogPrintf("%s: %s: no port number in \"%s\", expected "
                     "\"host:port UDP\"\n", fn, portName, hostInfo);
        return false;
    }
    std::string host = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    size_t portEnd = rest.find_first_of(" \t");
    std::string portText = rest.substr(0, portEnd);
    std::string protocol =
        portEnd == std::string::npos ? std::string() : trim(rest.substr(portEnd));
    if (host.empty()) {
        errlogPrintf("%s: %s: no host name in \"%s\"\n", fn, portName,
                     hostInfo);
        return false;
    }
    if (portText.empty()) {
        errlogPrintf("%s: %s: no port number in \"%s\", expected "
                     "\"host:port UDP\"\n", fn, portName, hostInfo);
        return false;
    }
    unsigned long portNumber = 0;
    bool digits = portText.size() <= 5;
    for (char c : portText) {
        if (c < '0' || c > '9')
            digits = false;
    }
    if (digits)
        portNumber = strtoul(portText.c_str(), NULL, 10);
    if (!digits || portNumber == 0 || portNumber > 65535) {
        errlogPrintf("%s: %s: bad port number in \"%s\", expected 1 to "
                     "65535\n", fn, portName, hostInfo);
        return false;
    }
    if (protocol.empty() || strcasecmp(protocol.c_str(), "TCP") == 0) {
        errlogPrintf("%s: %s: TCP is not supported, \"%s\" must be "
                     "\"host:port UDP\"\n", fn, portName, hostInfo);
        return false;
    }
    if (strcasecmp(protocol.c_str(), "UDP") != 0) {
        errlogPrintf("%s: %s: unknown protocol in \"%s\", only UDP is "
                     "supported\n", fn, portName, hostInfo);
        return false;
    }

    memset(peer, 0, sizeof(*peer));
    peer->sin_family = AF_INET;
    peer->sin_port = htons((unsigned short)portNumber);
    bool resolved;
    if (strcasecmp(host.c_str(), "localhost") == 0) {
        peer->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        resolved = true;
    } else if (host.find_first_not_of("0123456789.") == std::string::npos) {
        /* Looks like a dotted address: it must be one, no name lookup */
        resolved = inet_pton(AF_INET, host.c_str(), &peer->sin_addr) == 1;
    } else {
        resolved = hostToIPAddr(host.c_str(), &peer->sin_addr) == 0;
    }
    if (!resolved) {
        errlogPrintf("%s: %s: unknown host \"%s\" in \"%s\"\n", fn, portName,
                     host.c_str(), hostInfo);
        return false;
    }
    return true;
}

} /* namespace */

extern "C" int drvAsynIPPortConfigure(const char *portName,
                                      const char *hostInfo,
                                      unsigned int priority,
                                      int noAutoConnect, int noProcessEos)
{
    (void)priority;
    (void)noAutoConnect;
    (void)noProcessEos;
    if (!portName || !*portName) {
        errlogPrintf("%s: no port name\n", fn);
        return -1;
    }
    if (asynOctetPortExists(portName)) {
        errlogPrintf("%s: port %s already exists\n", fn, portName);
        return -1;
    }
    struct sockaddr_in peer;
    if (!parseHostInfo(portName, hostInfo, &peer))
        return -1;

    SOCKET fd = epicsSocketCreate(AF_INET, SOCK_DGRAM, 0);
    if (fd == INVALID_SOCKET) {
        char text[128];
        epicsSocketConvertErrnoToString(text, sizeof(text));
        errlogPrintf("%s: %s: cannot create UDP socket: %s\n", fn, portName,
                     text);
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&peer),
                sizeof(peer)) != 0) {
        char text[128], addr[32];
        epicsSocketConvertErrnoToString(text, sizeof(text));
        ipAddrToDottedIP(&peer, addr, sizeof(addr));
        errlogPrintf("%s: %s: cannot connect UDP socket to %s: %s\n", fn,
                     portName, addr, text);
        epicsSocketDestroy(fd);
        return -1;
    }

    IpPort *port = new IpPort;
    port->name = portName;
    port->fd = fd;
    port->peer = peer;
    port->flushed = 0;
    if (asynOctetPortRegister(portName, hostInfo, &ipOps, port) != 0) {
        epicsSocketDestroy(fd);
        delete port;
        return -1;
    }
    return 0;
}

static const iocshArg configArg0 = { "port name", iocshArgString };
static const iocshArg configArg1 = { "host:port UDP", iocshArgString };
static const iocshArg configArg2 = { "priority (ignored)", iocshArgInt };
static const iocshArg configArg3 = { "noAutoConnect (ignored)", iocshArgInt };
static const iocshArg configArg4 = { "noProcessEos (ignored)", iocshArgInt };
static const iocshArg *const configArgs[] = {
    &configArg0, &configArg1, &configArg2, &configArg3, &configArg4
};
static const iocshFuncDef configDef = {
    "drvAsynIPPortConfigure", 5, configArgs
};

static void configCall(const iocshArgBuf *args)
{
    drvAsynIPPortConfigure(args[0].sval, args[1].sval, args[2].ival,
                           args[3].ival, args[4].ival);
}

static void drvAsynIPPortRegisterCommands(void)
{
    iocshRegister(&configDef, configCall);
}
epicsExportRegistrar(drvAsynIPPortRegisterCommands);
