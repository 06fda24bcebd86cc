/* asynSyncTest - pasynOctetSyncIO and pasynManager over port drivers
 * registered by the test: connect and disconnect, the order of flush,
 * write and read in writeRead, every status of every step reaching the
 * caller unchanged, port registration, a port that loses its connection
 * and gets it back, and the report. Runs against the stand-in and against
 * real asyn; what only the stand-in promises is skipped on real asyn. */
#include <string.h>

#include <string>

#include <epicsStdio.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include <asynDriver.h>
#include <asynOctet.h>
#include <asynOctetSyncIO.h>

#include "testAsynPort.h"
#include "testCapture.h"
#include "testWait.h"

namespace {

#ifdef STANDIN_ASYN
// Scripts the outcome of each driver step and checks what pasynOctetSyncIO makes of it. A test
// sets fields of a FakePort, runs writeRead on the port, then reads back from the same object
// which callbacks ran and what they received. The tests share the FAKE port and run in a fixed
// order: the report at the end expects FAKE to have connected exactly once and NOFLUSH to have
// been registered along the way. Where the two asyn implementations promise different things,
// standin selects the check or a skip of the same count.
const bool standin = true;
#else
const bool standin = false;
#endif

/* A port that does what the test asks and remembers what it was asked. */
struct FakePort {
    asynStatus  flushStatus = asynSuccess;
    asynStatus  writeStatus = asynSuccess;
    asynStatus  readStatus = asynSuccess;
    // One-shot: fakeWrite clears it when it acts on it.
    bool        dropOnWrite = false;    /* the link breaks at the write */
    std::string reply;
    // A string instead of counters, so that one comparison checks both which steps ran and their
    // order: "FW" means flush, then write, and no read.
    std::string calls;          /* F, W, R in call order */
    std::string written;
    // Starts at a value no test passes as a time-out, so a callback that never ran cannot look
    // like a match.
    double      seenTimeout = -99;

    // Leaves reply alone on purpose: testStatusPassThrough sets it once and then calls reset()
    // before each of its passes.
    void reset()
    {
        flushStatus = writeStatus = readStatus = asynSuccess;
        dropOnWrite = false;
        calls.clear();
        written.clear();
        seenTimeout = -99;
    }
};

// Leaves the text in the caller's own asynUser, cut to its buffer. testStatusPassThrough builds
// the same string for its comparison, so the two formats must change together; a read that fails
// with asynTimeout gives "fake read status 1".
void failWith(asynUser *pasynUser, const char *step, asynStatus status)
{
    epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                  "fake %s status %d", step, (int)status);
}

asynStatus fakeWrite(void *drvPvt, asynUser *pasynUser, const char *data,
                     size_t numchars, size_t *nbytes)
{
    FakePort *p = static_cast<FakePort *>(drvPvt);
    p->calls += 'W';
    p->seenTimeout = pasynUser->timeout;
    if (p->dropOnWrite) {
        // Cleared before the link goes down, so the first write after the reconnect succeeds
        // without any help from the test.
        p->dropOnWrite = false;
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "fake link down");
        *nbytes = 0;
        // This call is what marks the port as down. Returning asynError alone does not:
        // testStatusPassThrough returns it from FAKE too, and that port must stay connected.
        pasynManager->exceptionDisconnect(pasynUser);
        return asynError;
    }
    if (p->writeStatus != asynSuccess) {
        failWith(pasynUser, "write", p->writeStatus);
        *nbytes = 0;
        return p->writeStatus;
    }
    // Taken by length, since the data need not end in a null byte.
    p->written.assign(data, numchars);
    *nbytes = numchars;
    return asynSuccess;
}

