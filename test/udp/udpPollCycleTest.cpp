/* udpPollCycleTest.cpp - the poll cycle and what it publishes: receiver 0
 * attached with drvRcvrUdpInit end to end, the tables and the system
 * block copy it fills, the PLL chip identity, absent features, the system
 * read rule, a receiver without a variable scan list, and the scan
 * requests of cycles without pause.
 *
 *   receiver  port     init function    what it is used for
 *   0         RCVR0    drvRcvrUdpInit   end to end, initial settings,
 *                                       the system block after a recovery
 *   4         RCVR4    udpTestInit      PLL chip identity, period 0
 *   5         MODEL5   udpTestInit      chip identity: its first word
 *   6         MODEL6   udpTestInit      no features
 *   8         MODEL8   udpTestInit      FPGA monitoring only
 *   9         MODEL9   udpTestInit      no variable scan list
 *   11        MODEL11  udpTestInit      system read rule
 */
#include <alarm.h>

#include "udpPollFixture.h"

/* receiver 0's settings as attaching left them */
static int initialAcc0, initialPoll0;
// The value cavRcvrPollPriority had before setUp changes it for receivers 4 and 5; setUp puts it
// back before attaching the others, so receiver 0's thread is expected to run at it.
static int defaultPriority;

/* ---------------------------------------------------------------------- */
/* Receiver 0: drvRcvrUdpInit end to end                                   */

static void testEndToEnd(void)
{
    testDiag("receiver 0, attached with drvRcvrUdpInit");

    /* the settings as the library starts: 0 polled every 10 s (that the
     * others are not: udpPollSettingsTest) */
    testOk(initialAcc0 == 1 && initialPoll0 == 10,
           "receiver 0 starts with access 1, period 10 (%d, %d)", initialAcc0,
           initialPoll0);
    // The count runs from program start, since nothing resets 'seen', so cycles that ran before
    // this call count too.
    testOk(waitFor([] { return seen[0].cycles >= 2; }, 10.0),
           "receiver 0 is polled without any setting");

    // This is the request log from the very first request, so indexes 0 and 1 are what attaching
    // sent. The size is tested first, which keeps q[0] and q[1] from being read in a shorter log.
    std::vector<Request> q = sim->requests(0);
    testOk(q.size() >= 2 && q[0].type == RCVR_MSG_SYS_READ &&
               q[1].type == RCVR_MSG_BPM_WRITE && q[1].addr == 0 &&
               q[1].payload == Bytes({ 0x00, 0x20 }),
           "attaching reads the system block, then writes 0x20 to the CSR");
    testOk(epicsThreadGetId("Rcvr0_Read") != 0 &&
               epicsThreadGetId("Rcvr9_Read") != 0,
           "poll threads Rcvr0_Read ... Rcvr9_Read run");
    testOk(!sim->settingsLost(0), "the receiver's settings were recovered");
    // The three receivers cover the three cases: 0 was attached with the default, 4 with 30, which
    // is in range, and 5 with 200, which must end up at the maximum.
    testOk(defaultPriority == epicsThreadPriorityLow &&
               epicsThreadGetPriority(epicsThreadGetId("Rcvr0_Read")) == epicsThreadPriorityLow &&
               epicsThreadGetPriority(epicsThreadGetId("Rcvr4_Read")) == 30 &&
               epicsThreadGetPriority(epicsThreadGetId("Rcvr5_Read")) == epicsThreadPriorityMax,
           "poll thread priorities: default %d, set 30, set 200 taken as %d (%u %u %u)",
           defaultPriority, epicsThreadPriorityMax,
           epicsThreadGetPriority(epicsThreadGetId("Rcvr0_Read")),
           epicsThreadGetPriority(epicsThreadGetId("Rcvr4_Read")),
           epicsThreadGetPriority(epicsThreadGetId("Rcvr5_Read")));

    /* one read by attaching, one by the first cycle, one by the recovery's
     * version check; the recovery asks for the block again, which the
     * second cycle reads */
    testOk(nSeen(0, RCVR_MSG_SYS_READ) == 4,
           "4 system reads, the second cycle's after the first's recovery (%u)",
           nSeen(0, RCVR_MSG_SYS_READ));
}

