/* bootScenarioTest.cpp - the boots a facility has, with autosave as a site
 * runs it and the receiver simulator, each boot an IOC of its own (this
 * program, started again as a child) while the simulator keeps its state:
 *
 *   first boot            no save file yet, PUSH=YES
 *   reboot                after the first save
 *   damaged files         .sav and .savB both cut short, then a reboot
 *   offline at boot       the receiver is off while the IOC starts, then
 *                         powers up with its settings lost
 *   outage                the same receiver off and on again later
 *   PUSH=NO               a reboot without the push
 *   save unwritable       saves fail (autosave's status records say so),
 *                         then a reboot pushes the last good, older save
 *
 * Each row is looked at from the receiver's side (its registers, the
 * writes it got) and from the records' side (value, SEVR, UDF). Without
 * autosave in this build (configure/RELEASE names no AUTOSAVE) the program
 * steps aside.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsUnitTest.h>
#include <iocInit.h>
#include <iocsh.h>

#include <cavRcvrSim.h>

#include "testCapture.h"
#include "testChild.h"
#include "testWait.h"

extern "C" int bootTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

using cavRcvrSim::Request;
using cavRcvrSim::Simulator;

namespace {

/* The setpoints looked at, with the receiver's own values before any IOC
 * ran, and what an operator sets on the first boot (0: nothing). */
struct Setpoint {
    const char *record;
    bool        bpm;
    int         reg;
    uint32_t    own;
    uint32_t    operatorSets;
};

const Setpoint setpoints[] = {
    { "BpmReg1Set", true, 1, 0x1234, 0 },
    { "BpmReg2Set", true, 2, 0x0321, 0x0222 },
    { "PllReg5Set", false, 5, 0xabcdef, 0 },
    { "PllReg9Set", false, 9, 0x090909, 0x000999 },
};

/* ---------------------------------------------------------------------- */
/* The IOC, in the child                                                   */

void showRecords(const iocshArgBuf *)
{
    const char *names[] = { "BpmReg1Set", "BpmReg2Set", "PllReg5Set", "PllReg9Set",
                            "PllSend", "PollPeriod", "PollEnable", "Online",
                            "StatRecoveries", "StatRecoveriesFailed",
                            "SR_status", "SR_rebootStatus" };
    for (const char *n : names) {
        /* autosave's status records have the prefix alone */
        std::string rec = std::string(strncmp(n, "SR_", 3) ? "BS:0:" : "BS:") + n;
        DBADDR      addr;
        epicsInt32  v = -1;
        long        nreq = 1;
        if (dbNameToAddr(rec.c_str(), &addr) ||
            dbGetField(&addr, DBR_LONG, &v, NULL, &nreq, NULL)) {
            printf("SHOW %s missing\n", n);
            continue;
        }
        dbCommon *prec = addr.precord;
        printf("SHOW %s %d %d %d\n", n, (int)v, (int)prec->sevr, (int)prec->udf);
    }
    printf("SHOW-END\n");
    fflush(stdout);
}

const iocshFuncDef showDef = { "bootShow", 0, NULL };

