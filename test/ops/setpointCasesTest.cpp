/* setpointCasesTest.cpp - a setpoint shows no alarm only while the
 * receiver holds its value: one table of cases, each seen from the
 * receiver's side (the simulator's registers, the writes it got) and from
 * the records' side (VAL, STAT, SEVR), on the record template over UDP on
 * 127.0.0.1 to the receiver simulator.
 *
 *   IOC receiver  simulator  what it is used for
 *   0             0          values taken from the receiver, an outage,
 *                            a firmware swap
 *   1, 2          1          one receiver reached under two numbers
 *   3             3          write acknowledgements forged for every task id,
 *                            a write kept while it was silent and resent,
 *                            setting bytes put values they cannot hold
 *   4             4          loaded with INIT=NO, and nothing restores its
 *                            poll settings (0 to 3: INIT=YES, same)
 */
#include <stdio.h>
#include <string.h>
#include <dirent.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <alarm.h>
#include <dbAccess.h>
#include <dbLock.h>
#include <dbScan.h>
#include <dbUnitTest.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <iocsh.h>
#include <testMain.h>

#include <drvAsynIPPort.h>

#include <cavRcvrSim.h>

#include "drvBpmCavRcvrGen.h"
#include "rcvrTest.h"
#include "testDb.h"
#include "testCapture.h"
#include "testWait.h"

extern "C" int opsTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

using cavRcvrSim::Request;
using cavRcvrSim::Simulator;

static Simulator *sim;

static long putLong(const std::string &pv, epicsInt32 v)
{
    DBADDR addr;
    if (dbNameToAddr(pv.c_str(), &addr))
        return -1;
    return dbPutField(&addr, DBR_LONG, &v, 1);
}

static std::string pv(int n, const char *name)
{
    return "SC:" + std::to_string(n) + ":" + name;
}

static int writesTo(int r, uint8_t type, unsigned reg)
{
    int n = 0;
    for (const Request &q : sim->requests(r)) {
        if (q.type != type)
            continue;
        if (type == cavRcvrSim::msgBpmWrite && q.addr == reg)
            n++;
        /* a PLL write carries words: register number over 24 bits */
        for (size_t k = 0; type != cavRcvrSim::msgBpmWrite && k + 4 <= q.payload.size(); k += 4)
            if (q.payload[k] == reg)
                n++;
    }
    return n;
}

/* ---------------------------------------------------------------------- */
/* A forger on the receivers' network                                      */

/* While armed, sends every UDP socket of this process that is not the
 * simulator's, on 127.0.0.1, a write acknowledgement (a bare header, addr
 * 0) of both kinds for every task id, over and over. */
static std::atomic<bool> forging{false}, forgerStop{false};

static std::vector<uint16_t> iocUdpPorts(int self)
{
    std::vector<uint16_t> ports;
    DIR *d = opendir("/proc/self/fd");
    struct dirent *e;

    while (d && (e = readdir(d))) {
        int fd = atoi(e->d_name), type = 0;
        socklen_t tl = sizeof(type);
        sockaddr_in a;
        socklen_t al = sizeof(a);

        if (fd <= 2 || fd == self || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) ||
            type != SOCK_DGRAM || getsockname(fd, (sockaddr *)&a, &al) || a.sin_family != AF_INET)
            continue;
        uint16_t port = ntohs(a.sin_port);
        bool simPort = false;
        for (int r = 0; r < sim->size(); r++)
            simPort = simPort || sim->port(r) == port;
        if (!simPort && port)
            ports.push_back(port);
    }
    if (d)
        closedir(d);
    return ports;
}

static void forger(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&me, sizeof(me));
    while (!forgerStop) {
        if (!forging) {
            epicsThreadSleep(0.005);
            continue;
        }
        for (uint16_t port : iocUdpPorts(fd)) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (uint8_t type : { cavRcvrSim::msgBpmWrite, cavRcvrSim::msgPllWrite })
                for (int task = 0; task < 256; task++) {
                    uint8_t h[8] = { 1, 0, type, (uint8_t)task, 0, 0, 0, 0 };
                    sendto(fd, h, sizeof(h), 0, (sockaddr *)&to, sizeof(to));
                }
        }
        epicsThreadSleep(0.002);
    }
    close(fd);
}

/* ---------------------------------------------------------------------- */
/* The cases                                                               */

struct Shown {
    const char *record;
    long        val;
    int         stat, sevr;
};

