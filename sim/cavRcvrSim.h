/* cavRcvrSim.h - a simulator of cavity BPM receivers, for tests, benchmarks
 * and demos. It plays the receiver side of the UDP request/reply protocol.
 *
 * Receiver model
 * --------------
 * Every receiver owns one UDP socket bound to 127.0.0.1 (or to the address
 * the simulator is given, for receivers on a test network of their own) and
 * one thread that serves it; one more thread sends the delayed replies of
 * all receivers. The control socket is always on 127.0.0.1.
 * A request is an 8-byte header (vers, id, type, task, addr BE, cnt BE)
 * followed by data. A reply has the same header layout: vers 1, id 0, the
 * request's type and task byte echoed, addr 0, cnt = data bytes / 2,
 * followed by the reply data:
 *
 *   type   request                         reply data
 *     1    BPM write: addr = register,     none (header only, cnt 0)
 *          2 data bytes = value BE
 *     2    PLL write: 0..16 words BE,      none (header only, cnt 0)
 *          word = (reg << 24) | value
 *          (reg in bits 31..24, value in
 *          bits 23..0)
 *    65    BPM read                        8 bytes: BPM registers 0..3, 16-bit BE
 *    66    PLL read                        64 bytes: PLL registers 0..15, 32-bit BE
 *    99    FPGA monitoring read            18 bytes: 9 x 16-bit BE
 *   100    system block read               22 bytes, see below
 *   102    PLL monitoring read             16 bytes: 8 x 16-bit BE
 *
 * Anything else (unknown type, a datagram shorter than the header, a BPM write
 * with less than 2 data bytes) gets no reply; it is logged as malformed.
 * Replies go only to the source of the request.
 *
 * BPM registers 0..3 (16-bit). Register 0 is the CSR. Its bit 0x0020 as read
 * back is the receiver's own "settings lost" flag: set at power-up and at the
 * end of an outage, never an echo of what was written. A CSR write with bit
 * 0x0004 set clears the flag. The other CSR bits read back as last written,
 * without 0x0020 and 0x0004 (0x0004 is a command, not a state). A write to a
 * BPM register above 3 is answered and ignored.
 *
 * PLL registers 0..15, 24-bit values, read back with the top byte 0. Register
 * 0 always reads as the chip identity 0x485901 (setChipId() changes what it
 * reads, as a fault); writes to it are ignored. PLL write words for register
 * numbers above 15 are ignored; the number of words decoded is the smaller of
 * cnt / 2 and the data bytes present, divided by 4.
 *
 * FPGA monitoring register 0 and PLL monitoring register 0 count the reads of
 * their group (16-bit, wrapping); the other monitoring registers follow slow
 * sines (period 60 s) around fixed levels, so a poller sees them move:
 *   FPGA i (1..8): 2000 + 100*i + 50*sin(2*pi*t/60 + i)
 *   PLL  i (1..7): 1000 + 100*i + 25*sin(2*pi*t/60 + i)
 *
 * System block (22 bytes): bytes 0-1 firmware version BE (default 0x0045,
 * kept across power-ups), bytes 2-3 serial number 0x5300 + receiver number,
 * bytes 4-7 build date 0x20240115 (BCD, BE), bytes 8-11 seconds since the
 * last power-up (BE), bytes 12-21 the text "CAVRCVRSIM".
 *
 * Power-up defaults (construction, powerUp(), end of an outage): BPM registers
 * 0..3 = 0 (so the CSR reads 0x0020: settings lost), PLL registers 1..15 = 0,
 * monitoring read counters 0, uptime 0. Firmware version, chip identity and
 * fault switches are not changed by a power-up.
 *
 * Faults (each switchable at any time, per receiver):
 *   silent     requests are logged but neither processed nor answered (deaf
 *              and mute, as with a cut cable)
 *   drop       the given share (0..1) of replies is not sent; the request is
 *              processed (the reply is lost on the way back)
 *   delay      each reply is sent seconds +- jitter (uniform, never below
 *              0) after its request came, on its own: the request is
 *              processed when it comes, the receiver goes on serving at
 *              once, and replies may overtake each other (a network's
 *              latency). A stop drops the replies still on their way.
 *   servetime  each request takes that many seconds to serve: its reply
 *              goes out then, and the requests that came meanwhile wait
 *              behind it, so a backlog builds when they come faster (a
 *              slow device). With a delay as well, the delay counts from
 *              the end of the serve time.
 *   wrongtask  replies carry task + 1 (255 -> 1) instead of the echo
 *   replylen   replies are cut by -delta bytes (delta < 0, down to 0 bytes) or
 *              padded with delta zero bytes (delta > 0, up to 1024)
 *   stray      sends count unsolicited 16-byte BPM read replies with task id 0
 *              (which no request ever carries) to the last client
 *   outage     beginOutage: like silent; endOutage: power-up defaults,
 *              settings lost, answering again
 *   chipid     PLL register 0 reads as the given 24-bit value
 *
 * Request log: every datagram received is logged (type, addr, task, cnt,
 * payload, time, ...), answered or not, in a ring of the last logSize entries
 * per receiver (payloads beyond 80 bytes are cut in the log; size keeps the
 * datagram's full length). Times are seconds of std::chrono::steady_clock.
 *
 * Text commands (command(), the program's stdin and the control socket), one
 * reply each, starting "ok" or "error":
 *   silent r on|off        drop r share          delay r seconds [jitter]
 *   servetime r seconds    wrongtask r on|off    replylen r delta
 *   stray r count
 *   outage r begin|end     powerup r             fwversion r value
 *   chipid r value         set bpm r reg value   set pll r reg value
 *   get bpm r reg          get pll r reg         lost r
 *   requests r             replies r             log r [n]
 *   clearlog r             ports                 help
 *   quit
 * Numbers may be decimal or 0x-prefixed hex. "log r [n]" answers
 * "ok <k>" followed by k lines, the last k (<= n, default 10) requests, oldest
 * first.
 */