int iocMain(const char *dir, const char *push, const char *port)
{
    dup2(1, 2);     /* errlog's console too: the test reads one stream */
    std::string host = std::string("127.0.0.1:") + port + " UDP";
    std::string db   = std::string(OPS_TOP) + "/db";

    if (dbLoadDatabase("bootTestIoc.dbd", ".:..:../O.Common:O.Common", NULL))
        return 2;
    bootTestIoc_registerRecordDeviceDriver(pdbbase);
    iocshRegister(&showDef, showRecords);

    const std::vector<std::string> script = {
        "drvAsynIPPortConfigure(\"BS0\", \"" + host + "\", 0, 0, 1)",
        "cavityRcvrInit 0 BS0 drvRcvrUdpInit",
        std::string("set_savefile_path(\"") + dir + "\")",
        std::string("set_requestfile_path(\"") + dir + "\")",
        "set_requestfile_path(\"" + db + "\")",
        "save_restoreSet_DatedBackupFiles(0)",
        "save_restoreSet_NumSeqFiles(0)",
        "set_pass1_restoreFile(\"boot.sav\")",
        "dbLoadRecords(\"" + db + "/cavRcvr.template\", \"P=BS:,N=0,INIT=NO,PUSH=" + push +
            "\")",
#ifdef AUTOSAVE_DB
        "dbLoadRecords(\"" AUTOSAVE_DB "/save_restoreStatus.db\", \"P=BS:\")",
        "save_restoreSet_status_prefix(\"BS:\")",
#endif
        "iocInit",
        /* periodic: every 5 s the file holds what the records hold, which
         * the test waits for; a monitor set saves on change */
        "create_periodic_set(\"boot.req\", 5, \"P=BS:\")",
    };
    for (const std::string &line : script)
        if (iocshCmd(line.c_str()))
            printf("BOOT-FAILED %s\n", line.c_str());
    printf("BOOT-READY\n");
    fflush(stdout);
    iocsh(NULL);
    fflush(stdout);
    _exit(0);
}

/* ---------------------------------------------------------------------- */
/* The test                                                                */

#ifdef HAVE_AUTOSAVE   /* the rows need autosave in the build */

std::string self;
std::string dir;
Simulator  *sim;

struct RecState {
    long val = -1, sevr = -1, udf = -1;
    bool found = false;
};

