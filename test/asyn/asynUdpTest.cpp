/* asynUdpTest - the UDP IP port against a peer on 127.0.0.1: the iocsh
 * commands from the .dbd files, round trip, replies shorter and longer
 * than the buffer (one datagram per read), stale datagrams,
 * time-outs, a peer that refuses, a send error and the reconnect after
 * it, two threads on one port, bad host info, and asynReport. Runs against
 * the stand-in and against real asyn; what only the stand-in promises is
 * skipped on real asyn. */
#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <poll.h>
#include <arpa/inet.h>

#include <atomic>
#include <string>

#include <osiSock.h>
#include <epicsEvent.h>
#include <epicsStdio.h>
#include <epicsThread.h>
#include <iocsh.h>
#include <dbAccess.h>
#include <dbUnitTest.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include <asynDriver.h>
#include <asynOctet.h>
#include <asynOctetSyncIO.h>
#include <drvAsynIPPort.h>

#include "testAsynPort.h"
#include "testCapture.h"
#include "testUdp.h"
#include "testWait.h"

// Sends real datagrams over loopback between drvAsynIPPort and a Peer in the same process. Loading
// the .dbd and calling this function gives iocsh its commands; then the peer is created, and
// testConfigure makes UDP1 and UDP2, which the following tests use. Requests mostly go through
// exchange(), and the peer answers each with "re:" in front, so a test can tell whose reply it
// got. Ports, peer counters and hostInfo are shared, so the order of tests matters: the reports
// count on ports made and connections lost earlier.
extern "C" int asynUdpTest_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

#ifdef STANDIN_ASYN
// A constant instead of an #ifdef at each use, so both branches are compiled in either build.
const bool standin = true;
#else
const bool standin = false;
#endif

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
            // A silent peer still takes the request and counts it, which testTimeout relies on;
            // returning no datagrams is what keeps it quiet.
            if (silent)
                return out;
            epicsThreadSleep(0.001);     /* room for a second request */
            // Looked at before the reply goes out: a second request queued now was sent while the
            // first exchange was still open.
            if (waiting())
                nOverlaps++;
            Bytes reply = { 'r', 'e', ':' };
            reply.insert(reply.end(), req.begin(), req.end());
            out.push_back(reply);
            return out;
        });
    }
    // Takes the responder away first. It uses silent and nOverlaps, which are destroyed before the
    // base class, so a late request would otherwise reach dead members.
    ~Peer() { setResponder(Responder()); }
    void setSilent(bool on) { silent = on; }
    unsigned long requests() const { return count(); }
    unsigned long overlaps() const { return nOverlaps; }
    /* An unasked-for datagram to whoever asked last */
    void sendTo(const struct sockaddr_in &to, const char *text)
    {
        // Sent without the terminating null, so "stale!" is 6 bytes on the wire.
        UdpPeer::sendTo(to, Bytes(text, text + strlen(text)));
    }

private:
    // Atomic because the test thread sets it while the peer answers in another thread.
    std::atomic<bool> silent { false };
    std::atomic<unsigned long> nOverlaps { 0 };
};

// Valid only between its creation and deletion in MAIN, so tests must run within that span.
Peer *peer;

/* The peer's reply to a request */
size_t replySize(const std::string &request)
{
    // Three for the "re:" in front: "ping" is 4 bytes, its reply 7.
    return request.size() + 3;
}

/* One exchange as the receiver library does it: connect, writeRead,
 * disconnect. Returns the status; reply, eom and message receive the
 * result. replyMax is the read buffer's size. */
