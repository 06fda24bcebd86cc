/* asynSyncTest - pasynOctetSyncIO over port drivers registered by the test:
 * connect and disconnect, the order of flush, write and read in writeRead,
 * every status of every step reaching the caller unchanged, port
 * registration, and the asynReport listing with its counters. */
#include <string.h>

#include <string>

#include <epicsStdio.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include <asynDriver.h>
#include <asynOctetSyncIO.h>
#include <asynOctetPort.h>

#include "testCapture.h"

namespace {

/* A port that does what the test asks and remembers what it was asked. */
struct FakePort {
    asynStatus  flushStatus = asynSuccess;
    asynStatus  writeStatus = asynSuccess;
    asynStatus  readStatus = asynSuccess;
    std::string reply;
    std::string calls;          /* F, W, R in call order */
    std::string written;
    double      seenTimeout = -99;

    void reset()
    {
        flushStatus = writeStatus = readStatus = asynSuccess;
        calls.clear();
        written.clear();
        seenTimeout = -99;
    }
};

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
    if (p->writeStatus != asynSuccess) {
        failWith(pasynUser, "write", p->writeStatus);
        *nbytes = 0;
        return p->writeStatus;
    }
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
    return p->flushStatus;
}

void fakeReport(void *drvPvt, FILE *fp, int details)
{
    (void)drvPvt;
    fprintf(fp, "    fake details %d\n", details);
}

const asynOctetPortOps fakeOps = { fakeWrite, fakeRead, fakeFlush,
                                   fakeReport };

FakePort fake;

void testConnect()
{
    testDiag("connect and disconnect");
    asynUser *user = NULL;
    testOk1(pasynOctetSyncIO->connect("FAKE", 0, &user, NULL) ==
            asynSuccess);
    testOk1(user != NULL && user->errorMessage != NULL &&
            user->errorMessageSize > 0);
    testOk1(pasynOctetSyncIO->disconnect(user) == asynSuccess);

    user = NULL;
    asynStatus status = pasynOctetSyncIO->connect("NOSUCH", 0, &user, NULL);
    testOk(status == asynError, "unknown port: status %d", (int)status);
    if (!testOk(user != NULL, "failed connect still gives a user")) {
        testSkip(3, "no user");
        return;
    }
    testOk(strcmp(user->errorMessage, "port NOSUCH not found") == 0,
           "message '%s'", user->errorMessage);
    /* Such a user is not bound to any port */
    char rbuf[8];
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
    testOk(fake.seenTimeout == 0.75, "driver saw time-out %g",
           fake.seenTimeout);
    testOk(nout == 5 && nin == 10 && memcmp(rbuf, "0123456789", 10) == 0 &&
           eom == ASYN_EOM_END, "out %zu, in %zu, eom %d", nout, nin, eom);
    pasynOctetSyncIO->disconnect(user);

    /* A port without flush is written and read all the same */
    static FakePort noFlush;
    asynOctetPortOps ops = fakeOps;
    ops.flush = NULL;
    testOk1(asynOctetPortRegister("NOFLUSH", "", &ops, &noFlush) == 0);
    noFlush.reply = "ok";
    pasynOctetSyncIO->connect("NOFLUSH", 0, &user, NULL);
    status = pasynOctetSyncIO->writeRead(user, "q", 1, rbuf, sizeof(rbuf),
                                         1.0, &nout, &nin, &eom);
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
    static const struct {
        char        step;        /* which step fails */
        const char *name;
        const char *calls;       /* what writeRead then calls */
    } steps[] = {
        { 'F', "flush", "F" },
        { 'W', "write", "FW" },
        { 'R', "read",  "FWR" },
    };
    asynUser *user = NULL;
    pasynOctetSyncIO->connect("FAKE", 0, &user, NULL);
    fake.reply = "reply";
    for (asynStatus want : failures) {
        for (const auto &st : steps) {
            fake.reset();
            if (st.step == 'F') fake.flushStatus = want;
            if (st.step == 'W') fake.writeStatus = want;
            if (st.step == 'R') fake.readStatus = want;
            char expected[64];
            epicsSnprintf(expected, sizeof(expected), "fake %s status %d",
                          st.name, (int)want);
            user->errorMessage[0] = '\0';

            char rbuf[16];
            size_t nout = 77, nin = 77;
            int eom = 77;
            asynStatus got = pasynOctetSyncIO->writeRead(
                user, "abc", 3, rbuf, sizeof(rbuf), 0.5, &nout, &nin, &eom);
            testOk(got == want && fake.calls == st.calls && nin == 0 &&
                   strcmp(user->errorMessage, expected) == 0,
                   "writeRead, %s gives %d: got %d, calls %s, in %zu, '%s'",
                   st.name, (int)want, (int)got, fake.calls.c_str(), nin,
                   user->errorMessage);

            /* The same step called on its own */
            fake.calls.clear();
            size_t n = 77;
            if (st.step == 'F')
                got = pasynOctetSyncIO->flush(user);
            else if (st.step == 'W')
                got = pasynOctetSyncIO->write(user, "abc", 3, 0.5, &n);
            else
                got = pasynOctetSyncIO->read(user, rbuf, sizeof(rbuf), 0.5,
                                             &n, &eom);
            testOk(got == want && fake.calls == std::string(1, st.step) &&
                   (st.step == 'F' || n == 0),
                   "%s alone gives %d: got %d", st.name, (int)want, (int)got);
        }
    }
    /* and success of the single calls */
    fake.reset();
    size_t n = 0;
    int eom = 0;
    char rbuf[4];
    testOk1(pasynOctetSyncIO->write(user, "wxyz", 4, 0.25, &n) ==
                asynSuccess && n == 4 && fake.written == "wxyz" &&
            fake.seenTimeout == 0.25);
    testOk1(pasynOctetSyncIO->read(user, rbuf, sizeof(rbuf), 0.5, &n,
                                   &eom) == asynSuccess &&
            n == 4 && memcmp(rbuf, "repl", 4) == 0);
    testOk1(pasynOctetSyncIO->flush(user) == asynSuccess &&
            fake.calls == "WRF");
    pasynOctetSyncIO->disconnect(user);
}