/* After iocInit: the tables hold the simulator's values */
static void testEndToEndTables(void)
{
    RcvrData rd = rcvrOf(0);
    Row      r;
    // Taken before the wait below, so that the cycles waited for must add no system read to it.
    unsigned sysBefore = nSeen(0, RCVR_MSG_SYS_READ);

    // Two new cycle starts guarantee one whole cycle in between: called at count 5, it returns at
    // 7, when cycle 6 has begun and ended after the call.
    testOk(waitCycles(0, 2), "receiver 0 keeps being polled");
    // One copy taken under the variable mutex, so the checks that follow all look at the same
    // state although polling goes on.
    r = rowOf(0);
    testOk(r.bpm[0] == sim->bpmReg(0, 0) && r.bpm[1] == sim->bpmReg(0, 1) &&
               r.bpm[3] == sim->bpmReg(0, 3),
           "BPM row holds the receiver's registers");
    // Registers 5 and 15 were given these values in setUp before the simulator started to answer.
    testOk(r.pll[0] == RCVR_PLL_CHIP_ID && r.pll[5] == 0x00abcd &&
               r.pll[15] == 0x123456,
           "PLL row holds the receiver's registers (0: 0x%06x)", r.pll[0]);
    testOk(r.fpga[1] >= 2050 && r.fpga[1] <= 2150 && r.pllMon[1] >= 1075 &&
               r.pllMon[1] <= 1125,
           "monitoring rows hold the receiver's values (%u, %u)", r.fpga[1],
           r.pllMon[1]);
    testOk(r.onln == 1 && r.vers == 0x0045, "online, firmware 0x%04x", r.vers);
    // alarmOf gives 0 only when status and severity of every entry in the group are 0; a mixed
    // group gives -1 and fails here as well.
    testOk(alarmOf(r, gBpm) == 0 && alarmOf(r, gFpga) == 0 &&
               alarmOf(r, gPll) == 0 && alarmOf(r, gPllMon) == 0,
           "no alarm on entries 0 to 36");
    testOk(nSeen(0, RCVR_MSG_SYS_READ) == sysBefore,
           "no further system read");

    // The comparison is gathered into a bool under the lock and reported after it is released, so
    // the poll thread is not held up by test output.
    rcvrLock(rd);
    bool sysOk = rd->regSysValid == 1 && rd->regSysCache[0] == 0 &&
                 rd->regSysCache[1] == 0 && rd->regSysCache[2] == 0x53 &&
                 rd->regSysCache[3] == 0x00 && rd->regSysCache[4] == 0x20 &&
                 !memcmp(&rd->regSysCache[12], "CAVRCVRSIM", 10);
    rcvrUnlock(rd);
    testOk(sysOk, "system block copy: bytes 2 to 21 as read, 0 and 1 zero");
    // An absolute count is enough, as the counter starts with the IOC. A missing record reads as
    // -1 and so fails.
    testOk(waitFor([] { return varScans(0) >= 2; }, 5.0),
           "the receiver's variable records are scanned");
    // Later tests count requests and register scans, so receiver 0 must not go on polling behind
    // them. This also leaves its period at 1 s.
    park(0);
}
/* ---------------------------------------------------------------------- */
/* The system block after a recovery (receiver 0)                          */