asynStatus exchange(const char *portName, const std::string &request,
                    size_t replyMax, double timeout, std::string *reply,
                    int *eom = NULL, std::string *message = NULL)
{
    asynUser *user = NULL;
    asynStatus status = pasynOctetSyncIO->connect(portName, 0, &user, NULL);
    // Even a failed connect leaves a user that holds the message and has to be given back. reply
    // and eom are not touched on this path.
    if (status != asynSuccess) {
        if (message)
            *message = user->errorMessage;
        pasynOctetSyncIO->disconnect(user);
        return status;
    }
    // replyMax is handed on as the buffer's size, so callers must keep it at 600 or less.
    char rbuf[600];
    size_t nout = 0, nin = 0;
    int eomReason = 0;
    status = pasynOctetSyncIO->writeRead(user, request.data(), request.size(),
                                         rbuf, replyMax, timeout, &nout,
                                         &nin, &eomReason);
    // Done whatever the status, so after a time-out reply is empty and does not keep the previous
    // exchange's text.
    if (reply)
        reply->assign(rbuf, nin);
    if (eom)
        *eom = eomReason;
    if (message)
        *message = user->errorMessage;
    // Only a diagnostic: a short write is shown in the output but does not change the returned
    // status.
    if (status == asynSuccess && nout != request.size())
        testDiag("%s: %zu of %zu bytes written", portName, nout,
                 request.size());
    pasynOctetSyncIO->disconnect(user);
    return status;
}

/* An exchange that gets the whole reply in a buffer of its size */
asynStatus exact(const char *portName, const std::string &request,
                 std::string *reply)
{
    // The reply fills the buffer exactly, with no room to notice extra bytes; tests of other sizes
    // call exchange() themselves.
    return exchange(portName, request, replySize(request), 2.0, reply);
}

// Set by testConfigure; later tests use it to make more ports and to build the messages they
// expect.
std::string hostInfo;

void testConfigure()
{
    testDiag("drvAsynIPPortConfigure through iocsh");
    char cmd[160];
    hostInfo = peer->hostInfo();
    epicsSnprintf(cmd, sizeof(cmd),
                  "drvAsynIPPortConfigure(\"UDP1\", \"%s\", 0, 0, 1)",
                  hostInfo.c_str());
    errlogCaptureStart();
    stdoutCaptureBegin();
    iocshCmd(cmd);
    // Differs from UDP1 on purpose: a host name that has to be looked up and the protocol in lower
    // case.
    epicsSnprintf(cmd, sizeof(cmd),
                  "drvAsynIPPortConfigure(\"UDP2\", \"localhost:%u udp\", "
                  "0, 0, 1)", peer->port());
    iocshCmd(cmd);
    std::string out = stdoutCaptureEnd();
    // Error log and standard output are joined, so a message on either one fails the check.
    testText(errlogTake() + out, "", "no messages");
    testOk1(testAsynPortExists("UDP1") && testAsynPortExists("UDP2"));
    testOk(waitFor([] { return testAsynPortConnected("UDP1"); }, 5.0),
           "UDP1 connected");

    std::string reply;
    // An exchange, not just the port's existence, shows that the looked-up address really leads to
    // the peer.
    asynStatus status = exact("UDP2", "over localhost", &reply);
    testOk(status == asynSuccess && reply == "re:over localhost",
           "UDP2 (localhost): status %d, '%s'", (int)status, reply.c_str());

    if (standin) {
        int rc = drvAsynIPPortConfigure("EOS", hostInfo.c_str(), 0, 0, 0);
        testText(errlogTake(), "drvAsynIPPortConfigure: EOS: noProcessEos 0 "
                 "(end-of-string processing) is not supported, give 1: each "
                 "read is one datagram\n", "noProcessEos 0 refused");
        testOk(rc == -1 && !testAsynPortExists("EOS"), "  no port EOS");
    } else {
        testSkip(2, "stand-in only: asyn processes end-of-string");
    }
}

