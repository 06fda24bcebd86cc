/* udpExchangeTest.cpp - one request/reply exchange with a receiver, the BPM
 * and PLL register writes and pass 0 of the UDP init function, over real
 * UDP on 127.0.0.1: against the receiver simulator, against a scripted peer
 * (exact replies, late replies, silence) and through a test port
 * registered with asyn for the statuses that a socket cannot be made to
 * produce. Runs against the asyn stand-in and against real asyn.
 */
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include <asynDriver.h>
#include <asynOctet.h>
#include <asynOctetSyncIO.h>
#include <drvAsynIPPort.h>

#include <cavRcvrSim.h>

#include "devBpmCavRcvr.h"
#include "drvBpmCavRcvrUdp.h"
#include "testAsynPort.h"
#include "testThread.h"
#include "udpTestUtil.h"

using cavRcvrSim::Simulator;
using cavRcvrSim::Request;

#define NSIM 4

static Simulator *sim;
static RcvrPeer  *peer;

/* What an exchange does with nothing set in the start-up script: eight
 * attempts of 0.25 s, 2 s in all, before a receiver is taken for silent. */
static const int    defaultAttempts = 8;
static const double defaultTimeout  = 0.25;

/* The settings as the program started, put back after a test changes them */
static double startTimeout;
static int    startRetries;

static void settingsRestore(void)
{
    cavRcvrUdpTimeout = startTimeout;
    cavRcvrUdpRetries = startRetries;
}

/* The traces of an exchange whose 'attempts' attempts all failed, the last
 * one with status 'last', the others with time-outs. */
static std::string noReplyTrace(const char *port, int attempts, int last = 1)
{
    std::string s;
    char        line[96];

    for (int k = 1; k <= attempts; k++) {
        int status = k == attempts ? last : 1;
        if (k == 1)
            snprintf(line, sizeof(line), "%s asyn write/read error %d\n", port, status);
        else if (k == 2)
            snprintf(line, sizeof(line), "%s second try write/read error %d\n", port,
                     status);
        else
            snprintf(line, sizeof(line), "%s try %d write/read error %d\n", port, k,
                     status);
        s += line;
    }
    return s;
}

/* Arguments of the write functions, which take pointers */
static unsigned int regArgBuf;
static uint16_t     valArgBuf;
static unsigned int *regArg(unsigned int reg)
{
    regArgBuf = reg;
    return &regArgBuf;
}
static uint16_t *valArg(uint16_t val)
{
    valArgBuf = val;
    return &valArgBuf;
}

/* The datagram as the simulator received it, rebuilt from its log entry. */
static Bytes rawOf(const Request &q)
{
    Bytes b = { q.vers, q.id, q.type, q.task,
                (uint8_t)(q.addr >> 8), (uint8_t)q.addr,
                (uint8_t)(q.cnt >> 8), (uint8_t)q.cnt };
    b.insert(b.end(), q.payload.begin(), q.payload.end());
    return b;
}

static const char *simPort(int r)
{
    static const char *names[NSIM] = { "SIM0", "SIM1", "SIM2", "SIM3" };
    return names[r];
}

static void configurePorts(void)
{
    char host[64];

    sim = new Simulator(NSIM);
    sim->start();
    for (int r = 0; r < NSIM; r++) {
        snprintf(host, sizeof(host), "127.0.0.1:%u UDP", sim->port(r));
        if (drvAsynIPPortConfigure(simPort(r), host, 0, 0, 1))
            testAbort("drvAsynIPPortConfigure %s failed", simPort(r));
    }
    peer = new RcvrPeer();
    if (drvAsynIPPortConfigure("PEER", peer->hostInfo().c_str(), 0, 0, 1))
        testAbort("drvAsynIPPortConfigure PEER failed");
}

/* ---------------------------------------------------------------------- */
/* Exact request bytes                                                     */

static void testRequestBytes(void)
{
    uint8_t      bpm[8];
    unsigned int reg;
    uint16_t     val;
    unsigned int regs[16];
    uint32_t     vals[16];
    int          rval;

    testDiag("request bytes");

    /* BPM read: 8 bytes, reply exactly 16 */
    sim->clearRequests(0);
    sim->setBpmReg(0, 1, 0x1234);
    sim->setBpmReg(0, 3, 0xfedc);
    rval = rcvrUdpWriteRead("SIM0", 0, RCVR_MSG_BPM_READ, 0, 0, NULL,
                            sizeof(bpm), bpm);
    testOk(rval == 0, "BPM read succeeds (%d)", rval);
    testOk(bpm[2] == 0x12 && bpm[3] == 0x34 && bpm[6] == 0xfe && bpm[7] == 0xdc,
           "BPM reply data delivered as received (big-endian)");
    {
        std::vector<Request> q = sim->requests(0);
        Bytes expect = { 0x01, 0x00, 0x41, q.empty() ? (uint8_t)0 : q[0].task,
                         0, 0, 0, 0 };
        testOk(q.size() == 1 && q[0].size == 8 && rawOf(q[0]) == expect,
               "BPM read request is 01 00 41 tt 00 00 00 00: %s",
               q.empty() ? "none" : hexOf(rawOf(q[0])).c_str());
    }

    /* BPM write of 0x24 to register 3 */
    sim->clearRequests(0);
    reg = 3;
    val = 0x24;
    rval = rcvrUdpBpmRegWrite("SIM0", 0, &reg, 2, &val);
    {
        std::vector<Request> q = sim->requests(0);
        Bytes expect = { 0x01, 0x00, 0x01, q.empty() ? (uint8_t)0 : q[0].task,
                         0x00, 0x03, 0x00, 0x01, 0x00, 0x24 };
        testOk(rval == 0 && q.size() == 1 && q[0].size == 10 &&
                   rawOf(q[0]) == expect,
               "BPM write 0x24 to reg 3 is 01 00 01 tt 00 03 00 01 00 24: %s",
               q.empty() ? "none" : hexOf(rawOf(q[0])).c_str());
        testOk(sim->bpmReg(0, 3) == 0x24, "the receiver holds the value");
    }

    /* the length given to a BPM write is not looked at */
    sim->clearRequests(0);
    reg = 2;
    val = 0xbeef;
    rval = rcvrUdpBpmRegWrite("SIM0", 0, &reg, 7, &val);
    {
        std::vector<Request> q = sim->requests(0);
        testOk(rval == 0 && q.size() == 1 && q[0].size == 10 &&
                   q[0].cnt == 1 && q[0].addr == 2 &&
                   q[0].payload == Bytes({ 0xbe, 0xef }),
               "BPM write with data_out_n 7 sends one register, 2 bytes");
    }

    /* PLL writes: word = reg << 24 | value, big-endian, in array order */
    struct {
        const char  *what;
        unsigned int n;
        unsigned int regs[2];
        uint32_t     vals[2];
        Bytes        data;
    } pll[] = {
        { "reg 1 value 0x0a", 1, { 1 }, { 0x0a }, { 0x01, 0x00, 0x00, 0x0a } },
        { "reg 255, the widest value", 1, { 255 }, { 0xffffff },
          { 0xff, 0xff, 0xff, 0xff } },
        { "two registers in array order", 2, { 9, 4 }, { 0x123456, 0xabcdef },
          { 0x09, 0x12, 0x34, 0x56, 0x04, 0xab, 0xcd, 0xef } },
        { "no register", 0, { 0 }, { 0 }, {} },
    };
    for (size_t t = 0; t < sizeof(pll) / sizeof(pll[0]); t++) {
        sim->clearRequests(0);
        rval = rcvrUdpPllRegWrite("SIM0", 0, pll[t].regs, 4 * pll[t].n,
                                  pll[t].vals);
        std::vector<Request> q = sim->requests(0);
        testOk(rval == 0 && q.size() == 1 && q[0].type == 2 &&
                   q[0].addr == 0 && q[0].cnt == 2 * pll[t].n &&
                   q[0].size == 8 + 4 * pll[t].n && q[0].payload == pll[t].data,
               "PLL write, %s: cnt %u, data %s", pll[t].what,
               q.empty() ? 0 : q[0].cnt,
               q.empty() ? "none" : hexOf(q[0].payload).c_str());
    }

    /* PLL write of 16 registers: 72 bytes, cnt 32 */
    for (int k = 0; k < 16; k++) {
        regs[k] = k;
        vals[k] = 0x100 * k + 1;
    }
    sim->clearRequests(0);
    rval = rcvrUdpPllRegWrite("SIM0", 0, regs, 64, vals);
    {
        std::vector<Request> q = sim->requests(0);
        Bytes raw = q.empty() ? Bytes() : rawOf(q[0]);
        bool  words = raw.size() == 72;
        for (int k = 0; words && k < 16; k++)
            words = raw[8 + 4 * k] == k && raw[9 + 4 * k] == 0 &&
                    raw[10 + 4 * k] == k && raw[11 + 4 * k] == 1;
        testOk(rval == 0 && q.size() == 1 && q[0].size == 72 &&
                   raw[6] == 0x00 && raw[7] == 0x20 && words,
               "PLL write of 16 registers: 72 bytes, cnt bytes 00 20, words");
        testOk(sim->pllReg(0, 15) == 0xf01, "the receiver decoded register 15");
    }
}