void testRegister()
{
    testDiag("port registration");
    static FakePort other;
    asynOctetPortOps noRead = fakeOps;
    noRead.read = NULL;
    static const struct {
        const char             *name;
        const asynOctetPortOps *ops;
        const char             *message;
    } cases[] = {
        { NULL, &fakeOps, "asynOctetPortRegister: no port name\n" },
        { "", &fakeOps, "asynOctetPortRegister: no port name\n" },
        { "NOOPS", NULL, "asynOctetPortRegister: NOOPS: no write or read "
                         "operation\n" },
        { "NOREAD", &noRead, "asynOctetPortRegister: NOREAD: no write or "
                             "read operation\n" },
        { "FAKE", &fakeOps, "asynOctetPortRegister: port FAKE already "
                            "exists\n" },
    };
    for (const auto &c : cases) {
        errlogCaptureStart();
        int rc = asynOctetPortRegister(c.name, "x", c.ops, &other);
        std::string msg = errlogTake();
        testOk(rc == -1, "register %s refused", c.name ? c.name : "(null)");
        testText(msg, c.message, "  with its message");
    }
    testOk1(!asynOctetPortExists("NOOPS") && !asynOctetPortExists("NOREAD"));
    testOk1(asynOctetPortExists("FAKE") && !asynOctetPortExists(NULL));
}

void testReport()
{
    testDiag("asynReport listing");
    /* FAKE has seen, through pasynOctetSyncIO: the successful writeRead
     * (1 write, 1 read), the failure table (5 statuses x 3 steps, twice:
     * writeRead and the step alone) and the three single calls. */
    FILE *fp = tmpfile();
    asynReportPorts(fp, 1, "FAKE");
    std::string out = readStream(fp);
    fclose(fp);
    /* writes: 1 + writeRead at read failing (5) + single write (1)
     * reads: 1 + single read (1); timeouts: 2 per step (3 steps);
     * errors: 4 statuses x 2 x 3 steps */
    const char *expected =
        "Port FAKE \"fake info\"\n"
        "    writes 7, reads 2, timeouts 6, errors 24\n"
        "    fake details 1\n";
    testText(out, expected, "report of FAKE with its counters");

    fp = tmpfile();
    asynReportPorts(fp, 0, NULL);
    out = readStream(fp);
    fclose(fp);
    testOk(out.find("Port FAKE \"fake info\"\n") != std::string::npos &&
           out.find("Port NOFLUSH \"\"\n") != std::string::npos &&
           out.find("    fake details 0\n") != std::string::npos,
           "all ports listed");

    fp = tmpfile();
    asynReportPorts(fp, 0, "NOSUCH");
    out = readStream(fp);
    fclose(fp);
    testText(out, "asynReport: no port NOSUCH\n", "report of an unknown port");
}

} /* namespace */

MAIN(asynSyncTest)
{
    testPlan(0);
    errlogCaptureStart();
    eltc(0);        /* messages go to the capture only */
    testOk1(asynOctetPortRegister("FAKE", "fake info", &fakeOps, &fake) == 0);
    testConnect();
    testWriteReadSuccess();
    testStatusPassThrough();
    testRegister();
    testReport();
    return testDone();
}