void testRoundTrip()
{
    testDiag("round trip: one datagram per read, cut to the buffer");
    std::string reply;
    int eom = 0;
    // The 7 bytes of "re:ping" just fill the buffer, and a full buffer is reported as
    // ASYN_EOM_CNT.
    asynStatus status = exchange("UDP1", "ping", 7, 2.0, &reply, &eom);
    testOk(status == asynSuccess && reply == "re:ping" &&
           eom == ASYN_EOM_CNT,
           "reply fills the buffer: status %d, '%s', eom %d", (int)status,
           reply.c_str(), eom);
    // The same 7 bytes in a buffer of 100: the read ends with the datagram, not with the count, so
    // eom is 0.
    status = exchange("UDP1", "ping", 100, 2.0, &reply, &eom);
    testOk(status == asynSuccess && reply == "re:ping" && eom == 0,
           "reply shorter: status %d, '%s', eom %d", (int)status,
           reply.c_str(), eom);
    // "re:0123456789" is 13 bytes; 8 fit, and the other 5 must be lost, not kept for the next
    // read.
    status = exchange("UDP1", "0123456789", 8, 2.0, &reply, &eom);
    testOk(status == asynSuccess && reply == "re:01234" &&
           eom == ASYN_EOM_CNT,
           "cut to 8 bytes: status %d, '%s', eom %d", (int)status,
           reply.c_str(), eom);

    /* read on its own through the port's octet interface, under its lock */
    asynUser *user = NULL;
    char rbuf[16];
    size_t nin = 99;
    pasynOctetSyncIO->connect("UDP1", 0, &user, NULL);
    asynInterface *octetIf = pasynManager->findInterface(user, asynOctetType, 1);
    // Stands if the interface is missing or the lock fails, so the check below cannot pass without
    // a read.
    status = asynError;
    if (octetIf && pasynManager->lockPort(user) == asynSuccess) {
        asynOctet *octet = (asynOctet *)octetIf->pinterface;
        // The time-out must be set by hand here, because a direct call bypasses the
        // pasynOctetSyncIO argument that normally supplies it.
        user->timeout = 0.2;
        // Read directly because writeRead flushes first, which would remove any leftover bytes and
        // hide them from this check.
        status = octet->read(octetIf->drvPvt, user, rbuf, sizeof(rbuf), &nin, &eom);
        pasynManager->unlockPort(user);
    }
    pasynOctetSyncIO->disconnect(user);
    testOk(status == asynTimeout && nin == 0,
           "the rest of the long one was dropped (status %d, %zu bytes)",
           (int)status, nin);

    /* The next exchange sees its own reply */
    status = exact("UDP1", "after", &reply);
    testOk(status == asynSuccess && reply == "re:after",
           "then: status %d, '%s'", (int)status, reply.c_str());
}

/* The socket of the port: the one of ours bound to the client address the
 * peer saw (poll on it shows a waiting datagram without taking it). */
int clientSocket(const struct sockaddr_in &client)
{
    // Starts after the three standard streams. getsockname fails on descriptors that are closed or
    // no sockets, so those are passed over.
    for (int fd = 3; fd < 1024; fd++) {
        osiSockAddr local;
        osiSocklen_t len = sizeof(local);
        // Only family and port are compared, since a socket's local address may be a wildcard.
        // Both ports are in network byte order and need no conversion.
        if (getsockname(fd, &local.sa, &len) == 0 &&
            local.sa.sa_family == AF_INET &&
            local.ia.sin_port == client.sin_port)
            return fd;
    }
    return -1;
}