/* ---------------------------------------------------------------------- */
/* Requests refused before anything is sent                                */

static void testRefused(void)
{
    static uint8_t out[600];
    uint8_t        in[600];
    unsigned int   regs[17] = { 0 };
    uint32_t       vals[17] = { 0 };
    std::string    log;

    testDiag("refused requests");
    sim->clearRequests(0);
    errlogCaptureStart();

    struct {
        const char *what;
        uint8_t     type;
        size_t      out_n;
        size_t      in_n;
    } bad[] = {
        { "type 0", 0, 0, 8 },
        { "552 request bytes", RCVR_MSG_PLL_WRITE, 552, 0 },
        { "odd request length", RCVR_MSG_PLL_WRITE, 3, 0 },
        { "551 reply bytes", RCVR_MSG_SYS_READ, 0, 551 },
    };
    for (size_t t = 0; t < sizeof(bad) / sizeof(bad[0]); t++)
        testOk(rcvrUdpWriteRead("SIM0", 0, bad[t].type, 0, bad[t].out_n, out,
                                bad[t].in_n, in) == -1,
               "%s: -1", bad[t].what);
    testOk(rcvrUdpPllRegWrite("SIM0", 0, regs, 68, vals) == -1,
           "PLL write of 17 registers: -1");
    testOk(rcvrUdpPllRegWrite("SIM0", 0, regs, 6, vals) == -1,
           "PLL write of 6 bytes: -1");

    /* a PLL word is the register number over 24 bits of value: a value
     * or number that does not fit would write another register */
    struct {
        const char  *what;
        unsigned int n;
        unsigned int regs[2];
        uint32_t     vals[2];
    } wide[] = {
        { "value with bit 24", 1, { 2 }, { 0x0100000a } },
        { "value 0xffffffff", 1, { 0 }, { 0xffffffff } },
        { "register 256", 1, { 256 }, { 1 } },
        { "second of two values too wide", 2, { 1, 3 }, { 5, 0x01000000 } },
        { "second of two registers too high", 2, { 1, 0x1ff }, { 5, 6 } },
    };
    for (size_t t = 0; t < sizeof(wide) / sizeof(wide[0]); t++)
        testOk(rcvrUdpPllRegWrite("SIM0", 0, wide[t].regs, 4 * wide[t].n,
                                  wide[t].vals) == -1,
               "PLL write, %s: -1", wide[t].what);

    /* the largest request and reply pass */
    testOk(rcvrUdpWriteRead("SIM0", 0, RCVR_MSG_PLL_WRITE, 0, 550, out, 0,
                            NULL) == 0,
           "550 request bytes are sent");
    testOk(rcvrUdpPllRegWrite("SIM0", 0, regs, 64, vals) == 0,
           "PLL write of 16 registers is sent");

    std::vector<Request> q = sim->requests(0);
    testOk(q.size() == 2 && q[0].size == 558 && q[1].size == 72,
           "only the two good requests reached the receiver, nothing of the "
           "refused ones (%zu)", q.size());
    log = errlogTake();
    testOk(log.empty(), "refusals report nothing: '%s'", esc(log).c_str());
}

/* ---------------------------------------------------------------------- */
/* Pass 0 of the init function: the firmware version                      */

static void testPass0(void)
{
    uint16_t vers;

    testDiag("init pass 0");
    struct {
        uint16_t fw;
    } cases[] = { { 0x0045 }, { 0x0102 }, { 0xff00 } };
    for (size_t t = 0; t < sizeof(cases) / sizeof(cases[0]); t++) {
        sim->setFirmwareVersion(1, cases[t].fw);
        sim->clearRequests(1);
        vers = 0;
        int rval = rcvrUdpInit((void *)"SIM1", 1, &vers, 0, NULL);
        std::vector<Request> q = sim->requests(1);
        testOk(rval == 0 && vers == cases[t].fw && q.size() == 1 &&
                   q[0].type == RCVR_MSG_SYS_READ && q[0].size == 8,
               "block starting %02x %02x gives 0x%04x (got 0x%04x, %d)",
               cases[t].fw >> 8, cases[t].fw & 0xff, cases[t].fw, vers, rval);
    }
    sim->setFirmwareVersion(1, cavRcvrSim::defaultFirmwareVersion);

    /* a reply one byte short fails the exchange (the port waits for the
     * missing byte until the time-out, at every attempt): version left
     * alone */
    sim->setReplyLengthDelta(1, -1);
    vers = 0x1234;
    testOk(rcvrUdpInit((void *)"SIM1", 1, &vers, 0, NULL) == -1 &&
               vers == 0x1234,
           "pass 0 with a failed exchange: -1, version unchanged (0x%04x)",
           vers);
    sim->setReplyLengthDelta(1, 0);
}

/* ---------------------------------------------------------------------- */
/* Reply checks                                                            */