std::string fileText(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

uint32_t regOf(const Setpoint &s)
{
    return s.bpm ? sim->bpmReg(0, s.reg) : sim->pllReg(0, s.reg);
}

/* Writes the receiver got for a setpoint's register since its log was
 * cleared, and how many of them wrote 0. */
void writesOf(const Setpoint &s, int *all, int *zeros)
{
    *all = *zeros = 0;
    for (const Request &q : sim->requests(0)) {
        if (s.bpm && q.type == cavRcvrSim::msgBpmWrite && q.addr == s.reg) {
            (*all)++;
            *zeros += q.payload.size() >= 2 && q.payload[0] == 0 && q.payload[1] == 0;
        }
        if (!s.bpm && q.type == cavRcvrSim::msgPllWrite)
            for (size_t k = 0; k + 3 < q.payload.size(); k += 4)
                if (q.payload[k] == s.reg) {
                    (*all)++;
                    *zeros += q.payload[k + 1] == 0 && q.payload[k + 2] == 0 && q.payload[k + 3] == 0;
                }
    }
}

class Boot {
public:
    Boot(const char *push) : push_(push)
    {
        std::string port = std::to_string(sim->port(0));
        started_ = ioc_.start({ self, "ioc", dir, push, port }, true, false) &&
                   ioc_.readUntil([&] { return has("BOOT-READY\n"); }, 30.0);
        log_ = ioc_.out;
    }
    ~Boot()
    {
        ioc_.send("exit\n");
        ioc_.closeStdin();
        if (ioc_.wait(10.0) < 0)
            ioc_.stop(SIGKILL);
    }
    bool started() const { return started_; }
    bool has(const std::string &what) const { return ioc_.out.find(what) != std::string::npos; }
    /* everything the IOC printed so far */
    const std::string &log()
    {
        ioc_.readUntil([] { return false; }, 0.05);
        log_ = ioc_.out;
        return log_;
    }

    std::map<std::string, RecState> show()
    {
        std::map<std::string, RecState> m;
        size_t from = ioc_.out.size();
        ioc_.send("bootShow\n");
        ioc_.readUntil([&] { return ioc_.out.find("SHOW-END\n", from) != std::string::npos; },
                       10.0);
        std::istringstream in(ioc_.out.substr(from));
        std::string word, name;
        while (in >> word) {
            if (word != "SHOW")
                continue;
            RecState r;
            in >> name;
            if (name == "missing")
                continue;
            r.found = bool(in >> r.val >> r.sevr >> r.udf);
            m[name] = r;
        }
        return m;
    }

    void put(const std::string &rec, long v)
    {
        ioc_.send("dbpf BS:0:" + rec + " " + std::to_string(v) + "\n");
    }

    /* waits until the records hold what pred wants */
    bool waitRecords(const std::function<bool(std::map<std::string, RecState> &)> &pred,
                     double timeout)
    {
        std::map<std::string, RecState> m;
        return waitFor([&] {
            m = show();
            return pred(m);
        }, timeout);
    }

private:
    TestChild   ioc_;
    std::string push_;
    std::string log_;
    bool        started_ = false;
};

/* The value each setpoint should hold now: the receiver's own, or the
 * operator's once set. */
std::map<std::string, uint32_t> wanted;

bool receiverHasWanted(std::string *why)
{
    for (const Setpoint &s : setpoints)
        if (regOf(s) != wanted[s.record]) {
            char b[96];
            snprintf(b, sizeof(b), "%s: receiver 0x%x, want 0x%x", s.record, regOf(s),
                     wanted[s.record]);
            *why = b;
            return false;
        }
    return true;
}

/* every setpoint: the wanted value, NO_ALARM, defined */
bool recordsHoldWanted(std::map<std::string, RecState> &m, std::string *why)
{
    for (const Setpoint &s : setpoints) {
        const RecState &r = m[s.record];
        if (!r.found || r.val != (long)wanted[s.record] || r.sevr != NO_ALARM || r.udf != 0) {
            char b[128];
            snprintf(b, sizeof(b), "%s: VAL 0x%lx SEVR %ld UDF %ld, want 0x%x", s.record,
                     r.val, r.sevr, r.udf, wanted[s.record]);
            *why = b;
            return false;
        }
    }
    return true;
}

/* the save file holds the wanted values, defined */
bool savedWanted(std::string *why)
{
    std::string sav = fileText(dir + "/boot.sav");
    if (sav.find("<END>") == std::string::npos) {
        *why = "no complete boot.sav";
        return false;
    }
    for (const Setpoint &s : setpoints) {
        std::string v = std::string("BS:0:") + s.record + ".VAL " +
                        std::to_string(wanted[s.record]) + "\n";
        std::string u = std::string("BS:0:") + s.record + ".UDF 0\n";
        if (sav.find(v) == std::string::npos || sav.find(u) == std::string::npos) {
            *why = "boot.sav lacks " + v.substr(0, v.size() - 1);
            return false;
        }
    }
    return true;
}

/* What both sides show, for the log of the run */
void summary(const char *row, Boot &b)
{
    std::map<std::string, RecState> m = b.show();
    std::string text;
    char        part[96];
    for (const Setpoint &s : setpoints) {
        const RecState &r = m[s.record];
        snprintf(part, sizeof(part), "%s%s reg 0x%x | VAL 0x%lx SEVR %ld UDF %ld", text.empty() ? "" : "; ",
                 s.record, regOf(s), r.val, r.sevr, r.udf);
        text += part;
    }
    snprintf(part, sizeof(part), "; PllSend SEVR %ld; PollPeriod %ld SEVR %ld UDF %ld",
             m["PllSend"].sevr, m["PollPeriod"].val, m["PollPeriod"].sevr, m["PollPeriod"].udf);
    testDiag("%s: %s%s", row, text.c_str(), part);
}

/* writes to the setpoints' registers since the requests were cleared: all
 * of them, and those of 0 */
void setpointWrites(int *all, int *zeros)
{
    *all = *zeros = 0;
    for (const Setpoint &s : setpoints) {
        int a, z;
        writesOf(s, &a, &z);
        *all += a;
        *zeros += z;
    }
}

/* no write of 0 to any setpoint's register, and (when none) no write at all */
void checkWrites(const char *row, bool anyAllowed)
{
    int all, zeros;
    setpointWrites(&all, &zeros);
    testOk(zeros == 0 && (anyAllowed || all == 0),
           "%s: receiver: no 0 written to a setpoint's register (%d writes to them, %d of 0)",
           row, all, zeros);
}

void checkBoot(const char *row, Boot &b, bool anyWrites)
{
    std::string why;
    testOk(b.started(), "%s: the IOC reaches iocRun", row);
    bool recs = b.waitRecords([&](std::map<std::string, RecState> &m) {
        return recordsHoldWanted(m, &why);
    }, 20.0);
    testOk(recs, "%s: records: the receiver's values, NO_ALARM, UDF 0 (%s)", row,
           recs ? "" : why.c_str());
    bool rcv = receiverHasWanted(&why);
    testOk(rcv, "%s: receiver: registers kept (%s)", row, rcv ? "" : why.c_str());
    checkWrites(row, anyWrites);
    bool saved = waitFor([&] { return savedWanted(&why); }, 30.0);
    testOk(saved, "%s: autosave saves the same values, defined (%s)", row,
           saved ? "" : why.c_str());
    summary(row, b);
}

void rowFirstBoot()
{
    const char *row = "first boot";
    sim->clearRequests(0);
    Boot b("YES");
    b.put("PollPeriod", 1);     /* the operator wants a poll every second */
    checkBoot(row, b, false);
    /* an operator sets two setpoints */
    for (const Setpoint &s : setpoints)
        if (s.operatorSets) {
            b.put(s.record, s.operatorSets);
            wanted[s.record] = s.operatorSets;
        }
    b.put("PllSend", 1);
    std::string why;
    bool ok = waitFor([&] { return receiverHasWanted(&why); }, 10.0) &&
              waitFor([&] { return savedWanted(&why); }, 30.0);
    testOk(ok, "%s: what the operator sets reaches the receiver and the save file (%s)",
           row, ok ? "" : why.c_str());
    summary("first boot, after the operator's puts", b);
    if (!ok)
        testDiag("boot.sav:\n%s\nIOC:\n%s", fileText(dir + "/boot.sav").c_str(),
                 b.log().c_str());
}

void rowReboot(const char *row, const char *push)
{
    sim->clearRequests(0);
    Boot b(push);
    checkBoot(row, b, true);
}

void rowDamaged()
{
    const char *row = ".sav and .savB damaged";
    for (const char *f : { "/boot.sav", "/boot.savB" }) {
        std::string text = fileText(dir + f);
        std::ofstream(dir + f, std::ios::trunc) << text.substr(0, text.size() / 2);
    }
    sim->clearRequests(0);
    Boot b("YES");
    testOk(b.has("Trying backup file") || b.log().find("Trying backup file") != std::string::npos,
           "%s: autosave found the save file damaged", row);
    checkBoot(row, b, false);
    /* nothing restored the poll settings: the template's defaults, said */
    auto m = b.show();
    const char *line = "rcvrPollDefaults: Rcvr 0 had no saved poll settings; "
                       "polled with the template's defaults";
    testOk(countOf(b.log(), line) == 1 && m["PollEnable"].val == 1 &&
               m["PollEnable"].sevr == NO_ALARM && m["PollPeriod"].val == 1 &&
               m["PollPeriod"].sevr == NO_ALARM,
           "%s: polled with the template's defaults (enable %ld, period %ld), logged once", row,
           m["PollEnable"].val, m["PollPeriod"].val);
}

void rowOffline()
{
    const char *row = "offline at boot";
    std::string why;
    sim->beginOutage(0);
    sim->clearRequests(0);
    double t0 = nowSeconds();
    {
        Boot b("YES");
        testOk(b.started(), "%s: the IOC reaches iocRun (%.1f s)", row, nowSeconds() - t0);
        auto m = b.show();
        bool notOk = true;
        for (const Setpoint &s : setpoints) {
            const RecState &r = m[s.record];
            if (!r.found || r.val != (long)wanted[s.record] || r.sevr == NO_ALARM || r.udf != 0)
                notOk = false;
        }
        testOk(notOk && m["Online"].val == 0,
               "%s: records: the restored values, defined, not NO_ALARM while the receiver "
               "does not have them", row);
        summary("offline at boot, while off", b);

        sim->endOutage(0);      /* powers up: its settings are lost */
        bool rcv = waitFor([&] { return receiverHasWanted(&why); }, 30.0);
        testOk(rcv, "%s, then back: receiver: the restored values without an operator (%s)",
               row, rcv ? "" : why.c_str());
        bool recs = b.waitRecords([&](std::map<std::string, RecState> &m) {
            return recordsHoldWanted(m, &why) && m["PllSend"].sevr == NO_ALARM;
        }, 20.0);
        testOk(recs, "%s, then back: records NO_ALARM, PllSend too (%s)", row,
               recs ? "" : why.c_str());
        summary("offline at boot, then back", b);
        /* the recovery is counted and reported once it has ended, which
         * may be after the records show the values */
        waitFor([&] {
            m = b.show();
            return m["StatRecoveries"].val + m["StatRecoveriesFailed"].val >= 1 &&
                   b.log().find("settings restored") != std::string::npos;
        }, 20.0);
        const std::string &log = b.log();
        testOk(log.find("settings restored") != std::string::npos &&
                   log.find("Failed to configure") == std::string::npos &&
                   log.find("FW version changed") == std::string::npos &&
                   m["StatRecoveriesFailed"].val == 0 && m["StatRecoveries"].val >= 1,
               "%s, then back: 'settings restored', no failed recovery (%ld ok, %ld failed)",
               row, m["StatRecoveries"].val, m["StatRecoveriesFailed"].val);
        checkWrites(row, true);

        const char *row2 = "outage after that";
        sim->beginOutage(0);
        bool off = b.waitRecords([](std::map<std::string, RecState> &m) {
            return m["Online"].val == 0;
        }, 20.0);
        sim->endOutage(0);
        rcv = waitFor([&] { return receiverHasWanted(&why); }, 20.0);
        testOk(off && rcv, "%s: receiver: the values come back (%s)", row2,
               rcv ? "" : why.c_str());
        recs = b.waitRecords([&](std::map<std::string, RecState> &m) {
            return recordsHoldWanted(m, &why);
        }, 20.0);
        testOk(recs, "%s: records NO_ALARM (%s)", row2, recs ? "" : why.c_str());
        summary(row2, b);
    }
}

void rowNoPush()
{
    const char *row = "PUSH=NO";
    /* someone changed a register while the IOC was down */
    sim->setBpmReg(0, 1, 0x4444);
    sim->clearRequests(0);
    Boot b("NO");
    testOk(b.started(), "%s: the IOC reaches iocRun", row);
    auto m = b.show();
    int all, zeros;
    setpointWrites(&all, &zeros);
    testOk(all == 0 && sim->bpmReg(0, 1) == 0x4444,
           "%s: receiver: nothing written, its own 0x%04x kept", row, sim->bpmReg(0, 1));
    testOk(m["BpmReg1Set"].val == (long)wanted["BpmReg1Set"] && m["BpmReg1Set"].udf == 0 &&
               m["BpmReg1Set"].sevr != NO_ALARM,
           "%s: records: the restored value, not NO_ALARM (SEVR %ld): not sent", row,
           m["BpmReg1Set"].sevr);
    testOk(m["PollPeriod"].sevr == NO_ALARM && m["PollPeriod"].udf == 0 &&
               m["PollEnable"].sevr == NO_ALARM,
           "%s: poll settings restored and in use, NO_ALARM (period %ld, enable %ld)", row,
           m["PollPeriod"].val, m["PollEnable"].val);
    summary(row, b);
}

/* The save folder can no longer be written (as root, whom permissions do
 * not stop: boot.sav is made a folder), while .savB holds the last good
 * save. */
void rowUnwritable()
{
    const char *row = "save unwritable, then a reboot with PUSH=YES";
    const std::string sav = dir + "/boot.sav";
    const uint32_t    newer = 0x5678;
    std::string       why;
    {
        Boot b("YES");
        bool good = b.started() &&
                    b.waitRecords([&](std::map<std::string, RecState> &m) {
                        return recordsHoldWanted(m, &why);
                    }, 20.0) &&
                    waitFor([&] { return savedWanted(&why); }, 30.0) &&
                    waitFor([&] { return fileText(sav + "B") == fileText(sav); }, 30.0);
        testOk(good, "%s: boots, the last good save in .sav and .savB (%s)", row,
               good ? "" : why.c_str());
        unlink(sav.c_str());
        mkdir(sav.c_str(), 0755);
        b.put("BpmReg1Set", (long)newer);
        bool alarm = b.waitRecords([&](std::map<std::string, RecState> &m) {
            return m["SR_status"].sevr == MAJOR_ALARM && m["BpmReg1Set"].val == (long)newer &&
                   m["BpmReg1Set"].sevr == NO_ALARM;
        }, 30.0);
        testOk(alarm && sim->bpmReg(0, 1) == newer,
               "%s: before the reboot: receiver 0x%04x (the operator's), SR_status MAJOR "
               "while BpmReg1Set shows 0x%04x, NO_ALARM", row, sim->bpmReg(0, 1), newer);
        summary("save unwritable, before the reboot", b);
    }
    sim->clearRequests(0);
    Boot b("YES");
    testOk(b.started() && b.log().find("Trying backup file") != std::string::npos,
           "%s: autosave restores .savB", row);
    bool back = b.waitRecords([&](std::map<std::string, RecState> &m) {
        return recordsHoldWanted(m, &why) && m["SR_status"].sevr == MAJOR_ALARM;
    }, 30.0);
    int all, zeros;
    setpointWrites(&all, &zeros);
    testOk(back && sim->bpmReg(0, 1) == wanted["BpmReg1Set"] && all > 0 && zeros == 0,
           "%s: the push wrote the older save over 0x%04x: receiver 0x%04x; records "
           "NO_ALARM, SR_status MAJOR (%s)", row, newer, sim->bpmReg(0, 1),
           back ? "" : why.c_str());
    summary(row, b);
    rmdir(sav.c_str());
}
#endif

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 5 && strcmp(argv[1], "ioc") == 0)
        return iocMain(argv[2], argv[3], argv[4]);