void testStaleDatagram()
{
    testDiag("a datagram waiting before the request is not the reply");
    std::string reply;
    // Makes UDP1 the last to ask, so that lastClient() below gives this port's address.
    exact("UDP1", "who", &reply);
    struct sockaddr_in client = peer->lastClient();
    int fd = clientSocket(client);
    if (!testOk(fd >= 0, "found the port's socket")) {
        testSkip(2, "no socket");
        return;
    }
    peer->sendTo(client, "stale");
    struct pollfd pfd = { fd, POLLIN, 0 };
    // Waits until the datagram is queued. Without this it could arrive after the flush and be
    // taken for the reply.
    testOk(poll(&pfd, 1, 5000) == 1, "stale datagram is waiting");

    // The flush in writeRead has to drop the waiting datagram; otherwise the read would return
    // "stale", which fits the 8-byte buffer.
    asynStatus status = exact("UDP1", "fresh", &reply);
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
    asynStatus status = exchange("UDP1", "hello?", 9, 0.3, &reply, NULL,
                                 &message);
    double took = nowSeconds() - t0;
    // Switched back before any check, so the tests after this one get answers again.
    peer->setSilent(false);
    testOk(status == asynTimeout, "status %d", (int)status);
    // Slightly below the 0.3 s asked for, to allow for clock and timer granularity; there is no
    // upper limit, so a busy machine does not fail the test.
    testOk(took >= 0.25, "after the time-out (%.3f s)", took);
    testOk(peer->requests() == before + 1, "request was sent");
    // rfind with position 0 tests whether the message starts with this text.
    testOk(message.rfind(hostInfo + " timeout", 0) == 0,
           "error message '%s'", message.c_str());

    /* A peer that refuses (nothing bound to its port) is silent too */
    unsigned short deadPort = 0;
    // Bound only to learn a free port number, then closed, so that nothing listens there.
    int s = udpBindLoopback(&deadPort);
    if (s >= 0)
        close(s);
    char info[64];
    epicsSnprintf(info, sizeof(info), "127.0.0.1:%u UDP", deadPort);
    testOk1(drvAsynIPPortConfigure("DEAD", info, 0, 0, 1) == 0);
    // Tried twice because a refusal can come back as an error on a later call of the same socket;
    // the second attempt must still end in asynTimeout, not in a socket error.
    for (int i = 0; i < 2; i++) {
        t0 = nowSeconds();
        status = exchange("DEAD", "anyone?", 10, 0.2, &reply);
        took = nowSeconds() - t0;
        testOk(status == asynTimeout && took >= 0.15,
               "refused, attempt %d: status %d after %.3f s", i + 1,
               (int)status, took);
    }
}

void testSendError()
{
    testDiag("a send error disconnects the port; it comes back");
    std::string message;
    /* more than a datagram can hold */
    std::string huge(70000, 'x');
    // An IPv4 UDP datagram carries at most 65507 bytes, so sending 70000 fails at once, with
    // nothing reaching the peer.
    asynStatus status = exchange("UDP2", huge, 10, 1.0, NULL, NULL,
                                 &message);
    testOk(status == asynError &&
           message.find("write error") != std::string::npos,
           "oversized datagram: status %d, '%s'", (int)status,
           message.c_str());
    std::string reply;
    // Repeated because real asyn reconnects from its own thread; reply holds the result of the
    // last try.
    testOk(waitFor([&] { return exact("UDP2", "back", &reply) ==
                                asynSuccess; }, 5.0) &&
           reply == "re:back", "exchanges work again: '%s'", reply.c_str());
    FILE *fp = tmpfile();
    pasynManager->report(fp, 1, "UDP2");
    std::string out = readStream(fp);
    fclose(fp);
    // Two connects: the first and the one after the send error. An earlier test that made UDP2
    // drop its connection would break this count.
    testOk(out.find("connected:Yes numberConnects 2\n") != std::string::npos,
           "reconnected once: '%s'", esc(out).c_str());
}

struct Worker {
    char           tag;
    int            count;
    // Written only by its own thread; the test reads it after done has been signalled.
    int            wrong = 0;
    epicsEvent     done;
};

void workerRun(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    for (int i = 0; i < w->count; i++) {
        char request[16];
        // Tag and number make each request distinct, "A0" to "A39" and "B0" to "B39", so a reply
        // that went to the other thread shows up as wrong.
        epicsSnprintf(request, sizeof(request), "%c%d", w->tag, i);
        std::string reply;
        asynStatus status = exact("UDP1", request, &reply);
        if (status != asynSuccess || reply != std::string("re:") + request)
            w->wrong++;
    }
    // Must stay the last use of w: once both workers have signalled, testTwoThreads may return and
    // its Workers are gone.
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
    // Differences are used below because the peer has already served the earlier tests.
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
    // Returning is not possible here: a thread still running would go on using a and b on this
    // stack.
    if (!finished)
        testAbort("threads still running");
    testOk(a.wrong == 0 && b.wrong == 0, "every reply is the caller's own "
           "(wrong: A %d, B %d)", a.wrong, b.wrong);
    // Exactly 80 for 2 threads of 40 requests, so none was lost or sent twice.
    testOk(peer->requests() == before + 2 * count, "peer saw %lu requests",
           peer->requests() - before);
    // Fails if the port were free for the other thread between the write and the read of one
    // exchange.
    testOk(peer->overlaps() == overlapsBefore,
           "peer never saw a second request before its reply (%lu times)",
           peer->overlaps() - overlapsBefore);
}

