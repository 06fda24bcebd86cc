/* udpPollForgedTest.cpp - another sender on the receivers' network: forged
 * datagrams among a receiver's are never taken for its answers.
 *
 *   receiver  port     init function    what it is used for
 *   14        PEER14   drvRcvrUdpInit   a scripted receiver on 127.0.0.1
 */
#include "udpPollFixture.h"


/* Receiver 14: a scripted receiver on 127.0.0.1, attached with
 * drvRcvrUdpInit, whose socket address the test learns from its requests;
 * it answers every read with fixed data while rcvr14Answers is set. */
static RcvrPeer         *peer14;
static std::atomic<bool> rcvr14Answers{true};
static const uint16_t    bpm14[4] = { 0x0000, 0x1111, 0x2222, 0x3333 };

static std::vector<Bytes> rcvr14Reply(const Bytes &req, size_t)
{
    Bytes d;

    if (!rcvr14Answers || req.size() < 8)
        return {};
    switch (req[2]) {
    case RCVR_MSG_SYS_READ:
        d.assign(22, 0);
        d[1] = 0x45;
        break;
    case RCVR_MSG_BPM_READ:
        for (uint16_t v : bpm14) {
            d.push_back((uint8_t)(v >> 8));
            d.push_back((uint8_t)v);
        }
        break;
    case RCVR_MSG_FPGA_MON_READ:
        d.assign(18, 0x21);
        break;
    case RCVR_MSG_PLL_READ:
        d.assign(64, 0);
        d[1] = 0x48;
        d[2] = 0x59;
        d[3] = 0x01;
        break;
    case RCVR_MSG_PLL_MON_READ:
        d.assign(16, 0x31);
        break;
    default:
        break;
    }
    return { RcvrPeer::reply(req, d) };
}

/* ---------------------------------------------------------------------- */
/* Another sender on the receivers' network (receiver 14)                  */

/* While receiver 14 is polled, a socket of another port sends the IOC's
 * socket of that receiver, for every task id, replies to each read that
 * are wrong in one echoed field, runts, zero-length datagrams and junk, all
 * carrying the value 0x5901 where data go. None is the receiver's answer:
 * a silent receiver stays offline with its groups in alarm, an answering
 * one online with its own values, and 0x5901 is never published. */
struct Forger {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> rounds{0};
    int                fd;
    struct sockaddr_in to;
};

static void forgerRun(void *arg)
{
    Forger *f = static_cast<Forger *>(arg);
    static const uint8_t types[] = { RCVR_MSG_SYS_READ, RCVR_MSG_BPM_READ,
                                     RCVR_MSG_FPGA_MON_READ, RCVR_MSG_PLL_READ,
                                     RCVR_MSG_PLL_MON_READ };
    static const size_t  len[] = { 22, 8, 18, 64, 16 };

    while (!f->stop) {
        for (unsigned task = 1; task <= 255 && !f->stop; task++) {
            std::vector<Bytes> out;
            for (size_t k = 0; k < sizeof(types); k++) {
                Bytes r = { 1, 0, types[k], (uint8_t)task, 0, 0, 0, (uint8_t)(len[k] / 2) };
                for (size_t i = 0; i < len[k]; i += 2) {
                    r.push_back(0x59);
                    r.push_back(0x01);
                }
                Bytes w = r;
                w[2] = types[(k + 1) % sizeof(types)];          /* type */
                out.push_back(w);
                w = r;
                w[0] = 2;                                       /* version */
                out.push_back(w);
                w = r;
                w[5] = 1;                                       /* addr */
                out.push_back(w);
                w = r;
                w[7] = (uint8_t)(w[7] + 1);                     /* cnt */
                out.push_back(w);
            }
            out.push_back(Bytes({ 1, 0, RCVR_MSG_BPM_READ, (uint8_t)task }));  /* runt */
            out.push_back(Bytes());                                           /* empty */
            out.push_back(Bytes(task % 37 + 1, (uint8_t)(task * 7)));         /* junk */
            for (const Bytes &b : out)
                sendto(f->fd, b.data(), b.size(), 0, (const struct sockaddr *)&f->to,
                       sizeof(f->to));
        }
        f->rounds++;
        /* pace the rounds: the point is forged datagrams among the
         * receiver's, not a flood that overflows the socket's buffer */
        epicsThreadSleep(0.02);
    }
}

static bool noForgedValue(const Row &r)
{
    for (uint16_t v : r.bpm)
        if (v == 0x5901)
            return false;
    for (uint16_t v : r.fpga)
        if (v == 0x5901)
            return false;
    for (uint16_t v : r.pllMon)
        if (v == 0x5901)
            return false;
    return r.vers != 0x5901;
}

static void testForeignSender(void)
{
    Forger         f;
    unsigned short port = 0;

    testDiag("another sender on the receivers' network (receiver 14)");
    f.fd = udpBindLoopback(&port);
    if (f.fd < 0)
        testAbort("cannot bind the other sender's socket");
    f.to = peer14->lastClient();

    /* silent receiver: nothing of theirs counts as an answer */
    rcvr14Answers = false;
    run(14);
    testOk(waitFor([] { return rowOf(14).onln == 0; }, 15.0),
           "silent receiver 14 goes offline");
    TestThread forger("forger", forgerRun, &f);
    size_t n0 = peer14->count();
    bool   offline = true, clean = true;
    testOk(waitFor([&] {
               Row r = rowOf(14);
               offline = offline && r.onln == 0;
               clean = clean && noForgedValue(r);
               return peer14->count() >= n0 + 10 && f.rounds >= 3;
           }, 30.0),
           "silent receiver 14 asked 10 times among forged datagrams");
    Row r = rowOf(14);
    testOk(offline && r.onln == 0, "... it stays offline throughout");
    testOk(clean && allInAlarm(r, gBpm.first, gBpm.n),
           "... no forged value published, its BPM group in alarm");

    /* answering receiver: online, with its own values */
    rcvr14Answers = true;
    testOk(waitFor([] {
               Row r = rowOf(14);
               return r.onln == 1 && alarmOf(r, gBpm) == 0 && r.bpm[1] == bpm14[1];
           }, 15.0),
           "answering receiver 14 among forged datagrams: online, its BPM values");
    n0 = peer14->count();
    bool online = true;
    clean = true;
    bool asked = waitFor([&] {
        Row r = rowOf(14);
        online = online && r.onln == 1;
        clean = clean && noForgedValue(r) && r.bpm[2] == bpm14[2];
        return peer14->count() >= n0 + 50 && f.rounds >= 3;
    }, 30.0);
    testOk(asked && online, "... it stays online through 50 more requests");
    testOk(clean, "... and only its own values are published");

    f.stop = true;
    forger.join();
    close(f.fd);
    park(14);
}
/* ---------------------------------------------------------------------- */
/* Set-up                                                                  */

static void setUp(void)
{
    pollIocPrepare();
    peer14 = new RcvrPeer();
    peer14->setResponder(rcvr14Reply);
    if (drvAsynIPPortConfigure("PEER14", peer14->hostInfo().c_str(), 0, 0, 1))
        testAbort("drvAsynIPPortConfigure PEER14 failed");

    errlogCaptureStart();
    attach(14, "PEER14", "drvRcvrUdpInit");
    idle(14);
}

MAIN(udpPollForgedTest)
{
    testPlan(0);
    setUp();

    testIocInitOk();
    testForeignSender();

    pollIocFinish({ 14 });
    return testDone();
}
