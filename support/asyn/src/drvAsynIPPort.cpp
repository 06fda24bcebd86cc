/* drvAsynIPPort.cpp - UDP octet ports, registered through pasynManager.
 *
 * The socket is made by asynCommon connect and dropped on a socket error
 * (the port then disconnects; pasynManager reconnects it when next used).
 * It is not connected to the peer, so the kernel reports no refusals and
 * a reply may come from any address, as with asyn's driver.
 *
 * One exchange through pasynOctetSyncIO->writeRead costs a non-blocking
 * drain, a send, a poll and a receive; nothing is allocated.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <strings.h>
#include <poll.h>
#include <arpa/inet.h>

#include <string>

#include <osiSock.h>
#include <epicsAtomic.h>
#include <epicsStdio.h>
#include <errlog.h>
#include <iocsh.h>

#define epicsExportSharedSymbols
#include <shareLib.h>
#include <epicsExport.h>
#include "cavRcvrCompat.h"
#include "asynDriver.h"
#include "asynOctet.h"
#include "drvAsynIPPort.h"

namespace {

// Turns a configure command into a UDP port: the arguments are checked, the port is registered
// with pasynManager, and two interface tables are attached whose functions get the IpPort back as
// drvPvt. ipConnect opens the socket, and flush, write and read then use it until ipDisconnect or
// a socket error goes through closeSocket. The descriptor in IpPort is the shared state: negative
// means closed, and write and read then fail without touching the network. Calls that use or
// change the socket rely on the caller holding the port, while a report may run beside them, hence
// the atomics.
const char *const fn = "drvAsynIPPortConfigure";

// One per configured port, allocated by drvAsynIPPortConfigure and kept for the life of the
// process, because pasynManager is given pointers into it.
struct IpPort {
    std::string        portName;
    // The text as given to the configure command, not trimmed; the error messages of the port
    // start with it.
    std::string        hostInfo;
    // Resolved once at configuration, so a reconnect makes a new socket but keeps sending to the
    // same address.
    struct sockaddr_in peer;
    int                fd = -1;         /* epicsAtomic: report reads it */
    size_t             nWritten = 0;    /* epicsAtomic */
    size_t             nRead = 0;       /* epicsAtomic */
    asynUser          *pasynUser = NULL;
    // This and octet carry the IpPort itself as drvPvt, which is how the callbacks find their
    // port.
    asynInterface      common;
    asynInterface      octet;
};

// Takes the error code as an argument because errno may change before the text is made.
void errnoMessage(asynUser *pasynUser, const IpPort *port, const char *what,
                  int err)
{
    char text[128];
    epicsSocketConvertErrorToString(text, sizeof(text), err);
    epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                  "%s %s: %s", port->hostInfo.c_str(), what, text);
}

/* Drops the socket and tells pasynManager; the caller holds the port. */
void closeSocket(IpPort *port, asynUser *pasynUser)
{
    int fd = epicsAtomicGetIntT(&port->fd);
    if (fd < 0)
        return;
    // Marked closed before the descriptor is destroyed, so a report running meanwhile does not
    // take up a number that the system may already have reused. ipConnect also needs to find it
    // negative to open a new socket.
    epicsAtomicSetIntT(&port->fd, -1);
    epicsSocketDestroy(fd);
    pasynManager->exceptionDisconnect(pasynUser);
}

/* poll for events within timeout seconds (< 0: for ever, 0: a moment):
 * 1 ready, 0 not, -1 error (errno). */
int waitFor(int fd, short events, double timeout)
{
    // Converts to whole milliseconds, clamped because a larger double does not fit an int: 2.5 s
    // gives 2500, a negative timeout gives -1, which poll takes as no limit.
    int ms = timeout < 0 ? -1 :
             timeout * 1e3 >= INT_MAX ? INT_MAX : (int)(timeout * 1e3);
    // A timeout of 0 or of less than a millisecond, such as 0.0004 s, becomes 1 ms instead of a
    // poll that does not wait.
    if (timeout >= 0 && ms == 0)
        ms = 1;
    const epicsUInt64 start = epicsMonotonicGet();
    for (;;) {
        struct pollfd pfd = { fd, events, 0 };
        int ready = poll(&pfd, 1, ms);
        if (ready >= 0)
            return ready > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
        // After a signal only the remaining time is waited for, or repeated signals would stretch
        // the timeout. With 0.5 s and 0.2004 s gone, 0.2996 s is left, giving 299 + 1 = 300 ms;
        // the added 1 keeps the cut to whole milliseconds from ending the wait early. An endless
        // wait has ms -1 and simply polls again.
        if (ms > 0) {
            double left = timeout - (epicsMonotonicGet() - start) * 1e-9;
            if (left <= 0)
                return 0;
            ms = left * 1e3 >= INT_MAX ? INT_MAX : (int)(left * 1e3) + 1;
        }
    }
}