void testBadHostInfo()
{
    testDiag("host info that makes no port");
    static const struct {
        const char *info;
        bool        asynToo;         /* real asyn refuses it as well */
        const char *message;         /* after "drvAsynIPPortConfigure: BADn: " */
    } cases[] = {
        { "", true, "no host info, expected \"host:port UDP\"" },
        { "   ", true, "no host info, expected \"host:port UDP\"" },
        { "127.0.0.1", true, "no port number in \"127.0.0.1\", expected "
                             "\"host:port UDP\"" },
        { "127.0.0.1: UDP", true, "no port number in \"127.0.0.1: UDP\", "
                                  "expected \"host:port UDP\"" },
        { "127.0.0.1:5000 SCTP", true, "unknown protocol in \"127.0.0.1:5000 "
                                       "SCTP\", only UDP is supported" },
        /* the stand-in is stricter */
        { ":5000 UDP", false, "no host name in \":5000 UDP\"" },
        { "127.0.0.1:0 UDP", false, "bad port number in \"127.0.0.1:0 UDP\", "
                                    "expected 1 to 65535" },
        { "127.0.0.1:65536 UDP", false, "bad port number in "
                                        "\"127.0.0.1:65536 UDP\", expected 1 "
                                        "to 65535" },
        { "127.0.0.1:50x0 UDP", false, "bad port number in "
                                       "\"127.0.0.1:50x0 UDP\", expected 1 "
                                       "to 65535" },
        { "127.0.0.1:5000", false, "TCP is not supported, \"127.0.0.1:5000\" "
                                   "must be \"host:port UDP\"" },
        { "127.0.0.1:5000 TCP", false, "TCP is not supported, "
                                       "\"127.0.0.1:5000 TCP\" must be "
                                       "\"host:port UDP\"" },
        { "127.0.0.1:5000 UDP x", false, "unknown protocol in "
                                         "\"127.0.0.1:5000 UDP x\", only UDP "
                                         "is supported" },
        /* Numeric hosts are never looked up: no name service is asked */
        { "300.0.0.1:5000 UDP", false, "unknown host \"300.0.0.1\" in "
                                       "\"300.0.0.1:5000 UDP\"" },
        { "127.0.1:5000 UDP", false, "unknown host \"127.0.1\" in "
                                     "\"127.0.1:5000 UDP\"" },
    };
    int n = 0;
    for (const auto &c : cases) {
        char name[16];
        // Counted before the skip, so a name always matches its row: BAD6 is the row with port 0,
        // whichever asyn is used.
        epicsSnprintf(name, sizeof(name), "BAD%d", n++);
        if (!standin && !c.asynToo) {
            testSkip(2, "stand-in only: asyn takes this host info");
            continue;
        }
        errlogCaptureStart();
        stdoutCaptureBegin();
        int rc = drvAsynIPPortConfigure(name, c.info, 0, 0, 1);
        stdoutCaptureEnd();
        std::string log = errlogTake();
        // The missing port is checked along with the return code, so a refusal cannot leave a
        // half-made port behind.
        testOk(rc == -1 && !testAsynPortExists(name), "'%s' refused",
               c.info);
        if (standin)
            testText(log, std::string("drvAsynIPPortConfigure: ") + name +
                              ": " + c.message + "\n",
                     "  with its message");
        else
            testSkip(1, "stand-in only: asyn's own messages");
    }

    testDiag("port names");
    stdoutCaptureBegin();
    int rc = drvAsynIPPortConfigure(NULL, hostInfo.c_str(), 0, 0, 1);
    stdoutCaptureEnd();
    testOk(rc == -1, "no port name refused");

    errlogCaptureStart();
    stdoutCaptureBegin();
    // A name in use, with host info that is valid in itself, so only the name can be the cause of
    // the refusal.
    rc = drvAsynIPPortConfigure("UDP1", hostInfo.c_str(), 0, 0, 1);
    std::string out = stdoutCaptureEnd();
    errlogTake();
    testOk(rc == -1 && out.find("UDP1 already registered") !=
                           std::string::npos,
           "UDP1 a second time refused: '%s'", esc(out).c_str());
    std::string reply;
    // The refused attempt must not have disturbed the socket or the registration of the port that
    // owns the name.
    testOk(exact("UDP1", "still", &reply) == asynSuccess &&
           reply == "re:still", "the first UDP1 still works");

    if (standin) {
        errlogCaptureStart();
        rc = drvAsynIPPortConfigure("", hostInfo.c_str(), 0, 0, 1);
        testText(errlogTake(), "drvAsynIPPortConfigure: no port name\n",
                 "an empty port name refused");
    } else {
        testSkip(1, "stand-in only: asyn takes an empty port name");
    }
}