struct Case {
    const char                  *what;
    int                          rcvr;      /* the IOC's receiver of the records */
    std::function<void()>        act;       /* what happens */
    std::function<bool()>        receiver;  /* the receiver's side, once it holds */
    const char                  *receiverText;
    std::vector<Shown>           records;   /* the records' side, once it holds */
    const char                  *logLine;   /* logged once (a part of the line); null: nothing
                                               but the receiver's offline and online events */
    bool                         atBoot;    /* what it checks happened at iocInit */
};

static std::string bootLog;

/* A record of its own that the test holds locked while the scanOnce
 * thread waits to process it: what is queued behind it waits too. */
static const char *const onceBlock = "SC:onceBlock";

static void onceThreadHeld(const std::function<void()> &meanwhile)
{
    DBADDR addr;
    if (dbNameToAddr(onceBlock, &addr))
        testAbort("no record %s", onceBlock);
    dbScanLock(addr.precord);
    scanOnce(addr.precord);
    meanwhile();
    dbScanUnlock(addr.precord);
}

static void powerCycle(int r, uint16_t fw)
{
    sim->beginOutage(r);
    /* the poll finds it offline before it comes back */
    waitFor([&] { return getLong(pv(r, "Online")) == 0; }, 10.0);
    if (fw)
        sim->setFirmwareVersion(r, fw);
    sim->endOutage(r);
}

static const std::vector<Case> &cases(void)
{
    static const std::vector<Case> table = {
        { "a boot that restored no poll settings", 4,
          [] {},
          [] { size_t n = sim->requestCount(4);
               return waitFor([&] { return sim->requestCount(4) >= n + 20; }, 5.0); },
          "it is polled",
          { { "PollEnable", 1, NO_ALARM, NO_ALARM },
            { "PollPeriod", 0, NO_ALARM, NO_ALARM },
            { "PollSaved", 1, NO_ALARM, NO_ALARM } },
          "rcvrPollDefaults: Rcvr 0, 1, 2, 3, 4 had no saved poll settings; "
          "polled with the template's defaults", true },
        { "two receiver numbers reach one receiver", 2,
          [] {
              putLong(pv(2, "BpmReg1Set"), 0xa001);
              putLong(pv(1, "BpmReg1Set"), 0xb001);
          },
          [] { return sim->bpmReg(1, 1) == 0xb001 &&
                      writesTo(1, cavRcvrSim::msgBpmWrite, 1) == 2; },
          "it holds receiver 1's 0xB001, after both writes",
          { { "BpmReg1Set", 0xa001, WRITE_ALARM, MAJOR_ALARM },
            { "SC:1:BpmReg1Set", 0xb001, NO_ALARM, NO_ALARM } },
          "WARNING: Rcvr 1 (port SC1) and Rcvr 2 (port SC2) report the same serial number 0x5301",
          true },
        { "forged acknowledgements while the receiver is silent", 3,
          [] {
              putLong(pv(3, "PollEnable"), 0);
              sim->setSilent(3, true);
              forging = true;
              putLong(pv(3, "BpmReg1Set"), 777);
              putLong(pv(3, "PllReg2Set"), 4242);
              putLong(pv(3, "PllSend"), 1);
              forging = false;
              sim->setSilent(3, false);
              putLong(pv(3, "PollEnable"), 1);
          },
          [] { return sim->bpmReg(3, 1) == 0 && sim->pllReg(3, 2) == 0; },
          "BPM 1 and PLL 2 still hold 0",
          { { "BpmReg1Set", 777, WRITE_ALARM, MAJOR_ALARM },
            { "PllReg2Set", 4242, WRITE_ALARM, MAJOR_ALARM } },
          "WARNING: SC:3:BpmReg1Set: Rcvr 3 BPM register 1 reads back 0x0, not the 0x309" },
        { "a write kept while the receiver was silent, resent once it answers", 3,
          [] {
              sim->setSilent(3, true);
              waitFor([&] { return getLong(pv(3, "Online")) == 0; }, 10.0);
              putLong(pv(3, "BpmReg2Set"), 0x1234);
              /* the resend waits in the scanOnce queue for some cycles:
               * meanwhile the receiver holds the value before */
              onceThreadHeld([] {
                  sim->setSilent(3, false);
                  waitFor([&] { return getLong(pv(3, "Online")) == 1; }, 10.0);
                  size_t n = sim->requestCount(3);
                  waitFor([&] { return sim->requestCount(3) >= n + 20; }, 5.0);
              });
          },
          [] { return sim->bpmReg(3, 2) == 0x1234 &&
                      writesTo(3, cavRcvrSim::msgBpmWrite, 2) == 1; },
          "it holds 0x1234, written once, after it answered",
          { { "BpmReg2Set", 0x1234, NO_ALARM, NO_ALARM } },
          NULL },
        { "values taken from the receiver, then an outage", 0,
          [] { powerCycle(0, 0); },
          [] { return !sim->settingsLost(0) && sim->bpmReg(0, 2) == 0x5555 &&
                      sim->pllReg(0, 7) == 0x777777 && sim->pllReg(0, 14) == 0 &&
                      writesTo(0, cavRcvrSim::msgBpmWrite, 2) == 1 &&
                      writesTo(0, cavRcvrSim::msgPllWrite, 7) == 1 &&
                      writesTo(0, cavRcvrSim::msgPllWrite, 14) == 0; },
          "BPM 2 and PLL 7 written back once, PLL 14 never (it holds 0)",
          { { "BpmReg2Set", 0x5555, NO_ALARM, NO_ALARM },
            { "PllReg7Set", 0x777777, NO_ALARM, NO_ALARM },
            { "PllReg14Set", 0x0e0e0e, WRITE_ALARM, MAJOR_ALARM } },
          "WARNING: SC:0:PllReg14Set: Rcvr 0 PLL register 14 reads back 0x0, not the 0xe0e0e" },
        { "a receiver swapped for firmware 0x0047 across an outage", 0,
          [] { powerCycle(0, 0x0047); },
          [] { return !sim->settingsLost(0) && sim->bpmReg(0, 2) == 0x5555 &&
                      sim->pllReg(0, 7) == 0x777777; },
          "its settings are written",
          { { "FwVersion", 0x0047, STATE_ALARM, MAJOR_ALARM },
            { "StatRecoveriesFailed", 0, NO_ALARM, NO_ALARM },
            { "BpmReg2Set", 0x5555, NO_ALARM, NO_ALARM } },
          "WARNING: Rcvr 0 firmware version changed from 0x0045 to 0x0047; restart the IOC" },
        { "a setting byte put a value it cannot hold", 3,
          [] {
              putLong(pv(3, "PollEnable"), 256);
              putLong(pv(3, "Debug"), 256);
          },
          [] { size_t n = sim->requestCount(3);
               return waitFor([&] { return sim->requestCount(3) >= n + 20; }, 5.0); },
          "it is still polled",
          { { "PollEnable", 256, WRITE_ALARM, INVALID_ALARM },
            { "Debug", 256, WRITE_ALARM, INVALID_ALARM } },
          "ERROR: SC:3:PollEnable: 256 is not 0 or 1; RcvrAcc3 keeps 1" },
    };
    return table;
}