static void testReplyChecks(void)
{
    uint8_t     data[8];
    uint8_t     orig[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    std::string out;
    int         rval;

    testDiag("reply checks");

    /* wrong task id, right length: the reply is dropped and the right one
     * waited for, which never comes: every attempt times out */
    sim->setWrongTask(2, true);
    sim->clearRequests(2);
    memcpy(data, orig, sizeof(data));
    rval = rcvrUdpWriteRead("SIM2", 2, RCVR_MSG_BPM_READ, 0, 0, NULL,
                            sizeof(data), data);
    testOk(rval == 1 && !memcmp(data, orig, sizeof(data)),
           "only wrong task ids: 1 (time-out), data unchanged (%d)", rval);
    testOk(sim->requestCount(2) == (size_t)defaultAttempts &&
               sim->replyCount(2) == (size_t)defaultAttempts,
           "... after %d attempts, each answered (%zu, %zu)", defaultAttempts,
           sim->requestCount(2), sim->replyCount(2));
    /* no reply counts as none: the next exchange makes one attempt */
    out = rcvrTraced(2, [&] {
        rval = rcvrUdpBpmRegWrite("SIM2", 2, regArg(1), 2,
                                  valArg(5));
    });
    testOk(rval == -1, "write answered with a wrong task id: -1");
    testOk(out == "SIM2 Outgoing and incoming task IDs do not match\n"
                  "SIM2 asyn write/read error 1\n",
           "trace: '%s'", esc(out).c_str());
    sim->setWrongTask(2, false);

    /* answered again: retries from here on */
    testOk(rcvrUdpWriteRead("SIM2", 2, RCVR_MSG_BPM_READ, 0, 0, NULL,
                            sizeof(data), data) == 0,
           "right task id again: 0");

    /* a reply shorter or longer than asked for, header right: a bad reply,
     * the exchange fails at once, data unchanged (a datagram longer than
     * the reply buffer is cut by the port, one byte more still shows) */
    static const int deltas[] = { -1, 1, 4, 1000 };
    for (int d : deltas) {
        char want[80];
        sim->setReplyLengthDelta(2, d);
        sim->clearRequests(2);
        memcpy(data, orig, sizeof(data));
        out = rcvrTraced(2, [&] {
            rval = rcvrUdpWriteRead("SIM2", 2, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                    sizeof(data), data);
        });
        snprintf(want, sizeof(want), "SIM2 Error received %d bytes, expected 16\n",
                 d < 0 ? 16 + d : 17);
        testOk(rval == -1 && !memcmp(data, orig, sizeof(data)) &&
                   sim->requestCount(2) == 1,
               "reply %+d bytes: -1 after one request, data unchanged (%d, %zu)", d,
               rval, sim->requestCount(2));
        testOk(out == want, "reply %+d bytes: trace '%s'", d, esc(out).c_str());
    }
    sim->setReplyLengthDelta(2, 0);

    /* without the debug flag no trace */
    sim->setWrongTask(2, true);
    stdoutCaptureBegin();
    rcvrUdpWriteRead("SIM2", 2, RCVR_MSG_BPM_READ, 0, 0, NULL, sizeof(data),
                     data);
    out = stdoutCaptureEnd();
    sim->setWrongTask(2, false);
    testOk(out.empty(), "no trace without the debug flag: '%s'", esc(out).c_str());

    /* a write takes a reply of exactly its header's length; a longer one
     * is a bad reply, and a shorter one answers nothing (the attempts wait
     * on and time out) */
    static const struct {
        size_t len;
        int    result;
    } lens[] = { { 8, 0 }, { 9, -1 }, { 40, -1 }, { 4, -1 } };
    for (const auto &c : lens) {
        size_t len = c.len;
        peer->setResponder([len](const Bytes &req, size_t) {
            Bytes r = RcvrPeer::reply(req, Bytes());
            r.resize(len, 0x55);
            return std::vector<Bytes>(1, r);
        });
        rval = rcvrUdpBpmRegWrite("PEER", 3, regArg(1), 2,
                                  valArg(7));
        testOk(rval == c.result, "write answered with a %zu-byte reply: %d "
               "(%d)", len, c.result, rval);
    }
    /* nor is a reply too short to hold the task byte an answer */
    peer->setResponder([](const Bytes &req, size_t) {
        return std::vector<Bytes>(1, Bytes(req.begin(), req.begin() + 3));
    });
    testOk(rcvrUdpBpmRegWrite("PEER", 3, regArg(1), 2,
                              valArg(7)) == -1,
           "write answered with 3 bytes (no task byte): -1");
    peer->setResponder(RcvrPeer::echoHeader);
}

/* ---------------------------------------------------------------------- */
/* Datagrams from another sender                                           */

/* Someone on the receivers' network sends to the IOC's socket from a port
 * of its own, while the receiver answers and while it is silent. What such
 * a sender gets to see is only that requests happen, not their task ids, so
 * it sends its shape for every id, or, to test the checks behind the task
 * id, for the request's own. */
typedef Bytes (*Forge)(const Bytes &req, unsigned int task);

/* The reply the request asks for (8 data bytes for a BPM read, none for a
 * write), with the given task id */
static Bytes forgeReply(const Bytes &req, unsigned int task)
{
    Bytes r = RcvrPeer::reply(req, Bytes(req[2] == RCVR_MSG_BPM_READ ? 8 : 0, 0x59));
    r[3] = (uint8_t)task;
    return r;
}
static Bytes forgeType(const Bytes &req, unsigned int task)
{
    Bytes r = forgeReply(req, task);
    r[2] = RCVR_MSG_PLL_READ;
    return r;
}
static Bytes forgeVersion(const Bytes &req, unsigned int task)
{
    Bytes r = forgeReply(req, task);
    r[0] = 2;
    return r;
}
static Bytes forgeId(const Bytes &req, unsigned int task)
{
    Bytes r = forgeReply(req, task);
    r[1] = 7;
    return r;
}
static Bytes forgeAddr(const Bytes &req, unsigned int task)
{
    Bytes r = forgeReply(req, task);
    r[5] = 3;
    return r;
}
static Bytes forgeCount(const Bytes &req, unsigned int task)
{
    Bytes r = forgeReply(req, task);
    r[7] = 3;
    return r;
}
static Bytes forgeShort(const Bytes &req, unsigned int task)
{
    Bytes r = forgeReply(req, task);
    r.resize(r.size() - 1);
    return r;
}
static Bytes forgeLong(const Bytes &req, unsigned int task)
{
    Bytes r = forgeReply(req, task);
    r.resize(r.size() + 1000, 0x59);
    return r;
}
static Bytes forgeLonger4(const Bytes &req, unsigned int task)
{
    Bytes r = forgeReply(req, task);
    r.resize(r.size() + 4, 0x59);
    return r;
}
static Bytes forgeRunt(const Bytes &req, unsigned int task)
{
    Bytes r = forgeReply(req, task);
    r.resize(4 + task % 4);
    return r;
}
static Bytes forgeEmpty(const Bytes &, unsigned int)
{
    return Bytes();
}
static Bytes forgeJunk(const Bytes &, unsigned int task)
{
    Bytes r(1 + (task * 37) % 40);
    uint32_t x = 0x9e3779b9u * task;
    for (size_t i = 0; i < r.size(); i++) {
        x = x * 1103515245u + 12345u;
        r[i] = (uint8_t)(x >> 16);
    }
    return r;
}
/* a write's answer to a read, a read's to a write */
static Bytes forgeOtherKind(const Bytes &req, unsigned int task)
{
    Bytes other(req.begin(), req.begin() + 8);
    other[2] = req[2] == RCVR_MSG_BPM_READ ? RCVR_MSG_BPM_WRITE : RCVR_MSG_BPM_READ;
    Bytes r = forgeReply(other, task);
    r[4] = req[4];
    r[5] = req[5];
    return r;
}

static void testForeignDatagrams(void)
{
    /* EVERY_ID: sent for every task id before the receiver's reply;
     * OWN_ID: for the request's own; FLOOD: 200 of them sent before the
     * exchange (about as many zero-length datagrams as the socket's
     * default buffer holds) */
    enum { EVERY_ID, OWN_ID, FLOOD };
    /* bad: the datagram matches the request in every field the reply
     * echoes, only its length is wrong, so it is a bad reply (the exchange
     * fails, -1, but the receiver counts as there); all others are dropped.
     * A write's reply one byte short is shorter than a header: a runt. */
    static const struct {
        const char *what;
        Forge       forge;
        int         ids;
        bool        badRead, badWrite;
    } cases[] = {
        { "wrong type", forgeType, EVERY_ID, false, false },
        { "wrong version", forgeVersion, EVERY_ID, false, false },
        { "wrong id byte", forgeId, EVERY_ID, false, false },
        { "wrong address", forgeAddr, EVERY_ID, false, false },
        { "wrong count", forgeCount, EVERY_ID, false, false },
        { "the other kind's answer", forgeOtherKind, EVERY_ID, false, false },
        { "runts of 4 to 7 bytes", forgeRunt, EVERY_ID, false, false },
        { "junk", forgeJunk, EVERY_ID, false, false },
        { "zero-length datagrams", forgeEmpty, FLOOD, false, false },
        { "zero-length datagram for every id", forgeEmpty, EVERY_ID, false, false },
        { "own id, one byte short", forgeShort, OWN_ID, true, false },
        { "own id, 4 bytes longer", forgeLonger4, OWN_ID, true, true },
        { "own id, 1000 bytes longer", forgeLong, OWN_ID, true, true },
    };
    static const uint8_t good[8] = { 0, 0x20, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33 };
    unsigned short       hostilePort = 0;
    int                  hostile = udpBindLoopback(&hostilePort);
    double               timeout = cavRcvrUdpTimeout;
    uint8_t              data[8];
    uint8_t              orig[8] = { 7, 7, 7, 7, 7, 7, 7, 7 };
    int                  rval;

    testDiag("datagrams from another sender");
    if (hostile < 0)
        testAbort("cannot bind the other sender's socket");
    cavRcvrUdpTimeout = 0.2;

    /* the IOC's socket, as the receiver sees it */
    peer->setResponder(RcvrPeer::echoHeader);
    peer->clear();
    rcvrUdpBpmRegWrite("PEER", 3, regArg(1), 2, valArg(1));
    struct sockaddr_in ioc = peer->lastClient();

    for (const auto &c : cases) {
        for (int answering = 1; answering >= 0; answering--) {
            for (int write = 0; write <= 1; write++) {
                auto forge = c.forge;
                int  ids = c.ids;
                peer->setResponder([=](const Bytes &req, size_t) {
                    unsigned int task = req[3];
                    auto send = [&](const Bytes &b) {
                        sendto(hostile, b.data(), b.size(), 0,
                               (const struct sockaddr *)&ioc, sizeof(ioc));
                    };
                    if (ids == OWN_ID)
                        send(forge(req, task));
                    else if (ids == EVERY_ID)
                        for (unsigned int t = 1; t <= 255; t++)
                            send(forge(req, t));
                    std::vector<Bytes> out;
                    if (answering)
                        out.push_back(RcvrPeer::reply(
                            req, req[2] == RCVR_MSG_BPM_READ
                                     ? Bytes(good, good + sizeof(good))
                                     : Bytes()));
                    return out;
                });
                /* an exchange the receiver answers comes first, so that a
                 * time-out is retried */
                cavRcvrUdpTimeout = 0.2;
                peer->clear();
                memcpy(data, orig, sizeof(data));
                if (ids == FLOOD)
                    for (int k = 0; k < 200; k++)
                        sendto(hostile, "", 0, 0, (const struct sockaddr *)&ioc,
                               sizeof(ioc));
                if (write)
                    rval = rcvrUdpBpmRegWrite("PEER", 3, regArg(2), 2, valArg(0x1234));
                else
                    rval = rcvrUdpWriteRead("PEER", 3, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                            sizeof(data), data);
                const char *what = write ? "BPM write" : "BPM read";
                bool bad = write ? c.badWrite : c.badRead;
                bool dataOk = write || (answering && !bad
                                            ? !memcmp(data, good, sizeof(good))
                                            : !memcmp(data, orig, sizeof(orig)));
                int  want = bad ? -1 : answering ? 0 : write ? -1 : 1;
                testOk(rval == want && dataOk,
                       "%s, receiver %s, %s: %d (%d), %s", c.what,
                       answering ? "answering" : "silent", what, want, rval,
                       write ? "no data"
                             : dataOk ? (answering && !bad ? "the receiver's data"
                                                            : "data unchanged")
                                      : "WRONG DATA");
                /* silent: no retry of a receiver that did not answer before
                 * is asked for; answering: one request */
                if (answering)
                    testOk(peer->count() == 1, "%s, receiver answering, %s: one "
                           "request (%zu)", c.what, what, peer->count());
            }
        }
        /* leave receiver 3 answering for the next case */
        peer->setResponder(RcvrPeer::echoHeader);
        rcvrUdpBpmRegWrite("PEER", 3, regArg(1), 2, valArg(1));
    }

    /* asyn's flush stops at a zero-length datagram: once one has come, the
     * next exchange drains what waits behind the next one, here a reply
     * for every task id that would otherwise be taken */
    static const uint8_t mine[8] = { 0, 1, 0, 2, 0, 3, 0, 4 };
    peer->setResponder([](const Bytes &req, size_t) {
        return std::vector<Bytes>{ Bytes(), RcvrPeer::reply(req, Bytes(mine, mine + 8)) };
    });
    rval = rcvrUdpWriteRead("PEER", 3, RCVR_MSG_BPM_READ, 0, 0, NULL, sizeof(data), data);
    testOk(rval == 0 && !memcmp(data, mine, sizeof(mine)),
           "a zero-length datagram before the reply: dropped, the reply taken (%d)", rval);
    Bytes probe = { RCVR_MSG_VERS, 0, RCVR_MSG_BPM_READ, 0, 0, 0, 0, 0 };
    sendto(hostile, "", 0, 0, (const struct sockaddr *)&ioc, sizeof(ioc));
    for (unsigned int t = 1; t <= 255; t++) {
        Bytes r = forgeReply(probe, t);
        sendto(hostile, r.data(), r.size(), 0, (const struct sockaddr *)&ioc, sizeof(ioc));
    }
    memcpy(data, orig, sizeof(data));
    rval = rcvrUdpWriteRead("PEER", 3, RCVR_MSG_BPM_READ, 0, 0, NULL, sizeof(data), data);
    testOk(rval == 0 && !memcmp(data, mine, sizeof(mine)),
           "replies for every id waiting behind a zero-length datagram: drained, the "
           "receiver's reply taken (%d, data %02x %02x)", rval, data[1], data[3]);

    cavRcvrUdpTimeout = timeout;
    peer->setResponder(RcvrPeer::echoHeader);
    peer->clear();
    close(hostile);
}

/* ---------------------------------------------------------------------- */
/* Time-out and retry over the wire                                        */

static void testRetry(void)
{
    uint8_t     data[8];
    std::string out;
    int         rval;

    testDiag("time-out and retry");

    /* a time-out is retried when the receiver answered its exchange before */
    peer->setResponder(RcvrPeer::echoHeader);
    testOk(rcvrUdpBpmRegWrite("PEER", 3, regArg(1), 2, valArg(1)) == 0,
           "receiver 3 answers a write");

    /* the first request goes unanswered, the retry is answered */
    peer->clear();
    peer->setResponder([](const Bytes &req, size_t k) {
        if (k == 0)
            return std::vector<Bytes>();
        return std::vector<Bytes>(
            1, RcvrPeer::reply(req, Bytes({ 0, 1, 0, 2, 0, 3, 0, 4 })));
    });
    memset(data, 0, sizeof(data));
    out = rcvrTraced(3, [&] {
        rval = rcvrUdpWriteRead("PEER", 3, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                sizeof(data), data);
    });
    {
        std::vector<Bytes> q = peer->requests();
        testOk(rval == 0 && data[1] == 1 && data[7] == 4,
               "first attempt times out, second answered: 0, data delivered");
        testOk(q.size() == 2 && q[0] == q[1],
               "the retry is the same request, same task id (%zu sent)",
               q.size());
        testOk(out == "PEER asyn write/read error 1\n", "trace: '%s'",
               esc(out).c_str());
    }

    /* every attempt times out. The reply above came right after the
     * second send, within the receiver's round trip: the first was lost,
     * and the receiver's time-out stays what it was (a reply slower than
     * that would have doubled it) */
    peer->clear();
    peer->setResponder([](const Bytes &, size_t) {
        return std::vector<Bytes>();
    });
    memset(data, 0xaa, sizeof(data));
    out = rcvrTraced(3, [&] {
        rval = rcvrUdpWriteRead("PEER", 3, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                sizeof(data), data);
    });
    testOk(rval == 1 && data[0] == 0xaa && data[7] == 0xaa,
           "every attempt times out: 1, data unchanged (%d)", rval);
    {
        std::vector<Bytes> q = peer->requests();
        bool same = !q.empty();
        for (const Bytes &b : q)
            same = same && b == q[0];
        testOk(q.size() == (size_t)defaultAttempts && same,
               "%d attempts were sent, all the same request (%zu)", defaultAttempts,
               q.size());
    }
    testOk(out == noReplyTrace("PEER", defaultAttempts), "traces: '%s'",
           esc(out).c_str());

    /* the retry count and the time-out are the IOC's to set */
    struct {
        int         retries;
        size_t      sent;
        const char *trace;
    } counts[] = {
        { 0, 1, "PEER asyn write/read error 1\n" },
        { 3, 4, "PEER asyn write/read error 1\n"
                "PEER second try write/read error 1\n"
                "PEER try 3 write/read error 1\n"
                "PEER try 4 write/read error 1\n" },
        { 99, 11, NULL },
    };
    cavRcvrUdpTimeout = 0.1;
    for (size_t t = 0; t < sizeof(counts) / sizeof(counts[0]); t++) {
        peer->setResponder(RcvrPeer::echoHeader);
        rcvrUdpBpmRegWrite("PEER", 3, regArg(1), 2, valArg(1));   /* answered */
        peer->clear();
        peer->setResponder([](const Bytes &, size_t) {
            return std::vector<Bytes>();
        });
        cavRcvrUdpRetries = counts[t].retries;
        out = rcvrTraced(3, [&] {
            rval = rcvrUdpWriteRead("PEER", 3, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                    sizeof(data), data);
        });
        testOk(rval == 1 && peer->count() == counts[t].sent,
               "retries %d: %zu attempts (%d, %zu)", counts[t].retries,
               counts[t].sent, rval, peer->count());
        if (counts[t].trace)
            testOk(out == counts[t].trace, "traces: '%s'", esc(out).c_str());
    }
    {
        peer->setResponder(RcvrPeer::echoHeader);
        rcvrUdpBpmRegWrite("PEER", 3, regArg(1), 2, valArg(1));
        peer->setResponder([](const Bytes &, size_t) {
            return std::vector<Bytes>();
        });
        cavRcvrUdpRetries = 2;
        cavRcvrUdpTimeout = 0.2;
        epicsTimeStamp t0, t1;
        epicsTimeGetCurrent(&t0);
        rval = rcvrUdpWriteRead("PEER", 3, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                sizeof(data), data);
        epicsTimeGetCurrent(&t1);
        double took = epicsTimeDiffInSeconds(&t1, &t0);
        testOk(rval == 1 && took > 0.55 && took < 1.5,
               "3 attempts of 0.2 s: the exchange gives up after %.2f s", took);
    }
    settingsRestore();

    /* a BPM write that times out is -1, not the status */
    rval = rcvrUdpBpmRegWrite("PEER", 3, regArg(0), 2,
                              valArg(0x20));
    testOk(rval == -1, "BPM write that times out: -1 (%d)", rval);

    /* a receiver whose last exchange got no reply gets one attempt per
     * exchange until it answers again; another receiver on the same port
     * still gets all of them */
    struct {
        const char  *what;
        unsigned int inst;
        bool         answer;
        size_t       sent;
        int          result;
    } silent[] = {
        { "receiver 3 silent, no reply", 3, false, 1, 1 },
        { "receiver 5, no reply", 5, false, (size_t)defaultAttempts, 1 },
        { "receiver 5 silent, no reply", 5, false, 1, 1 },
        { "receiver 3 silent, answered", 3, true, 1, 0 },
        { "receiver 3 answered before, no reply", 3, false, (size_t)defaultAttempts, 1 },
    };
    for (size_t t = 0; t < sizeof(silent) / sizeof(silent[0]); t++) {
        bool answer = silent[t].answer;
        peer->clear();
        peer->setResponder([answer](const Bytes &req, size_t) {
            return answer ? RcvrPeer::echoHeader(req, 0) : std::vector<Bytes>();
        });
        uint8_t w[2] = { 0, 1 };
        rval = rcvrUdpWriteRead("PEER", silent[t].inst, RCVR_MSG_BPM_WRITE, 1,
                                sizeof(w), w, 0, NULL);
        testOk(rval == silent[t].result && peer->count() == silent[t].sent,
               "%s: %d after %zu attempt(s) (%d, %zu)", silent[t].what,
               silent[t].result, silent[t].sent, rval, peer->count());
    }

    /* a port that cannot be connected gets no reply either: receiver 6,
     * which answered, is silent after it */
    uint8_t w[2] = { 0, 1 };
    peer->setResponder(RcvrPeer::echoHeader);
    int answered = rcvrUdpWriteRead("PEER", 6, RCVR_MSG_BPM_WRITE, 1, sizeof(w), w, 0, NULL);
    errlogCaptureStart();
    int noPort = rcvrUdpWriteRead("NOPORT", 6, RCVR_MSG_BPM_WRITE, 1, sizeof(w), w, 0, NULL);
    errlogTake();
    peer->clear();
    peer->setResponder([](const Bytes &, size_t) { return std::vector<Bytes>(); });
    rval = rcvrUdpWriteRead("PEER", 6, RCVR_MSG_BPM_WRITE, 1, sizeof(w), w, 0, NULL);
    testOk(answered == 0 && noPort > 0 && rval == 1 && peer->count() == 1,
           "receiver 6 after a port that cannot be connected: silent, one attempt "
           "(%d, %d, %d after %zu)", answered, noPort, rval, peer->count());
    peer->setResponder(RcvrPeer::echoHeader);
    peer->clear();
}

/* ---------------------------------------------------------------------- */
/* Task ids                                                                */

static bool consecutiveDiffer(const std::vector<uint8_t> &ids, int *zeros)
{
    bool ok = true;

    *zeros = 0;
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] == 0)
            (*zeros)++;
        if (i && ids[i] == ids[i - 1])
            ok = false;
    }
    return ok;
}

