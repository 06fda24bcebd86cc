/* badInputTest.cpp - bad input to an IOC that serves receivers over UDP.
 *
 * The start-up phase runs as an st.cmd would, through the IOC shell, with
 * the receiver simulator on 127.0.0.1 behind asyn IP ports:
 *
 *   input                                         expected
 *   cavityRcvrInit without arguments              "need Rcvr number arg", nothing attached
 *   receiver number 1000, 4294967296              "out of range", nothing attached
 *   receiver number "1x", ""                      refused as not digits or missing,
 *                                                 nothing attached
 *   a surplus argument                            ignored by the shell: attached
 *   a port that asyn does not know                refused: "asyn port ... not found",
 *                                                 nothing attached or sent; its template's
 *                                                 records disabled, the other receivers
 *                                                 unaffected
 *   a port whose host info is malformed           no port; attaching it refused as above;
 *                                                 configured properly and attached again
 *                                                 later, the receiver comes up
 *   cavityRcvrInit before its port exists         refused as above; attached again once
 *                                                 the port exists, the receiver comes up
 *   the template of a receiver never attached     the IOC comes up; each record named
 *                                                 at init and never processed, the
 *                                                 variable records by the library
 *   poll periods outside 1..127 (init and puts)   held to 1..127 by the records (0,
 *                                                 free-running, is below the floor)
 *   a receiver attached, its records not loaded   not polled, and its poll thread
 *                                                 idles instead of spinning
 *
 * and afterwards the IOC runs: the good receivers are online without
 * alarms and take setpoints. The cases already covered elsewhere are not
 * repeated here (test/core: missing I/O device or init function, unknown
 * init function, numbers -1 and 24, the same number twice; test/asyn:
 * malformed host info; test/busMapped: unparsable links, unknown devices,
 * methods and scans; test/regAccess: missing link arguments, PLL register
 * above 15, system offsets outside the block; test/udp: a poll period byte
 * above 127).
 *
 * The start-up stop (cantProceed) for a receiver with unsupported firmware
 * is checked with the example IOC program itself, in a process of its own.
 */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <alarm.h>
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <dbUnitTest.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <iocsh.h>
#include <menuScan.h>
#include <testMain.h>

#include <devBusMapped.h>

#include <cavRcvrSim.h>

#include "devBpmCavRcvr.h"
#include "cavRcvrCompat.h"
#include "testChild.h"
#include "testWait.h"

extern "C" int badInputTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

using cavRcvrSim::Simulator;