asynStatus fakeRead(void *drvPvt, asynUser *pasynUser, char *data,
                    size_t maxchars, size_t *nbytes, int *eomReason)
{
    FakePort *p = static_cast<FakePort *>(drvPvt);
    p->calls += 'R';
    p->seenTimeout = pasynUser->timeout;
    if (p->readStatus != asynSuccess) {
        failWith(pasynUser, "read", p->readStatus);
        *nbytes = 0;
        return p->readStatus;
    }
    // Copies no more than the caller's buffer holds and adds no terminator, so callers must go by
    // nbytes: the 10-character reply into a 16-byte buffer gives 10.
    size_t n = p->reply.size() < maxchars ? p->reply.size() : maxchars;
    memcpy(data, p->reply.data(), n);
    *nbytes = n;
    *eomReason = ASYN_EOM_END;
    return asynSuccess;
}

asynStatus fakeFlush(void *drvPvt, asynUser *pasynUser)
{
    FakePort *p = static_cast<FakePort *>(drvPvt);
    p->calls += 'F';
    if (p->flushStatus != asynSuccess)
        failWith(pasynUser, "flush", p->flushStatus);
    // A failure here must end the exchange before the write, which shows as calls being just "F".
    return p->flushStatus;
}

void fakeReport(void *drvPvt, FILE *fp, int details)
{
    (void)drvPvt;
    // Echoes the level so that testReport can see it arrive; the four leading spaces are part of
    // the text it looks for.
    fprintf(fp, "    fake details %d\n", details);
}

// Positional, so the entries must keep the order of the struct's members. testWriteReadSuccess
// copies this table and takes the flush out.
const TestAsynPortOps fakeOps = { fakeWrite, fakeRead, fakeFlush,
                                  fakeReport };

// Has static storage because the port keeps using it through drvPvt until the program ends; the
// other FakePorts are static locals for the same reason.
FakePort fake;
TestAsynPort *fakePort;

/* writeRead on a fresh user of the port: connect, exchange, disconnect. */
asynStatus exchangeOn(const char *portName, std::string *message = NULL)
{
    asynUser *user = NULL;
    asynStatus status = pasynOctetSyncIO->connect(portName, 0, &user, NULL);
    if (status == asynSuccess) {
        char rbuf[16];
        size_t nout, nin;
        int eom;
        status = pasynOctetSyncIO->writeRead(user, "x", 1, rbuf,
                                             sizeof(rbuf), 0.5, &nout, &nin,
                                             &eom);
    }
    // Copied before disconnect, which ends the use of user and its message buffer. It can be read
    // after a failed connect as well, since that still gives a user, as testConnect checks.
    if (message)
        *message = user->errorMessage;
    pasynOctetSyncIO->disconnect(user);
    return status;
}

void testRegistered()
{
    testDiag("a registered port with autoConnect is connected");
    // The tests that follow dereference fakePort, so without it the run is aborted, not merely
    // failed.
    testOk(fakePort != NULL, "FAKE registered");
    if (!fakePort)
        testAbort("no FAKE port");
    // Polled because real asyn makes the connection from its own thread, some time after
    // registration.
    testOk(waitFor([] { return testAsynPortConnected("FAKE"); }, 5.0),
           "FAKE connected");
    testOk(fakePort->connects() == 1, "through one connect (%d)",
           fakePort->connects());
    testOk1(testAsynPortExists("FAKE") && !testAsynPortExists("NOSUCH"));
}

