/* simWireTest.cpp - the simulated receiver as a plain UDP client sees it:
 * reply layouts, register writes, the settings-lost flag, faults, late
 * replies and the request log.
 */
#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "cavRcvrSim.h"
#include "simTestUtil.h"

using namespace cavRcvrSim;

namespace {

// Short wait for a reply that must not come.
const double quiet = 0.2;

// True when a reply of 8 header bytes and four 16-bit registers came. The task in the reply is not
// compared, so a late reply to an earlier request would be accepted; tests that leave replies
// behind drain the socket first.
bool bpmRead(UdpClient &c, uint16_t port, Bytes *rep, uint8_t task = 1)
{
    return c.exchange(port, request(msgBpmRead, task), rep) && rep->size() == 16;
}

// Register 0, the CSR, is the first data word, at byte 8. A failed read gives 0xFFFF, a value that
// none of the callers expects, so it shows up as a mismatch.
uint16_t csrOf(UdpClient &c, uint16_t port)
{
    Bytes rep;
    return bpmRead(c, port, &rep) ? getBe16(rep, 8) : 0xFFFF;
}

// The register number travels in the header's addr field and the value as one big-endian data
// word. Success means only that the 8-byte header came back; it does not show that the register
// took the value.
bool bpmWrite(UdpClient &c, uint16_t port, uint16_t reg, uint16_t v)
{
    Bytes rep;
    return c.exchange(port, request(msgBpmWrite, 3, reg, be16(v)), &rep) && rep.size() == 8;
}

// Sends one request of each type and checks length, type, task and cnt of the reply, then looks
// into the data. The later checks depend on the two register writes made by the first rows.
void testReplyLayouts()
{
    testDiag("reply header and length per type, task echoed");
    Simulator sim(1);
    sim.start();
    UdpClient c;
    struct {
        uint8_t type;
        Bytes data;
        // Expected data bytes after the 8-byte header. The cnt in the reply is half of it: a PLL
        // read has 64 data bytes, so it is 72 bytes long with cnt 32.
        size_t replyData;
    } rows[] = {
        {msgBpmWrite, be16(0x1234), 0},
        {msgPllWrite, pllWords({0x0100000a}), 0},
        {msgPllWrite, Bytes(), 0},
        {msgBpmRead, Bytes(), 8},
        {msgPllRead, Bytes(), 64},
        {msgFpgaMonRead, Bytes(), 18},
        {msgSysRead, Bytes(), 22},
        {msgPllMonRead, Bytes(), 16},
    };
    uint8_t task = 250;
    for (auto &row : rows) {
        // Task 0 is left out, as stray datagrams carry it. The eight rows use 251 to 255, then 1,
        // 2 and 3: after 255 the sum wraps to 0 and is replaced by 1.
        task = uint8_t(task + 1) ? uint8_t(task + 1) : 1; // 251..255, then 1..
        Bytes rep;
        // The BPM write, type 1, goes to register 1 and not to register 0, so that the CSR still
        // has its power-up value when it is checked below.
        bool got = c.exchange(sim.port(0), request(row.type, task, row.type == 1 ? 1 : 0, row.data), &rep);
        bool ok = got && rep.size() == 8 + row.replyData && rep[0] == 1 && rep[1] == 0 &&
                  rep[2] == row.type && rep[3] == task && getBe16(rep, 4) == 0 &&
                  getBe16(rep, 6) == row.replyData / 2;
        testOk(ok, "type %u, %zu request data bytes, task %u: %zu-byte reply", row.type,
               row.data.size(), task, 8 + row.replyData);
        if (!ok && got)
            testDiag("got %zu bytes, header %02x %02x %02x %02x cnt %u", rep.size(), rep[0],
                     rep[1], rep[2], rep[3], rep.size() >= 8 ? getBe16(rep, 6) : 0);
    }

    Bytes rep;
    testOk(bpmRead(c, sim.port(0), &rep) && getBe16(rep, 8) == 0x0020 && getBe16(rep, 10) == 0x1234 &&
               getBe16(rep, 12) == 0 && getBe16(rep, 14) == 0,
           "BPM read: CSR 0x0020 after power-up, register 1 as written, 2 and 3 zero");
    // 72 bytes are the header and sixteen 32-bit words. Word 1 holds 0x0a because the row above
    // wrote 0x0100000a, that is register 1, value 0x00000a.
    testOk(c.exchange(sim.port(0), request(msgPllRead, 9), &rep) && rep.size() == 72 &&
               getBe32(rep, 8) == 0x485901 && getBe32(rep, 12) == 0x0a,
           "PLL read: word 0 the chip identity 0x00485901, word 1 as written");
    // The result is kept because two tests look at this one reply; sysOk guards their access to
    // its bytes.
    bool sysOk = c.exchange(sim.port(0), request(msgSysRead, 9), &rep) && rep.size() == 30;
    testOk(sysOk && getBe16(rep, 8) == defaultFirmwareVersion,
           "system block begins with the default firmware version 0x0045");
    // The text occupies the last 10 of the 30 bytes, from byte 20 on. The serial number is the
    // second data word, at byte 10.
    testOk(sysOk && std::string(rep.begin() + 20, rep.end()) == "CAVRCVRSIM" &&
               getBe16(rep, 10) == 0x5300,
           "system block: serial 0x5300 for receiver 0, text CAVRCVRSIM at the end");
    sim.setFirmwareVersion(0, 0x0102);
    testOk(c.exchange(sim.port(0), request(msgSysRead, 9), &rep) && rep.size() == 30 &&
               rep[8] == 0x01 && rep[9] == 0x02,
           "firmware version 0x0102 goes out as bytes 0x01, 0x02");

    // monitoring registers move: register 0 counts the reads
    Bytes a, b;
    // Both replies are kept, in a and b, because the test compares the counter of one read with
    // that of the next.
    bool got = c.exchange(sim.port(0), request(msgFpgaMonRead, 5), &a) &&
               c.exchange(sim.port(0), request(msgFpgaMonRead, 6), &b) && a.size() == 26 &&
               b.size() == 26;
    // The sum is cut to 16 bits before the comparison, so a counter that goes from 0xFFFF to 0
    // still counts as one step.
    testOk(got && getBe16(b, 8) == uint16_t(getBe16(a, 8) + 1),
           "FPGA monitoring register 0 advances by one per read");
    got = c.exchange(sim.port(0), request(msgPllMonRead, 5), &a) &&
          c.exchange(sim.port(0), request(msgPllMonRead, 6), &b) && a.size() == 24 && b.size() == 24;
    testOk(got && getBe16(b, 8) == uint16_t(getBe16(a, 8) + 1) && getBe16(b, 10) > 900 &&
               getBe16(b, 10) < 1300,
           "PLL monitoring register 0 advances; register 1 near its level 1100");
}

// Writes over the wire and checks the result twice, in read replies and through the Simulator's
// accessors. The second receiver gets no requests and shows that registers are not shared.
void testWrites()
{
    testDiag("BPM and PLL writes change what reads return");
    Simulator sim(2);
    sim.start();
    UdpClient c;
    uint16_t p = sim.port(0);

    testOk1(bpmWrite(c, p, 1, 0x1234) && bpmWrite(c, p, 3, 0xBEEF));
    testOk1(bpmWrite(c, p, 7, 0x5555)); // answered, ignored
    Bytes rep;
    testOk(bpmRead(c, p, &rep) && getBe16(rep, 10) == 0x1234 && getBe16(rep, 12) == 0 &&
               getBe16(rep, 14) == 0xBEEF,
           "BPM read returns registers 1 and 3 as written, 2 untouched");
    testOk1(sim.bpmReg(0, 1) == 0x1234 && sim.bpmReg(0, 3) == 0xBEEF);
    testOk(sim.bpmReg(1, 1) == 0 && sim.bpmReg(1, 3) == 0, "receiver 1 keeps its own registers");

    // (reg << 24) | value; register 0 and numbers above 15 ignored
    Bytes words = pllWords({0x0100000a, 0x0FABCDEF, 0x00111111, 0x14000005, 0x05FFFFFF});
    // Traced word by word: register 1 gets 0x0a, register 15 gets 0xABCDEF, the word for register
    // 0 is dropped, 0x14 is register 20 and is dropped too, and register 5 gets 0xFFFFFF.
    testOk(c.exchange(p, request(msgPllWrite, 4, 0, words), &rep) && rep.size() == 8,
           "PLL write of 5 words answered with a bare header");
    bool got = c.exchange(p, request(msgPllRead, 4), &rep) && rep.size() == 72;
    testOk(got && getBe32(rep, 8 + 4 * 1) == 0x0a, "PLL register 1 = 0x00000a");
    testOk(got && getBe32(rep, 8 + 4 * 15) == 0xABCDEF, "PLL register 15 = 0xabcdef");
    testOk(got && getBe32(rep, 8 + 4 * 5) == 0xFFFFFF, "PLL register 5 = 0xffffff");
    testOk(got && getBe32(rep, 8) == 0x485901, "PLL register 0 still reads the chip identity");
    // Counts nonzero registers among 2 to 14, leaving out 5. It would also notice register number
    // 0x14 being cut to four bits, which would put the value 5 into register 4. Testing got in the
    // loop condition keeps a missing reply from being indexed.
    int others = 0;
    for (int i = 2; got && i < 15; i++)
        others += i != 5 && getBe32(rep, 8 + 4 * size_t(i)) != 0;
    testOk(got && others == 0, "no other PLL register changed");
    testOk1(sim.pllReg(0, 15) == 0xABCDEF && sim.pllReg(0, 0) == 0x485901);

    // cnt decides how many words are decoded
    Bytes two = pllWords({0x02000001, 0x03000002});
    // request() sets cnt to 4 here, the 8 data bytes counted in 16-bit units. Byte 7 is the low
    // byte of cnt; with 2 in it only the first 4 bytes, one PLL word, are announced.
    Bytes req = request(msgPllWrite, 5, 0, two);
    req[7] = 2; // one word by cnt, two present
    testOk(c.exchange(p, req, &rep) && rep.size() == 8 && sim.pllReg(0, 2) == 1 &&
               sim.pllReg(0, 3) == 0,
           "a PLL write with cnt 2 decodes one word though two are present");

    // Register 0 cannot be changed by a PLL write, so the identity is replaced through the
    // Simulator.
    sim.setChipId(0, 0x123456);
    testOk(c.exchange(p, request(msgPllRead, 6), &rep) && rep.size() == 72 &&
               getBe32(rep, 8) == 0x123456,
           "a corrupted chip identity is what PLL register 0 reads");
}

// Follows the flag, bit 0x0020 of the CSR, through writes, an outage, a power-up and a direct
// register change. The steps build on each other: each table row starts with the flag as the row
// before left it.
void testSettingsLost()
{
    testDiag("CSR settings-lost flag");
    Simulator sim(1);
    sim.start();
    UdpClient c;
    uint16_t p = sim.port(0);
    testOk1(sim.settingsLost(0));

    // a CSR write and the CSR read back after it, in order
    struct {
        uint16_t write;
        uint16_t read;
    } rows[] = {
        {0x0020, 0x0020}, // the attach write: the flag stays
        {0x0001, 0x0021}, // other bits read back, the flag stays
        {0x0000, 0x0020}, // writing without 0x0020 does not clear it
        {0x0024, 0x0000}, // the end of a recovery clears it
        {0x0020, 0x0000}, // writing 0x0020 does not set it
        {0x0013, 0x0013},
        {0x0004, 0x0000}, // 0x0004 is a command, not kept
    };
    // The flag begins set. Writing 0x0001 reads back 0x0021, since the flag is added to the stored
    // bits. Only the row with 0x0020 and 0x0004 together, 0x0024, clears it, and from then on
    // writing 0x0020 reads back 0.
    for (auto &row : rows) {
        // A write that gets no answer also yields 0xFFFF, so the row fails without reading an old
        // value back.
        uint16_t got = bpmWrite(c, p, 0, row.write) ? csrOf(c, p) : 0xFFFF;
        testOk(got == row.read, "CSR write 0x%04x reads back 0x%04x (got 0x%04x)", row.write,
               row.read, got);
    }

    // Puts nonzero values into a BPM and a PLL register, so that the reset after the outage can be
    // seen.
    testOk1(bpmWrite(c, p, 2, 0x0777) && sim.bpmReg(0, 2) == 0x0777);
    Bytes rep;
    testOk1(c.exchange(p, request(msgPllWrite, 2, 0, pllWords({0x04000044})), &rep) &&
            sim.pllReg(0, 4) == 0x44);
    sim.beginOutage(0);
    testOk(!c.exchange(p, request(msgBpmRead, 8), &rep, quiet), "no reply during an outage");
    // The register still holds 0x0777 here: beginning an outage only stops the receiver from
    // processing requests, and the reset to defaults comes with endOutage().
    testOk(!c.exchange(p, request(msgBpmWrite, 8, 2, be16(0x0999)), &rep, quiet) &&
               sim.bpmReg(0, 2) == 0x0777,
           "a write during an outage is neither answered nor applied");
    sim.endOutage(0);
    testOk(csrOf(c, p) == 0x0020 && sim.settingsLost(0), "after the outage the CSR reads 0x0020");
    testOk(sim.bpmReg(0, 2) == 0 && sim.pllReg(0, 4) == 0 && sim.pllReg(0, 0) == 0x485901,
           "after the outage BPM and PLL registers are back at their defaults");

    // The flag has to be cleared first; otherwise the power-up below would have nothing visible to
    // set.
    testOk1(bpmWrite(c, p, 0, 0x0024) && !sim.settingsLost(0));
    sim.powerUp(0);
    testOk(csrOf(c, p) == 0x0020, "power-up sets the flag again");
    // Unlike a CSR write over the wire, this call takes the flag straight from the value. The same
    // 0x0001 sent as a request would have left the flag set and read back 0x0021.
    sim.setBpmReg(0, 0, 0x0001);
    testOk(csrOf(c, p) == 0x0001 && !sim.settingsLost(0), "setBpmReg on the CSR sets the flag from bit 0x0020");
}

// Switches on one fault at a time and back off before the next, on one receiver. Register 1 is
// never successfully written here, which the malformed write near the end relies on when it
// expects 0.
void testFaults()
{
    testDiag("faults");
    Simulator sim(1);
    UdpClient c;
    uint16_t p = sim.port(0);
    // Stray datagrams go to the last client, and no request has been received yet, so the number
    // sent is 0.
    testOk(sim.sendStray(0, 3) == 0, "no stray datagrams before any client");
    sim.start();
    Bytes rep;

    sim.setSilent(0, true);
    testOk(!c.exchange(p, request(msgBpmWrite, 1, 1, be16(0x4242)), &rep, quiet),
           "silent: no reply");
    testOk(sim.bpmReg(0, 1) == 0, "silent: the write was not applied");
    sim.setSilent(0, false);
    testOk1(bpmRead(c, p, &rep, 2));

    sim.setWrongTask(0, true);
    // The wrong task is the right one plus one. After 255 it continues with 1, since 0 would make
    // the reply look like a stray.
    testOk(c.exchange(p, request(msgBpmRead, 10), &rep) && rep.size() == 16 && rep[3] == 11,
           "wrong task: 10 answered with 11");
    testOk(c.exchange(p, request(msgBpmRead, 255), &rep) && rep.size() == 16 && rep[3] == 1,
           "wrong task: 255 answered with 1");
    sim.setWrongTask(0, false);

    // The length is the normal one plus delta, but not below 0: a BPM read gives 16 - 1 = 15 or 16
    // + 3 = 19 bytes, and with -100 an empty datagram. An empty datagram still counts as received.
    struct {
        int delta;
        uint8_t type;
        size_t length;
    } lens[] = {
        {-1, msgBpmRead, 15}, {3, msgBpmRead, 19}, {-100, msgBpmRead, 0},
        {2, msgBpmWrite, 10}, {0, msgPllRead, 72},
    };
    for (auto &l : lens) {
        sim.setReplyLengthDelta(0, l.delta);
        // A BPM write without data would be malformed and get no reply at all, so this type needs
        // a value. It writes 0 to register 2.
        Bytes data = l.type == msgBpmWrite ? be16(0) : Bytes();
        bool got = c.exchange(p, request(l.type, 20, 2, data), &rep);
        bool padOk = true;
        // Starts at the end of the normal reply, so only added bytes are examined, and they must
        // be zero. For a shortened reply the loop does not run.
        for (size_t i = 8 + size_t(replyDataBytes(l.type)); got && i < rep.size(); i++)
            padOk = padOk && rep[i] == 0;
        testOk(got && rep.size() == l.length && padOk, "reply length delta %d on type %u: %zu bytes",
               l.delta, l.type, l.length);
    }
    sim.setReplyLengthDelta(0, 0);

    c.drain();
    testOk(sim.sendStray(0, 3) == 3, "three stray datagrams sent");
    int strays = 0;
    // Ends when no datagram has come for the quiet time. Datagrams of another shape are read but
    // not counted.
    while (c.recv(&rep, quiet))
        strays += rep.size() == 16 && rep[2] == msgBpmRead && rep[3] == 0;
    testOk(strays == 3, "the last client got three 16-byte BPM replies with task 0 (%d)", strays);

    // drop: the share of answered requests, in a burst
    struct {
        // A share of 0.5 should answer about 200 of 400. With independent draws the standard
        // deviation is 10, so limits 60 away on either side practically never fail by chance. The
        // shares 0 and 1 must be exact.
        double share;
        size_t lo, hi;
    } drops[] = {{0.0, 400, 400}, {0.5, 140, 260}, {1.0, 0, 0}};
    for (auto &d : drops) {
        sim.setDropShare(0, d.share);
        sim.clearRequests(0);
        c.drain();
        // in batches of 50, so that no socket buffer overflows
        bool all = true;
        size_t answered = 0, received = 0;
        for (int i = 0; i < 400; i += 50) {
            // Tasks run from 1 to 255 and start over at 1: k = 254 gives 255 and k = 255 gives 1,
            // so 0 is not used.
            for (int k = i; k < i + 50; k++)
                c.send(p, request(msgBpmRead, uint8_t(1 + k % 255)));
            // Once the simulator has counted the whole batch, its log tells how many replies to
            // expect.
            all = all && sim.waitRequestCount(0, size_t(i + 50), 2.0);
            answered = 0;
            // Counted anew over the log, which therefore has to hold all 400 requests; the result
            // covers the earlier batches too and is compared with the running total in received.
            for (auto &q : sim.requests(0))
                answered += q.answered;
            // Collects the replies of this batch before the next is sent. A lost reply ends the
            // loop after one second and shows as received below answered.
            while (received < answered && c.recv(&rep, 1.0))
                received++;
        }
        testOk(all && answered >= d.lo && answered <= d.hi && received == answered,
               "drop share %.1f: %zu of 400 answered, %zu replies received", d.share, answered,
               received);
    }
    sim.setDropShare(0, 0);

    // malformed requests: logged, never answered
    sim.clearRequests(0);
    c.drain();
    // Shorter than the 8-byte header, so the request cannot be parsed completely.
    Bytes shortReq = {1, 0, msgBpmRead, 7, 0};
    Bytes unknown = request(7, 7);
    Bytes bareWrite = request(msgBpmWrite, 7, 1);
    testOk(!c.exchange(p, shortReq, &rep, quiet), "a 5-byte datagram gets no reply");
    testOk(!c.exchange(p, unknown, &rep, quiet), "type 7 gets no reply");
    testOk(!c.exchange(p, bareWrite, &rep, quiet) && sim.bpmReg(0, 1) == 0,
           "a BPM write without data gets no reply and changes nothing");
    auto log = sim.requests(0);
    // The size is checked before the entries are indexed. The order of the entries is that of the
    // three sends.
    testOk(log.size() == 3 && log[0].malformed && log[1].malformed && log[2].malformed &&
               log[0].size == 5 && log[1].type == 7 && !log[2].answered,
           "the three are logged as malformed");
}

// A reply of a burst: the request it answers (0, 1, ...), seconds since
// that request was sent and since the first one was.
struct Arrival {
    int k;
    double lag, at;
};

// n BPM reads sent back to back (tasks 1..n); their replies as they come,
// until all have come or wait seconds have passed.
std::vector<Arrival> burst(UdpClient &c, uint16_t port, int n, double wait)
{
    // Send times by request index, needed because replies may come back in another order.
    std::vector<double> sent(size_t(n), 0);
    for (int k = 0; k < n; k++) {
        // Taken before the send, so a measured lag can only be longer than the true one and a
        // lower limit on it stays valid.
        sent[size_t(k)] = monoNow();
        // The task carries the index, as 1 + k, and is what ties a reply to its request. It is one
        // byte, so n must not exceed 255.
        c.send(port, request(msgBpmRead, uint8_t(1 + k)));
    }
    double deadline = monoNow() + wait;
    std::vector<Arrival> got;
    Bytes rep;
    while (int(got.size()) < n) {
        double left = deadline - monoNow();
        // Each wait gets only the time left, so the limit holds for the whole burst and not for
        // each reply. On expiry the caller gets fewer than n entries.
        if (left <= 0 || !c.recv(&rep, left))
            break;
        double t = monoNow();
        // Undoes the 1 + k of the request. A reply of the wrong size becomes -1 and is skipped by
        // the range test below.
        int k = rep.size() == 16 ? rep[3] - 1 : -1;
        if (k >= 0 && k < n)
            got.push_back({k, t - sent[size_t(k)], t - sent[0]});
    }
    return got;
}

// Sends bursts with each timing setting and judges them by the lags measured, then looks at a
// single delayed write and at a stop while a reply is pending.
void testReplyTiming()
{
    testDiag("late replies: the delay, each reply on its own, and the serve time");
    Simulator sim(1);
    sim.start();
    UdpClient c;
    uint16_t p = sim.port(0);

    struct {
        const char *what;
        double delay, jitter, serve;
        int n;
        double minLag;    // each reply at least this late after its request,
        double step;      // and this much more for each request before it
        double allBy;     // all replies within this of the first request (0: any time)
        double minSpread; // the lags spread over at least this
        bool inOrder;     // the replies come in the order of their requests
    } rows[] = {
        // a serving delay would answer the fifth after 2 s
        {"delay 0.4: each reply late by it, the burst answered at once", 0.4, 0, 0, 5, 0.4, 0, 0.8, 0, true},
        {"delay 0.3 +- 0.2: the lags spread, replies overtake", 0.3, 0.2, 0, 20, 0.1, 0, 0.9, 0.1, false},
        {"servetime 0.3: one reply after the other, the rest wait", 0, 0, 0.3, 3, 0.3, 0.3, 0, 0, true},
    };
    // The limits follow from the settings. With a delay of 0.3 and a jitter of 0.2 the lags lie
    // between 0.1 and 0.5 s, so twenty replies must all come within 0.9 s. With a serve time of
    // 0.3 the replies queue, and the third is due after 0.9 s at the earliest.
    for (auto &row : rows) {
        sim.setDelay(0, row.delay, row.jitter);
        sim.setServeTime(0, row.serve);
        std::vector<Arrival> got = burst(c, p, row.n, 5.0);
        bool late = true, inOrder = true, allBy = true;
        double lo = 1e9, hi = 0, last = 0;
        for (size_t i = 0; i < got.size(); i++) {
            const Arrival &a = got[i];
            // For the serve time row, request k = 2 needs a lag of at least 0.3 + 0.3 * 2 = 0.9 s;
            // with a step of 0 the limit is the same for the whole burst.
            late = late && a.lag >= row.minLag + row.step * a.k;
            inOrder = inOrder && a.k == int(i);
            lo = std::min(lo, a.lag);
            hi = std::max(hi, a.lag);
            last = std::max(last, a.at);
        }
        if (row.allBy > 0)
            allBy = last < row.allBy;
        // The count matters most: the flags start out true and would stay true if no reply came.
        // The order must match in both directions, so the jitter row fails when its replies happen
        // to arrive in order.
        bool ok = int(got.size()) == row.n && late && allBy && hi - lo >= row.minSpread &&
                  inOrder == row.inOrder;
        testOk(ok, "%s (%zu/%d replies, lags %.3f to %.3f s, the last %.3f s after the "
               "first request, %s)", row.what, got.size(), row.n, lo, hi, last,
               inOrder ? "in order" : "out of order");
        // Both settings go back to 0 and the socket is emptied, so the next row is measured
        // without leftovers.
        sim.setDelay(0, 0);
        sim.setServeTime(0, 0);
        c.drain();
    }

    // the request is processed when it comes; only its reply waits
    sim.setDelay(0, 0.5);
    sim.clearRequests(0);
    Bytes rep;
    double t0 = monoNow();
    c.send(p, request(msgBpmWrite, 7, 1, be16(0x0777)));
    bool written = false;
    // Gives up after 0.4 s, before the reply is due at 0.5 s, so a value found here was written
    // while the reply was still waiting.
    while (!written && monoNow() < t0 + 0.4) {
        written = sim.bpmReg(0, 1) == 0x0777;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A timeout of 0 only looks whether something is there already. An early reply would be
    // consumed here and the test would fail.
    bool early = c.recv(&rep, 0);
    bool replied = c.recv(&rep, 2.0) && rep.size() == 8 && rep[3] == 7;
    testOk(written && !early && replied && monoNow() - t0 >= 0.5,
           "a delayed write is in the register before its reply leaves");

    // a stop drops the replies on their way
    c.send(p, request(msgBpmRead, 8));
    // The count since clearRequests() is 2 with the write before. Waiting for it makes sure that
    // the read was taken in and its reply scheduled before stop() is called.
    bool came = sim.waitRequestCount(0, 2, 2.0);
    sim.stop();
    // The wait of 1 s is longer than the 0.5 s delay, so a reply that survived the stop would be
    // seen. The reply count of 1 is the write's; a dropped reply is not counted.
    testOk(came && !c.recv(&rep, 1.0) && sim.replyCount(0) == 1,
           "a stop drops the delayed reply it finds on its way");
    sim.start();
    sim.setDelay(0, 0);
    // Task 9 in the reply shows that it belongs to this request and is not the dropped reply to
    // task 8.
    testOk(c.exchange(p, request(msgBpmRead, 9), &rep) && rep[3] == 9,
           "started again, the receiver answers at once");
}

void testRequestLog()
{
    testDiag("request log");
    // The last argument limits the log to 5 entries, few enough for the eight requests below to
    // overflow it.
    Simulator sim(1, 0, 5);
    sim.start();
    UdpClient c;
    uint16_t p = sim.port(0);
    Bytes rep;
    double t0 = monoNow();
    Bytes words = pllWords({0x0100000a, 0x02000bcd});
    c.exchange(p, request(msgBpmWrite, 11, 3, be16(0x0024)), &rep);
    c.exchange(p, request(msgPllWrite, 12, 0, words), &rep);
    sim.setSilent(0, true);
    // The request must be processed while the receiver is silent. Waiting out the quiet time
    // before silence is lifted makes sure of that.
    c.exchange(p, request(msgBpmRead, 13), &rep, quiet);
    sim.setSilent(0, false);
    c.exchange(p, request(msgSysRead, 14), &rep);
    double t1 = monoNow();

    auto log = sim.requests(0);
    bool ok = log.size() == 4;
    testOk(ok, "4 requests logged (%zu)", log.size());
    // The entries are indexed only when all four are there.
    if (ok) {
        // The size is 10, the 8-byte header and one 16-bit value, and cnt is 1. In the PLL write
        // after it, two 32-bit words make cnt 4.
        testOk(log[0].type == 1 && log[0].task == 11 && log[0].addr == 3 && log[0].cnt == 1 &&
                   log[0].payload == be16(0x0024) && log[0].size == 10 && log[0].vers == 1 &&
                   log[0].answered,
               "BPM write logged with its address, cnt and value");
        testOk(log[1].type == 2 && log[1].task == 12 && log[1].cnt == 4 && log[1].payload == words,
               "PLL write logged with its words");
        testOk(log[2].type == 65 && log[2].task == 13 && !log[2].answered,
               "the unanswered BPM read is logged, marked unanswered");
        testOk(log[3].type == 100 && log[3].task == 14 && log[3].answered, "system read last");
        // monoNow() reads the same clock that stamps the log, so t0 and t1 must enclose the times
        // of the entries.
        bool times = log[0].time >= t0 && log[3].time <= t1;
        for (size_t i = 1; i < log.size(); i++)
            times = times && log[i].time >= log[i - 1].time;
        testOk(times, "times are steady-clock seconds, in order");
        testOk(formatRequest(log[0]).find("type=1 task=11 addr=3 cnt=1 size=10 answered data=0024") !=
                   std::string::npos,
               "formatted: %s", formatRequest(log[0]).c_str());
    }

    // Tasks 20 to 23 bring the total to 8. The log then drops tasks 11, 12 and 13 and keeps 14 and
    // these four.
    for (int i = 0; i < 4; i++)
        c.exchange(p, request(msgBpmRead, uint8_t(20 + i)), &rep);
    log = sim.requests(0);
    testOk(sim.requestCount(0) == 8 && log.size() == 5 && log.front().task == 14 &&
               log.back().task == 23,
           "a log of 5 keeps the last 5 of 8, oldest first; the count is 8");
    // One less than the requests, because the silent receiver did not answer task 13.
    testOk1(sim.replyCount(0) == 7);
    sim.clearRequests(0);
    testOk1(sim.requests(0).empty() && sim.requestCount(0) == 0 && sim.replyCount(0) == 0);

    sim.stop();
    // The socket stays open while the receiver is stopped, so this request is kept there and
    // answered after the restart, as the next test shows.
    testOk(!c.exchange(p, request(msgBpmRead, 40), &rep, quiet), "stopped: no reply");
    sim.start();
    testOk(c.recv(&rep, 2.0) && rep.size() == 16 && rep[3] == 40,
           "started again: the request that waited in the socket is answered");
    testOk(c.exchange(p, request(msgBpmRead, 41), &rep) && rep[3] == 41, "and new ones too");
    // The log was cleared before the stop, so exactly these two entries may be in it.
    log = sim.requests(0);
    testOk(log.size() == 2 && log[0].task == 40 && log[1].task == 41,
           "the stop's wake-up datagrams are not logged");
}

// Needs a port whose successor is free as well. Each attempt takes a port that was free a moment
// ago and lets the Simulator try to bind both; if that fails, its exception leads to the next
// attempt.
void testPorts()
{
    testDiag("receivers on chosen ports");
    // two consecutive free ports, found by trying
    for (int attempt = 0; attempt < 20; attempt++) {
        uint16_t base;
        {
            // The inner block closes the probe socket before the Simulator is created, which could
            // not bind the port otherwise.
            UdpClient probe;
            base = probe.port();
        }
        // Leaves room above base, so that base + 1 is still a valid 16-bit port number.
        if (base > 65000)
            continue;
        try {
            Simulator sim(2, base);
            sim.start();
            UdpClient c;
            Bytes rep;
            testOk(sim.port(0) == base && sim.port(1) == base + 1, "ports %u and %u", base, base + 1);
            sim.setFirmwareVersion(1, 0x0077);
            testOk(c.exchange(base + 1, request(msgSysRead, 3), &rep) && rep.size() == 30 &&
                       getBe16(rep, 8) == 0x0077 && getBe16(rep, 10) == 0x5301,
                   "receiver 1 answers on the second port");
            bool clash = false;
            // This exception is expected and has to be caught here; if it reached the outer
            // handler it would be taken for a failed attempt and the tests would run again.
            try {
                Simulator other(1, base);
            } catch (const std::runtime_error &e) {
                clash = std::string(e.what()).find("cannot bind") != std::string::npos;
            }
            testOk(clash, "a port in use is refused with an exception");
            // Only a complete run returns here; after 20 failed attempts the loop ends and the
            // test aborts.
            return;
        } catch (const std::runtime_error &) {
        }
    }
    testAbort("no two consecutive free ports found");
}

void testAddress()
{
    testDiag("the address the receivers bind");
    bool refused = false;
    try {
        // 300 does not fit into one part of an IPv4 address. The error is a std::invalid_argument,
        // unlike the std::runtime_error for a port that cannot be bound, and its text must repeat
        // the address.
        Simulator sim(1, 0, defaultLogSize, "10.203.0.300");
    } catch (const std::invalid_argument &e) {
        refused = std::string(e.what()).find("not an IPv4 address: 10.203.0.300") !=
                  std::string::npos;
    }
    testOk(refused, "a malformed address is refused with an exception naming it");
    refused = false;
    try {
        Simulator sim(1, 0, defaultLogSize, "localhost");
    } catch (const std::invalid_argument &) {
        refused = true;
    }
    testOk(refused, "a host name is refused: the address is taken as it is written");

    // 127.0.0.2 is loopback too, so the test needs no network of its own
    Simulator sim(1, 0, defaultLogSize, "127.0.0.2");
    sim.start();
    UdpClient c;
    Bytes rep;
    // The 1 is added in host byte order and the sum converted afterwards; adding it to the
    // converted value would change a different byte on a little-endian machine.
    in_addr_t other = htonl(INADDR_LOOPBACK + 1);
    testOk(c.exchange(sim.port(0), request(msgBpmRead, 9), &rep, 1.0, other) && rep.size() == 16,
           "a receiver bound to 127.0.0.2 answers there");
    c.drain();
    // The same port number, but exchange() now uses its default address 127.0.0.1. A receiver
    // bound to every address would answer here too.
    testOk(!c.exchange(sim.port(0), request(msgBpmRead, 10), &rep, 0.3),
           "and not on 127.0.0.1");
}

} // namespace

MAIN(simWireTest)
{
    // A plan of 0 leaves the number of tests open. The functions can run in any order, as each
    // creates its own Simulator and client.
    testPlan(0);
    testReplyLayouts();
    testWrites();
    testSettingsLost();
    testFaults();
    testReplyTiming();
    testRequestLog();
    testPorts();
    testAddress();
    return testDone();
}