namespace {

Simulator *sim;

/* ---------------------------------------------------------------------- */
/* Error log and standard error                                            */

/* Never destroyed: the error-log thread may call the listener while the
 * process exits. */
std::mutex   logMutex;
std::string &logText = *new std::string;

void logListener(void *, const char *message)
{
    std::lock_guard<std::mutex> g(logMutex);
    logText += message;
}

std::string logTake()
{
    errlogFlush();
    std::lock_guard<std::mutex> g(logMutex);
    std::string s;
    s.swap(logText);
    return s;
}

unsigned countOf(const std::string &text, const std::string &what)
{
    unsigned n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

/* Runs one shell command; returns what it wrote to standard error. */
std::string shell(const std::string &cmd)
{
    fflush(stderr);
    FILE *tmp = tmpfile();
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    iocshCmd(cmd.c_str());
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string s;
    char buf[512];
    size_t n;
    rewind(tmp);
    while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0)
        s.append(buf, n);
    fclose(tmp);
    return s;
}

std::string oneLine(const std::string &s)
{
    std::string o;
    for (char c : s)
        o += c == '\n' ? std::string("\\n") : std::string(1, c);
    return o;
}

/* ---------------------------------------------------------------------- */
/* Records                                                                 */

long getLong(const std::string &name)
{
    DBADDR a;
    epicsInt32 v = 0;
    long n = 1;
    if (dbNameToAddr(name.c_str(), &a) || dbGetField(&a, DBR_LONG, &v, NULL, &n, NULL))
        return -999999;
    return v;
}

long putLong(const std::string &name, epicsInt32 v)
{
    DBADDR a;
    if (dbNameToAddr(name.c_str(), &a))
        return -1;
    return dbPutField(&a, DBR_LONG, &v, 1);
}

/* The poll period byte of receiver n, as the poll thread reads it. */
int pollByte(int n)
{
    DevBusMappedDev d = devBusMappedFind(("RcvrPoll" + std::to_string(n)).c_str());
    if (!d)
        return -1000;
    return rcvrSettingGet((const RcvrSettingRec *)d->baseAddr);
}

/* Receiver n (its BI<n> records) online, its groups read without alarm. */
bool healthy(int n, std::string &why)
{
    static const char *const groups[] = { "BpmReg1", "FpgaMon1", "PllReg0", "PllMon1" };
    std::string p = "BI" + std::to_string(n) + ":";
    if (getLong(p + "Online") != 1 || getLong(p + "Online.SEVR") != NO_ALARM) {
        why = p + "Online " + std::to_string(getLong(p + "Online"));
        return false;
    }
    for (const char *g : groups)
        if (getLong(p + g + ".SEVR") != NO_ALARM) {
            why = p + g + " severity " + std::to_string(getLong(p + g + ".SEVR"));
            return false;
        }
    if (getLong(p + "FwVersion") != cavRcvrSim::defaultFirmwareVersion) {
        why = p + "FwVersion " + std::to_string(getLong(p + "FwVersion"));
        return false;
    }
    return true;
}

/* What attaching receiver n through a port that asyn does not know logs */
std::string unknownPortRefused(int n, const char *port)
{
    return std::string("cavityRcvrInit: ERROR -- asyn port '") + port + "' not found; Rcvr " +
           std::to_string(n) + " not attached (create the port first, e.g. with "
           "drvAsynIPPortConfigure)\n";
}

/* The log without the receivers' own events (offline, online, recovery),
 * which their poll threads write whenever they happen. */
std::string commandLog()
{
    std::string log = logTake(), out;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(at, end - at);
        bool event = line.rfind("Rcvr", 0) == 0 && line.find(": ") != std::string::npos &&
                     (line.find(": settings ") != std::string::npos ||
                      line.find(": offline (") != std::string::npos ||
                      line.find(": online again (") != std::string::npos);
        if (!event)
            out += line;
        at = end;
    }
    return out;
}

/* Nothing of receiver n exists: no devices, no variables, no thread */
bool nothingOf(int n)
{
    std::string i = std::to_string(n);
    return !devBusMappedFind(("Rcvr" + i).c_str()) && !devBusMappedFind(("RcvrPoll" + i).c_str()) &&
           !devBusMappedFind(("RcvrStat" + i).c_str()) &&
           !epicsThreadGetId(("Rcvr" + i + "_Read").c_str());
}

/* Writes the simulated receivers have been sent, counted by the request
 * hook (the request log holds too few entries to count them in) */
std::atomic<size_t> writesSeen{0};

/* Requests that no poll made: every request to a receiver that is not
 * attached, and every write. An attached receiver polls on its own clock,
 * so its reads may land in any window a check looks at. */
size_t requestsNotPolled()
{
    size_t n = writesSeen.load();
    for (int r = 0; r < sim->size(); r++)
        if (!devBusMappedFind(("Rcvr" + std::to_string(r)).c_str()))
            n += sim->requestCount(r);
    return n;
}

std::string hostInfo(int r)
{
    return "127.0.0.1:" + std::to_string(sim->port(r)) + " UDP";
}

std::string configure(const char *port, const std::string &host)
{
    return std::string("drvAsynIPPortConfigure(\"") + port + "\", \"" + host + "\", 0, 0, 1)";
}

void loadTemplate(int n, const char *extra = "")
{
    std::string macros = "P=BI,N=" + std::to_string(n) + extra;
    testdbReadDatabase("cavRcvr.template", BADIN_TOP "/db", macros.c_str());
}

/* ---------------------------------------------------------------------- */
/* Start-up commands                                                       */