static void testRecoverySysRead(void)
{
    RcvrData    rd = rcvrOf(0);
    std::string log;
    uint32_t    uptime;

    testDiag("system block after a recovery (receiver 0)");

    /* the receiver comes back from a power cycle with other firmware: the
     * recovery finds the version changed, and the next cycle reads the
     * block that the records show */
    unsigned sys0 = nSeen(0, RCVR_MSG_SYS_READ);
    // Baseline for the register scan, which is one counter for all receivers; the others are
    // parked here, so a step can be put down to receiver 0.
    double   rs0 = regScans();
    errlogCaptureStart();
    // Power-up and version change are both made while access is off, so that the recovery meets
    // the new version together with the lost settings.
    sim->powerUp(0);
    sim->setFirmwareVersion(0, 0x0046);
    double t0 = nowSeconds();
    // Access alone is switched on; the period stays at the 1 s that park left.
    setAccess(0, 1);
    // Both conditions are needed: a request is counted when it arrives, while the row changes only
    // after the reply has been handled.
    testOk(waitFor([&] { return nSeen(0, RCVR_MSG_SYS_READ) >= sys0 + 2 &&
                                rowOf(0).vers == 0x0046; }, 10.0),
           "the next cycle reads the new firmware version (0x%04x)",
           rowOf(0).vers);
    rcvrCacheLock(rd);
    // The uptime is put together from bytes 8 to 11, highest first: 00 00 01 02 gives 258. The
    // first byte is cast because shifting a promoted int by 24 could reach its sign bit.
    uptime = ((uint32_t)rd->regSysCache[8] << 24) | (rd->regSysCache[9] << 16) |
             (rd->regSysCache[10] << 8) | rd->regSysCache[11];
    rcvrCacheUnlock(rd);
    // The time since t0 bounds the uptime. The extra second covers the moment between powerUp and
    // t0: a power-up 0.2 s before t0, read at t0 + 3.9 s, shows 4 whole seconds, within 4.9.
    testOk(uptime <= nowSeconds() - t0 + 1,
           "system block copy: the uptime restarted with the power-up (%u s)",
           uptime);
    // The wait accepts one scan or more, and the equality after it then rejects a second one. The
    // wait is needed because the counter record is processed after the request, in another thread.
    testOk(waitFor([&] { return regScans() >= rs0 + 1; }, 5.0) &&
               regScans() == rs0 + 1,
           "the register scan is requested once (%g)", regScans() - rs0);
    // Two more cycles run before parking, so that a system read or a warning repeated in each
    // cycle would show up in the counts below.
    waitCycles(0, 2);
    park(0);
    log = errlogTake();
    testOk(nSeen(0, RCVR_MSG_SYS_READ) - sys0 == 2,
           "two system reads: the recovery's check and the next cycle's (%u)",
           nSeen(0, RCVR_MSG_SYS_READ) - sys0);
    testOk(countOf(log, "WARNING: Rcvr 0 firmware version changed from 0x0045 to 0x0046; "
                        "restart the IOC to use the new version's features\n") == 1,
           "the recovery found the version changed, once");
    testOk(rowOf(0).sevr[RCVR_VAR_VERSION] == MAJOR_ALARM &&
               rowOf(0).stat[RCVR_VAR_VERSION] == STATE_ALARM,
           "the version is in STATE/MAJOR alarm");
}
/* ---------------------------------------------------------------------- */
/* PLL chip identity                                                       */

static void testChipId(void)
{
    std::string log;
    Row         r;

    testDiag("PLL chip identity (receivers 4 and 5)");
    // Set before polling starts, so that every cycle of this run can read it.
    sim->setPllReg(4, 3, 0x333);
    run(4);
    testOk(waitCycles(4, 3), "receiver 4 polled");
    r = rowOf(4);
    testOk(r.pll[3] == 0x333 && alarmOf(r, gPll) == 0, "right chip: stored");

    errlogCaptureStart();
    // The chip identity changes before the register. The other way round, a back-to-back cycle
    // falling between the two calls could still store 0x444 under the right identity, and the
    // check for an unchanged row would fail.
    sim->setChipId(4, 0x485902);
    sim->setPllReg(4, 3, 0x444);
    waitCycles(4, 3);
    r = rowOf(4);
    log = errlogTake();
    // Register 3 still at the old 0x333 shows that the reply was dropped as a whole. The
    // monitoring group without alarm shows that the cycle went on to the next group after the
    // refused one.
    testOk(r.pll[3] == 0x333 && r.pll[0] == RCVR_PLL_CHIP_ID &&
               alarmOf(r, gPll) == 1 && alarmOf(r, gPllMon) == 0,
           "wrong chip: PLL row unchanged, entries 13-28 READ/INVALID");
    testOk(log.empty(), "wrong chip without debug: no message ('%s')",
           esc(log).c_str());

    // The same wrong chip, now with tracing on around two cycles. The capture was just checked to
    // be empty, so the message found below comes from the traced cycles.
    rcvrTraced(4, [] { waitCycles(4, 2); });
    log = errlogTake();
    testOk(log.find("RCVR4 Error expected PLL chip ID 0x485901, received "
                    "0x485902. Failed to read PLL registers \n") !=
               std::string::npos,
           "wrong chip with debug: '%s'", esc(log.substr(0, 100)).c_str());
    // Register 3 is not written again: the 0x444 refused until now must appear as soon as the
    // identity is right.
    sim->setChipId(4, RCVR_PLL_CHIP_ID);
    waitCycles(4, 2);
    r = rowOf(4);
    testOk(r.pll[3] == 0x444 && alarmOf(r, gPll) == 0,
           "right chip again: stored");
    park(4);

    /* only the low 24 bits of the first word are the identity */
    struct {
        // The first word of the PLL reply, sent in full, and whether the row is expected to take
        // that reply. Against 0x485901, the failing words each differ in a single bit: bit 0, bit
        // 23 and bit 16. The passing ones differ only above bit 23.
        uint32_t word;
        bool     good;
    } cases[] = { { 0xab485901, true }, { 0xff485901, true },
                  { 0x00485900, false }, { 0x00c85901, false },
                  { 0x00495901, false } };
    run(5);
    for (size_t t = 0; t < sizeof(cases) / sizeof(cases[0]); t++) {
        std::vector<unsigned> v = { cases[t].word };
        // The other 15 words are different in each case: 0x501 to 0x50f for the first, 0x511 to
        // 0x51f for the second. A row left from one case therefore cannot pass for the next.
        for (unsigned k = 1; k < RCVR_NUM_PLL_REGS; k++)
            v.push_back(0x500 + 0x10 * t + k);
        // The copy is made before the new data is set. Made afterwards, it could already hold a
        // reply that was wrongly stored, and the comparison for a failing word would then find no
        // difference.
        Row before = rowOf(5);
        modelSetData(5, RCVR_MSG_PLL_READ, be32s(v));
        // The cycle under way may have read the PLL group before the data changed; with three new
        // starts, at least one full cycle has used the new words.
        waitCycles(5, 3);
        r = rowOf(5);
        if (cases[t].good)
            testOk(r.pll[0] == cases[t].word && r.pll[1] == 0x501 + 0x10 * t &&
                       alarmOf(r, gPll) == 0,
                   "first word 0x%08x passes, stored as read", cases[t].word);
        else
            testOk(!memcmp(r.pll, before.pll, sizeof(r.pll)) &&
                       alarmOf(r, gPll) == 1,
                   "first word 0x%08x fails, PLL row unchanged",
                   cases[t].word);
    }
    park(5);
    // Back to the register contents modelPort gave it, once polling is off.
    modelSet(5, 0x1000);
}
/* ---------------------------------------------------------------------- */
/* Absent features (receivers 6 and 8)                                     */