void testConnect()
{
    testDiag("connect and disconnect");
    asynUser *user = NULL;
    testOk1(pasynOctetSyncIO->connect("FAKE", 0, &user, NULL) ==
            asynSuccess);
    testOk1(user != NULL && user->errorMessage != NULL &&
            user->errorMessageSize > 0);
    // Comparing the address, not just the presence of an interface, shows that the user reached
    // this very port.
    asynInterface *octetIf = pasynManager->findInterface(user, asynOctetType, 1);
    testOk(octetIf && octetIf->pinterface == &fakePort->octet,
           "it is bound to FAKE's octet interface");
    testOk1(pasynOctetSyncIO->disconnect(user) == asynSuccess);

    // Cleared so that the check below proves the failed connect itself supplied a user.
    user = NULL;
    asynStatus status = pasynOctetSyncIO->connect("NOSUCH", 0, &user, NULL);
    testOk(status == asynError, "unknown port: status %d", (int)status);
    if (!testOk(user != NULL, "failed connect still gives a user")) {
        // The count matches the three checks after this point, so the total stays the same either
        // way; the other early returns follow the same rule.
        testSkip(3, "no user");
        return;
    }
    testOk(strstr(user->errorMessage, "port NOSUCH not found") != NULL,
           "message '%s'", user->errorMessage);
    /* Such a user is not bound to any port */
    char rbuf[8];
    // Preset to 9 so that the zeros expected below must have been written by writeRead.
    size_t nout = 9, nin = 9;
    int eom = 9;
    status = pasynOctetSyncIO->writeRead(user, "x", 1, rbuf, sizeof(rbuf),
                                         0.1, &nout, &nin, &eom);
    testOk(status == asynError && nout == 0 && nin == 0 && eom == 0,
           "writeRead on it: status %d, out %zu, in %zu", (int)status, nout,
           nin);
    testOk1(pasynOctetSyncIO->disconnect(user) == asynSuccess);
}

void testWriteReadSuccess()
{
    testDiag("writeRead: flush, write, read, in that order");
    fake.reset();
    fake.reply = "0123456789";
    asynUser *user = NULL;
    pasynOctetSyncIO->connect("FAKE", 0, &user, NULL);
    char rbuf[16];
    size_t nout = 0, nin = 0;
    int eom = 0;
    asynStatus status = pasynOctetSyncIO->writeRead(
        user, "hello", 5, rbuf, sizeof(rbuf), 0.75, &nout, &nin, &eom);
    testOk(status == asynSuccess, "status %d", (int)status);
    testOk(fake.calls == "FWR", "calls %s", fake.calls.c_str());
    testOk1(fake.written == "hello");
    // An exact comparison is fine here: 0.75 has an exact binary representation and is only passed
    // along.
    testOk(fake.seenTimeout == 0.75, "driver saw time-out %g",
           fake.seenTimeout);
    // Compared by length, as the driver adds no terminator; the buffer is longer than the reply,
    // so all 10 bytes arrive.
    testOk(nout == 5 && nin == 10 && memcmp(rbuf, "0123456789", 10) == 0 &&
           eom == ASYN_EOM_END, "out %zu, in %zu, eom %d", nout, nin, eom);
    pasynOctetSyncIO->disconnect(user);

    /* A driver without flush is written and read all the same */
    static FakePort noFlush;
    TestAsynPortOps ops = fakeOps;
    ops.flush = NULL;
    testOk1(testAsynPortRegister("NOFLUSH", ops, &noFlush) != NULL);
    noFlush.reply = "ok";
    pasynOctetSyncIO->connect("NOFLUSH", 0, &user, NULL);
    status = pasynOctetSyncIO->writeRead(user, "q", 1, rbuf, sizeof(rbuf),
                                         1.0, &nout, &nin, &eom);
    // With a null flush entry the exchange must skip that step, not fail: calls is "WR" and the 2
    // bytes of "ok" come back.
    testOk(status == asynSuccess && noFlush.calls == "WR" && nin == 2,
           "no flush: status %d, calls %s", (int)status,
           noFlush.calls.c_str());
    pasynOctetSyncIO->disconnect(user);
}