/* ---- asynCommon ---- */

void ipReport(void *drvPvt, FILE *fp, int details)
{
    IpPort *port = static_cast<IpPort *>(drvPvt);
    // Read once, so that the state and the descriptor number printed below agree even if the port
    // disconnects meanwhile.
    int fd = epicsAtomicGetIntT(&port->fd);
    if (details >= 1)
        fprintf(fp, "    Port %s: %s\n", port->hostInfo.c_str(),
                fd >= 0 ? "Connected" : "Disconnected");
    if (details >= 2) {
        fprintf(fp, "                    fd: %d\n", fd);
        fprintf(fp, "    Characters written: %lu\n",
                (unsigned long)epicsAtomicGetSizeT(&port->nWritten));
        fprintf(fp, "       Characters read: %lu\n",
                (unsigned long)epicsAtomicGetSizeT(&port->nRead));
    }
}

// Opens the socket and announces the connection. An open socket is refused rather than replaced,
// which would leak the old descriptor.
asynStatus ipConnect(void *drvPvt, asynUser *pasynUser)
{
    IpPort *port = static_cast<IpPort *>(drvPvt);
    if (epicsAtomicGetIntT(&port->fd) >= 0) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "%s: socket already open", port->hostInfo.c_str());
        return asynError;
    }
    // The socket is not bound here, so the kernel chooses its local port at the first send.
    SOCKET fd = epicsSocketCreate(AF_INET, SOCK_DGRAM, 0);
    if (fd == INVALID_SOCKET) {
        errnoMessage(pasynUser, port, "cannot create socket", SOCKERRNO);
        return asynError;
    }
    // The other flags are read first and kept. Non-blocking mode is essential: ipFlush ends when
    // recv finds nothing, and readDatagram learns of a timeout the same way; a blocking socket
    // would hang both.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        errnoMessage(pasynUser, port, "cannot make socket non-blocking",
                     errno);
        epicsSocketDestroy(fd);
        return asynError;
    }
    // Stored before the announcement, so that whatever reacts to exceptionConnect finds the port
    // open.
    epicsAtomicSetIntT(&port->fd, (int)fd);
    pasynManager->exceptionConnect(pasynUser);
    return asynSuccess;
}

// Succeeds on a closed port too: closeSocket then does nothing and announces no second disconnect.
asynStatus ipDisconnect(void *drvPvt, asynUser *pasynUser)
{
    closeSocket(static_cast<IpPort *>(drvPvt), pasynUser);
    return asynSuccess;
}

const asynCommon ipCommon = { ipReport, ipConnect, ipDisconnect };

/* ---- asynOctet ---- */

asynStatus ipWrite(void *drvPvt, asynUser *pasynUser, const char *data,
                   size_t numchars, size_t *nbytesTransferred)
{
    IpPort *port = static_cast<IpPort *>(drvPvt);
    int fd = port->fd;
    *nbytesTransferred = 0;
    if (fd < 0) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "%s disconnected", port->hostInfo.c_str());
        return asynError;
    }
    if (numchars == 0)
        return asynSuccess;
    /* A UDP socket takes a datagram at once unless its buffer is full:
     * wait for room only then. */
    ssize_t n;
    for (;;) {
        n = sendto(fd, data, numchars, 0,
                   reinterpret_cast<const struct sockaddr *>(&port->peer),
                   sizeof(port->peer));
        if (n >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        int ready = waitFor(fd, POLLOUT, pasynUser->timeout);
        if (ready < 0) {
            errnoMessage(pasynUser, port, "poll", errno);
            return asynError;
        }
        if (ready == 0) {
            epicsSnprintf(pasynUser->errorMessage,
                          pasynUser->errorMessageSize,
                          "%s: cannot send within %g s",
                          port->hostInfo.c_str(), pasynUser->timeout);
            return asynTimeout;
        }
    }
    if (n < 0) {
        errnoMessage(pasynUser, port, "write error", SOCKERRNO);
        closeSocket(port, pasynUser);
        return asynError;
    }
    epicsAtomicAddSizeT(&port->nWritten, (size_t)n);
    *nbytesTransferred = (size_t)n;
    asynPrintIO(pasynUser, ASYN_TRACEIO_DRIVER, data, (size_t)n, "%s write %lu\n",
                port->hostInfo.c_str(), (unsigned long)n);
    return asynSuccess;
}