static void testFeatures(void)
{
    Row r;

    testDiag("absent features (receivers 6 and 8)");
    for (unsigned i : { 6u, 8u }) {
        // The row is filled with marks under its own mutex. Values left at 0 from the start would
        // look the same as rows the poll loop had cleared, so they must begin as something else.
        rowLock(i);
        for (int k = 0; k < RCVR_NUM_FPGA_MON_REGS; k++)
            regFpgaCache[i][k] = 0xeeee;
        for (int k = 0; k < RCVR_NUM_PLL_REGS; k++)
            regPllRdCache[i][k] = 0xeeeeeeee;
        for (int k = 0; k < RCVR_NUM_PLL_MON_REGS; k++)
            regPllMonCache[i][k] = 0xeeee;
        // Every entry after the BPM group and before Online is put into READ/INVALID, so that the
        // poll has to clear it for the checks below to pass.
        for (int k = gFpga.first; k < RCVR_VAR_ONLINE; k++) {
            rcvrVarEntry(i, k)->stat = 1;
            rcvrVarEntry(i, k)->sevr = 3;
        }
        rowUnlock(i);
        // Base 0x3000 gives values to look for later: BPM register 1 is 0x3001, and FPGA
        // monitoring register 8 is 0x3000 + 0x100 + 8 = 0x3108.
        modelSet(i, 0x3000);
        run(i);
        waitCycles(i, 3);
        // Each receiver is parked before the next one runs, so only one of the two is polled at a
        // time.
        park(i);
    }

    r = rowOf(6);
    bool zero = true;
    for (int k = 0; k < RCVR_NUM_FPGA_MON_REGS; k++)
        zero = zero && r.fpga[k] == 0;
    for (int k = 0; k < RCVR_NUM_PLL_REGS; k++)
        zero = zero && r.pll[k] == 0;
    for (int k = 0; k < RCVR_NUM_PLL_MON_REGS; k++)
        zero = zero && r.pllMon[k] == 0;
    testOk(zero, "no features: FPGA, PLL and PLL monitoring rows are 0");
    testOk(alarmOf(r, gFpga) == 0 && alarmOf(r, gPll) == 0 &&
               alarmOf(r, gPllMon) == 0,
           "no features: their entries show no alarm");
    testOk(r.bpm[1] == 0x3001 && alarmOf(r, gBpm) == 0, "BPM row stored");
    // These counts reach back to program start, so they also cover attaching. The BPM reads must
    // be above 0, as a receiver that was never polled would pass the other three.
    testOk(nSeen(6, RCVR_MSG_FPGA_MON_READ) == 0 &&
               nSeen(6, RCVR_MSG_PLL_READ) == 0 &&
               nSeen(6, RCVR_MSG_PLL_MON_READ) == 0 &&
               nSeen(6, RCVR_MSG_BPM_READ) > 0,
           "no features: only system and BPM reads are sent");

    // Index 8 is the last FPGA monitoring word, so the row was filled to its end.
    r = rowOf(8);
    testOk(r.fpga[8] == 0x3108 && r.pll[3] == 0 && r.pllMon[3] == 0 &&
               alarmOf(r, gFpga) == 0 && alarmOf(r, gPll) == 0,
           "FPGA monitoring only: its row read, PLL rows 0 without alarm");
    testOk(nSeen(8, RCVR_MSG_FPGA_MON_READ) > 0 &&
               nSeen(8, RCVR_MSG_PLL_READ) == 0 &&
               nSeen(8, RCVR_MSG_PLL_MON_READ) == 0,
           "FPGA monitoring only: no PLL message");
}
/* ---------------------------------------------------------------------- */
/* System read rule (model receiver 11)                                    */