static std::string recordName(const Case &c, const Shown &s)
{
    return strchr(s.record, ':') ? std::string(s.record) : pv(c.rcvr, s.record);
}

/* The log without receiver r's offline and online events, which come when
 * their rate limit lets them */
static std::string withoutEvents(const std::string &log, int r)
{
    std::string rest, line;
    std::istringstream in(log);
    std::string off = "Rcvr" + std::to_string(r) + ": offline (",
                on = "Rcvr" + std::to_string(r) + ": online again (";
    while (std::getline(in, line))
        if (line.compare(0, off.size(), off) && line.compare(0, on.size(), on))
            rest += line + "\n";
    return rest;
}

static void runCase(const Case &c)
{
    testDiag("%s", c.what);
    for (int r = 0; r < sim->size(); r++)
        sim->clearRequests(r);
    c.act();

    testOk(waitFor(c.receiver, 20.0), "%s: the receiver: %s", c.what, c.receiverText);
    for (const Shown &s : c.records) {
        std::string name = recordName(c, s);
        bool held = waitFor([&] {
            return getLong(name) == s.val && getLong(name + ".STAT") == s.stat &&
                   getLong(name + ".SEVR") == s.sevr;
        }, 10.0);
        testOk(held, "%s: %s VAL 0x%lx STAT %ld SEVR %ld (want 0x%lx %d %d)", c.what,
               name.c_str(), getLong(name), getLong(name + ".STAT"), getLong(name + ".SEVR"),
               s.val, s.stat, s.sevr);
    }
    /* the state holds for further cycles; the line came once */
    unsigned cycles0 = sim->requests(c.rcvr == 2 ? 1 : c.rcvr).size();
    waitFor([&] { return sim->requests(c.rcvr == 2 ? 1 : c.rcvr).size() >= cycles0 + 10; }, 5.0);
    std::string log = errlogTake();
    if (c.atBoot)
        log = bootLog + log;
    bool logged = c.logLine ? countOf(log, c.logLine) == 1 : withoutEvents(log, c.rcvr).empty();
    testOk(logged, "%s: logged %s%s", c.what, c.logLine ? "once: " : "nothing but its events",
           c.logLine ? c.logLine : "");
    /* and a read-back warning for each setpoint newly in that alarm, no other */
    unsigned want = 0;
    for (const Shown &s : c.records)
        want += s.stat == WRITE_ALARM && s.sevr == MAJOR_ALARM;
    testOk(countOf(log, " reads back ") == want, "%s: %u read-back warning(s) (%u)", c.what,
           want, countOf(log, " reads back "));
    if (!logged || countOf(log, " reads back ") != want)
        testDiag("log: %s", esc(log).c_str());
}