static std::vector<uint8_t> simTasks(int r)
{
    std::vector<uint8_t> ids;
    std::vector<Request> q = sim->requests(r);
    for (size_t i = 0; i < q.size(); i++)
        ids.push_back(q[i].task);
    return ids;
}

struct Burst {
    int  r;
    int  n;
    int  failures;
};

static void burstRun(void *arg)
{
    Burst  *b = (Burst *)arg;
    uint8_t data[8];

    for (int i = 0; i < b->n; i++)
        if (rcvrUdpWriteRead(simPort(b->r), b->r, RCVR_MSG_BPM_READ, 0, 0,
                             NULL, sizeof(data), data))
            b->failures++;
}

static void testTaskIds(void)
{
    std::vector<uint8_t> ids;
    std::set<uint8_t>    seen;
    int                  zeros = 0, failures = 0;
    uint8_t              data[8];

    testDiag("task ids");

    /* one thread, one port: more exchanges than there are ids */
    sim->clearRequests(0);
    for (int i = 0; i < 600; i++)
        if (rcvrUdpWriteRead("SIM0", 0, RCVR_MSG_BPM_READ, 0, 0, NULL,
                             sizeof(data), data))
            failures++;
    ids = simTasks(0);
    seen.insert(ids.begin(), ids.end());
    testOk(failures == 0 && ids.size() == 600, "600 exchanges succeed (%d)",
           failures);
    testOk(consecutiveDiffer(ids, &zeros) && zeros == 0,
           "consecutive exchanges carry different ids, never 0 (%d zeros)",
           zeros);
    testOk(seen.size() > 200, "ids spread over 1..255 (%zu distinct)",
           seen.size());
    /* and follow no step a sender could guess from one id it saw: the
     * commonest difference of consecutive ids is rare (a counter would
     * make every step the same) */
    {
        int steps[255] = { 0 }, most = 0;
        for (size_t i = 1; i < ids.size(); i++) {
            int d = ((int)ids[i] - (int)ids[i - 1] + 255) % 255;
            if (++steps[d] > most)
                most = steps[d];
        }
        testOk(ids.size() == 600 && most < 30,
               "no step between consecutive ids is common (%d of 599 at most)", most);
    }

    /* several threads on several ports at once */
    Burst b[NSIM];
    std::vector<std::unique_ptr<TestThread>> t;
    for (int r = 0; r < NSIM; r++) {
        sim->clearRequests(r);
        b[r].r = r;
        b[r].n = 300;
        b[r].failures = 0;
        t.emplace_back(new TestThread("burst", burstRun, &b[r]));
    }
    for (auto &th : t)
        th->join();
    bool differ = true;
    failures = 0;
    for (int r = 0; r < NSIM; r++) {
        ids = simTasks(r);
        failures += b[r].failures;
        if (ids.size() != 300 || !consecutiveDiffer(ids, &zeros) || zeros)
            differ = false;
    }
    testOk(failures == 0, "%d threads x 300 exchanges succeed (%d failed)",
           NSIM, failures);
    testOk(differ, "on every port consecutive ids differ and none is 0");

    /* a late reply to the previous exchange is not taken for this one,
     * and the right reply after it is: the peer answers each request
     * after the first with the reply to the previous request first, then
     * with its own, whose data are its task id */
    peer->clear();
    std::vector<Bytes> *prev = new std::vector<Bytes>();
    peer->setResponder([prev](const Bytes &req, size_t) {
        std::vector<Bytes> out;
        if (!prev->empty())
            out.push_back(prev->back());
        Bytes mine = RcvrPeer::reply(req, Bytes(8, req[3]));
        prev->push_back(mine);
        out.push_back(mine);
        return out;
    });
    int         right = 0;
    std::string trace = rcvrTraced(6, [&] {
        for (int i = 0; i < 20; i++) {
            memset(data, 0, sizeof(data));
            int rval = rcvrUdpWriteRead("PEER", 6, RCVR_MSG_BPM_READ, 0, 0,
                                        NULL, sizeof(data), data);
            std::vector<Bytes> q = peer->requests();
            if (rval == 0 && q.size() == (size_t)i + 1 &&
                data[0] == q.back()[3] && data[7] == q.back()[3])
                right++;
        }
    });
    testOk(right == 20,
           "late reply, then the right one: the right one taken, one attempt "
           "(%d of 20)", right);
    testOk(countOf(trace, "PEER Outgoing and incoming task IDs do not match\n") == 19,
           "each of the 19 late replies dropped (%u)",
           countOf(trace, "PEER Outgoing and incoming task IDs do not match\n"));
    peer->setResponder(RcvrPeer::echoHeader);
    peer->clear();
    delete prev;
}