static void testSysRead(void)
{
    RcvrData    rd = rcvrOf(11);
    std::string out;
    bool        valid;

    testDiag("system read rule (receiver 11)");
    /* never polled so far: nothing was read but the version, at attach */
    Row      r0 = rowOf(11);
    uint16_t attachVers = r0.vers;
    // The third argument of allInAlarm is a number of entries: starting at 0 it takes in
    // everything before the version, Online included.
    testOk(allInAlarm(r0, 0, RCVR_VAR_VERSION) && r0.stat[RCVR_VAR_VERSION] == 0 && r0.sevr[RCVR_VAR_VERSION] == 0 &&
               attachVers != 0,
           "before the first poll read all variables but the version read at attach "
           "(0x%04x) are READ/INVALID", attachVers);
    // Replies come one byte short from here on. It is set before the first poll, so that the loop
    // has no good system read until the mode changes back.
    modelMode(11, RCVR_MSG_SYS_READ, M_SHORT);
    unsigned sys0 = nSeen(11, RCVR_MSG_SYS_READ);   /* attaching's */
    /* The register scan is shared by all receivers, and one that an earlier
     * test parked may still end the cycle under way with a system read:
     * count from a moment 1.5 s after the last scan of any of them. */
    double rs0 = regScans(), start = nowSeconds(), quietSince = start;
    // Each scan seen restarts the 1.5 s and moves rs0 along, so rs0 leaves the loop as the latest
    // count. The 10 s limit ends the wait even if scans keep coming.
    while (nowSeconds() - quietSince < 1.5 && nowSeconds() - start < 10.0) {
        epicsThreadSleep(0.05);
        if (regScans() != rs0) {
            rs0 = regScans();
            quietSince = nowSeconds();
        }
    }

    out = rcvrTraced(11, [&] {
        run(11);
        waitCycles(11, 4);
    });
    rcvrLock(rd);
    valid = rd->regSysValid;
    rcvrUnlock(rd);
    // Four cycle starts contain three complete cycles, hence at least 3 below. It is a lower bound
    // because the count includes any repeated request.
    unsigned failed = nSeen(11, RCVR_MSG_SYS_READ) - sys0;
    testOk(failed >= 3, "a failing system read is asked for in every cycle "
           "(%u)", failed);
    testOk(!valid && rowOf(11).vers == attachVers,
           "while it fails: not valid, the firmware version read at attach");
    Row r = rowOf(11);
    // A failed system read must stay confined to the system block: the four register groups and
    // Online are published as usual in the same cycles.
    testOk(alarmOf(r, gBpm) == 0 && alarmOf(r, gFpga) == 0 &&
               alarmOf(r, gPll) == 0 && alarmOf(r, gPllMon) == 0 &&
               r.stat[RCVR_VAR_ONLINE] == 0 && r.sevr[RCVR_VAR_ONLINE] == 0 && r.sevr[RCVR_VAR_VERSION] == 0 &&
               r.vers == attachVers,
           "the groups and Online read, without alarm; the version as read "
           "at attach");
    testOk(countOf(out, "Failed to read rcvr MODEL11 sys registers\n") > 0,
           "trace 'Failed to read rcvr MODEL11 sys registers'");

    // The data is set before the mode. Polling goes on meanwhile, and with the order reversed a
    // cycle could read the old block successfully, after which the new one would not be asked for.
    // Bytes 2 to 21 hold 0xa0 plus their index, so a shifted copy is noticed.
    modelSetData(11, RCVR_MSG_SYS_READ,
                 Bytes({ 0x01, 0x02, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,
                         0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1,
                         0xb2, 0xb3, 0xb4, 0xb5 }));
    modelMode(11, RCVR_MSG_SYS_READ, M_OK);
    waitCycles(11, 5);
    park(11);
    // No new cycle is expected, so the result is ignored: this gives the cycle under way up to
    // half a second to end before the total is taken.
    waitCycles(11, 1, 0.5);
    unsigned total = nSeen(11, RCVR_MSG_SYS_READ) - sys0;

    /* every cycle with the block due asked for it once; only the good
     * read, which ended that, requested the register scan */
    testOk(waitFor([&] { return regScans() >= rs0 + 1; }, 5.0) &&
               regScans() == rs0 + 1,
           "register scan requested once, after the good read (%u reads, %g "
           "scans)", total, regScans() - rs0);
    unsigned cycles = seen[11].cycles;
    run(11);
    waitCycles(11, 5);
    park(11);
    // The second condition proves that cycles really ran; without it, an unchanged total could
    // simply mean that nothing was polled.
    testOk(nSeen(11, RCVR_MSG_SYS_READ) - sys0 == total &&
               seen[11].cycles > cycles + 3,
           "after the good read no system read is asked for");

    rcvrLock(rd);
    valid = rd->regSysValid;
    // Indexes 2 and 21 are the two ends of the copied part. Bytes 0 and 1 were sent as 0x01 and
    // 0x02, so zeros there show that they were left out of the copy.
    bool copied = rd->regSysCache[0] == 0 && rd->regSysCache[1] == 0 &&
                  rd->regSysCache[2] == 0xa2 && rd->regSysCache[21] == 0xb5;
    rcvrUnlock(rd);
    testOk(valid && copied, "system block copied from byte 2, bytes 0-1 zero");
    r = rowOf(11);
    /* not the version it was attached with: in alarm */
    testOk(r.vers == 0x0102 && r.stat[RCVR_VAR_VERSION] == STATE_ALARM &&
               r.sevr[RCVR_VAR_VERSION] == MAJOR_ALARM,
           "firmware version 0x0102 from bytes 0-1, in STATE/MAJOR alarm");
}
/* ---------------------------------------------------------------------- */
/* No variable scan list (receiver 9)                                      */