void testStatusPassThrough()
{
    testDiag("every status of every step reaches the caller unchanged");
    static const asynStatus failures[] = {
        asynTimeout, asynOverflow, asynError, asynDisconnected, asynDisabled
    };
    // Each row's calls is the start of "FWR" up to the failing step, because an exchange stops at
    // its first failure.
    static const struct {
        char        step;        /* which step fails */
        const char *name;
        const char *calls;       /* what writeRead then calls */
    } steps[] = {
        { 'F', "flush", "F" },
        { 'W', "write", "FW" },
        { 'R', "read",  "FWR" },
    };
    // One user serves all 15 passes (5 statuses, 3 steps). FAKE therefore has to stay connected
    // even after a step returned asynDisconnected; only exceptionDisconnect takes it down.
    asynUser *user = NULL;
    pasynOctetSyncIO->connect("FAKE", 0, &user, NULL);
    fake.reply = "reply";
    for (asynStatus want : failures) {
        for (const auto &st : steps) {
            // Without this the failure of the previous pass would remain: after the flush pass,
            // the write pass would stop at "F" instead of "FW".
            fake.reset();
            if (st.step == 'F') fake.flushStatus = want;
            if (st.step == 'W') fake.writeStatus = want;
            if (st.step == 'R') fake.readStatus = want;
            char expected[64];
            epicsSnprintf(expected, sizeof(expected), "fake %s status %d",
                          st.name, (int)want);
            // Emptied so that text from an earlier pass cannot satisfy the comparison.
            user->errorMessage[0] = '\0';

            char rbuf[16];
            size_t nout = 77, nin = 77;
            int eom = 77;
            asynStatus got = pasynOctetSyncIO->writeRead(
                user, "abc", 3, rbuf, sizeof(rbuf), 0.5, &nout, &nin, &eom);
            // For asynOverflow at the write, for instance, the flush succeeds, calls is "FW", nin
            // goes from 77 to 0 and the message names the write with that status.
            testOk(got == want && fake.calls == st.calls && nin == 0 &&
                   strcmp(user->errorMessage, expected) == 0,
                   "writeRead, %s gives %d: got %d, calls %s, in %zu, '%s'",
                   st.name, (int)want, (int)got, fake.calls.c_str(), nin,
                   user->errorMessage);
        }
    }
    pasynOctetSyncIO->disconnect(user);
}

void testRegister()
{
    testDiag("port registration");
    // Separate from fake, so a refused registration has no path to the state of the port already
    // in use.
    static FakePort other;
    stdoutCaptureBegin();
    TestAsynPort *again = testAsynPortRegister("FAKE", fakeOps, &other);
    std::string out = stdoutCaptureEnd();
    testOk(again == NULL, "a second port FAKE is refused");
    testOk(out.find("FAKE already registered") != std::string::npos,
           "  saying so: '%s'", esc(out).c_str());

    // All its entries are null, which does no harm only because both registrations below must be
    // refused.
    static asynCommon common;
    asynInterface iface = { asynCommonType, &common, &other };
    stdoutCaptureBegin();
    asynStatus status = pasynManager->registerInterface("NOSUCH", &iface);
    // The same interface on a port that exists: this one is refused because FAKE already has an
    // asynCommon, not because of the name.
    asynStatus twice = pasynManager->registerInterface("FAKE", &iface);
    stdoutCaptureEnd();
    testOk(status == asynError, "interface for an unknown port refused");
    testOk(twice == asynError, "a second asynCommon for FAKE refused");

    /* The stand-in refuses names asyn would take */
    if (standin) {
        stdoutCaptureBegin();
        asynStatus noName = pasynManager->registerPort(NULL, ASYN_CANBLOCK,
                                                       1, 0, 0);
        asynStatus empty = pasynManager->registerPort("", ASYN_CANBLOCK, 1,
                                                      0, 0);
        stdoutCaptureEnd();
        testOk1(noName == asynError && empty == asynError);
    } else {
        testSkip(1, "stand-in only: real asyn takes an empty port name");
    }
}

