/* autosaveBootTest.cpp - the autosave boot recipe of docs/autosave.md, with
 * the receiver simulator over UDP on 127.0.0.1.
 *
 * autosave is not part of this build; what it does at boot is done here
 * the way it does it, from base's init hooks:
 *   pass 0 (initHookAfterInitDevSup, before the records' init): the value
 *          is put into the static database, as a field of the .db would be;
 *   pass 1 (initHookAfterInitDatabase, after it): the same static put,
 *          which does not process the record.
 *
 * Receiver 0 is loaded with INIT=NO,PUSH=YES (the recipe), receiver 1 with
 * INIT=NO alone. Both get the same pass-1 values; receiver 1 also gets a
 * pass-0 value for BpmReg2Set, which the record's init read replaces.
 *
 *   receiver 0: the restored setpoints and poll settings reach the
 *               receiver at iocInit; setpoints not restored are not
 *               written; the values come back after a power-up (outage
 *               recovery), since they were written through the records
 *   receiver 1: the records show the restored values, the receiver does
 *               not have them, until PushSettings is processed; the
 *               setpoint restored in pass 0 is written as 0 then; the
 *               restored poll settings are the library's at once
 *
 * The boot scenarios with the real autosave are bootScenarioTest's; this
 * one shows the pass-0 restore, which that one does not make.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <alarm.h>
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <dbUnitTest.h>
#include <epicsUnitTest.h>
#include <initHooks.h>
#include <iocsh.h>
#include <testMain.h>

#include <devBusMapped.h>
#include <drvAsynIPPort.h>

#include <cavRcvrSim.h>

#include "drvBpmCavRcvrGen.h"
#include "testWait.h"
#include "testDb.h"

extern "C" int opsTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

using cavRcvrSim::Request;
using cavRcvrSim::Simulator;

static Simulator *sim;

/* What autosave restores, for both receivers (pass 1). */
static const struct {
    const char *name;
    const char *value;
} restored[] = {
    { "BpmReg1Set", "4660" },       /* 0x1234 */
    { "BpmReg3Set", "3021" },       /* 0x0bcd */
    { "PllReg3Set", "43981" },      /* 0x00abcd */
    { "PllReg15Set", "1193046" },   /* 0x123456 */
    { "PollPeriod", "2" },
    { "PollEnable", "1" },
    { "PollSaved", "1" },           /* the poll settings came from a save */
};

static void pass0(const char *rec, const char *fld, const char *value)
{
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    if (dbFindRecord(&e, rec) || dbFindField(&e, fld) || dbPutString(&e, value))
        testAbort("pass 0: cannot put %s.%s", rec, fld);
    dbFinishEntry(&e);
}

/* Pass 1 puts scalar fields the same way as pass 0 (autosave R5-10 and
 * R6-0), after the records' init: the static put, which clears UDF for VAL
 * and processes nothing. */
static void pass1(const std::string &pv, const char *value)
{
    size_t dot = pv.find('.');
    pass0(pv.substr(0, dot).c_str(), dot == std::string::npos ? "VAL" : pv.c_str() + dot + 1,
          value);
}

static void autosaveHook(initHookState state)
{
    if (state == initHookAfterInitDevSup)
        pass0("AS:1:BpmReg2Set", "VAL", "777");
    if (state == initHookAfterInitDatabase)
        for (const char *p : { "AS:0:", "AS:1:" })
            for (const auto &r : restored)
                pass1(std::string(p) + r.name, r.value);
}

/* A poll setting as the library holds it ("RcvrPoll0", "RcvrAcc1", ...). */
static int setting(const char *dev, int n)
{
    DevBusMappedDev d = devBusMappedFind((dev + std::to_string(n)).c_str());
    if (!d)
        return -1000;
    return rcvrSettingGet((const RcvrSettingRec *)d->baseAddr);
}

static int bpmWritesTo(int r, int reg)
{
    int n = 0;
    for (const Request &q : sim->requests(r))
        if (q.type == cavRcvrSim::msgBpmWrite && q.addr == reg)
            n++;
    return n;
}

struct Power {
    uint16_t bpm[4];
    uint32_t pll[16];
};