static void testNoVarScan(void)
{
    testDiag("receiver without a variable scan list (receiver 9)");
    modelSet(9, 0x4000);
    // udpTestInit set this receiver's scan list to NULL before its poll thread started, so each
    // cycle has to do without one.
    run(9);
    testOk(waitCycles(9, 4), "polled");
    park(9);
    Row r = rowOf(9);
    // The last PLL word is 0x4000 * 0x100 + 15, which is 0x400000 + 15.
    testOk(r.bpm[1] == 0x4001 && r.pll[15] == 0x400000 + 15 &&
               alarmOf(r, gBpm) == 0,
           "tables filled");
    testOk(nSeen(9, RCVR_MSG_SYS_READ) == 2,
           "the system block was read once by the loop (%u with attaching's)",
           nSeen(9, RCVR_MSG_SYS_READ));
}
/* ---------------------------------------------------------------------- */
/* Period 0: cycles outrun the records                                     */

static void testFastPollScans(void)
{
    testDiag("period 0 (receiver 4): scan requests coalesce, the records end on the last cycle");

    errlogCaptureStart();
    // Drops what was captured so far, so that the text taken at the end belongs to this test.
    errlogTake();
    // Both baselines are taken while the receiver is parked, so scans and cycles are counted over
    // the same stretch.
    double   vc = varScans(4);
    unsigned c0 = seen[4].cycles;
    run(4);
    testOk(waitCycles(4, 3000, 30.0), "period 0: cycles without pause");
    setAccess(4, 0);
    unsigned c;
    // The loop ends once no cycle has begun for 0.3 s. Only then are the cycle count and the table
    // final.
    do {                            /* until the last cycle has ended */
        c = seen[4].cycles;
        epicsThreadSleep(0.3);
    } while (seen[4].cycles != c);
    // Requests made while one is still waiting may merge, so fewer scans than cycles are fine. At
    // least one must happen, and more than one per cycle would be wrong.
    double scans = varScans(4) - vc;
    testOk(scans >= 1 && scans <= c - c0,
           "%.0f variable scans for %u cycles", scans, c - c0);

    // Polling has ended, so this is the value of the last cycle.
    rowLock(4);
    double last = regFpgaCache[4][0];
    rowUnlock(4);
    // The records may still be catching up, hence the wait. If the scan request of the last cycle
    // were lost in the merging, F4 would stay at an older value.
    testOk(waitFor([&] { return counter("F4") == last; }, 5.0),
           "the records read the last cycle's values (%.0f, table %.0f)",
           counter("F4"), last);
    std::string log = errlogTake();
    testOk(log.find("ring buffer full") == std::string::npos,
           "no callback queue overflow: '%s'", esc(log.substr(0, 120)).c_str());
    park(4);
}