/* One datagram into data, cut to maxchars. */
asynStatus readDatagram(IpPort *port, asynUser *pasynUser, char *data,
                        size_t maxchars, size_t *nbytes, int *eom)
{
    int fd = port->fd;
    *nbytes = 0;
    *eom = 0;
    if (fd < 0) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "%s disconnected", port->hostInfo.c_str());
        return asynError;
    }
    if (maxchars == 0) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "%s: read of 0 bytes", port->hostInfo.c_str());
        return asynError;
    }
    if (waitFor(fd, POLLIN, pasynUser->timeout) < 0) {
        errnoMessage(pasynUser, port, "poll", errno);
        return asynError;
    }
    struct sockaddr_in from;
    socklen_t          fromLen = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t n = recvfrom(fd, data, maxchars, 0, reinterpret_cast<struct sockaddr *>(&from),
                         &fromLen);
    if (n < 0) {
        int err = SOCKERRNO;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            epicsSnprintf(pasynUser->errorMessage,
                          pasynUser->errorMessageSize,
                          "%s timeout after %g s", port->hostInfo.c_str(),
                          pasynUser->timeout);
            return asynTimeout;
        }
        errnoMessage(pasynUser, port, "read error", err);
        closeSocket(port, pasynUser);
        return asynError;
    }
    epicsAtomicAddSizeT(&port->nRead, (size_t)n);
    *nbytes = (size_t)n;
    if (pasynTrace->getTraceMask(pasynUser) & ASYN_TRACEIO_DRIVER) {
        char source[32];
        ipAddrToDottedIP(&from, source, sizeof(source));
        asynPrintIO(pasynUser, ASYN_TRACEIO_DRIVER, data, (size_t)n, "%s (from %s) read %d\n",
                    port->hostInfo.c_str(), source, (int)n);
    }
    if ((size_t)n < maxchars)
        data[n] = '\0';     /* room for it: callers may treat it as text */
    else
        *eom = ASYN_EOM_CNT;
    return asynSuccess;
}

// Lets callers pass a null eomReason, as writeRead may, by giving readDatagram a local that it can
// set without a check.
asynStatus ipRead(void *drvPvt, asynUser *pasynUser, char *data,
                  size_t maxchars, size_t *nbytesTransferred, int *eomReason)
{
    int eom = 0;
    asynStatus status = readDatagram(static_cast<IpPort *>(drvPvt), pasynUser,
                                     data, maxchars, nbytesTransferred, &eom);
    if (eomReason)
        *eomReason = eom;
    return status;
}

// Clears out late replies before a new request, so that the answer to an earlier exchange is not
// taken for the answer to this one. It does not wait, as the socket is non-blocking.
asynStatus ipFlush(void *drvPvt, asynUser *pasynUser)
{
    (void)pasynUser;
    IpPort *port = static_cast<IpPort *>(drvPvt);
    int fd = port->fd;
    // A closed port has nothing to drop; in writeRead the write that follows reports the
    // disconnect.
    if (fd < 0)
        return asynSuccess;
    // Its size does not limit what is dropped: a datagram longer than 512 bytes is removed whole
    // by one recv.
    char scrap[512];
    for (;;) {
        ssize_t n = recv(fd, scrap, sizeof(scrap), 0);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        return asynSuccess;
    }
}

asynOctet makeOctet()
{
    asynOctet o;
    // Members of asynOctet that are not set below stay null. Setting the three by name also keeps
    // this independent of their order in the struct.
    memset(&o, 0, sizeof(o));
    o.write = ipWrite;
    o.read = ipRead;
    o.flush = ipFlush;
    return o;
}
// One table serves all IP ports; drvPvt tells them apart.
const asynOctet ipOctet = makeOctet();

/* ---- configuration ---- */