struct Refused {
    const char *cmd;
    const char *log;      /* exactly this in the error log */
    const char *err;      /* this in standard error ("" none) */
    int         absent;   /* no device "Rcvr<absent>" afterwards; -1: none */
};

void testStartup()
{
    testDiag("start-up commands");

    /* receiver 0: a good one, for reference */
    shell(configure("BI0", hostInfo(0)));
    std::string err = shell("cavityRcvrInit 0 BI0 drvRcvrUdpInit");
    std::string log = commandLog();
    testOk(log.empty() && err.empty() && devBusMappedFind("Rcvr0"),
           "receiver 0 attached without a message ('%s')", oneLine(log).c_str());
    DevBusMappedDev rcvr0 = devBusMappedFind("Rcvr0");
    void *record0 = rcvr0 ? rcvr0->udata : NULL;
    shell(configure("BI1", hostInfo(1)));
    commandLog();

    static const Refused refused[] = {
        { "cavityRcvrInit", "cavityRcvrInit -- need Rcvr number arg\n", "", -1 },
        { "cavityRcvrInit 1000 BI1 drvRcvrUdpInit",
          "cavityRcvrInit: ERROR -- Rcvr number 1000 out of range 0..23\n", "", 1000 },
        { "cavityRcvrInit 4294967296 BI1 drvRcvrUdpInit",
          "cavityRcvrInit: ERROR -- Rcvr number 4294967296 out of range 0..23\n", "", 1 },
        { "cavityRcvrInit 1x BI1 drvRcvrUdpInit",
          "cavityRcvrInit: ERROR -- Rcvr number must be digits 0..23, not '1x'\n", "", 1 },
        { "cavityRcvrInit \"\" BI1 drvRcvrUdpInit", "cavityRcvrInit -- need Rcvr number arg\n",
          "", 1 },
    };
    for (const Refused &c : refused) {
        size_t before = sim->requestCount(1);
        err = shell(c.cmd);
        log = commandLog();
        bool errOk = *c.err ? err.find(c.err) != std::string::npos : err.empty();
        testOk(log == c.log && errOk, "'%s': '%s' / '%s'", c.cmd, oneLine(log).c_str(),
               oneLine(err).c_str());
        bool absent = c.absent < 0 ||
                      !devBusMappedFind(("Rcvr" + std::to_string(c.absent)).c_str());
        testOk(absent && sim->requestCount(1) == before &&
               devBusMappedFind("Rcvr0") == rcvr0 && rcvr0->udata == record0,
               "'%s': nothing attached, nothing sent, receiver 0 unchanged", c.cmd);
    }

    /* the shell drops a surplus argument without a word */
    err = shell("cavityRcvrInit 1 BI1 drvRcvrUdpInit surplus");
    log = commandLog();
    testOk(log.empty() && err.empty() && devBusMappedFind("Rcvr1"),
           "surplus argument ignored: receiver 1 attached ('%s' / '%s')",
           oneLine(log).c_str(), oneLine(err).c_str());

    /* a port that asyn never heard of (a typing error in st.cmd) */
    size_t sent = requestsNotPolled();
    err = shell("cavityRcvrInit 2 NOPORT2 drvRcvrUdpInit");
    log = commandLog();
    testOk(log == unknownPortRefused(2, "NOPORT2") && err.empty(),
           "unknown port: '%s'", oneLine(log).c_str());
    size_t after = requestsNotPolled();
    testOk(nothingOf(2) && after == sent,
           "unknown port: receiver 2 not attached, no thread, nothing sent (%zu requests)",
           after - sent);

    /* host info that makes no port, then the attach of that port */
    shell(configure("BI3", "127.0.0.1 UDP"));
    log = commandLog();
#ifdef STANDIN_ASYN
    testOk(log.rfind("drvAsynIPPortConfigure: BI3: ", 0) == 0 && countOf(log, "\n") == 1,
           "malformed host info: one message ('%s')", oneLine(log).c_str());
#else
    testSkip(1, "stand-in only: the real asyn reports host info on standard output");
#endif
    shell("cavityRcvrInit 3 BI3 drvRcvrUdpInit");
    log = commandLog();
    testOk(log == unknownPortRefused(3, "BI3") && nothingOf(3), "its attach is refused: '%s'",
           oneLine(log).c_str());
    /* the operator corrects the host info further down in st.cmd, and
     * attaches the receiver again */
    shell(configure("BI3", hostInfo(3)));
    log = commandLog();
    testOk(log.empty(), "the corrected port BI3 is created ('%s')", oneLine(log).c_str());
    shell("cavityRcvrInit 3 BI3 drvRcvrUdpInit");
    log = commandLog();
    testOk(log.empty() && devBusMappedFind("Rcvr3"), "then receiver 3 attaches ('%s')",
           oneLine(log).c_str());

    /* cavityRcvrInit before drvAsynIPPortConfigure of its port */
    shell("cavityRcvrInit 4 BI4 drvRcvrUdpInit");
    log = commandLog();
    testOk(log == unknownPortRefused(4, "BI4") && nothingOf(4),
           "refused before its port exists: '%s'", oneLine(log).c_str());
    shell(configure("BI4", hostInfo(4)));
    testOk(commandLog().empty(), "its port configured afterwards");
    shell("cavityRcvrInit 4 BI4 drvRcvrUdpInit");
    log = commandLog();
    testOk(log.empty() && devBusMappedFind("Rcvr4"), "then receiver 4 attaches ('%s')",
           oneLine(log).c_str());
}