/* ---------------------------------------------------------------------- */
/* Time stamps                                                             */

static epicsTimeStamp recordTime(const char *pv)
{
    // dbGetField writes the requested options ahead of the value, so the time stamp member has to
    // come first and the value after it.
    struct {
        DBRtime
        epicsInt32 value;
    } buf;
    DBADDR addr;
    // Both are passed by address because dbGetField also writes to them: the options it could
    // supply and the number of elements it returned.
    long   options = DBR_TIME, n = 1;

    // If the record is not found, the zero time is returned, which the caller does not accept as a
    // match.
    memset(&buf, 0, sizeof(buf));
    if (dbNameToAddr(pv, &addr) == 0)
        dbGetField(&addr, DBR_LONG, &buf, &options, &n, NULL);
    return buf.time;
}

/* Each group's variables carry the time its reply came, in the order the
 * cycle reads them, and a record with TSE -2 takes that time. */
static void testTimeStamps(void)
{
    // The first variable of each group, in the order in which the cycle reads the groups; ts[]
    // below uses the same index.
    static const int firstOf[] = { RCVR_VAR_BPM, RCVR_VAR_FPGA_MON, RCVR_VAR_PLL,
                                   RCVR_VAR_PLL_MON };
    epicsTimeStamp t0, now, ts[4], fpga;

    testDiag("time stamps of the published variables");
    epicsTimeGetCurrent(&t0);
    run(0);
    testOk(waitCycles(0, 2), "receiver 0 polled twice more");
    park(0);
    epicsThreadSleep(0.0);
    rowLock(0);
    for (int g = 0; g < 4; g++)
        ts[g] = rcvrVarEntry(0, firstOf[g])->ts;
    // The last entry of the first and of the last group must have the same time as the group's
    // first entry: one stamp for the whole group.
    bool same = rcvrVarEntry(0, RCVR_VAR_BPM + RCVR_NUM_BPM_REGS - 1)->ts.nsec == ts[0].nsec &&
                rcvrVarEntry(0, RCVR_VAR_PLL_MON + RCVR_NUM_PLL_MON_REGS - 1)->ts.nsec ==
                    ts[3].nsec;
    rowUnlock(0);
    epicsTimeGetCurrent(&now);
    // The first stamp must be later than t0, while the others may equal the one before: "not less
    // than" lets two replies share a clock reading.
    testOk(epicsTimeLessThan(&t0, &ts[0]) && !epicsTimeLessThan(&ts[1], &ts[0]) &&
               !epicsTimeLessThan(&ts[2], &ts[1]) && !epicsTimeLessThan(&ts[3], &ts[2]) &&
               !epicsTimeLessThan(&now, &ts[3]) && same,
           "groups stamped in the order read, within the wait (%.6f %.6f %.6f %.6f s after)",
           epicsTimeDiffInSeconds(&ts[0], &t0), epicsTimeDiffInSeconds(&ts[1], &t0),
           epicsTimeDiffInSeconds(&ts[2], &t0), epicsTimeDiffInSeconds(&ts[3], &t0));
    // Both times are read again on each try, as the record takes its time when it is processed,
    // which can be after the cycle has ended.
    testOk(waitFor([&] {
               // The record is read before the row is locked, so the record's lock and the
               // variable mutex are not held together here.
               epicsTimeStamp r = recordTime("T0");

               rowLock(0);
               fpga = rcvrVarEntry(0, RCVR_VAR_FPGA_MON)->ts;
               rowUnlock(0);
               // The test against 0 keeps two stamps that were never set from counting as equal.
               return r.secPastEpoch == fpga.secPastEpoch && r.nsec == fpga.nsec &&
                      fpga.secPastEpoch != 0;
           }, 5.0),
           "T0 (TSE -2) has its group's time");
    rowLock(0);
    epicsTimeStamp online = rcvrVarOnline(0)->ts, vers = rcvrVarVersion(0)->ts;
    rowUnlock(0);
    // 'now' was taken after parking, so a stamp later than it would not come from the polled
    // cycles.
    testOk(online.secPastEpoch != 0 && vers.secPastEpoch != 0 &&
               !epicsTimeLessThan(&now, &online) && !epicsTimeLessThan(&now, &vers),
           "Online and the version carry a time too");
}