#ifndef CAV_RCVR_SIM_H
#define CAV_RCVR_SIM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cavRcvrSim {

// message types
constexpr uint8_t msgBpmWrite = 1;
constexpr uint8_t msgPllWrite = 2;
constexpr uint8_t msgBpmRead = 65;
constexpr uint8_t msgPllRead = 66;
constexpr uint8_t msgFpgaMonRead = 99;
constexpr uint8_t msgSysRead = 100;
constexpr uint8_t msgPllMonRead = 102;

constexpr size_t headerSize = 8;
constexpr int numBpmRegs = 4;
constexpr int numPllRegs = 16;
constexpr int numFpgaMonRegs = 9;
constexpr int numPllMonRegs = 8;
constexpr size_t sysBlockSize = 22;

constexpr uint16_t csrSettingsLost = 0x0020; // as read back: settings lost
constexpr uint16_t csrClearLost = 0x0004;    // written: settings restored
constexpr uint32_t pllChipId = 0x485901;
constexpr uint16_t defaultFirmwareVersion = 0x0045;

constexpr size_t defaultLogSize = 10000;
constexpr size_t logPayloadMax = 80;

// Reply data bytes for a request type; -1 for a type the receiver ignores.
int replyDataBytes(uint8_t type);

// One logged request, as received.
struct Request {
    uint8_t type = 0;
    uint16_t addr = 0;           // host order
    uint8_t task = 0;
    uint16_t cnt = 0;            // host order
    std::vector<uint8_t> payload; // bytes after the header (cut at logPayloadMax)
    double time = 0;             // steady_clock seconds at reception
    uint8_t vers = 0;
    uint8_t id = 0;
    size_t size = 0;             // datagram length in bytes
    bool answered = false;       // a reply was sent (or is on its way)
    bool malformed = false;      // unknown type or too short: never answered
};

// Formats a request as one log line (used by "log" and --log).
std::string formatRequest(const Request &q);