/* ---------------------------------------------------------------------- */
/* Records of the template                                                 */

/* The text of the field e is at; "" where dbGetString has none (it gives
 * NULL for the DTYP of a record type without device support, a fanout) */
std::string fieldText(DBENTRY *e)
{
    const char *s = dbGetString(e);
    return s ? s : "";
}

/* Records of the template for receiver n that use device support, with the
 * link of each "GenVar" one ("" for the others). */
std::vector<std::pair<std::string, std::string>> deviceRecords(int n)
{
    std::vector<std::pair<std::string, std::string>> recs;
    std::string prefix = "BI" + std::to_string(n) + ":";
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    for (long st = dbFirstRecordType(&e); !st; st = dbNextRecordType(&e))
        for (long sr = dbFirstRecord(&e); !sr; sr = dbNextRecord(&e)) {
            std::string name = dbGetRecordName(&e);
            if (name.compare(0, prefix.size(), prefix) || dbFindField(&e, "DTYP"))
                continue;
            std::string dtyp = fieldText(&e);
            std::string link;
            if (dtyp == "GenVar" && (!dbFindField(&e, "INP") || !dbFindField(&e, "OUT")))
                link = fieldText(&e);
            if (dtyp == "BusAddress" || dtyp == "GenVar")
                recs.emplace_back(name, link);
        }
    dbFinishEntry(&e);
    return recs;
}

/* A record of an unattached receiver as the library leaves it: off its
 * device support, never scanned, disabled. */
bool disabledRecord(const std::string &name)
{
    return getLong(name + ".DISA") == 1 && getLong(name + ".DISV") == 1 &&
           getLong(name + ".SCAN") == menuScanPassive &&
           getLong(name + ".DISS") == INVALID_ALARM;
}