std::string trim(const std::string &s)
{
    const char *space = " \t\r\n";
    size_t first = s.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    // For "  ab " first is 2 and the last non-blank is at 3, so 3 - 2 + 1 = 2 characters are kept.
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
    // At most five digits, so the value is at most 99999 and strtoul cannot overflow. The digit
    // check also keeps out signs and trailing text, which strtoul would accept.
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
    // A missing protocol counts as TCP, the default in asyn, so it is refused instead of being
    // quietly taken as UDP.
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

    // Filled in only once the text has passed; if the host is then not found, the caller must not
    // use it.
    memset(peer, 0, sizeof(*peer));
    peer->sin_family = AF_INET;
    // Address and port are kept in network byte order, as sendto expects them.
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

// Checks everything before registering, because a registered port cannot be taken back. On success
// the port is known to pasynManager with both its interfaces.
extern "C" int drvAsynIPPortConfigure(const char *portName,
                                      const char *hostInfo,
                                      unsigned int priority,
                                      int noAutoConnect, int noProcessEos)
{
    if (!portName || !*portName) {
        errlogPrintf("%s: no port name\n", fn);
        return -1;
    }
    struct sockaddr_in peer;
    if (!parseHostInfo(portName, hostInfo, &peer))
        return -1;
    // Any non-zero value is accepted, not just 1.
    if (!noProcessEos) {
        errlogPrintf("%s: %s: noProcessEos 0 (end-of-string processing) is not "
                     "supported, give 1: each read is one datagram\n", fn, portName);
        return -1;
    }
    // ASYN_CANBLOCK because write and read may wait in poll. A name already taken fails here,
    // before anything is allocated.
    if (pasynManager->registerPort(portName, ASYN_CANBLOCK, !noAutoConnect,
                                   priority, 0) != asynSuccess) {
        errlogPrintf("%s: %s: cannot register the port\n", fn, portName);
        return -1;
    }
    /* Registered ports stay, so does what they point to */
    IpPort *port = new IpPort;
    port->portName = portName;
    port->hostInfo = hostInfo;
    port->peer = peer;
    port->common.interfaceType = asynCommonType;
    port->common.pinterface = const_cast<asynCommon *>(&ipCommon);
    port->common.drvPvt = port;
    port->octet.interfaceType = asynOctetType;
    port->octet.pinterface = const_cast<asynOctet *>(&ipOctet);
    port->octet.drvPvt = port;
    // This asynUser belongs to the port itself; it is connected below, after the interfaces are
    // registered, with address -1, meaning the port as a whole.
    port->pasynUser = pasynManager->createAsynUser(NULL, NULL);
    if (pasynManager->registerInterface(portName, &port->common) !=
            asynSuccess ||
        pasynManager->registerInterface(portName, &port->octet) !=
            asynSuccess ||
        pasynManager->connectDevice(port->pasynUser, portName, -1) !=
            asynSuccess) {
        errlogPrintf("%s: %s: cannot register the interfaces\n", fn,
                     portName);
        return -1;
    }
    return 0;
}

static const iocshArg configArg0 = { "port name", iocshArgString };
static const iocshArg configArg1 = { "host:port UDP", iocshArgString };
static const iocshArg configArg2 = { "priority", iocshArgInt };
static const iocshArg configArg3 = { "noAutoConnect", iocshArgInt };
static const iocshArg configArg4 = { "noProcessEos", iocshArgInt };
static const iocshArg *const configArgs[] = {
    &configArg0, &configArg1, &configArg2, &configArg3, &configArg4
};
// The count must match configArgs, as iocsh reads that many entries and configCall uses all five.
static const iocshFuncDef configDef = {
    "drvAsynIPPortConfigure", 5, configArgs
};

static void configCall(const iocshArgBuf *args)
{
    // iocsh gives omitted numbers as 0 and omitted strings as null. Leaving out the last argument
    // therefore means noProcessEos 0, which is refused.
    drvAsynIPPortConfigure(args[0].sval, args[1].sval, args[2].ival,
                           args[3].ival, args[4].ival);
}

static void drvAsynIPPortRegisterCommands(void)
{
    iocshRegister(&configDef, configCall);
}
// Makes the registrar available under its own name to a registrar entry in a dbd file; the command
// exists once that has run.
epicsExportRegistrar(drvAsynIPPortRegisterCommands);