/* ---------------------------------------------------------------------- */
/* Every asyn status, through a scripted test port                        */

/* The asyn users handed out and given back, counted around the real
 * pasynOctetSyncIO. */
static asynOctetSyncIO *realSyncIO;
static asynOctetSyncIO  countingSyncIO;
static std::atomic<int> connectCalls, usersOut, usersBack;

static asynStatus countingConnect(const char *port, int addr,
                                  asynUser **ppasynUser, const char *drvInfo)
{
    asynStatus status = realSyncIO->connect(port, addr, ppasynUser, drvInfo);
    connectCalls++;
    if (*ppasynUser)
        usersOut++;
    return status;
}

static asynStatus countingDisconnect(asynUser *pasynUser)
{
    usersBack++;
    return realSyncIO->disconnect(pasynUser);
}

static void countUsers(void)
{
    realSyncIO = pasynOctetSyncIO;
    countingSyncIO = *realSyncIO;
    countingSyncIO.connect = countingConnect;
    countingSyncIO.disconnect = countingDisconnect;
    pasynOctetSyncIO = &countingSyncIO;
}

static void resetUserCounts(void)
{
    connectCalls = usersOut = usersBack = 0;
}

/* One read outcome of the scripted port: a status and, on success, the
 * reply to the request just written with 'len' bytes (-1: the full reply
 * the request asks for) and 'taskDelta' added to its task byte. */
struct ReadStep {
    asynStatus status;
    int        len;
    int        taskDelta;
};

struct ScriptPort {
    std::vector<ReadStep> steps;    /* one per read; past the end: timeout */
    size_t                next;
    asynStatus            writeStatus;
    std::vector<Bytes>    written;
    std::vector<double>   readTimeouts;   /* the asyn user's, at each read */
    int                   flushes;
    size_t                replyData;  /* data bytes of a full reply */
};

static ScriptPort script;