void testRecords(const std::string &initLog,
                 const std::vector<std::pair<std::string, std::string>> &orphans)
{
    testDiag("records of a receiver that was never attached (9)");
    /* The library takes them off devGenVar (one crashes on an "I/O Intr"
     * record of an unknown array) and devBusMapped before either sees
     * them, and says so once for all of them. */
    std::string msg = "ERROR: " + std::to_string(orphans.size()) + " records (" +
                      orphans.front().first + ", ...) name receiver \"9\", which is not "
                      "attached; records disabled (N is the number given to cavityRcvrInit, "
                      "0..23)\n";
    testOk(countOf(initLog, msg) == 1, "one line for its %zu records", orphans.size());
    unsigned mentioned = 0, disabled = 0;
    for (const auto &rec : orphans) {
        mentioned += countOf(initLog, rec.first + ":") + countOf(initLog, rec.first + " ");
        disabled += disabledRecord(rec.first);
    }
    testOk(mentioned == 0 && countOf(initLog, "\n\n") == 0,
           "no module reports a record of its own (%u lines name one)", mentioned);
    testOk(disabled == orphans.size(), "all %zu records disabled (%u)", orphans.size(),
           disabled);
    testOk(getLong("BI9:Online.SCAN") == menuScanPassive,
           "BI9:Online taken off \"I/O Intr\" (SCAN %ld)", getLong("BI9:Online.SCAN"));
    size_t sent = requestsNotPolled();
    putLong("BI9:BpmReg1Set", 77);
    putLong("BI9:PllSend", 1);
    size_t after = requestsNotPolled();
    testOk(getLong("BI9:BpmReg1Set.STAT") == DISABLE_ALARM &&
               getLong("BI9:BpmReg1Set.SEVR") == INVALID_ALARM &&
               devBusMappedFind("Rcvr9") == NULL && after == sent,
           "a put to one: DISABLE/INVALID; no receiver 9 exists, nothing sent (%zu requests)",
           after - sent);

    testDiag("poll periods outside 1..127 (POLL_MIN 1)");
    /* receiver 1's template was loaded with POLL=200 */
    testOk(getLong("BI1:PollPeriod") == 127 && pollByte(1) == 127,
           "POLL=200 at init: the period is held at 127 (record %ld, byte %d)",
           getLong("BI1:PollPeriod"), pollByte(1));
    static const struct { epicsInt32 put; int want; } periods[] = {
        { -1, 1 }, { 0, 1 }, { 128, 127 }, { 1000, 127 }, { -200, 1 }, { 2, 2 },
    };
    for (const auto &c : periods) {
        long st = putLong("BI1:PollPeriod", c.put);
        testOk(st == 0 && getLong("BI1:PollPeriod") == c.want && pollByte(1) == c.want &&
               getLong("BI1:PollPeriod.SEVR") == NO_ALARM,
               "PollPeriod put %d: %ld, byte %d", (int)c.put, getLong("BI1:PollPeriod"),
               pollByte(1));
    }
}

/* ---------------------------------------------------------------------- */
/* After the bad input the IOC runs                                        */

void testRunning()
{
    std::string why;

    testDiag("the IOC runs");
    for (int n : { 0, 3, 4 }) {
        bool ok = waitFor([&] { return healthy(n, why); }, 30.0);
        testOk(ok, "receiver %d online, its groups read without alarm (%s)", n,
               ok ? "" : why.c_str());
    }
    std::string log = logTake();
    testOk(countOf(log, "BI3\n") == 0 && countOf(log, "BI4\n") == 0,
           "no connect error for BI3 and BI4 once their ports exist");

    /* receiver 2, refused for its unknown port: its records stay idle, as
     * those of a receiver never attached, and nothing tries that port */
    size_t c0 = sim->requestCount(0);
    logTake();
    epicsThreadSleep(3.0);
    log = logTake();
    testOk(countOf(log, "NOPORT2") == 0, "unknown port: no message about NOPORT2 at run time "
           "('%s')", oneLine(log.substr(0, 160)).c_str());
    /* BpmReg1 shows what BpmReg1Raw reads: the Raw record holds the link */
    testOk(disabledRecord("BI2:BpmReg1Raw") && getLong("BI2:BpmReg1.UDF") == 1 &&
               disabledRecord("BI2:StatExchanges") &&
               disabledRecord("BI2:BpmReg1Set") && nothingOf(2),
           "unknown port: the records of receiver 2 are disabled, no receiver 2 exists");
    testOk(sim->requestCount(0) > c0, "receiver 0 polled meanwhile");

    /* setpoints still reach a good receiver */
    putLong("BI0:BpmReg2Set", 0x1234);
    testOk(getLong("BI0:BpmReg2Set.SEVR") == NO_ALARM && sim->bpmReg(0, 2) == 0x1234,
           "BI0:BpmReg2Set reaches receiver 0 (0x%x)", sim->bpmReg(0, 2));
    putLong("BI0:PllReg5Set", 0x55aa);
    putLong("BI0:PllSend", 1);
    testOk(getLong("BI0:PllSend.SEVR") == NO_ALARM && sim->pllReg(0, 5) == 0x55aa,
           "BI0:PllReg5Set and PllSend reach it (0x%x)", sim->pllReg(0, 5));
}

