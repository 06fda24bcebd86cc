/* asynUdpTest - the UDP IP port against a peer on 127.0.0.1: the iocsh
 * commands from the .dbd files, round trip, cut replies, stale datagrams,
 * time-outs, a peer that refuses, two threads on one port, bad host info,
 * and asynReport. */
#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <poll.h>
#include <arpa/inet.h>

#include <string>

#include <osiSock.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <iocsh.h>
#include <dbAccess.h>
#include <dbUnitTest.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include <asynDriver.h>
#include <asynOctetSyncIO.h>
#include <asynOctetPort.h>
#include <drvAsynIPPort.h>

#include "testCapture.h"
#include "testUdp.h"
#include "testWait.h"

extern "C" int asynUdpTest_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

/* The receiving end: answers "re:<request>" to each request unless told
 * to keep quiet. Before it answers it waits a moment and looks whether a
 * second request is already queued: with requests serialised there never
 * is one. */
class Peer : public UdpPeer {
public:
    Peer()
    {
        setResponder([this](const Bytes &req, size_t) {
            std::vector<Bytes> out;
            if (__atomic_load_n(&silent, __ATOMIC_RELAXED))
                return out;
            epicsThreadSleep(0.001);     /* room for a second request */
            if (waiting())
                __atomic_fetch_add(&nOverlaps, 1, __ATOMIC_RELAXED);
            Bytes reply = { 'r', 'e', ':' };
            reply.insert(reply.end(), req.begin(), req.end());
            out.push_back(reply);
            return out;
        });
    }
    ~Peer() { setResponder(Responder()); }
    void setSilent(bool on) { __atomic_store_n(&silent, on, __ATOMIC_RELAXED); }
    unsigned long requests() const { return count(); }
    unsigned long overlaps() const
    {
        return __atomic_load_n(&nOverlaps, __ATOMIC_RELAXED);
    }
    /* An unasked-for datagram to whoever asked last */
    void sendTo(const struct sockaddr_in &to, const char *text)
    {
        UdpPeer::sendTo(to, Bytes(text, text + strlen(text)));
    }

private:
    bool silent = false;
    unsigned long nOverlaps = 0;
};

Peer *peer;

/* One exchange as the receiver library does it: connect, writeRead,
 * disconnect. Returns the status; reply/nin/eom receive the result. */
asynStatus exchange(const char *portName, const std::string &request,
                    size_t replyMax, double timeout, std::string *reply,
                    int *eom = NULL, std::string *message = NULL)
{
    asynUser *user = NULL;
    asynStatus status = pasynOctetSyncIO->connect(portName, 0, &user, NULL);
    if (status != asynSuccess) {
        if (user)
            pasynOctetSyncIO->disconnect(user);
        return status;
    }
    char rbuf[600];
    size_t nout = 0, nin = 0;
    int eomReason = 0;
    status = pasynOctetSyncIO->writeRead(user, request.data(), request.size(),
                                         rbuf, replyMax, timeout, &nout,
                                         &nin, &eomReason);
    if (reply)
        reply->assign(rbuf, nin);
    if (eom)
        *eom = eomReason;
    if (message)
        *message = user->errorMessage;
    if (status == asynSuccess && nout != request.size())
        testDiag("%s: %zu of %zu bytes written", portName, nout,
                 request.size());
    pasynOctetSyncIO->disconnect(user);
    return status;
}

/* Exchanges on UDP1 so far, for the report at the end */
unsigned long udp1Writes, udp1Reads;

void testConfigure()
{
    testDiag("drvAsynIPPortConfigure through iocsh");
    char cmd[160];
    epicsSnprintf(cmd, sizeof(cmd),
                  "drvAsynIPPortConfigure(\"UDP1\", \"127.0.0.1:%u UDP\", "
                  "0, 0, 0)", peer->port());
    errlogCaptureStart();
    iocshCmd(cmd);
    epicsSnprintf(cmd, sizeof(cmd),
                  "drvAsynIPPortConfigure(\"UDP2\", \"localhost:%u udp\", "
                  "0, 0, 0)", peer->port());
    iocshCmd(cmd);
    testText(errlogTake(), "", "no messages");
    testOk1(asynOctetPortExists("UDP1") && asynOctetPortExists("UDP2"));

    std::string reply;
    asynStatus status = exchange("UDP2", "over localhost", 100, 2.0, &reply);
    testOk(status == asynSuccess && reply == "re:over localhost",
           "UDP2 (localhost): status %d, '%s'", (int)status, reply.c_str());
}

void testRoundTrip()
{
    testDiag("round trip, and a reply longer than the buffer");
    std::string reply;
    int eom = 0;
    asynStatus status = exchange("UDP1", "ping", 100, 2.0, &reply, &eom);
    udp1Writes++, udp1Reads++;
    testOk(status == asynSuccess && reply == "re:ping" &&
           eom == ASYN_EOM_END,
           "status %d, '%s', eom %d", (int)status, reply.c_str(), eom);

    status = exchange("UDP1", "0123456789", 8, 2.0, &reply, &eom);
    udp1Writes++, udp1Reads++;
    testOk(status == asynSuccess && reply == "re:01234" &&
           eom == ASYN_EOM_CNT,
           "cut to 8 bytes: status %d, '%s', eom %d", (int)status,
           reply.c_str(), eom);

    /* The next exchange sees its own reply, not the rest of the long one */
    status = exchange("UDP1", "after", 100, 2.0, &reply, &eom);
    udp1Writes++, udp1Reads++;
    testOk(status == asynSuccess && reply == "re:after",
           "then: status %d, '%s'", (int)status, reply.c_str());
}