static asynStatus scriptWrite(void *, asynUser *, const char *data,
                              size_t numchars, size_t *nbytesTransfered)
{
    script.written.push_back(Bytes(data, data + numchars));
    *nbytesTransfered = script.writeStatus == asynSuccess ? numchars : 0;
    return script.writeStatus;
}

static asynStatus scriptRead(void *, asynUser *pasynUser, char *data, size_t maxchars,
                             size_t *nbytesTransfered, int *eomReason)
{
    script.readTimeouts.push_back(pasynUser->timeout);
    *nbytesTransfered = 0;
    *eomReason = 0;
    if (script.next >= script.steps.size())
        return asynTimeout;
    ReadStep st = script.steps[script.next++];
    if (st.status != asynSuccess)
        return st.status;
    Bytes r = RcvrPeer::reply(script.written.back(), Bytes(script.replyData));
    for (size_t i = 8; i < r.size(); i++)
        r[i] = (uint8_t)(0xa0 + i);
    r[3] = (uint8_t)(r[3] + st.taskDelta);
    if (st.len >= 0)
        r.resize(st.len);
    size_t n = r.size() < maxchars ? r.size() : maxchars;
    memcpy(data, r.data(), n);
    *nbytesTransfered = n;
    *eomReason = ASYN_EOM_END;
    return asynSuccess;
}

static asynStatus scriptFlush(void *, asynUser *)
{
    script.flushes++;
    return asynSuccess;
}

static void scriptReset(std::vector<ReadStep> steps, size_t replyData)
{
    script.steps = steps;
    script.next = 0;
    script.writeStatus = asynSuccess;
    script.written.clear();
    script.readTimeouts.clear();
    script.flushes = 0;
    script.replyData = replyData;
    resetUserCounts();
}

static void testStatuses(void)
{
    static const TestAsynPortOps ops = { scriptWrite, scriptRead,
                                         scriptFlush, NULL };
    uint8_t      data[8];
    uint8_t      orig[8] = { 9, 9, 9, 9, 9, 9, 9, 9 };
    unsigned int regs17[17] = { 1 };
    uint32_t     vals17[17] = { 1 };
    std::string out, log;
    int         rval;

    testDiag("asyn statuses");
    if (!testAsynPortRegister("TPORT", ops, NULL))
        testAbort("cannot register the test port TPORT");

    const ReadStep ok = { asynSuccess, -1, 0 };
    const ReadStep tmo = { asynTimeout, 0, 0 };
    struct {
        const char           *what;
        std::vector<ReadStep> steps;
        int                   result;
        size_t                writes;
        bool                  delivered;
        const char           *trace;
    } cases[] = {
        { "good reply", { ok }, 0, 1, true, "" },
        { "time-out, then a good reply", { tmo, ok }, 0, 2, true,
          "TPORT asyn write/read error 1\n" },
        { "time-out twice", { tmo, tmo }, 1, 2, false,
          "TPORT asyn write/read error 1\n"
          "TPORT second try write/read error 1\n" },
        { "time-out, then asynError", { tmo, { asynError, 0, 0 } }, 3, 2,
          false,
          "TPORT asyn write/read error 1\n"
          "TPORT second try write/read error 3\n" },
        { "asynOverflow", { { asynOverflow, 0, 0 }, ok }, 2, 1, false,
          "TPORT asyn write/read error 2\n" },
        { "asynError", { { asynError, 0, 0 }, ok }, 3, 1, false,
          "TPORT asyn write/read error 3\n" },
        { "asynDisconnected", { { asynDisconnected, 0, 0 }, ok }, 4, 1, false,
          "TPORT asyn write/read error 4\n" },
        { "asynDisabled", { { asynDisabled, 0, 0 }, ok }, 5, 1, false,
          "TPORT asyn write/read error 5\n" },
        { "time-out, then only a wrong task id",
          { tmo, { asynSuccess, -1, 1 } }, 1, 2, false,
          "TPORT asyn write/read error 1\n"
          "TPORT Outgoing and incoming task IDs do not match\n"
          "TPORT second try write/read error 1\n" },
        { "a wrong task id, then the right reply",
          { { asynSuccess, -1, 1 }, ok }, 0, 1, true,
          "TPORT Outgoing and incoming task IDs do not match\n" },
        { "3 bytes, then the right reply", { { asynSuccess, 3, 0 }, ok }, 0,
          1, true, "TPORT Outgoing and incoming task IDs do not match\n" },
        { "a wrong task id, then asynError",
          { { asynSuccess, -1, 1 }, { asynError, 0, 0 } }, 3, 1, false,
          "TPORT Outgoing and incoming task IDs do not match\n"
          "TPORT asyn write/read error 3\n" },
        { "a wrong task id, a time-out, then a good reply",
          { { asynSuccess, -1, 255 }, tmo, ok }, 0, 2, true,
          "TPORT Outgoing and incoming task IDs do not match\n"
          "TPORT asyn write/read error 1\n" },
        { "reply one byte short", { { asynSuccess, 15, 0 } }, -1, 1, false,
          "TPORT Error received 15 bytes, expected 16\n" },
    };
    /* what ends an exchange and its retry, with one retry (testAttempts
     * has the number of attempts) */
    cavRcvrUdpRetries = 1;
    for (size_t t = 0; t < sizeof(cases) / sizeof(cases[0]); t++) {
        /* each after an exchange that was answered, so that a time-out
         * is retried */
        scriptReset({ ok }, 8);
        rcvrUdpWriteRead("TPORT", 4, RCVR_MSG_BPM_READ, 0, 0, NULL,
                         sizeof(data), data);
        scriptReset(cases[t].steps, 8);
        memcpy(data, orig, sizeof(data));
        out = rcvrTraced(4, [&] {
            rval = rcvrUdpWriteRead("TPORT", 4, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                    sizeof(data), data);
        });
        bool same = script.written.size() == 2 &&
                    script.written[0] == script.written[1];
        testOk(rval == cases[t].result, "%s: result %d (%d)", cases[t].what,
               cases[t].result, rval);
        testOk(script.written.size() == cases[t].writes &&
                   (cases[t].writes == 1 || same),
               "%s: %zu request(s) written%s", cases[t].what,
               script.written.size(), same ? ", the retry identical" : "");
        testOk(cases[t].delivered ? data[0] == 0xa8 && data[7] == 0xaf
                                  : !memcmp(data, orig, sizeof(data)),
               "%s: data %s", cases[t].what,
               cases[t].delivered ? "delivered" : "unchanged");
        /* the receiver keeps its asyn user from the exchange before; a
         * port that failed (a status other than a time-out) gets it back,
         * and the next exchange connects a new one */
        bool failed = cases[t].result > 1;
        testOk(usersOut == 0 && usersBack == (failed ? 1 : 0),
               "%s: %s (%d connected, %d given back)", cases[t].what,
               failed ? "the asyn user given back" : "the asyn user kept",
               (int)usersOut, (int)usersBack);
        testOk(out == cases[t].trace, "%s: trace '%s'", cases[t].what,
               esc(out).c_str());
        scriptReset({ ok }, 8);
        rval = rcvrUdpWriteRead("TPORT", 4, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                sizeof(data), data);
        testOk(rval == 0 && usersOut == (failed ? 1 : 0) && usersBack == 0,
               "%s: the next exchange succeeds, %s (%d)", cases[t].what,
               failed ? "on a new asyn user" : "on the same asyn user", rval);
    }
    settingsRestore();

    /* a write that the port refuses ends the exchange with its status */
    scriptReset({ ok }, 0);
    script.writeStatus = asynDisconnected;
    rval = rcvrUdpWriteRead("TPORT", 4, RCVR_MSG_BPM_WRITE, 1, 2, orig, 0,
                            NULL);
    testOk(rval == 4 && script.written.size() == 1 && usersBack == 1,
           "write refused with asynDisconnected: 4, no retry, the asyn user "
           "given back");

    /* the register writes turn every failure into -1 */
    scriptReset({ { asynError, 0, 0 } }, 0);
    testOk(rcvrUdpBpmRegWrite("TPORT", 4, regArg(1), 2, valArg(1)) == -1,
           "BPM write failing with asynError: -1");
    scriptReset({ { asynDisabled, 0, 0 } }, 0);
    testOk(rcvrUdpPllRegWrite("TPORT", 4, regs17, 4, vals17) == -1,
           "PLL write failing with asynDisabled: -1");
    scriptReset({ ok }, 0);
    testOk(rcvrUdpPllRegWrite("TPORT", 4, regArg(1), 0, NULL) == 0 &&
               script.written.size() == 1 && script.written[0].size() == 8,
           "PLL write of no register: one 8-byte request, 0");

    /* nothing is connected for a refused request */
    scriptReset({ ok }, 8);
    rcvrUdpWriteRead("TPORT", 4, 0, 0, 0, NULL, 8, data);
    rcvrUdpWriteRead("TPORT", 4, RCVR_MSG_PLL_WRITE, 0, 552, orig, 0, NULL);
    rcvrUdpPllRegWrite("TPORT", 4, regs17, 68, vals17);
    testOk(connectCalls == 0 && script.written.empty(),
           "refused requests connect nothing, send nothing (%d connects)",
           (int)connectCalls);

    /* a port that does not exist */
    scriptReset({}, 0);
    errlogCaptureStart();
    rval = rcvrUdpWriteRead("NOPORT", 4, RCVR_MSG_BPM_READ, 0, 0, NULL, 8,
                            data);
    log = errlogTake();
    testOk(rval == asynError, "unknown port: its connect status, 3 (%d)",
           rval);
    testOk(log == "rcvrUdpWriteRead: ERROR returned by "
                  "pasynOctetSyncIO->connect for NOPORT\n",
           "unknown port: '%s'", esc(log).c_str());
    testOk(usersOut == 1 && usersBack == 2,
           "unknown port: the user of the port before given back, the one "
           "that failed not kept (%d out, %d back)",
           (int)usersOut, (int)usersBack);

    /* a port that cannot be connected is tried, and reported, each time */
    resetUserCounts();
    errlogCaptureStart();
    rval = rcvrUdpWriteRead("NOPORT", 4, RCVR_MSG_BPM_READ, 0, 0, NULL, 8,
                            data);
    log = errlogTake();
    testOk(rval == asynError && connectCalls == 1 && usersOut == usersBack &&
               log == "rcvrUdpWriteRead: ERROR returned by "
                      "pasynOctetSyncIO->connect for NOPORT\n",
           "unknown port again: connected again, reported again (%d, '%s')",
           rval, esc(log).c_str());
    scriptReset({ ok }, 8);
    rval = rcvrUdpWriteRead("TPORT", 4, RCVR_MSG_BPM_READ, 0, 0, NULL, 8,
                            data);
    testOk(rval == 0 && usersOut == 1 && usersBack == 0,
           "back to a port that exists: connected, answered (%d)", rval);
}