void testReport()
{
    testDiag("asynReport");
    /* A port of its own, to count its bytes: two exchanges and a stale
     * datagram that the second one's flush drops */
    testOk1(drvAsynIPPortConfigure("CNT", hostInfo.c_str(), 0, 0, 1) == 0);
    std::string reply;
    exact("CNT", "one", &reply);
    // CNT was the last to ask, so lastClient() is its address and leads to its socket.
    int fd = clientSocket(peer->lastClient());
    peer->sendTo(peer->lastClient(), "stale!");
    struct pollfd pfd = { fd, POLLIN, 0 };
    testOk(fd >= 0 && poll(&pfd, 1, 5000) == 1, "stale datagram waiting");
    // Its flush drops the waiting datagram, which must therefore not be counted as read.
    exact("CNT", "two22", &reply);

    const char *file = "asynUdpTest.report";
    // Removed first, so that a report left by an earlier run cannot pass for this one.
    remove(file);
    iocshCmd("asynReport 2 CNT > asynUdpTest.report");
    std::string out = readFile(file);
    // Takes the first line with its newline. Without any newline, npos + 1 wraps to 0 and the
    // empty text fails the comparison.
    testText(out.substr(0, out.find('\n') + 1),
             "CNT multiDevice:No canBlock:Yes autoConnect:Yes\n",
             "CNT: its attributes");
    testOk(out.find("    Port " + hostInfo + ": Connected\n") !=
               std::string::npos, "  its host info, connected");
    // Written: "one" and "two22", 3 + 5 = 8. Read: "re:one" and "re:two22", 6 + 8 = 14. Counting
    // the 6 stale bytes would give 20.
    testOk(out.find("    Characters written: 8\n") != std::string::npos &&
           out.find("       Characters read: 14\n") != std::string::npos,
           "  bytes written and read: '%s'", esc(out).c_str());

    iocshCmd("asynReport 0 > asynUdpTest.report");
    out = readFile(file);
    // No port is named in the command, so the ports of earlier tests must appear; DEAD comes from
    // testTimeout.
    testOk(out.find("UDP1 multiDevice:") != std::string::npos &&
           out.find("UDP2 multiDevice:") != std::string::npos &&
           out.find("DEAD multiDevice:") != std::string::npos &&
           out.find("    Port ") == std::string::npos,
           "all ports at level 0, without details");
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
    // Has to follow the reading of the .dbd, which fills pdbbase, and come before the first
    // iocshCmd that uses a command from it.
    asynUdpTest_registerRecordDeviceDriver(pdbbase);
    peer = new Peer;

    testConfigure();
    testRoundTrip();
    testStaleDatagram();
    testTimeout();
    testSendError();
    testTwoThreads();
    testBadHostInfo();
    testReport();

    // Deleted only after the last test, as each of them may still send to it.
    delete peer;
    testdbCleanup();
    return testDone();
}