/* ---------------------------------------------------------------------- */
/* cavityRcvrInit once the IOC runs                                        */

void testLateAttach()
{
    testDiag("cavityRcvrInit after iocInit");
    static const struct {
        const char *cmd;
        int         n;
    } late[] = {
        { "cavityRcvrInit 7 BI5 drvRcvrUdpInit", 7 },      /* a port that exists */
        { "cavityRcvrInit 8 NOPORT8 drvRcvrUdpInit", 8 },  /* one that does not */
    };
    for (const auto &c : late) {
        size_t before = sim->requestCount(5);
        std::string err = shell(c.cmd);
        std::string log = commandLog();
        std::string want = "cavityRcvrInit: ERROR -- iocInit has run; Rcvr " +
                           std::to_string(c.n) + " not attached\n";
        testOk(log == want && err.empty(), "'%s': '%s'", c.cmd, oneLine(log).c_str());
        testOk(nothingOf(c.n) && sim->requestCount(5) == before,
               "'%s': nothing attached, nothing sent", c.cmd);
    }
}

/* ---------------------------------------------------------------------- */
/* A receiver attached without its records                                 */

/* CPU seconds used so far by this process's thread of that name; -1 when
 * there is none. */
double threadCpu(const char *name)
{
    double cpu = -1;
    DIR *d = opendir("/proc/self/task");
    while (struct dirent *e = d ? readdir(d) : NULL) {
        if (e->d_name[0] == '.')
            continue;
        std::string dir = std::string("/proc/self/task/") + e->d_name;
        char comm[64] = "";
        if (FILE *f = fopen((dir + "/comm").c_str(), "r")) {
            if (!fgets(comm, sizeof(comm), f))
                comm[0] = '\0';
            fclose(f);
        }
        comm[strcspn(comm, "\n")] = '\0';
        if (strcmp(comm, name))
            continue;
        if (FILE *f = fopen((dir + "/stat").c_str(), "r")) {
            char buf[1024];
            size_t n = fread(buf, 1, sizeof(buf) - 1, f);
            buf[n] = '\0';
            fclose(f);
            /* fields after the ")" of the name: state is 3, utime 14, stime 15 */
            const char *p = strrchr(buf, ')');
            unsigned long ut = 0, st = 0;
            if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                            &ut, &st) == 2)
                cpu = (double)(ut + st) / sysconf(_SC_CLK_TCK);
        }
    }
    if (d)
        closedir(d);
    return cpu;
}

void testIdle(int n)
{
    testDiag("receiver %d attached, its records never loaded", n);
    size_t before = sim->requestCount(n);
    double c0 = threadCpu(("Rcvr" + std::to_string(n) + "_Read").c_str());
    double t0 = nowSeconds();
    epicsThreadSleep(2.0);
    double c1 = threadCpu(("Rcvr" + std::to_string(n) + "_Read").c_str());
    double share = (c1 - c0) / (nowSeconds() - t0);
    testOk(sim->requestCount(n) == before, "not polled: no request in 2 s");
    testOk(c0 >= 0 && share < 0.2,
           "its poll thread idles while not enabled (%.0f%% of a CPU)", 100 * share);
}

/* ---------------------------------------------------------------------- */
/* The example IOC stops on purpose for unsupported firmware               */

struct ChildOut {
    std::string out;
    bool        ended;
};

/* Runs argv with stdout and stderr into a pipe, and its stdin at its end,
 * until every text of 'until' has appeared, it ends, or timeout seconds
 * pass; then kills it. */