/* The socket of the port: the one of ours bound to the client address the
 * peer saw (poll on it shows a waiting datagram without taking it). */
int clientSocket(const struct sockaddr_in &client)
{
    for (int fd = 3; fd < 1024; fd++) {
        osiSockAddr local;
        osiSocklen_t len = sizeof(local);
        if (getsockname(fd, &local.sa, &len) == 0 &&
            local.sa.sa_family == AF_INET &&
            local.ia.sin_port == client.sin_port &&
            local.ia.sin_addr.s_addr == client.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

void testStaleDatagram()
{
    testDiag("a datagram waiting before the request is not the reply");
    std::string reply;
    exchange("UDP1", "who", 100, 2.0, &reply);
    udp1Writes++, udp1Reads++;
    struct sockaddr_in client = peer->lastClient();
    int fd = clientSocket(client);
    if (!testOk(fd >= 0, "found the port's socket")) {
        testSkip(2, "no socket");
        return;
    }
    peer->sendTo(client, "stale");
    struct pollfd pfd = { fd, POLLIN, 0 };
    testOk(poll(&pfd, 1, 5000) == 1, "stale datagram is waiting");

    asynStatus status = exchange("UDP1", "fresh", 100, 2.0, &reply);
    udp1Writes++, udp1Reads++;
    testOk(status == asynSuccess && reply == "re:fresh",
           "status %d, '%s'", (int)status, reply.c_str());
}

void testTimeout()
{
    testDiag("no reply: asynTimeout after the time-out");
    peer->setSilent(true);
    unsigned long before = peer->requests();
    std::string reply, message;
    double t0 = nowSeconds();
    asynStatus status = exchange("UDP1", "hello?", 100, 0.3, &reply, NULL,
                                 &message);
    double took = nowSeconds() - t0;
    udp1Writes++;
    peer->setSilent(false);
    testOk(status == asynTimeout, "status %d", (int)status);
    testOk(took >= 0.25 && took < 5.0, "took %.3f s", took);
    testOk(peer->requests() == before + 1, "request was sent");
    testText(message, "UDP1 no reply within 0.3 s", "error message");

    /* A peer that refuses (nothing bound to its port) is silent too */
    unsigned short deadPort = 0;
    int s = udpBindLoopback(&deadPort);
    if (s >= 0)
        close(s);
    char info[64];
    epicsSnprintf(info, sizeof(info), "127.0.0.1:%u UDP", deadPort);
    testOk1(drvAsynIPPortConfigure("DEAD", info, 0, 0, 0) == 0);
    for (int i = 0; i < 2; i++) {
        t0 = nowSeconds();
        status = exchange("DEAD", "anyone?", 100, 0.2, &reply);
        took = nowSeconds() - t0;
        testOk(status == asynTimeout && took >= 0.15 && took < 5.0,
               "refused, attempt %d: status %d after %.3f s", i + 1,
               (int)status, took);
    }
}

struct Worker {
    char           tag;
    int            count;
    int            wrong = 0;
    epicsEvent     done;
};

void workerRun(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    for (int i = 0; i < w->count; i++) {
        char request[16];
        epicsSnprintf(request, sizeof(request), "%c%d", w->tag, i);
        std::string reply;
        asynStatus status = exchange("UDP1", request, 100, 2.0, &reply);
        if (status != asynSuccess || reply != std::string("re:") + request)
            w->wrong++;
    }
    w->done.signal();
}

void testTwoThreads()
{
    testDiag("two threads on one port take turns");
    const int count = 40;
    Worker a, b;
    a.tag = 'A';
    b.tag = 'B';
    a.count = b.count = count;
    unsigned long before = peer->requests();
    unsigned long overlapsBefore = peer->overlaps();
    epicsThreadMustCreate("workerA", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackMedium),
                          workerRun, &a);
    epicsThreadMustCreate("workerB", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackMedium),
                          workerRun, &b);
    bool finished = a.done.wait(30.0) && b.done.wait(30.0);
    testOk(finished, "both threads finished");
    if (!finished)
        testAbort("threads still running");
    udp1Writes += 2 * count;
    udp1Reads += 2 * count;
    testOk(a.wrong == 0 && b.wrong == 0, "every reply is the caller's own "
           "(wrong: A %d, B %d)", a.wrong, b.wrong);
    testOk(peer->requests() == before + 2 * count, "peer saw %lu requests",
           peer->requests() - before);
    testOk(peer->overlaps() == overlapsBefore,
           "peer never saw a second request before its reply (%lu times)",
           peer->overlaps() - overlapsBefore);
}

void testBadHostInfo()
{
    testDiag("host info that makes no port");
    static const struct {
        const char *info;
        const char *message;         /* after "drvAsynIPPortConfigure: BAD: " */
    } cases[] = {
        { "", "no host info, expected \"host:port UDP\"" },
        { "   ", "no host info, expected \"host:port UDP\"" },
        { "127.0.0.1", "no port number in \"127.0.0.1\", expected "
                       "\"host:port UDP\"" },
        { "127.0.0.1: UDP", "no port number in \"127.0.0.1: UDP\", "
                            "expected \"host:port UDP\"" },
        { ":5000 UDP", "no host name in \":5000 UDP\"" },
        { "127.0.0.1:0 UDP", "bad port number in \"127.0.0.1:0 UDP\", "
                             "expected 1 to 65535" },
        { "127.0.0.1:65536 UDP", "bad port number in \"127.0.0.1:65536 "
                                 "UDP\", expected 1 to 65535" },
        { "127.0.0.1:50x0 UDP", "bad port number in \"127.0.0.1:50x0 UDP\", "
                                "expected 1 to 65535" },
        { "127.0.0.1:5000", "TCP is not supported, \"127.0.0.1:5000\" must "
                            "be \"host:port UDP\"" },
        { "127.0.0.1:5000 TCP", "TCP is not supported, \"127.0.0.1:5000 "
                                "TCP\" must be \"host:port UDP\"" },
        { "127.0.0.1:5000 SCTP", "unknown protocol in \"127.0.0.1:5000 "
                                 "SCTP\", only UDP is supported" },
        { "127.0.0.1:5000 UDP x", "unknown protocol in \"127.0.0.1:5000 UDP "
                                  "x\", only UDP is supported" },
        /* Numeric hosts are never looked up: no name service is asked */
        { "300.0.0.1:5000 UDP", "unknown host \"300.0.0.1\" in "
                                "\"300.0.0.1:5000 UDP\"" },
        { "127.0.1:5000 UDP", "unknown host \"127.0.1\" in "
                              "\"127.0.1:5000 UDP\"" },
    };
    for (const auto &c : cases) {
        errlogCaptureStart();
        int rc = drvAsynIPPortConfigure("BAD", c.info, 0, 0, 0);
        testOk(rc == -1 && !asynOctetPortExists("BAD"), "'%s' refused",
               c.info);
        testText(errlogTake(),
                 std::string("drvAsynIPPortConfigure: BAD: ") + c.message +
                     "\n",
                 "  with its message");
    }
    static const struct {
        const char *name;
        const char *message;
    } names[] = {
        { NULL, "drvAsynIPPortConfigure: no port name\n" },
        { "", "drvAsynIPPortConfigure: no port name\n" },
        { "UDP1", "drvAsynIPPortConfigure: port UDP1 already exists\n" },
    };
    for (const auto &n : names) {
        errlogCaptureStart();
        int rc = drvAsynIPPortConfigure(n.name, "127.0.0.1:5000 UDP", 0, 0,
                                        0);
        testOk(rc == -1, "port name %s refused", n.name ? n.name : "(null)");
        testText(errlogTake(), n.message, "  with its message");
    }
}

void testReport()
{
    testDiag("asynReport");
    const char *file = "asynUdpTest.report";
    remove(file);
    iocshCmd("asynReport 1 UDP1 > asynUdpTest.report");
    std::string out = readFile(file);
    char expected[256];
    epicsSnprintf(expected, sizeof(expected),
                  "Port UDP1 \"127.0.0.1:%u UDP\"\n"
                  "    writes %lu, reads %lu, timeouts 1, errors 0\n"
                  "    stale datagrams flushed 1\n"
                  "    UDP socket ", peer->port(), udp1Writes, udp1Reads);
    testText(out.substr(0, strlen(expected)), expected,
             "UDP1: host info and counters");
    char peerText[64];
    epicsSnprintf(peerText, sizeof(peerText), ", peer 127.0.0.1:%u\n",
                  peer->port());
    testOk(out.find(peerText) != std::string::npos, "with its peer");

    iocshCmd("asynReport 0 > asynUdpTest.report");
    out = readFile(file);
    testOk(out.find("Port UDP1 ") != std::string::npos &&
           out.find("Port UDP2 ") != std::string::npos &&
           out.find("Port DEAD ") != std::string::npos &&
           out.find("UDP socket") == std::string::npos,
           "all ports at level 0");
    remove(file);
}

} /* namespace */

MAIN(asynUdpTest)
{
    testPlan(0);
    errlogCaptureStart();
    eltc(0);        /* messages go to the capture only */
    testdbPrepare();
    testdbReadDatabase("asynUdpTest.dbd", NULL, NULL);
    asynUdpTest_registerRecordDeviceDriver(pdbbase);
    peer = new Peer;

    testConfigure();
    testRoundTrip();
    testStaleDatagram();
    testTimeout();
    testTwoThreads();
    testBadHostInfo();
    testReport();

    delete peer;
    testdbCleanup();
    return testDone();
}