void testReconnect()
{
    testDiag("a port that loses its connection gets it back");
    static FakePort drop;
    TestAsynPort *port = testAsynPortRegister("DROP", fakeOps, &drop);
    if (!testOk(port != NULL &&
                waitFor([] { return testAsynPortConnected("DROP"); }, 5.0),
                "DROP registered and connected")) {
        testSkip(7, "no DROP port");
        return;
    }
    drop.reply = "r";
    drop.dropOnWrite = true;
    std::string message;
    asynStatus status = exchangeOn("DROP", &message);
    testOk(status == asynError && message == "fake link down",
           "the breaking write: status %d, '%s'", (int)status,
           message.c_str());

    /* The stand-in connects again on the next use, asyn shortly after */
    if (standin) {
        bool downBefore = !testAsynPortConnected("DROP");
        status = exchangeOn("DROP");
        testOk(downBefore && status == asynSuccess && port->connects() == 2,
               "disconnected, then reconnected by the next exchange "
               "(status %d, connects %d)", (int)status, port->connects());
    } else {
        testSkip(1, "stand-in only: asyn reconnects from its own thread");
    }
    testOk(waitFor([] { return exchangeOn("DROP") == asynSuccess; }, 5.0),
           "exchanges work again");
    // One connect at registration and one after the break; the repeated exchanges above must not
    // have added more.
    testOk(port->connects() == 2, "after one more connect (%d)",
           port->connects());

    /* A driver that will not connect leaves the port down */
    port->refuse(true);
    // refuse() only affects later connects, so the live link has to be broken once more before the
    // refusal can show.
    drop.dropOnWrite = true;
    exchangeOn("DROP");
    // The count has to pass 2 as well: that shows a new connect was really tried and turned down,
    // not just that the port is down.
    testOk(waitFor([port] {
               return exchangeOn("DROP") == asynDisconnected &&
                      port->connects() >= 3;
           }, 5.0),
           "refused connect: exchanges give asynDisconnected (connects %d)",
           port->connects());
    status = exchangeOn("DROP", &message);
    testOk(strstr(message.c_str(), "DROP") != NULL &&
           strstr(message.c_str(), "not connected") != NULL,
           "  status %d, '%s'", (int)status, message.c_str());
    // Lifted before the last check, so that the next exchange can connect.
    port->refuse(false);
    if (standin) {
        status = exchangeOn("DROP");
        testOk(status == asynSuccess, "connects again once allowed (%d)",
               (int)status);
    } else {
        testSkip(1, "stand-in only: asyn retries a refused connect after "
                    "20 s");
    }
}

void testReport()
{
    testDiag("report");
    FILE *fp = tmpfile();
    pasynManager->report(fp, 1, "FAKE");
    std::string out = readStream(fp);
    fclose(fp);
    const char *first = "FAKE multiDevice:No canBlock:Yes autoConnect:Yes\n";
    testText(out.substr(0, strlen(first)), first, "FAKE: its attributes");
    // Still 1 after all the failures provoked earlier, so none of them cost FAKE its connection.
    testOk(out.find("connected:Yes numberConnects 1\n") != std::string::npos,
           "  connected once");
    const char *last = "    fake details 1\n";
    // The length is checked first because a shorter text would make the subtraction wrap, and
    // compare would throw for a start beyond the end.
    testOk(out.size() >= strlen(last) &&
           out.compare(out.size() - strlen(last), std::string::npos,
                       last) == 0,
           "  the driver's report last");

    fp = tmpfile();
    pasynManager->report(fp, 0, NULL);
    out = readStream(fp);
    fclose(fp);
    // Finding NOFLUSH depends on testWriteReadSuccess having run. Level 0 still calls the driver's
    // report but must leave out the connection counts.
    testOk(out.find("FAKE multiDevice:") != std::string::npos &&
           out.find("NOFLUSH multiDevice:") != std::string::npos &&
           out.find("    fake details 0\n") != std::string::npos &&
           out.find("numberConnects") == std::string::npos,
           "all ports listed at level 0");

    fp = tmpfile();
    pasynManager->report(fp, 0, "NOSUCH");
    out = readStream(fp);
    fclose(fp);
    testOk(out.find("NOSUCH not found") != std::string::npos,
           "report of an unknown port: '%s'", esc(out).c_str());
}

} /* namespace */

MAIN(asynSyncTest)
{
    // Zero declares no fixed number of tests; testDone reports how many ran.
    testPlan(0);
    errlogCaptureStart();
    eltc(0);        /* messages go to the capture only */
    fakePort = testAsynPortRegister("FAKE", fakeOps, &fake);
    testRegistered();
    testConnect();
    testWriteReadSuccess();
    testStatusPassThrough();
    testRegister();
    testReconnect();
    testReport();
    return testDone();
}
