/* cavRcvrSim.cpp - simulated cavity BPM receivers: one UDP socket and one
 * serving thread per receiver, one thread per simulator for the replies
 * that are on their way, a bounded request log, fault switches and a text
 * command interface. The receiver model is described in cavRcvrSim.h.
 */
#include "cavRcvrSim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace cavRcvrSim {

namespace {

// Larger than any UDP payload over IPv4, so a datagram is never cut short and the size that gets
// logged is its true size.
constexpr size_t rxBufSize = 65536;
constexpr int maxLenDelta = 1024;
// Room for a header, up to 64 data bytes and the longest extension the "replylen" fault can add. A
// message type with a larger data block needs the 64 raised, because handleLocked() writes into
// this buffer without checking its size.
constexpr size_t txBufSize = headerSize + 64 + maxLenDelta;
constexpr double monPeriod = 60.0;
constexpr size_t controlReplyMax = 60000;
constexpr uint32_t buildDate = 0x20240115;
constexpr char sysText[10] = {'C', 'A', 'V', 'R', 'C', 'V', 'R', 'S', 'I', 'M'};

// Seconds on the steady clock, which does not jump when the system time is set. Log times, due
// times and deadlines all use it, so they can be compared with each other but not with the time of
// day.
double nowSeconds()
{
    return std::chrono::duration<double>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline uint16_t getBe16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t getBe32(const uint8_t *p)
{
    // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void putBe16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// The address is taken in network order and stored as it is, while the port is taken in host order
// and converted here.
sockaddr_in inetAddress(in_addr_t addr, uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    return a;
}

// A UDP socket bound to addr:port (addr in network order), with a receive
// time-out so that a serving thread notices a stop even when its wake-up
// datagram is lost.
int openUdp(uint16_t port, uint16_t *bound, in_addr_t addr = htonl(INADDR_LOOPBACK))
{
    // Port 0 lets the kernel choose a free port; the number it chose comes back through *bound.
    // Failure to create or bind the socket is thrown, with nothing left open.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("cavRcvrSim: socket: ") + std::strerror(errno));
    sockaddr_in a = inetAddress(addr, port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        // Saved first, because close() and inet_ntop() may overwrite errno before the message is
        // put together.
        int e = errno;
        ::close(fd);
        char text[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        throw std::runtime_error(std::string("cavRcvrSim: cannot bind ") + text + ":" +
                                 std::to_string(port) + ": " + std::strerror(e));
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *bound = ntohs(a.sin_port);
    // 200000 microseconds, so a thread blocked in recvfrom() looks at its stop flag at least about
    // every 0.2 s.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One log entry, kept inline so that logging allocates nothing.
struct Entry {
    double time;
    uint32_t size;
    uint16_t addr, cnt;
    uint8_t type, task, vers, id;
    uint8_t payloadLen;
    bool answered, malformed;
    uint8_t payload[logPayloadMax];
};

// A receiver's random seed: splitmix64 of its number, so that the first
// draws of neighbouring receivers are neither small nor alike.
uint64_t seedOf(uint64_t n)
{
    // Multiplying by an odd constant and the xor-shift steps are all reversible, so different
    // numbers give different seeds, and only n = 0 gives the seed 0.
    uint64_t z = n * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The inverse of nowSeconds(): turns its seconds back into a time point that the condition
// variables can wait for.
std::chrono::steady_clock::time_point steadyAt(double seconds)
{
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
}

// The replies on their way (the "delay" fault): each is sent from its
// receiver's socket at its own time, by one thread that takes them in time
// order, so that a reply may overtake another and no receiver waits for
// its replies to go out. A reply's bytes sit in a slot of a pool that only
// grows, so a delayed receiver allocates only while its backlog of replies
// grows. Stopping drops whatever has not gone out yet.
class ReplyQueue {
public:
    ~ReplyQueue() { stop(); }

    void start()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        // A joinable thread marks the queue as running, so a second start() does nothing.
        if (thread_.joinable())
            return;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
    }

    void stop()
    {
        {
            // The lock is given up before the join below, since run() needs it to see stopping_
            // and to leave its loop.
            std::lock_guard<std::mutex> lock(mtx_);
            if (!thread_.joinable())
                return;
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
        // With the thread gone, the slots of the dropped replies go back to the free list, so that
        // a later start() reuses them. stopping_ stays true until then, which makes post() drop
        // what it is given.
        std::lock_guard<std::mutex> lock(mtx_);
        for (; !due_.empty(); due_.pop())
            free_.push_back(due_.top().slot);
    }

    // Sends len bytes of data from fd to 'to' at steady-clock time 'at',
    // counting it in *sent just before it goes out.
    void post(double at, int fd, const sockaddr_in &to, const uint8_t *data, size_t len,
              std::atomic<size_t> *sent)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (stopping_)
            return;
        size_t k;
        // The pool grows only when every slot holds a reply that is waiting or being sent.
        if (free_.empty()) {
            k = slots_.size();
            slots_.emplace_back(new Slot);
        } else {
            k = free_.back();
            free_.pop_back();
        }
        Slot &s = *slots_[k];
        s.fd = fd;
        s.to = to;
        // Cut to the slot's size. The bytes are copied, so the caller may reuse its buffer as soon
        // as post() returns.
        s.len = std::min(len, sizeof s.data);
        s.sent = sent;
        std::memcpy(s.data, data, s.len);
        // The thread needs waking only when the new reply is due before the one it waits for, or
        // when it waits on an empty queue. With replies due at 5.0 and 6.0, one for 5.5 wakes
        // nobody: the thread looks at the queue again after sending the first.
        bool first = due_.empty() || at < due_.top().at;
        due_.push(Due{at, seq_++, k});
        if (first)
            cv_.notify_one();
    }

private:
    struct Slot {
        int fd;
        sockaddr_in to;
        size_t len;
        std::atomic<size_t> *sent;
        uint8_t data[txBufSize];
    };
    struct Due {
        double at;
        uint64_t seq;     // replies due at the same time go in the order posted
        size_t slot;
        // With std::greater this turns the priority queue round, so that top() is the earliest
        // reply instead of the latest.
        bool operator>(const Due &o) const { return at > o.at || (at == o.at && seq > o.seq); }
    };

    void run()
    {
        std::unique_lock<std::mutex> lock(mtx_);
        while (!stopping_) {
            if (due_.empty()) {
                cv_.wait(lock);
                continue;
            }
            // A copy, because the pop below destroys the element that top() refers to.
            Due d = due_.top();
            if (nowSeconds() < d.at) {
                // Go round again after any wake-up instead of sending: the wait may have ended for
                // a stop, for an earlier reply just posted, or for no reason at all.
                cv_.wait_until(lock, steadyAt(d.at));
                continue;
            }
            due_.pop();
            // the slot is not handed out again before it is freed below
            Slot &s = *slots_[d.slot];
            // The send runs without the lock, so that receivers can post meanwhile.
            lock.unlock();
            // Counted ahead of the send and taken back if it fails, so that a client holding the
            // reply never finds a count that lacks it.
            s.sent->fetch_add(1, std::memory_order_relaxed);
            if (::sendto(s.fd, s.data, s.len, 0, reinterpret_cast<const sockaddr *>(&s.to),
                         sizeof s.to) < 0)
                s.sent->fetch_sub(1, std::memory_order_relaxed);
            lock.lock();
            free_.push_back(d.slot);
        }
    }

    std::mutex mtx_;
    std::condition_variable cv_;
    // Slots are held by pointer because post() may enlarge this vector while run() is sending from
    // a slot without the lock; the slot itself must not move.
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<size_t> free_;
    // Holds only times and slot numbers, so that reordering the heap does not move the reply
    // bytes.
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
    uint64_t seq_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

// Data bytes in the reply to a request type, header not counted. A write is answered with the bare
// header, hence 0; -1 marks an unknown type, which serve() uses to call a request malformed. A new
// message type needs a case here as well as in handleLocked().
int replyDataBytes(uint8_t type)
{
    switch (type) {
    case msgBpmWrite: case msgPllWrite: return 0;
    case msgBpmRead: return 2 * numBpmRegs;
    case msgPllRead: return 4 * numPllRegs;
    case msgFpgaMonRead: return 2 * numFpgaMonRegs;
    case msgSysRead: return int(sysBlockSize);
    case msgPllMonRead: return 2 * numPllMonRegs;
    default: return -1;
    }
}

// One log line: the header fields as text, then the logged payload in hex, high digit first, so
// that the byte 0x3f gives "3f". size is the length of the whole datagram and may exceed what the
// payload shows, since the log keeps only the first logPayloadMax bytes.
std::string formatRequest(const Request &q)
{
    char head[160];
    std::snprintf(head, sizeof head,
                  "t=%.6f vers=%u id=%u type=%u task=%u addr=%u cnt=%u size=%zu %s data=",
                  q.time, q.vers, q.id, q.type, q.task, q.addr, q.cnt, q.size,
                  q.malformed ? "malformed" : q.answered ? "answered" : "unanswered");
    std::string s(head);
    static const char hex[] = "0123456789abcdef";
    for (uint8_t b : q.payload) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// One simulated receiver. serve() runs on its own thread; other threads reach the registers and
// the log under mtx, and set the fault switches without it, as those are atomics. Names ending in
// Locked expect the caller to hold mtx.
struct Receiver {
    int index = 0;
    int fd = -1;
    uint16_t port = 0;
    std::thread thread;

    // register state, log and last client, under mtx
    mutable std::mutex mtx;
    uint16_t bpm[numBpmRegs] = {};   // bpm[0]: CSR bits as written, without 0x0020/0x0004
    // Kept apart from bpm[0] so that a CSR write cannot raise it; csrRead() puts it back into the
    // value that is read.
    bool lost = true;
    uint32_t pll[numPllRegs] = {};
    uint16_t fpgaReads = 0, pllMonReads = 0;
    double powerUpTime = 0;
    uint16_t fwVersion = defaultFirmwareVersion;
    uint32_t chipId = pllChipId;
    // Sized once by the constructor and never empty, since indexes are taken modulo its size.
    std::vector<Entry> ring;
    size_t head = 0;                 // next slot to write
    size_t filled = 0;               // entries in the ring
    // Goes on counting when the ring is full and old entries are overwritten, so it can exceed
    // filled.
    size_t total = 0;                // requests since the last clear
    bool haveClient = false;
    sockaddr_in client{};

    // fault switches
    std::atomic<bool> silent{false}, outage{false}, wrongTask{false};
    std::atomic<double> dropShare{0}, delay{0}, jitter{0}, serveTime{0};
    std::atomic<int> lenDelta{0};
    // Atomic because the serving thread and the delayed-reply thread both count here.
    std::atomic<size_t> replies{0};

    // the serve time is waited here, so that a stop interrupts it
    std::mutex waitMtx;
    std::condition_variable waitCv;

    // serving thread only
    uint64_t rng = 0;
    std::vector<uint8_t> rx, tx;

    uint16_t csrRead() const { return uint16_t(bpm[0] | (lost ? csrSettingsLost : 0)); }
    // sets the CSR as it will be read, the settings-lost flag included
    void setCsr(uint16_t v)
    {
        // A CSR write over the network can only clear the flag; this one sets or clears it as the
        // value says, so a caller can put any state in place.
        lost = (v & csrSettingsLost) != 0;
        bpm[0] = uint16_t(v & ~csrSettingsLost);
    }

    // Puts the registers and read counters back to zero, raises the settings-lost flag and
    // restarts the uptime. Firmware version, chip identity, request log and fault switches keep
    // their values.
    void powerUpLocked(double now)
    {
        std::fill(std::begin(bpm), std::end(bpm), 0);
        std::fill(std::begin(pll), std::end(pll), 0);
        lost = true;
        fpgaReads = pllMonReads = 0;
        powerUpTime = now;
    }

    static uint16_t monValue(int base, int step, double amp, int i, double now)
    {
        // A slow sine around a level of its own for each register, shifted by i radians so that
        // registers do not move together. FPGA register 3 swings around 2000 + 3 * 100 = 2300 by
        // 50 either way, once in 60 seconds.
        double v = base + step * i + amp * std::sin(2 * M_PI * now / monPeriod + i);
        return uint16_t(std::lround(v));
    }
    uint16_t fpgaMon(int i, double now) const
    {
        // Register 0 counts the read requests answered from this block; as a 16-bit value it goes
        // from 65535 back to 0.
        return i == 0 ? fpgaReads : monValue(2000, 100, 50, i, now);
    }
    uint16_t pllMon(int i, double now) const
    {
        return i == 0 ? pllMonReads : monValue(1000, 100, 25, i, now);
    }

    double uniform()
    {
        // xorshift64*
        rng ^= rng >> 12; rng ^= rng << 25; rng ^= rng >> 27;
        // The top 53 bits, as many as a double holds exactly, divided by 2^53: a value from 0 up
        // to but not including 1. A share of 1 therefore drops every reply and a share of 0 none.
        return double((rng * 2685821657736338717ULL) >> 11) * (1.0 / 9007199254740992.0);
    }

    Request toRequest(const Entry &e) const
    {
        Request q;
        q.type = e.type; q.addr = e.addr; q.task = e.task; q.cnt = e.cnt;
        q.payload.assign(e.payload, e.payload + e.payloadLen);
        q.time = e.time; q.vers = e.vers; q.id = e.id; q.size = e.size;
        q.answered = e.answered; q.malformed = e.malformed;
        return q;
    }

    // Applies one request (under mtx) and builds its reply in tx. Returns the
    // reply length, or -1 when there is no reply.
    int handleLocked(const uint8_t *m, size_t n, double now)
    {
        // The caller has checked that the type is known, that the header is complete and that a
        // BPM write carries its value, so the reads below stay within the n bytes received.
        uint8_t type = m[2];
        int dataBytes = replyDataBytes(type);
        uint8_t *d = tx.data() + headerSize;
        switch (type) {
        case msgBpmWrite: {
            uint16_t reg = getBe16(m + 4), v = getBe16(m + 8);
            // The settings-lost bit of a written CSR value is ignored, and the clear bit acts once
            // without being stored, so neither appears in bpm[0].
            if (reg == 0) {
                if (v & csrClearLost)
                    lost = false;
                bpm[0] = uint16_t(v & ~(csrSettingsLost | csrClearLost));
            } else if (reg < numBpmRegs) {
                // A write to a register number that does not exist changes nothing but is still
                // answered.
                bpm[reg] = v;
            }
            break;
        }
        case msgPllWrite: {
            // The header counts 16-bit words, so a count of 4 means 8 bytes, or two PLL registers.
            // The smaller of the announced and the received length is used, so a count that is too
            // large never reads past the datagram.
            size_t bytes = std::min(size_t(getBe16(m + 6)) * 2, n - headerSize);
            for (size_t k = 0; k + 4 <= bytes; k += 4) {
                uint32_t w = getBe32(m + headerSize + k);
                // Each 32-bit word names its own register in the top byte and carries a 24-bit
                // value below it: 0x02000ABC puts 0x000ABC into register 2. Register 0 holds the
                // chip identity and is skipped, as are numbers beyond the last register.
                unsigned reg = w >> 24;
                if (reg >= 1 && reg < unsigned(numPllRegs))
                    pll[reg] = w & 0xFFFFFF;
            }
            break;
        }
        case msgBpmRead:
            putBe16(d, csrRead());
            for (int i = 1; i < numBpmRegs; i++)
                putBe16(d + 2 * i, bpm[i]);
            break;
        case msgPllRead:
            putBe32(d, chipId & 0xFFFFFF);
            for (int i = 1; i < numPllRegs; i++)
                putBe32(d + 4 * i, pll[i]);
            break;
        case msgFpgaMonRead:
            // Raised before the block is filled, so the first read after power-up already shows 1
            // in register 0.
            fpgaReads++;
            for (int i = 0; i < numFpgaMonRegs; i++)
                putBe16(d + 2 * i, fpgaMon(i, now));
            break;
        case msgPllMonRead:
            pllMonReads++;
            for (int i = 0; i < numPllMonRegs; i++)
                putBe16(d + 2 * i, pllMon(i, now));
            break;
        case msgSysRead:
            putBe16(d, fwVersion);
            // Differs from receiver to receiver: number 2 reports 0x5302.
            putBe16(d + 2, uint16_t(0x5300 + index));
            putBe32(d + 4, buildDate);
            // Whole seconds since power-up, rounded down: 12.9 s gives 12. powerUp() and the end
            // of an outage start it again from 0.
            putBe32(d + 8, uint32_t(std::max(0.0, now - powerUpTime)));
            // Copied by size, since the array has no terminating zero.
            std::memcpy(d + 12, sysText, sizeof sysText);
            break;
        default:
            return -1;
        }
        uint8_t *h = tx.data();
        h[0] = 1; h[1] = 0; h[2] = type;
        // The wrong task id is the next one up, going from 255 to 1: 0 is left out because the
        // stray replies of sendStray() use it.
        h[3] = wrongTask.load(std::memory_order_relaxed) ? uint8_t(m[3] == 255 ? 1 : m[3] + 1) : m[3];
        putBe16(h + 4, 0);
        // The header states the regular count even when the length fault below changes the
        // datagram, so the two disagree as the fault intends.
        putBe16(h + 6, uint16_t(dataBytes / 2));
        int len = int(headerSize) + dataBytes;
        int delta = lenDelta.load(std::memory_order_relaxed);
        // The added bytes are zeroed, as tx still holds what earlier replies left there. A
        // negative delta only shortens the length; if it takes away more than there is, an empty
        // datagram goes out.
        if (delta > 0) {
            delta = std::min(delta, maxLenDelta);
            std::memset(tx.data() + len, 0, size_t(delta));
        }
        return std::max(0, len + delta);
    }

    // Seconds from a request to its reply on the way back: the delay plus
    // or minus the jitter, uniform, never below 0.
    double replyLag()
    {
        double d = delay.load(std::memory_order_relaxed);
        double j = jitter.load(std::memory_order_relaxed);
        // uniform() is stretched to the range from -1 to 1: a delay of 0.010 with a jitter of
        // 0.004 gives 0.006 to 0.014 s. Without jitter no random number is drawn.
        if (j > 0)
            d += j * (2 * uniform() - 1);
        return std::max(0.0, d);
    }

    void serve(std::atomic<bool> &stopping, uint16_t wakePort, Simulator::Impl *sim);
};

// What the threads of one simulator share. The list of receivers is filled by the constructor and
// left alone afterwards, so it is read without a lock.
struct Simulator::Impl {
    std::vector<std::unique_ptr<Receiver>> rcvrs;
    std::atomic<bool> stopping{false};
    bool running = false;
    std::mutex runMtx;                // start/stop
    // Sends the wake-up datagrams. It is bound to the loopback address, and its port lets serve()
    // tell a wake-up from a request.
    int wakeFd = -1;
    uint16_t wakePort = 0;
    in_addr_t rcvrAddr = htonl(INADDR_LOOPBACK); // receivers' sockets, network order
    std::function<void(int, const Request &)> hook;
    std::atomic<bool> haveHook{false};
    ReplyQueue onTheWay;              // delayed replies

    mutable std::mutex quitMtx;
    mutable std::condition_variable quitCv;
    bool quit = false;

    int controlFd = -1;
    uint16_t controlPort = 0;
    // Separate from stopping, because the control thread runs on across stop() and start() until
    // the simulator is destroyed.
    std::atomic<bool> controlStop{false};
    std::thread controlThread;

    // Every access by receiver number comes through here, so a bad number is thrown as
    // std::out_of_range instead of indexing past the list.
    Receiver &rc(int r) const
    {
        if (r < 0 || r >= int(rcvrs.size()))
            throw std::out_of_range("no receiver " + std::to_string(r));
        return *rcvrs[size_t(r)];
    }

    // Makes a thread blocked in recvfrom() return at once. The result is not looked at: if the
    // datagram is lost, the receive time-out ends the wait.
    void wake(uint16_t port, in_addr_t addr = htonl(INADDR_LOOPBACK))
    {
        sockaddr_in a = inetAddress(addr, port);
        char b = 0;
        ::sendto(wakeFd, &b, 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

    void serveControl();
    std::string command(const std::string &line);
    int sendStray(int r, int count);
    void endOutage(int r);
};

void Receiver::serve(std::atomic<bool> &stopping, uint16_t wakePort, Simulator::Impl *sim)
{
    Request hookReq;
    while (!stopping.load(std::memory_order_relaxed)) {
        sockaddr_in from;
        socklen_t fromLen = sizeof from;
        ssize_t got = ::recvfrom(fd, rx.data(), rx.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (got < 0)
            continue; // time-out or interruption: look at the stop flag
        // Checked again because the datagram may be the wake-up itself; a request that arrives
        // together with the stop is neither logged nor answered.
        if (stopping.load(std::memory_order_relaxed))
            break;
        // A wake-up can be left over in the socket when the thread had already ended by time-out.
        // After the next start() it would otherwise be logged as a malformed request.
        if (from.sin_port == htons(wakePort) && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        // Taken once, so the log entry, the monitoring values and the end of the serve time all
        // refer to the same moment.
        double now = nowSeconds();
        size_t n = size_t(got);
        const uint8_t *m = rx.data();
        // A silent receiver, or one in an outage, still logs its requests but does not apply them:
        // a write sent to it changes no register.
        bool mute = silent.load(std::memory_order_relaxed) || outage.load(std::memory_order_relaxed);
        // The length comes first, so the type byte is looked at only when the header is complete.
        bool malformed = n < headerSize || replyDataBytes(m[2]) < 0 ||
                         (m[2] == msgBpmWrite && n < headerSize + 2);
        int replyLen = -1;
        bool hooked = sim->haveHook.load(std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mtx);
            // The slot written is the oldest one once the ring is full. With 4 slots and head at
            // 3, the entry goes into slot 3 and head returns to 0.
            Entry &e = ring[head];
            head = (head + 1) % ring.size();
            filled = std::min(filled + 1, ring.size());
            total++;
            e.time = now;
            e.size = uint32_t(n);
            // Fields beyond the end of a short datagram are logged as 0, since rx still holds
            // bytes of earlier requests there.
            e.vers = n > 0 ? m[0] : 0;
            e.id = n > 1 ? m[1] : 0;
            e.type = n > 2 ? m[2] : 0;
            e.task = n > 3 ? m[3] : 0;
            e.addr = n > 5 ? getBe16(m + 4) : 0;
            e.cnt = n > 7 ? getBe16(m + 6) : 0;
            e.payloadLen = n > headerSize ? uint8_t(std::min(n - headerSize, logPayloadMax)) : 0;
            std::memcpy(e.payload, m + headerSize, e.payloadLen);
            e.malformed = malformed;
            haveClient = true;
            client = from;
            if (!malformed && !mute) {
                replyLen = handleLocked(m, n, now);
                // The share is applied after the request has been carried out, so a write whose
                // reply is dropped has still changed the register, as when a reply is lost on the
                // network.
                double share = dropShare.load(std::memory_order_relaxed);
                if (replyLen >= 0 && share > 0 && uniform() < share)
                    replyLen = -1;
            }
            // Says that a reply was made, not that it has arrived: a delayed reply dropped by
            // stop() still counts as answered here.
            e.answered = replyLen >= 0;
            if (hooked)
                hookReq = toRequest(e);
        }
        // Called with mtx released and on a copy of the entry, so the hook may call methods that
        // lock this receiver. It runs on the serving thread and holds up the reply; it must not
        // call stop(), which would wait for this very thread.
        if (hooked)
            sim->hook(index, hookReq);
        if (replyLen < 0)
            continue;
        // the serve time holds this thread, so the next request waits
        double hold = serveTime.load(std::memory_order_relaxed);
        // Counted from the arrival, so the time spent in the hook is part of it. A stop ends the
        // wait early and the reply is not sent.
        if (hold > 0) {
            std::unique_lock<std::mutex> lock(waitMtx);
            if (waitCv.wait_until(lock, steadyAt(now + hold), [&] { return stopping.load(); }))
                break;
        }
        // the delay holds only this reply
        double lag = replyLag();
        // post() copies the bytes, so tx is free for the next request while this reply waits.
        if (lag > 0) {
            sim->onTheWay.post(now + hold + lag, fd, from, tx.data(), size_t(replyLen), &replies);
            continue;
        }
        // counted before it goes out, so that a client that has the reply
        // also finds it counted
        replies.fetch_add(1, std::memory_order_relaxed);
        if (::sendto(fd, tx.data(), size_t(replyLen), 0,
                     reinterpret_cast<sockaddr *>(&from), fromLen) < 0)
            replies.fetch_sub(1, std::memory_order_relaxed);
    }
}

Simulator::Simulator(int nReceivers, uint16_t firstPort, size_t logSize,
                     const std::string &address)
    : impl_(new Impl)
{
    in_addr bindTo;
    if (::inet_pton(AF_INET, address.c_str(), &bindTo) != 1)
        throw std::invalid_argument("cavRcvrSim: not an IPv4 address: " + address);
    impl_->rcvrAddr = bindTo.s_addr;
    if (nReceivers < 1)
        throw std::invalid_argument("cavRcvrSim: need at least one receiver");
    // The last port has to fit into 16 bits: from 65530 on, 6 receivers end at 65535 and are
    // accepted, 7 are refused. A first port of 0 skips the check, as each receiver then gets a
    // free port of its own.
    if (firstPort != 0 && int(firstPort) + nReceivers - 1 > 65535)
        throw std::invalid_argument("cavRcvrSim: ports beyond 65535");
    // At least one entry, because the ring indexes are taken modulo this size.
    logSize = std::max<size_t>(logSize, 1);
    double now = nowSeconds();
    try {
        impl_->wakeFd = openUdp(0, &impl_->wakePort);
        for (int r = 0; r < nReceivers; r++) {
            std::unique_ptr<Receiver> rc(new Receiver);
            rc->index = r;
            rc->fd = openUdp(firstPort ? uint16_t(firstPort + r) : 0, &rc->port,
                             impl_->rcvrAddr);
            rc->ring.resize(logSize);
            rc->rx.resize(rxBufSize);
            rc->tx.resize(txBufSize);
            // Numbered from 1, because xorshift never leaves the state 0 and the seed of number 0
            // would be 0.
            rc->rng = seedOf(uint64_t(r + 1));
            rc->powerUpLocked(now);
            impl_->rcvrs.push_back(std::move(rc));
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the sockets of the receivers
        // already in the list are closed here.
        for (auto &rc : impl_->rcvrs)
            ::close(rc->fd);
        if (impl_->wakeFd >= 0)
            ::close(impl_->wakeFd);
        throw;
    }
}

Simulator::~Simulator()
{
    // Threads first, sockets last: each descriptor is closed only when no thread can use it any
    // more, or its number could be given to another file while a thread still reads from it.
    stop();
    if (impl_->controlFd >= 0) {
        // Set before the wake-up, so that the thread finds the flag when the datagram ends its
        // recvfrom().
        impl_->controlStop = true;
        impl_->wake(impl_->controlPort);
        impl_->controlThread.join();
        ::close(impl_->controlFd);
    }
    for (auto &rc : impl_->rcvrs)
        ::close(rc->fd);
    ::close(impl_->wakeFd);
}

void Simulator::start()
{
    std::lock_guard<std::mutex> lock(impl_->runMtx);
    if (impl_->running)
        return;
    impl_->stopping = false;
    // Before the receivers: after an earlier stop() the queue refuses replies until it is started
    // again.
    impl_->onTheWay.start();
    Impl *im = impl_.get();
    for (auto &rc : impl_->rcvrs) {
        Receiver *p = rc.get();
        p->thread = std::thread([p, im] { p->serve(im->stopping, im->wakePort, im); });
    }
    impl_->running = true;
}

void Simulator::stop()
{
    std::lock_guard<std::mutex> lock(impl_->runMtx);
    if (!impl_->running)
        return;
    // All receivers are told to stop before any is joined, so they wind down side by side and not
    // one after the other.
    impl_->stopping = true;
    for (auto &rc : impl_->rcvrs) {
        { std::lock_guard<std::mutex> l(rc->waitMtx); }
        // The empty lock of waitMtx just before makes sure that a thread which saw the flag still
        // clear is already waiting, so this notification cannot fall between its check and its
        // wait.
        rc->waitCv.notify_all();
        impl_->wake(rc->port, impl_->rcvrAddr);
    }
    for (auto &rc : impl_->rcvrs)
        rc->thread.join();
    // After the joins, when nobody can post any more. Replies still waiting for their time are
    // dropped.
    impl_->onTheWay.stop();
    impl_->running = false;
}

int Simulator::size() const { return int(impl_->rcvrs.size()); }
uint16_t Simulator::port(int r) const { return impl_->rc(r).port; }

// Guards the register accessors, which index fixed arrays; throws std::out_of_range like rc()
// does.
static void checkReg(int reg, int n, const char *what)
{
    if (reg < 0 || reg >= n)
        throw std::out_of_range(std::string("no ") + what + " register " + std::to_string(reg));
}

uint16_t Simulator::bpmReg(int r, int reg) const
{
    Receiver &rc = impl_->rc(r);
    checkReg(reg, numBpmRegs, "bpm");
    std::lock_guard<std::mutex> lock(rc.mtx);
    return reg == 0 ? rc.csrRead() : rc.bpm[reg];
}

void Simulator::setBpmReg(int r, int reg, uint16_t v)
{
    Receiver &rc = impl_->rc(r);
    checkReg(reg, numBpmRegs, "bpm");
    std::lock_guard<std::mutex> lock(rc.mtx);
    if (reg == 0) {
        rc.setCsr(v);
    } else {
        rc.bpm[reg] = v;
    }
}

uint32_t Simulator::pllReg(int r, int reg) const
{
    Receiver &rc = impl_->rc(r);
    checkReg(reg, numPllRegs, "pll");
    std::lock_guard<std::mutex> lock(rc.mtx);
    return reg == 0 ? rc.chipId & 0xFFFFFF : rc.pll[reg];
}

void Simulator::setPllReg(int r, int reg, uint32_t v)
{
    Receiver &rc = impl_->rc(r);
    checkReg(reg, numPllRegs, "pll");
    std::lock_guard<std::mutex> lock(rc.mtx);
    // Register 0 is the chip identity and a write to it is ignored here; setChipId() changes it.
    // Values are cut to 24 bits.
    if (reg != 0)
        rc.pll[reg] = v & 0xFFFFFF;
}

uint16_t Simulator::fpgaMonReg(int r, int reg) const
{
    Receiver &rc = impl_->rc(r);
    checkReg(reg, numFpgaMonRegs, "fpga monitoring");
    std::lock_guard<std::mutex> lock(rc.mtx);
    // Looking at a register this way does not raise the read counter in register 0, unlike a read
    // request. The other values move with time and may differ slightly from those in a reply sent
    // a moment earlier.
    return rc.fpgaMon(reg, nowSeconds());
}

uint16_t Simulator::pllMonReg(int r, int reg) const
{
    Receiver &rc = impl_->rc(r);
    checkReg(reg, numPllMonRegs, "pll monitoring");
    std::lock_guard<std::mutex> lock(rc.mtx);
    return rc.pllMon(reg, nowSeconds());
}

bool Simulator::settingsLost(int r) const
{
    Receiver &rc = impl_->rc(r);
    std::lock_guard<std::mutex> lock(rc.mtx);
    return rc.lost;
}

void Simulator::setFirmwareVersion(int r, uint16_t v)
{
    Receiver &rc = impl_->rc(r);
    std::lock_guard<std::mutex> lock(rc.mtx);
    rc.fwVersion = v;
}

uint16_t Simulator::firmwareVersion(int r) const
{
    Receiver &rc = impl_->rc(r);
    std::lock_guard<std::mutex> lock(rc.mtx);
    return rc.fwVersion;
}

void Simulator::setSilent(int r, bool on) { impl_->rc(r).silent = on; }

void Simulator::setDropShare(int r, double share)
{
    // Limited to the range 0 to 1 without complaint, whereas the "drop" command refuses such a
    // value. The delay, serve time and length setters treat their limits the same way.
    impl_->rc(r).dropShare = std::min(1.0, std::max(0.0, share));
}

void Simulator::setDelay(int r, double seconds, double jitter)
{
    Receiver &rc = impl_->rc(r);
    rc.delay = std::max(0.0, seconds);
    rc.jitter = std::max(0.0, jitter);
}

void Simulator::setServeTime(int r, double seconds)
{
    impl_->rc(r).serveTime = std::max(0.0, seconds);
}

void Simulator::setWrongTask(int r, bool on) { impl_->rc(r).wrongTask = on; }

void Simulator::setReplyLengthDelta(int r, int delta)
{
    impl_->rc(r).lenDelta = std::min(maxLenDelta, std::max(-maxLenDelta, delta));
}

void Simulator::setChipId(int r, uint32_t id)
{
    Receiver &rc = impl_->rc(r);
    std::lock_guard<std::mutex> lock(rc.mtx);
    rc.chipId = id & 0xFFFFFF;
}

int Simulator::sendStray(int r, int count) { return impl_->sendStray(r, count); }

void Simulator::beginOutage(int r) { impl_->rc(r).outage = true; }

void Simulator::endOutage(int r) { impl_->endOutage(r); }

bool Simulator::inOutage(int r) const { return impl_->rc(r).outage; }

void Simulator::powerUp(int r)
{
    Receiver &rc = impl_->rc(r);
    std::lock_guard<std::mutex> lock(rc.mtx);
    rc.powerUpLocked(nowSeconds());
}

std::vector<Request> Simulator::requests(int r) const
{
    Receiver &rc = impl_->rc(r);
    std::lock_guard<std::mutex> lock(rc.mtx);
    std::vector<Request> out;
    out.reserve(rc.filled);
    // The oldest entry. With 4 slots, head at 1 and 3 entries this is (1 + 4 - 3) % 4 = 2, and the
    // loop reads slots 2, 3 and 0. Adding the size first keeps the unsigned difference from going
    // below zero.
    size_t first = (rc.head + rc.ring.size() - rc.filled) % rc.ring.size();
    for (size_t i = 0; i < rc.filled; i++)
        out.push_back(rc.toRequest(rc.ring[(first + i) % rc.ring.size()]));
    return out;
}

void Simulator::clearRequests(int r)
{
    Receiver &rc = impl_->rc(r);
    std::lock_guard<std::mutex> lock(rc.mtx);
    // The old entries stay in the ring but are out of reach, as filled is 0. A delayed reply still
    // on its way is counted after the clear.
    rc.head = rc.filled = rc.total = 0;
    rc.replies = 0;
}

size_t Simulator::requestCount(int r) const
{
    Receiver &rc = impl_->rc(r);
    std::lock_guard<std::mutex> lock(rc.mtx);
    return rc.total;
}

size_t Simulator::replyCount(int r) const { return impl_->rc(r).replies.load(); }

bool Simulator::waitRequests(int r, const std::function<bool(const std::vector<Request> &)> &pred,
                             double timeout)
{
    // Polls every 2 ms. The condition is tried before the deadline is looked at, so even a timeout
    // of 0 tests it once. pred gets a copy of the log with no lock held, and sees no more entries
    // than the ring keeps.
    double deadline = nowSeconds() + timeout;
    for (;;) {
        if (pred(requests(r)))
            return true;
        if (nowSeconds() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Compares the running total, so it avoids copying the log and also works for an n larger than the
// ring.
bool Simulator::waitRequestCount(int r, size_t n, double timeout)
{
    double deadline = nowSeconds() + timeout;
    for (;;) {
        if (requestCount(r) >= n)
            return true;
        if (nowSeconds() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Simulator::setRequestHook(std::function<void(int, const Request &)> hook)
{
    impl_->hook = std::move(hook);
    impl_->haveHook = bool(impl_->hook);
}

bool Simulator::quitRequested() const
{
    std::lock_guard<std::mutex> lock(impl_->quitMtx);
    return impl_->quit;
}

bool Simulator::waitQuit(double timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->quitMtx);
    auto done = [this] { return impl_->quit; };
    // A negative timeout waits without limit. Otherwise the result is false when the time ran out
    // with no "quit" received.
    if (timeout < 0) {
        impl_->quitCv.wait(lock, done);
        return true;
    }
    return impl_->quitCv.wait_for(lock, std::chrono::duration<double>(timeout), done);
}

uint16_t Simulator::openControl(uint16_t port)
{
    // A second call returns the port already open, whatever port it asks for.
    if (impl_->controlFd >= 0)
        return impl_->controlPort;
    // Bound to the loopback address, even when the receivers use another. If the bind fails, the
    // exception leaves controlFd at -1 and the call can be repeated.
    impl_->controlFd = openUdp(port, &impl_->controlPort);
    Impl *im = impl_.get();
    impl_->controlThread = std::thread([im] { im->serveControl(); });
    return impl_->controlPort;
}

uint16_t Simulator::controlPort() const { return impl_->controlFd >= 0 ? impl_->controlPort : 0; }

int Simulator::Impl::sendStray(int r, int count)
{
    Receiver &x = rc(r);
    sockaddr_in to;
    {
        // The address is copied under the lock, and the sends below run without it, so a long
        // series does not hold up the receiver.
        std::lock_guard<std::mutex> lock(x.mtx);
        if (!x.haveClient)
            return 0;
        to = x.client;
    }
    // a BPM read reply with task id 0, which no request carries
    uint8_t m[headerSize + 2 * numBpmRegs] = {1, 0, msgBpmRead, 0, 0, 0, 0, numBpmRegs};
    int sent = 0;
    for (int i = 0; i < count; i++) {
        // Register 3 carries the number of the stray, so that they can be told apart; it starts
        // again at 0 after 65535.
        putBe16(m + headerSize + 6, uint16_t(i));
        // Sent from the receiver's own socket, so it comes from the address the client expects.
        // Strays ignore the silence and outage switches and are not counted in replies.
        if (::sendto(x.fd, m, sizeof m, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >= 0)
            sent++;
    }
    return sent;
}

void Simulator::Impl::endOutage(int r)
{
    Receiver &x = rc(r);
    {
        std::lock_guard<std::mutex> lock(x.mtx);
        // The receiver is powered up before the outage ends, so no request can be answered from
        // the registers as they were before it.
        x.powerUpLocked(nowSeconds());
    }
    x.outage = false;
}

void Simulator::Impl::serveControl()
{
    std::vector<char> buf(rxBufSize);
    while (!controlStop.load()) {
        sockaddr_in from;
        socklen_t fromLen = sizeof from;
        ssize_t got = ::recvfrom(controlFd, buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (got < 0)
            continue;
        if (controlStop.load())
            break;
        if (from.sin_port == htons(wakePort) && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        // One datagram is one command, and its reply goes back to the sender as one datagram.
        std::string reply = command(std::string(buf.data(), size_t(got)));
        ::sendto(controlFd, reply.data(), reply.size(), 0,
                 reinterpret_cast<sockaddr *>(&from), fromLen);
    }
}

std::string Simulator::command(const std::string &line) { return impl_->command(line); }

namespace {

// Thrown by the argument helpers of command() with the finished error reply inside; command()
// catches it and returns that text.
struct BadArgs {
    std::string why;
};

bool parseLong(const std::string &s, long long *v)
{
    if (s.empty())
        return false;
    errno = 0;
    char *end;
    // Base 0 takes the notation from the prefix: "16" and "0x10" both give 16, while "010" is
    // octal and gives 8. errno catches a number too large for the type, and *end catches trailing
    // characters as in "12x".
    long long x = std::strtoll(s.c_str(), &end, 0);
    if (*end || errno)
        return false;
    *v = x;
    return true;
}

bool parseDouble(const std::string &s, double *v)
{
    if (s.empty())
        return false;
    char *end;
    double x = std::strtod(s.c_str(), &end);
    // Refuses trailing characters and also "inf", "nan" and numbers too large such as "1e999",
    // which strtod() itself accepts.
    if (*end || !std::isfinite(x))
        return false;
    *v = x;
    return true;
}

// Each command with its syntax, for the error replies and for "help". It does not select what
// runs: a new command needs a row here and a branch in command().
const char *const usages[][2] = {
    {"silent", "silent r on|off"},
    {"drop", "drop r share"},
    {"delay", "delay r seconds [jitter]"},
    {"servetime", "servetime r seconds"},
    {"wrongtask", "wrongtask r on|off"},
    {"replylen", "replylen r delta"},
    {"stray", "stray r count"},
    {"outage", "outage r begin|end"},
    {"powerup", "powerup r"},
    {"fwversion", "fwversion r value"},
    {"chipid", "chipid r value"},
    {"set", "set bpm|pll r reg value"},
    {"get", "get bpm|pll r reg"},
    {"lost", "lost r"},
    {"requests", "requests r"},
    {"replies", "replies r"},
    {"log", "log r [n]"},
    {"clearlog", "clearlog r"},
    {"ports", "ports"},
    {"help", "help"},
    {"quit", "quit"},
};

std::string usageOf(const std::string &cmd)
{
    for (auto &u : usages)
        if (cmd == u[0])
            return std::string("error usage: ") + u[1];
    return "error unknown command: " + cmd;
}

} // namespace

// Splits the line at white space and runs the command named by the first word. Arguments are
// checked before anything is changed, so a line that is refused leaves the receivers as they were.
// Replies begin with "ok" or "error".
std::string Simulator::Impl::command(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        w.push_back(t);
    if (w.empty())
        return "error empty command";
    const std::string &cmd = w[0];
    size_t nargs = w.size() - 1;
    char out[64];

    auto usage = [&]() -> std::string { return usageOf(cmd); };
    // Checks the range on the wide type, so the casts to int, uint16_t or uint32_t at the callers
    // lose nothing.
    auto integer = [&](size_t i, long long lo, long long hi, const char *what) {
        long long v;
        if (!parseLong(w[i], &v))
            throw BadArgs{usage()};
        if (v < lo || v > hi)
            throw BadArgs{std::string("error ") + what + " out of range: " + w[i]};
        return v;
    };
    auto receiver = [&](size_t i) {
        long long v;
        if (!parseLong(w[i], &v))
            throw BadArgs{usage()};
        if (v < 0 || v >= (long long)rcvrs.size())
            throw BadArgs{"error no receiver " + w[i]};
        return int(v);
    };
    auto onOff = [&](size_t i) {
        if (w[i] == "on")
            return true;
        if (w[i] == "off")
            return false;
        throw BadArgs{usage()};
    };
    // Has to come before any use of w[1] and beyond, since the other helpers index the words
    // without checking how many there are.
    auto need = [&](size_t lo, size_t hi) {
        if (nargs < lo || nargs > hi)
            throw BadArgs{usage()};
    };

    try {
        if (cmd == "silent" || cmd == "wrongtask") {
            need(2, 2);
            int r = receiver(1);
            bool on = onOff(2);
            if (cmd == "silent")
                rc(r).silent = on;
            else
                rc(r).wrongTask = on;
            return "ok";
        }
        if (cmd == "drop" || cmd == "servetime") {
            need(2, 2);
            int r = receiver(1);
            double v;
            if (!parseDouble(w[2], &v))
                return usage();
            if (cmd == "drop") {
                if (v < 0 || v > 1)
                    return "error share out of range: " + w[2];
                rc(r).dropShare = v;
            } else {
                if (v < 0)
                    return "error serve time out of range: " + w[2];
                rc(r).serveTime = v;
            }
            return "ok";
        }
        if (cmd == "delay") {
            need(2, 3);
            int r = receiver(1);
            double v, j = 0;
            if (!parseDouble(w[2], &v) || (nargs == 3 && !parseDouble(w[3], &j)))
                return usage();
            if (v < 0)
                return "error delay out of range: " + w[2];
            if (j < 0)
                return "error jitter out of range: " + w[3];
            rc(r).delay = v;
            rc(r).jitter = j;
            return "ok";
        }
        if (cmd == "replylen") {
            need(2, 2);
            int r = receiver(1);
            // integer() may throw, and it is evaluated first, so a bad delta leaves the old
            // setting in place.
            rc(r).lenDelta = int(integer(2, -maxLenDelta, maxLenDelta, "delta"));
            return "ok";
        }
        if (cmd == "stray") {
            need(2, 2);
            int r = receiver(1);
            int count = int(integer(2, 0, 100000, "count"));
            int sent = sendStray(r, count);
            // A count of 0 is answered with "ok 0" even when no client has been heard yet.
            if (sent == 0 && count > 0)
                return "error receiver " + w[1] + " has no client yet";
            std::snprintf(out, sizeof out, "ok %d", sent);
            return out;
        }
        if (cmd == "outage") {
            need(2, 2);
            int r = receiver(1);
            if (w[2] == "begin") {
                rc(r).outage = true;
            } else if (w[2] == "end") {
                // endOutage() locks mtx itself, so it must be called without holding it; the mutex
                // is not recursive.
                endOutage(r);
            } else {
                return usage();
            }
            return "ok";
        }
        if (cmd == "powerup" || cmd == "lost" || cmd == "requests" || cmd == "replies" ||
            cmd == "clearlog") {
            need(1, 1);
            Receiver &x = rc(receiver(1));
            std::lock_guard<std::mutex> lock(x.mtx);
            if (cmd == "powerup") {
                x.powerUpLocked(nowSeconds());
                return "ok";
            }
            if (cmd == "lost")
                return x.lost ? "ok 1" : "ok 0";
            if (cmd == "requests")
                return "ok " + std::to_string(x.total);
            if (cmd == "replies")
                return "ok " + std::to_string(x.replies.load());
            x.head = x.filled = x.total = 0;
            x.replies = 0;
            return "ok";
        }
        if (cmd == "fwversion" || cmd == "chipid") {
            need(2, 2);
            Receiver &x = rc(receiver(1));
            long long v = integer(2, 0, cmd == "fwversion" ? 0xFFFF : 0xFFFFFF, "value");
            std::lock_guard<std::mutex> lock(x.mtx);
            if (cmd == "fwversion")
                x.fwVersion = uint16_t(v);
            else
                x.chipId = uint32_t(v);
            return "ok";
        }
        if (cmd == "set" || cmd == "get") {
            need(cmd == "set" ? 4 : 3, cmd == "set" ? 4 : 3);
            bool bpm = w[1] == "bpm";
            // Tells a wrong block name apart before the limits below, which depend on whether it
            // is "bpm" or "pll".
            if (!bpm && w[1] != "pll")
                return usage();
            Receiver &x = rc(receiver(2));
            int reg = int(integer(3, 0, bpm ? numBpmRegs - 1 : numPllRegs - 1,
                                  bpm ? "bpm register" : "pll register"));
            // "get" has no fifth word, so the value is read only for "set".
            long long v = cmd == "set" ? integer(4, 0, bpm ? 0xFFFF : 0xFFFFFF, "value") : 0;
            std::lock_guard<std::mutex> lock(x.mtx);
            if (cmd == "set") {
                if (bpm && reg == 0) {
                    x.setCsr(uint16_t(v));
                } else if (bpm) {
                    x.bpm[reg] = uint16_t(v);
                } else if (reg == 0) {
                    return "error pll register 0 is the chip identity (use chipid)";
                } else {
                    x.pll[reg] = uint32_t(v);
                }
                return "ok";
            }
            if (bpm)
                std::snprintf(out, sizeof out, "ok 0x%04x", reg == 0 ? x.csrRead() : x.bpm[reg]);
            else
                std::snprintf(out, sizeof out, "ok 0x%06x",
                              reg == 0 ? x.chipId & 0xFFFFFF : x.pll[reg]);
            return out;
        }
        if (cmd == "log") {
            need(1, 2);
            Receiver &x = rc(receiver(1));
            size_t n = nargs == 2 ? size_t(integer(2, 0, 1000000, "count")) : 10;
            std::vector<std::string> lines;
            size_t bytes = 0;
            {
                std::lock_guard<std::mutex> lock(x.mtx);
                // Collects from the newest entry backwards, so when the reply would grow past
                // controlReplyMax it is the oldest lines that are left out. The limit keeps the
                // reply within one UDP datagram; the 1 added per line is its line break.
                size_t k = std::min(n, x.filled);
                for (size_t i = 0; i < k; i++) {
                    // With 4 slots and head at 0, i = 0 gives (0 + 4 - 1) % 4 = 3, the slot
                    // written last. i stays below filled, so the unsigned sum cannot go below
                    // zero.
                    size_t slot = (x.head + x.ring.size() - 1 - i) % x.ring.size();
                    std::string s = formatRequest(x.toRequest(x.ring[slot]));
                    if (bytes + s.size() + 1 > controlReplyMax)
                        break;
                    bytes += s.size() + 1;
                    lines.push_back(std::move(s));
                }
            }
            std::string reply = "ok " + std::to_string(lines.size());
            // Turned round again, so the reply lists the requests in the order they arrived.
            for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                reply += "\n" + *it;
            return reply;
        }
        if (cmd == "ports") {
            need(0, 0);
            std::string reply = "ok";
            for (auto &x : rcvrs)
                reply += " " + std::to_string(x->port);
            return reply;
        }
        if (cmd == "help") {
            need(0, 0);
            std::string reply = "ok commands:";
            for (auto &u : usages)
                reply += std::string(" ") + u[1] + ";";
            // Removes the semicolon after the last usage.
            reply.pop_back();
            return reply;
        }
        if (cmd == "quit") {
            need(0, 0);
            {
                std::lock_guard<std::mutex> lock(quitMtx);
                // Only leaves the word for waitQuit() and quitRequested(); the receivers go on
                // serving until stop() is called.
                quit = true;
            }
            quitCv.notify_all();
            return "ok bye";
        }
        return "error unknown command: " + cmd;
    } catch (const BadArgs &e) {
        return e.why;
    }
}

} // namespace cavRcvrSim