#ifndef HAVE_AUTOSAVE
    (void)argv;
    printf("1..0 # SKIP autosave is not in this build (configure/RELEASE names no AUTOSAVE)\n");
    return 0;
#else
    testPlan(0);
    signal(SIGPIPE, SIG_IGN);   /* an IOC that ended: its stdin */
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        testAbort("cannot find this program");
    exe[n] = '\0';
    self = exe;

    char tmpl[] = "/tmp/cavRcvrBootXXXXXX";
    if (!mkdtemp(tmpl))
        testAbort("mkdtemp: %s", strerror(errno));
    dir = tmpl;
    std::ofstream(dir + "/boot.req") << "file cavRcvr_settings.req P=$(P),N=0\n";

    /* autosave's client too */
    testChildCaOwnPort();

    Simulator s(1);
    sim = &s;
    for (const Setpoint &sp : setpoints) {
        if (sp.bpm)
            s.setBpmReg(0, sp.reg, (uint16_t)sp.own);
        else
            s.setPllReg(0, sp.reg, sp.own);
        wanted[sp.record] = sp.own;
    }
    s.start();

    rowFirstBoot();
    rowReboot("reboot", "YES");
    rowDamaged();
    rowOffline();
    rowNoPush();
    rowUnwritable();

    s.stop();
    for (const char *f : { "/boot.req", "/boot.sav", "/boot.savB", "/boot.sav.tmp" })
        unlink((dir + f).c_str());
    rmdir(dir.c_str());
    return testDone();
#endif
}