/* ---------------------------------------------------------------------- */
/* Attempts and their time-outs                                            */

/* How many attempts an exchange makes and how long each waits: with
 * nothing set, and with cavRcvrUdpTimeout and cavRcvrUdpRetries set alone
 * or together, for a receiver that never answers and for one that answers
 * a later attempt. The test port answers or times out at once, so only the
 * time-out asked of each read is looked at, not the clock. */
static void testAttempts(void)
{
    const double unset = -1.0;
    const ReadStep ok = { asynSuccess, -1, 0 };
    const ReadStep tmo = { asynTimeout, 0, 0 };
    uint8_t data[8];
    struct {
        const char *what;
        double      timeout;     /* unset: as the program started */
        int         retries;     /* -1: as the program started */
        size_t      answered;    /* the attempt that gets the reply; 0: none */
        size_t      attempts;
        double      each;        /* the time-out of each attempt */
    } cases[] = {
        { "nothing set, no reply", unset, -1, 0, (size_t)defaultAttempts,
          defaultTimeout },
        { "nothing set, the second attempt answered", unset, -1, 2, 2,
          defaultTimeout },
        { "nothing set, the last attempt answered", unset, -1,
          (size_t)defaultAttempts, (size_t)defaultAttempts, defaultTimeout },
        { "1 s and 1 retry, no reply", 1.0, 1, 0, 2, 1.0 },
        { "0.1 s and 3 retries, no reply", 0.1, 3, 0, 4, 0.1 },
        { "time-out 0.5 s alone, no reply", 0.5, -1, 0, (size_t)defaultAttempts, 0.5 },
        { "2 retries alone, no reply", unset, 2, 0, 3, defaultTimeout },
        { "no retries, no reply", unset, 0, 0, 1, defaultTimeout },
    };

    testDiag("attempts and their time-outs");
    for (const auto &c : cases) {
        settingsRestore();
        if (c.timeout != unset)
            cavRcvrUdpTimeout = c.timeout;
        if (c.retries >= 0)
            cavRcvrUdpRetries = c.retries;
        /* answered just before, so that the receiver is not silent */
        scriptReset({ ok }, 8);
        rcvrUdpWriteRead("TPORT", 6, RCVR_MSG_BPM_READ, 0, 0, NULL, sizeof(data), data);

        std::vector<ReadStep> steps;
        for (size_t k = 1; k < c.answered; k++)
            steps.push_back(tmo);
        if (c.answered)
            steps.push_back(ok);
        scriptReset(steps, 8);
        int rval = rcvrUdpWriteRead("TPORT", 6, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                    sizeof(data), data);

        bool same = !script.written.empty();
        for (const Bytes &b : script.written)
            same = same && b == script.written[0];
        bool each = script.readTimeouts.size() == c.attempts;
        double total = 0;
        for (double t : script.readTimeouts) {
            each = each && t == c.each;
            total += t;
        }
        testOk(rval == (c.answered ? 0 : 1), "%s: result %d (%d)", c.what,
               c.answered ? 0 : 1, rval);
        testOk(script.written.size() == c.attempts && same,
               "%s: %zu identical request(s) (%zu)", c.what, c.attempts,
               script.written.size());
        testOk(each, "%s: each attempt waits %.2f s, %.2f s in all (%zu reads, "
               "%.2f s)", c.what, c.each, c.each * (double)c.attempts,
               script.readTimeouts.size(), total);
    }

    /* and once the receiver gave no reply, one attempt per exchange, of
     * the same time-out, until it answers again */
    settingsRestore();
    scriptReset({}, 8);
    rcvrUdpWriteRead("TPORT", 6, RCVR_MSG_BPM_READ, 0, 0, NULL, sizeof(data), data);
    scriptReset({}, 8);
    int rval = rcvrUdpWriteRead("TPORT", 6, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                sizeof(data), data);
    testOk(rval == 1 && script.written.size() == 1 && script.readTimeouts.size() == 1 &&
               script.readTimeouts[0] == defaultTimeout,
           "silent receiver: one attempt of %.2f s (%d, %zu requests)",
           defaultTimeout, rval, script.written.size());
    scriptReset({ ok }, 8);
    rcvrUdpWriteRead("TPORT", 6, RCVR_MSG_BPM_READ, 0, 0, NULL, sizeof(data), data);
    settingsRestore();
}

/* ---------------------------------------------------------------------- */
/* The kept asyn user and the port's state                                 */

/* A port that answers every request with its header and 8 data bytes, and
 * notes whether asyn had it connected and enabled when it was written to.
 * Armed, its next read takes the port down as a driver does on a broken
 * link: exceptionDisconnect, asynError. */
struct DownPort {
    std::atomic<int> written{0};
    std::atomic<int> writtenWhileDown{0};
    std::atomic<int> dropNext{0};
    Bytes            last;
};

static DownPort downPort;

static asynStatus downWrite(void *, asynUser *pasynUser, const char *data,
                            size_t numchars, size_t *nbytesTransfered)
{
    int connected = 0, enabled = 0;

    pasynManager->isConnected(pasynUser, &connected);
    pasynManager->isEnabled(pasynUser, &enabled);
    if (!connected || !enabled)
        downPort.writtenWhileDown++;
    downPort.written++;
    downPort.last.assign(data, data + numchars);
    *nbytesTransfered = numchars;
    return asynSuccess;
}

static asynStatus downRead(void *, asynUser *pasynUser, char *data,
                           size_t maxchars, size_t *nbytesTransfered,
                           int *eomReason)
{
    *nbytesTransfered = 0;
    if (downPort.dropNext.exchange(0)) {
        pasynManager->exceptionDisconnect(pasynUser);
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "DPORT link broken");
        return asynError;
    }
    Bytes r = RcvrPeer::reply(downPort.last, Bytes(8, 0x5a));
    size_t n = r.size() < maxchars ? r.size() : maxchars;
    memcpy(data, r.data(), n);
    *nbytesTransfered = n;
    *eomReason = ASYN_EOM_END;
    return asynSuccess;
}

static int downExchange(void)
{
    uint8_t data[8];

    return rcvrUdpWriteRead("DPORT", 5, RCVR_MSG_BPM_READ, 0, 0, NULL,
                            sizeof(data), data);
}