MAIN(autosaveBootTest)
{
    testPlan(19);

    testdbPrepare();
    testdbReadDatabase("opsTestIoc.dbd", NULL, NULL);
    opsTestIoc_registerRecordDeviceDriver(pdbbase);

    sim = new Simulator(2);
    Power power[2];
    for (int r = 0; r < 2; r++) {
        /* the receiver's own values of registers that no one sets here */
        sim->setBpmReg(r, 2, 0x0321);
        sim->setPllReg(r, 5, 0x000555);
        for (int i = 0; i < 4; i++)
            power[r].bpm[i] = sim->bpmReg(r, i);
        for (int i = 1; i < 16; i++)
            power[r].pll[i] = sim->pllReg(r, i);
    }
    sim->start();
    for (int r = 0; r < 2; r++) {
        std::string port = "AS" + std::to_string(r);
        std::string host = "127.0.0.1:" + std::to_string(sim->port(r)) + " UDP";
        if (drvAsynIPPortConfigure(port.c_str(), host.c_str(), 0, 0, 1))
            testAbort("drvAsynIPPortConfigure %s failed", port.c_str());
        if (iocshCmd(("cavityRcvrInit " + std::to_string(r) + " " + port + " drvRcvrUdpInit").c_str()))
            testAbort("cavityRcvrInit %d failed", r);
    }
    testdbReadDatabase("cavRcvr.template", OPS_TOP "/db", "P=AS:,N=0,INIT=NO,PUSH=YES");
    testdbReadDatabase("cavRcvr.template", OPS_TOP "/db", "P=AS:,N=1,INIT=NO");
    initHookRegister(autosaveHook);

    testIocInitOk();

    testDiag("receiver 0: INIT=NO,PUSH=YES");
    testOk(sim->bpmReg(0, 1) == 0x1234 && sim->bpmReg(0, 3) == 0x0bcd,
           "restored BPM registers 1 and 3 are written at iocInit (0x%04x, 0x%04x)",
           sim->bpmReg(0, 1), sim->bpmReg(0, 3));
    testOk(sim->pllReg(0, 3) == 0xabcd && sim->pllReg(0, 15) == 0x123456,
           "restored PLL registers 3 and 15 are staged and sent (0x%06x, 0x%06x)",
           sim->pllReg(0, 3), sim->pllReg(0, 15));
    testOk(setting("RcvrPoll", 0) == 2 && setting("RcvrAcc", 0) == 1,
           "the restored poll settings are the library's (period %d, enable %d)",
           setting("RcvrPoll", 0), setting("RcvrAcc", 0));
    bool kept = bpmWritesTo(0, 2) == 0 && sim->bpmReg(0, 2) == power[0].bpm[2];
    for (int i = 1; i < 16; i++)
        if (i != 3 && i != 15 && sim->pllReg(0, i) != power[0].pll[i])
            kept = false;
    testOk(kept, "setpoints that were not restored are not written: the receiver keeps its own");
    testOk(getLong("AS:0:BpmReg2Set") == 0 && getLong("AS:0:BpmReg2Set.STAT") == UDF_ALARM,
           "a setpoint not restored stays undefined (VAL %d, STAT %d): the push skips it",
           (int)getLong("AS:0:BpmReg2Set"), (int)getLong("AS:0:BpmReg2Set.STAT"));
    testOk(getLong("AS:0:BpmReg1Set.SEVR") == NO_ALARM &&
               getLong("AS:0:PllReg15Set.SEVR") == NO_ALARM &&
               getLong("AS:0:PllReg15Staged") == 0x123456,
           "a pushed setpoint is without alarm, its staged value read back");

    testDiag("receiver 1: INIT=NO, no push");
    testOk(getLong("AS:1:BpmReg1Set") == 0x1234 && getLong("AS:1:PollPeriod") == 2,
           "the records hold the restored values");
    testOk(getLong("AS:1:BpmReg2Set") == 0,
           "a setpoint restored in pass 0 has lost its value to the init read (VAL %d)",
           (int)getLong("AS:1:BpmReg2Set"));
    testOk(bpmWritesTo(1, 1) == 0 && sim->bpmReg(1, 1) == power[1].bpm[1] &&
               sim->pllReg(1, 3) == power[1].pll[3],
           "the receiver does not get them");
    testOk(setting("RcvrPoll", 1) == 2 && setting("RcvrAcc", 1) == 1 &&
               getLong("AS:1:PollPeriod.SEVR") == NO_ALARM && getLong("AS:1:PollPeriod.UDF") == 0,
           "the restored poll settings are the library's without a push (period %d, enable %d)",
           setting("RcvrPoll", 1), setting("RcvrAcc", 1));
    testdbPutFieldOk("AS:1:PushSettings", DBF_LONG, 1);
    testOk(sim->bpmReg(1, 1) == 0x1234 && sim->bpmReg(1, 3) == 0x0bcd &&
               sim->pllReg(1, 3) == 0xabcd && sim->pllReg(1, 15) == 0x123456,
           "PushSettings writes them");
    testOk(setting("RcvrPoll", 1) == 2 && setting("RcvrAcc", 1) == 1,
           "and the poll settings (period %d, enable %d)", setting("RcvrPoll", 1),
           setting("RcvrAcc", 1));
    /* at least one write: a reply slower than an attempt's time-out (a busy
     * machine) has the write sent again */
    testOk(power[1].bpm[2] != 0 && bpmWritesTo(1, 2) >= 1 && sim->bpmReg(1, 2) == 0,
           "and, marked defined by pass 0, BPM register 2 gets that 0 (0x%04x before, %d writes)",
           power[1].bpm[2], bpmWritesTo(1, 2));
    /* staged only once the setpoint took the receiver's value (its poll
     * may not have read it yet), and then with that value */
    testOk(sim->pllReg(1, 5) == power[1].pll[5] &&
               (getLong("AS:1:PllReg5Staged.SEVR") == INVALID_ALARM ||
                getLong("AS:1:PllReg5Staged") == (long)power[1].pll[5]),
           "PLL register 5, never set, keeps the receiver's own value (staged: %ld)",
           getLong("AS:1:PllReg5Staged"));

    testDiag("receiver 0 powers up again: outage recovery");
    sim->clearRequests(0);
    sim->powerUp(0);
    testOk(sim->bpmReg(0, 1) != 0x1234 && sim->pllReg(0, 3) != 0xabcd,
           "the power-up lost the settings");
    testOk(waitFor([] { return !sim->settingsLost(0); }, 20.0),
           "the library recovers the receiver");
    testOk(sim->bpmReg(0, 1) == 0x1234 && sim->bpmReg(0, 3) == 0x0bcd &&
               sim->pllReg(0, 3) == 0xabcd && sim->pllReg(0, 15) == 0x123456,
           "with the pushed values (0x%04x, 0x%04x, 0x%06x, 0x%06x)", sim->bpmReg(0, 1),
           sim->bpmReg(0, 3), sim->pllReg(0, 3), sim->pllReg(0, 15));
    testOk(bpmWritesTo(0, 2) == 0, "and not BPM register 2");

    testIocQuiesce();
    testIocShutdownOk();
    testdbCleanup();
    sim->stop();
    return testDone();
}