class Simulator {
public:
    // n receivers, each on its own UDP socket bound to address (an IPv4
    // address in dotted form, 127.0.0.1 unless given; bound here, so port()
    // is known before start()); firstPort 0 = ephemeral ports, otherwise
    // receiver r gets firstPort + r. Throws std::invalid_argument for an
    // address that is not IPv4 and std::runtime_error when a socket cannot
    // be bound.
    explicit Simulator(int nReceivers, uint16_t firstPort = 0,
                       size_t logSize = defaultLogSize,
                       const std::string &address = "127.0.0.1");
    ~Simulator();                       // stops
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    void start();                       // starts the serving threads (idempotent)
    void stop();                        // joins them, drops the replies on their
                                        // way; sockets stay bound
    int size() const;
    uint16_t port(int r) const;

    // Register state, host order. Receiver indices out of range throw
    // std::out_of_range, as do register numbers out of range.
    uint16_t bpmReg(int r, int reg) const;          // CSR as it will be read
    void setBpmReg(int r, int reg, uint16_t v);     // reg 0: bit 0x0020 sets/clears the flag
    uint32_t pllReg(int r, int reg) const;          // reg 0: the chip identity
    void setPllReg(int r, int reg, uint32_t v);     // 24 bits kept; reg 0 ignored
    uint16_t fpgaMonReg(int r, int reg) const;      // value a read would give now
    uint16_t pllMonReg(int r, int reg) const;
    bool settingsLost(int r) const;                 // CSR bit 0x0020 as it will be read
    void setFirmwareVersion(int r, uint16_t v);
    uint16_t firmwareVersion(int r) const;

    // Faults, switchable while running.
    void setSilent(int r, bool on);
    void setDropShare(int r, double share);   // 0..1 of replies dropped
    // Each reply seconds +- jitter (uniform, never below 0) after its
    // request, on its own; the receiver serves on meanwhile.
    void setDelay(int r, double seconds, double jitter = 0);
    // Each request takes seconds to serve; the next ones wait behind it.
    void setServeTime(int r, double seconds);
    void setWrongTask(int r, bool on);
    void setReplyLengthDelta(int r, int delta); // <0 short replies, >0 long
    void setChipId(int r, uint32_t id);       // what PLL register 0 reads (24 bits)
    // Unsolicited datagrams to the last client; returns how many were sent
    // (0 when no request has come yet).
    int sendStray(int r, int count);
    void beginOutage(int r);                  // silent ...
    void endOutage(int r);                    // ... then power-up: settings lost
    bool inOutage(int r) const;
    void powerUp(int r);                      // defaults + settings lost

    // Request log.
    std::vector<Request> requests(int r) const;     // oldest first
    void clearRequests(int r);                      // also zeroes the counters
    size_t requestCount(int r) const;  // since clearRequests, beyond the log's size too
    size_t replyCount(int r) const;    // replies sent since clearRequests
    // Polls every 2 ms until pred(requests(r)) holds or timeout seconds pass.
    bool waitRequests(int r, const std::function<bool(const std::vector<Request> &)> &pred,
                      double timeout);
    bool waitRequestCount(int r, size_t n, double timeout); // requestCount(r) >= n

    // Called in the serving thread for every request, after it is handled.
    // Set it before start().
    void setRequestHook(std::function<void(int r, const Request &)> hook);

    // Text command interface: one command line in, one reply out ("ok ..."
    // or "error ..."). "quit" answers "ok bye" and sets quitRequested().
    std::string command(const std::string &line);
    bool quitRequested() const;
    // Blocks until "quit" has been received (timeout < 0: no limit); true
    // when it has.
    bool waitQuit(double timeout = -1) const;

    // Control socket: UDP on 127.0.0.1, one command per datagram, the reply
    // sent back to the datagram's source. Returns the port bound (port 0 =
    // ephemeral); throws std::runtime_error when it cannot bind. Closed by
    // the destructor.
    uint16_t openControl(uint16_t port = 0);
    uint16_t controlPort() const;                    // 0 while closed

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

} // namespace cavRcvrSim

#endif // CAV_RCVR_SIM_H