MAIN(setpointCasesTest)
{
    testPlan(0);

    testdbPrepare();
    testdbReadDatabase("opsTestIoc.dbd", NULL, NULL);
    opsTestIoc_registerRecordDeviceDriver(pdbbase);

    sim = new Simulator(5);
    /* receiver 0's own values, which its setpoints take at boot */
    sim->setBpmReg(0, 2, 0x5555);
    sim->setPllReg(0, 7, 0x777777);
    sim->setPllReg(0, 14, 0x0e0e0e);
    sim->start();
    static const int simOf[5] = { 0, 1, 1, 3, 4 };
    for (int n = 0; n < 5; n++) {
        std::string port = "SC" + std::to_string(n);
        std::string host = "127.0.0.1:" + std::to_string(sim->port(simOf[n])) + " UDP";
        if (drvAsynIPPortConfigure(port.c_str(), host.c_str(), 0, 0, 1))
            testAbort("drvAsynIPPortConfigure %s failed", port.c_str());
        if (iocshCmd(("cavityRcvrInit " + std::to_string(n) + " " + port + " drvRcvrUdpInit").c_str()))
            testAbort("cavityRcvrInit %d failed", n);
        testdbReadDatabase("cavRcvr.template", OPS_TOP "/db",
                           ("P=SC:,N=" + std::to_string(n) + ",POLL=0,POLL_MIN=0" +
                            (n == 4 ? ",INIT=NO" : "")).c_str());
    }
    {
        char dbFile[] = "/tmp/setpointCasesXXXXXX";
        int  fd = mkstemp(dbFile);
        std::string text = std::string("record(longout, \"") + onceBlock + "\") {}\n";
        if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
            testAbort("cannot write %s", dbFile);
        close(fd);
        testdbReadDatabase(dbFile, NULL, NULL);
        unlink(dbFile);
    }
    std::thread forgerThread(forger);

    errlogCaptureStart();       /* each case takes what came since the last */
    testIocInitOk();
    /* receiver 0's setpoints have taken its values */
    testOk(waitFor([] { return getLong(pv(0, "BpmReg2Set")) == 0x5555 &&
                               getLong(pv(0, "PllReg14Set")) == 0x0e0e0e &&
                               getLong(pv(0, "PllReg14Set.SEVR")) == NO_ALARM; }, 10.0),
           "receiver 0's setpoints take its own values without alarm");
    /* what the boot logged, once receivers 1 and 2 read their system blocks
     * and, the IOC running, compared their serial numbers (cycles of both,
     * which poll simulator 1) */
    auto sysRead = [](unsigned n) {
        rcvrCacheLock(rcvrOf(n));
        bool valid = rcvrOf(n)->regSysValid != 0;
        rcvrCacheUnlock(rcvrOf(n));
        return valid;
    };
    waitFor([&] { return sysRead(1) && sysRead(2); }, 10.0);
    size_t asked = sim->requestCount(1);
    waitFor([&] { return sim->requestCount(1) >= asked + 40; }, 10.0);
    bootLog = errlogTake();

    for (const Case &c : cases())
        runCase(c);

    forgerStop = true;
    forgerThread.join();
    for (int n = 0; n < 5; n++)
        putLong(pv(n, "PollEnable"), 0);
    testIocQuiesce();
    testIocShutdownOk();
    testdbCleanup();
    sim->stop();
    return testDone();
}