static void testPortStates(void)
{
    static const TestAsynPortOps ops = { downWrite, downRead, NULL, NULL };
    asynUser *admin = NULL;
    int       rval;

    testDiag("the kept asyn user and the port's state");
    if (!testAsynPortRegister("DPORT", ops, NULL))
        testAbort("cannot register the test port DPORT");
    if (pasynOctetSyncIO->connect("DPORT", 0, &admin, NULL) != asynSuccess)
        testAbort("cannot connect to DPORT");

    testOk(downExchange() == 0 && downExchange() == 0,
           "two exchanges on a connected port");

    /* the link breaks: the exchange gets the driver's status, and the
     * next ones wait for asyn to bring the port up again (the stand-in
     * at once, asyn's port thread within a few seconds) instead of
     * writing to a port that is down */
    resetUserCounts();
    downPort.dropNext = 1;
    rval = downExchange();
    testOk(rval == asynError && !testAsynPortConnected("DPORT"),
           "a read that takes the port down: asynError (%d), the port down",
           rval);
    testOk(waitFor([] { return downExchange() == 0; }, 15.0),
           "exchanges are answered again once the port is back");
    testOk(testAsynPortConnected("DPORT") && downPort.writtenWhileDown == 0,
           "the port is connected, and nothing was written while it was "
           "down (%d)", downPort.writtenWhileDown.load());
    /* asyn refuses exchanges while the port is down (asynDisconnected),
     * each of which gives its user back; the stand-in connects at once */
    testOk(usersBack >= 1 && usersOut == usersBack,
           "the user of the broken link given back, and every one connected "
           "since but the one kept (%d back, %d out)", (int)usersBack,
           (int)usersOut);

    /* a disabled port is refused without a request; enabled, it works */
    int before = downPort.written;
    pasynManager->enable(admin, 0);
    rval = downExchange();
    testOk(rval == asynDisabled && downPort.written == before,
           "disabled port: asynDisabled (%d), nothing written", rval);
    pasynManager->enable(admin, 1);
    rval = downExchange();
    testOk(rval == 0 && downPort.written == before + 1 &&
               downPort.writtenWhileDown == 0,
           "enabled again: answered (%d)", rval);
    pasynOctetSyncIO->disconnect(admin);
}

/* ---------------------------------------------------------------------- */
/* A port that gives no reply and stays connected                          */

/* Its receiver is silent (the read waits, then times out), or its write
 * fails at once without taking the port down, as asyn's IP port does once
 * its socket was shut at exit: a poll thread with period 0 then goes from
 * one unanswered exchange to the next. Another thread that waits for the
 * port lock meanwhile must get it. */
static std::atomic<int> quietFailsAtOnce{0};

static asynStatus quietWrite(void *, asynUser *pasynUser, const char *,
                             size_t numchars, size_t *nbytesTransfered)
{
    if (quietFailsAtOnce) {
        *nbytesTransfered = 0;
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "QPORT socket shut");
        return asynError;
    }
    *nbytesTransfered = numchars;
    return asynSuccess;
}

static asynStatus quietRead(void *, asynUser *, char *, size_t,
                            size_t *nbytesTransfered, int *)
{
    *nbytesTransfered = 0;
    if (quietFailsAtOnce)
        return asynError;
    epicsThreadSleep(0.02);
    return asynTimeout;
}

struct QuietLoop {
    std::atomic<bool> stop{false};
    std::atomic<int>  exchanges{0}, otherStatus{0};
    int               expect = asynTimeout;
};

static void quietLoopRun(void *arg)
{
    QuietLoop *q = static_cast<QuietLoop *>(arg);
    uint8_t    data[8];

    while (!q->stop) {
        if (rcvrUdpWriteRead("QPORT", 7, RCVR_MSG_BPM_READ, 0, 0, NULL,
                             sizeof(data), data) != q->expect)
            q->otherStatus++;
        q->exchanges++;
    }
}

struct PortTaker {
    asynUser        *user = NULL;
    std::atomic<int> taken{0};
};

static void portTakerRun(void *arg)
{
    PortTaker *t = static_cast<PortTaker *>(arg);

    for (int i = 0; i < 20; i++) {
        if (pasynManager->lockPort(t->user) != asynSuccess)
            break;
        pasynManager->unlockPort(t->user);
        t->taken++;
        epicsThreadSleep(0.001);
    }
}

static void testQuietPort(void)
{
    static const TestAsynPortOps ops = { quietWrite, quietRead, NULL, NULL };
    static const struct {
        const char *what;
        int         failsAtOnce;
        int         status;
    } cases[] = {
        { "silent receiver", 0, asynTimeout },
        { "port that fails at once", 1, asynError },
    };

    testDiag("a port that gives no reply and stays connected");
    if (!testAsynPortRegister("QPORT", ops, NULL))
        testAbort("cannot register the test port QPORT");
    for (const auto &c : cases) {
        QuietLoop loop;
        PortTaker taker;

        quietFailsAtOnce = c.failsAtOnce;
        loop.expect = c.status;
        if (pasynOctetSyncIO->connect("QPORT", 0, &taker.user, NULL) != asynSuccess)
            testAbort("cannot connect to QPORT");
        TestThread loopThread("quietLoop", quietLoopRun, &loop);
        waitFor([&] { return loop.exchanges >= 5; }, 10.0);
        TestThread takerThread("portTaker", portTakerRun, &taker);
        bool got = waitFor([&] { return taker.taken == 20; }, 10.0);
        int  taken = taker.taken;
        int  during = loop.exchanges;
        loop.stop = true;
        loopThread.join();
        takerThread.join();
        testOk(got, "%s: another thread took the port 20 times within 10 s "
               "(%d taken)", c.what, taken);
        testOk(during >= 5 && loop.otherStatus == 0,
               "%s: every exchange ended with status %d (%d, %d other)",
               c.what, c.status, during, loop.otherStatus.load());
        testOk(testAsynPortConnected("QPORT"),
               "%s: asyn still calls the port connected", c.what);
        pasynOctetSyncIO->disconnect(taker.user);
    }
}

/* ---------------------------------------------------------------------- */
/* Another user of the same port                                           */

/* While receiver 2's exchanges run, another thread asks the same port for
 * BPM reads through writeRead with task ids of its own (all odd; the
 * receiver's may be anything). Each side must get its own replies: no
 * reply read by the other side, none discarded by the other's flush. */
struct OtherUser {
    std::atomic<bool> stop{false};
    std::atomic<int>  done{0}, wrong{0}, failed{0};
};

static void otherUserRun(void *arg)
{
    OtherUser *o = static_cast<OtherUser *>(arg);
    asynUser  *user = NULL;
    uint8_t    task = 1;

    if (pasynOctetSyncIO->connect("SIM2", 0, &user, NULL) != asynSuccess) {
        o->failed++;
        return;
    }
    while (!o->stop) {
        uint8_t req[8] = { RCVR_MSG_VERS, 0, RCVR_MSG_BPM_READ, task, 0, 0, 0, 0 };
        uint8_t rply[16];
        size_t  out_n = 0, in_n = 0;
        int     eom = 0;

        asynStatus st = pasynOctetSyncIO->writeRead(user, (const char *)req,
                                                    sizeof(req), (char *)rply,
                                                    sizeof(rply), 1.0, &out_n,
                                                    &in_n, &eom);
        if (st != asynSuccess)
            o->failed++;
        else if (in_n != sizeof(rply) || rply[3] != task)
            o->wrong++;
        o->done++;
        task = (uint8_t)(task + 2);
    }
    pasynOctetSyncIO->disconnect(user);
}

static void testSharedPort(void)
{
    OtherUser other;
    uint8_t   data[8];
    int       bad = 0, n = 0;

    testDiag("another user of the same port");
    TestThread otherThread("otherUser", otherUserRun, &other);
    /* until both sides made many exchanges while the other was busy */
    while (n < 3000 || other.done < 3000) {
        if (rcvrUdpWriteRead("SIM2", 2, RCVR_MSG_BPM_READ, 0, 0, NULL,
                             sizeof(data), data) != 0)
            bad++;
        n++;
        if (n > 100000)
            break;
    }
    other.stop = true;
    otherThread.join();
    testOk(bad == 0, "receiver 2: %d exchanges, %d without the reply", n, bad);
    testOk(other.failed == 0 && other.wrong == 0,
           "the other user: %d exchanges, %d failed, %d with a reply not its own",
           other.done.load(), other.failed.load(), other.wrong.load());
}

/* ---------------------------------------------------------------------- */

MAIN(udpExchangeTest)
{
    testPlan(0);
    startTimeout = cavRcvrUdpTimeout;
    startRetries = cavRcvrUdpRetries;
    configurePorts();
    countUsers();

    testRequestBytes();
    testRefused();
    testPass0();
    testReplyChecks();
    testForeignDatagrams();
    testRetry();
    testTaskIds();
    testStatuses();
    testAttempts();
    testPortStates();
    testQuietPort();
    testSharedPort();

    delete peer;
    delete sim;
    return testDone();
}