/* ---------------------------------------------------------------------- */
/* Set-up                                                                  */

static void setUp(void)
{
    // Comes first: it registers udpTestInit and fills the default entries of tr, which the lines
    // below then adjust for single receivers.
    pollIocPrepare();
    simCreate();
    // Registers are set between simCreate and simStart, while the simulator does not answer yet.
    sim->setPllReg(0, 5, 0x00abcd);
    sim->setPllReg(0, 15, 0x123456);
    simStart({ 0, 4 });
    // The model ports must exist before their receivers are attached, because attaching already
    // reads the system block through them.
    for (unsigned i : { 5u, 6u, 8u, 9u, 11u }) {
        char port[20];
        snprintf(port, sizeof(port), "MODEL%u", i);
        modelPort(i, port);
    }
    // udpTestInit reads these entries while attaching, so a later change would have no effect. The
    // separate flag is needed because 0 is itself a valid set: no features.
    tr[6].features = true;
    tr[6].featureSet = 0;
    tr[8].features = true;
    tr[8].featureSet = RCVR_FEAT_FPGA_MON;
    tr[9].noVarScan = true;

    errlogCaptureStart();
    /* poll thread priorities: as set when attached, within 0 to 99 */
    defaultPriority = cavRcvrPollPriority;
    // The variable is set around single attach calls: 30 applies to receiver 4, 200 to receiver 5,
    // and the default to those attached after them.
    cavRcvrPollPriority = 30;
    attach(4, "RCVR4", "udpTestInit");
    cavRcvrPollPriority = 200;
    attach(5, "MODEL5", "udpTestInit");
    cavRcvrPollPriority = defaultPriority;
    attach(6, "MODEL6", "udpTestInit");
    attach(8, "MODEL8", "udpTestInit");
    attach(9, "MODEL9", "udpTestInit");
    attach(11, "MODEL11", "udpTestInit");
    attach(0, "RCVR0", "drvRcvrUdpInit");
    /* receiver 0 polls at once; its first cycle recovers the receiver and
     * so lasts more than 1 s: time to see the settings it started with
     * and to shorten its period from 10 s to 1 s */
    initialAcc0 = rcvrSettingGet(settingOf("RcvrAcc%u", 0));
    initialPoll0 = rcvrSettingGet(settingOf("RcvrPoll%u", 0));
    for (unsigned i : { 0u, 4u, 5u, 6u, 8u, 9u, 11u })
        idle(i);

    // Receivers 9 and 11 get no records: 9 has no scan list, and the test of 11 uses only the
    // register scan, whose record sits on receiver 0.
    loadRecords({ 0, 4, 5, 6, 8 }, 0, -1);
}

MAIN(udpPollCycleTest)
{
    // With 0 the number of tests is not fixed in advance, so testDone takes the count that was
    // run.
    testPlan(0);
    setUp();
    // Runs before iocInit, as its checks need only the poll threads and the request counts. The
    // tests after testIocInitOk also read records.
    testEndToEnd();

    testIocInitOk();
    testEndToEndTables();
    testTimeStamps();
    // Must follow testEndToEndTables, which expects firmware 0x0045; from here on receiver 0
    // reports 0x0046.
    testRecoverySysRead();
    testChipId();
    testFeatures();
    testSysRead();
    testNoVarScan();
    testFastPollScans();

    // Names every receiver attached in setUp, so that none is still polling when the IOC shuts
    // down.
    pollIocFinish({ 0, 4, 5, 6, 8, 9, 11 });
    return testDone();
}