ChildOut runProgram(const std::vector<std::string> &argv, const std::vector<std::string> &until,
                    double timeout)
{
    ChildOut   r = { "", false };
    TestChild  c;
    if (!c.startMerged(argv, true))
        return r;
    c.closeStdin();
    c.readUntil([&] {
        for (const std::string &u : until)
            if (c.out.find(u) == std::string::npos)
                return false;
        return true;
    }, timeout);
    /* what it writes in the next half second (iocInit, had it gone on) */
    c.readUntil([] { return false; }, 0.5);
    r.out = c.out;
    r.ended = c.eof();
    if (r.ended)
        c.wait(-1);
    else
        c.stop(SIGKILL);
    return r;
}

void testStop(int r)
{
    testDiag("the example IOC with a receiver of unsupported firmware");
    sim->setFirmwareVersion(r, 0x0030);

    char stcmd[] = "/tmp/badInputStcmdXXXXXX";
    int fd = mkstemp(stcmd);
    std::string text =
        "dbLoadDatabase(\"" BADIN_TOP "/dbd/cavRcvrIoc.dbd\")\n"
        "cavRcvrIoc_registerRecordDeviceDriver(pdbbase)\n" +
        configure("RCVR0", hostInfo(r)) + "\n"
        "cavityRcvrInit(0, \"RCVR0\", \"drvRcvrUdpInit\")\n"
        "dbLoadRecords(\"" BADIN_TOP "/db/cavRcvr.template\", \"P=STOP,N=0\")\n"
        "iocInit\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
        testAbort("cannot write %s", stcmd);
    close(fd);

    const std::string fw = "ERROR: Rcvr unsupported firmware version 0x0030\n";
    /* the command leaves the version to iocInit, which takes it first */
    const std::string stop = "FATAL ERROR: Failed to attach Rcvr 0\n";
    const std::string suspended = "can't proceed, suspending";
    ChildOut c = runProgram({ BADIN_TOP "/bin/" BADIN_ARCH "/cavRcvrIoc", stcmd },
                            { fw, stop, suspended }, 30.0);
    unlink(stcmd);
    size_t a = c.out.find(fw), b = c.out.find(stop), s = c.out.find(suspended);
    testOk(a != std::string::npos && b != std::string::npos && s != std::string::npos &&
           a < b && b < s, "the firmware error, then the stop");
    testOk(!c.ended && c.out.find("Starting iocInit") == std::string::npos,
           "the IOC stays stopped before iocInit does anything");
    if (a == std::string::npos || b == std::string::npos || s == std::string::npos)
        testDiag("output:\n%s", c.out.c_str());
    sim->setFirmwareVersion(r, cavRcvrSim::defaultFirmwareVersion);
}

} // namespace

MAIN(badInputTest)
{
    /* room for every message of a burst (98 refused records at once) */
    errlogInit2(1 << 20, 0);
    testPlan(0);

    Simulator s(7, 0, 256);
    sim = &s;
    s.setRequestHook([](int, const cavRcvrSim::Request &q) {
        if (q.type == cavRcvrSim::msgBpmWrite || q.type == cavRcvrSim::msgPllWrite)
            writesSeen++;
    });
    s.start();

    testdbPrepare();
    testdbReadDatabase("badInputTestIoc.dbd", NULL, NULL);
    badInputTestIoc_registerRecordDeviceDriver(pdbbase);
    eltc(0);
    errlogAddListener(logListener, NULL);

    testStartup();
    shell(configure("BI5", hostInfo(5)));
    shell("cavityRcvrInit 5 BI5 drvRcvrUdpInit");
    logTake();

    loadTemplate(0);
    loadTemplate(1, ",POLL=200");
    loadTemplate(2);
    loadTemplate(3);
    loadTemplate(4);
    loadTemplate(9);
    auto orphans = deviceRecords(9);
    logTake();
    testIocInitOk();
    std::string initLog = logTake();

    testRecords(initLog, orphans);
    testRunning();
    testLateAttach();
    testIdle(5);
    testStop(6);

    testIocShutdownOk();
    testdbCleanup();
    s.stop();
    return testDone();
}
