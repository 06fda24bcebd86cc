/* cavRcvrSimMain.cpp - the cavRcvrSim program: simulated cavity BPM
 * receivers on 127.0.0.1, driven by line commands on stdin or on a UDP
 * control port; with --ctl, a client that sends one command to a running
 * simulator and prints the reply (cavRcvrSimCtl is that client mode).
 */
#include "cavRcvrSim.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs simulated receivers inside one process, or acts as a one-shot UDP client to such a process,
// depending on whether the first argument is --ctl. In simulator mode main parses the options,
// blocks the signals, builds a Simulator, configures it before starting it, and then prints the
// ports and "ready". After that main only waits for a quit, while one detached thread turns a
// signal into the quit command and another feeds stdin lines to the same command interface.
// Simulator-mode output on stdout after start-up goes through emit, since several threads print.
// The client mode shares just the number parser and the usage error with the simulator.
const char helpText[] =
"Usage: cavRcvrSim [options]\n"
"       cavRcvrSim --ctl [-t seconds] <control port> <command...>\n"
"       cavRcvrSimCtl [-t seconds] <control port> <command...>\n"
"\n"
"Simulates cavity BPM receivers on 127.0.0.1 (or --address), one UDP socket\n"
"each.\n"
"\n"
"Options:\n"
"  -n, --receivers N      number of receivers (default 1)\n"
"  -p, --port P           first receiver port, receiver r on P + r\n"
"                         (default 0: ephemeral ports)\n"
"  -a, --address A        IPv4 address the receivers' sockets bind (default\n"
"                         127.0.0.1); the control port stays on 127.0.0.1\n"
"  -f, --fw-version V     firmware version in the system block (default 0x0045)\n"
"  -c, --control-port P   UDP control port on 127.0.0.1 (default 0: ephemeral)\n"
"  -d, --delay S[+J]      every receiver starts with \"delay r S J\": each reply\n"
"                         S +- J seconds after its request (default 0)\n"
"      --log              print every request to stdout (\"rx <r> <request>\")\n"
"  -h, --help             this text\n"
"\n"
"On start it prints \"receiver <r> port <p>\" per receiver, \"control port <p>\"\n"
"and \"ready\". Commands are read from stdin, one per line, and from the control\n"
"port, one per datagram; each gets one reply starting \"ok\" or \"error\" (for\n"
"\"log\", \"ok <k>\" and k more lines). The program runs until \"quit\", SIGINT\n"
"or SIGTERM; the end of stdin does not stop it.\n"
"\n"
"Commands (r: receiver number; numbers decimal or 0x hex):\n"
"  silent r on|off        no replies; requests are logged, not processed\n"
"  drop r share           drop that share (0..1) of replies; requests processed\n"
"  delay r seconds [jitter]\n"
"                         send each reply seconds +- jitter (uniform, at least\n"
"                         0) after its request, each on its own: the receiver\n"
"                         serves on, replies may overtake each other\n"
"  servetime r seconds    each request takes that long to serve; the requests\n"
"                         that come meanwhile wait behind it\n"
"  wrongtask r on|off     replies carry task + 1 (255 -> 1)\n"
"  replylen r delta       replies cut by -delta bytes or padded by delta zeros\n"
"                         (-1024..1024)\n"
"  stray r count          send count unsolicited BPM read replies with task id 0\n"
"                         to the last client; answers \"ok <sent>\"\n"
"  outage r begin|end     begin: silent; end: power-up, settings lost\n"
"  powerup r              registers to defaults, settings lost\n"
"  fwversion r value      firmware version (16 bits)\n"
"  chipid r value         what PLL register 0 reads (24 bits; normally 0x485901)\n"
"  set bpm r reg value    set BPM register 0..3 (CSR bit 0x0020 sets the flag)\n"
"  set pll r reg value    set PLL register 1..15 (24 bits)\n"
"  get bpm r reg          \"ok 0x....\": BPM register as it will be read\n"
"  get pll r reg          \"ok 0x......\": PLL register as it will be read\n"
"  lost r                 \"ok 1\" when the settings-lost flag is set, else \"ok 0\"\n"
"  requests r             \"ok <n>\": requests received since the last clearlog\n"
"  replies r              \"ok <n>\": replies sent since the last clearlog\n"
"  log r [n]              the last n (default 10) requests, oldest first\n"
"  clearlog r             empty the request log, zero the counters\n"
"  ports                  \"ok <p0> <p1> ...\": the receivers' ports\n"
"  help                   list the commands\n"
"  quit                   stop the simulator\n"
"\n"
"Receiver model:\n"
"  Requests and replies are an 8-byte header (vers, id, type, task, addr BE,\n"
"  cnt BE) and data. Replies: vers 1, id 0, type and task echoed, addr 0,\n"
"  cnt = data bytes / 2. Types and reply data:\n"
"     1 BPM write (addr = register, 2 data bytes BE)   none\n"
"     2 PLL write (words BE, (reg << 24) | value)      none\n"
"    65 BPM read                                       8 bytes, 4 x 16-bit\n"
"    66 PLL read                                       64 bytes, 16 x 32-bit\n"
"    99 FPGA monitoring read                           18 bytes, 9 x 16-bit\n"
"   100 system block read                              22 bytes\n"
"   102 PLL monitoring read                            16 bytes, 8 x 16-bit\n"
"  Unknown types and short datagrams get no reply; they are logged.\n"
"  BPM register 0 is the CSR: bit 0x0020 as read is the settings-lost flag, set\n"
"  at power-up and after an outage, cleared only by a CSR write with 0x0004;\n"
"  the other bits read back as written (without 0x0020 and 0x0004).\n"
"  PLL registers hold 24 bits; register 0 reads as the chip identity 0x485901\n"
"  and ignores writes; register numbers above 15 are ignored.\n"
"  FPGA and PLL monitoring register 0 count their group's reads; the others\n"
"  follow slow sines (60 s) around 2000 + 100 i (FPGA) and 1000 + 100 i (PLL).\n"
"  System block: firmware version (2 bytes), serial 0x5300 + r (2), build date\n"
"  0x20240115 (4), seconds since power-up (4), \"CAVRCVRSIM\" (10).\n"
"  Power-up defaults: BPM registers 0, PLL registers 1..15 0, counters 0, the\n"
"  settings-lost flag set; firmware version and chip identity are kept.\n"
"  Every request is logged (the last 10000 per receiver).\n";

// Held for a whole output line, so that replies, request log lines and start-up lines from
// different threads do not mix.
std::mutex outMtx;

// Writes the text and its newline under one lock, because stdio locks each call separately and
// another thread could otherwise print between them. A multi-line string stays together as well.
void emit(const std::string &s)
{
    std::lock_guard<std::mutex> lock(outMtx);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    // On a pipe stdout is fully buffered, so without the flush a script waiting for "ready" or for
    // a reply would not see it in time.
    std::fflush(stdout);
}

// Accepts the string only when all of it is one number within lo..hi; on failure *v is left alone,
// so a caller's default survives.
bool parseNumber(const char *s, long lo, long hi, long *v)
{
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would make a good number fail.
    errno = 0;
    char *end;
    // Base 0 takes the base from the prefix: 0x45 gives 69, 69 gives 69, and a leading 0 means
    // octal, so 010 gives 8.
    long x = std::strtol(s, &end, 0);
    // The test of *s catches the empty string, for which strtol returns 0 with *end already at the
    // terminator. For "12x" the parse stops at the x, so *end is not zero and the string is
    // refused.
    if (!*s || *end || errno || x < lo || x > hi)
        return false;
    *v = x;
    return true;
}

// "S" or "S+J": seconds and jitter, neither below 0.
bool parseDelay(const char *s, double *delay, double *jitter)
{
    char *end;
    // strtod stops at a '+' that follows the digits: "0.5+0.1" gives d = 0.5 with end at "+0.1". A
    // '+' inside an exponent belongs to the number, so "1e+3" is 1000 with no jitter.
    double d = std::strtod(s, &end), j = 0;
    // isfinite is needed because strtod also accepts "inf" and "nan", and a nan would pass the
    // test for being below 0.
    if (end == s || d < 0 || !std::isfinite(d))
        return false;
    if (*end == '+') {
        const char *js = end + 1;
        j = std::strtod(js, &end);
        // "0.5+" leaves end at js, as no digits follow the sign, and is refused instead of being
        // read as a jitter of 0.
        if (end == js || j < 0 || !std::isfinite(j))
            return false;
    }
    if (*end)
        return false;
    *delay = d;
    *jitter = j;
    return true;
}

// Returns the exit status for bad use, so that callers can print and leave in one return
// statement.
int usageError(const char *prog, const std::string &what)
{
    std::fprintf(stderr, "%s: %s (try --help)\n", prog, what.c_str());
    return 2;
}

// Client mode: one command to a running simulator, the reply on stdout.
// Exit status 0 for "ok", 1 for "error", 2 for no reply or bad use.
int client(const char *prog, int argc, char **argv)
{
    double timeout = 2.0;
    int i = 0;
    // The option is recognised only ahead of the port; a later "-t" becomes part of the command
    // text.
    if (i < argc && std::strcmp(argv[i], "-t") == 0) {
        if (i + 1 >= argc)
            return usageError(prog, "-t needs seconds");
        char *end;
        timeout = std::strtod(argv[i + 1], &end);
        if (*end || timeout <= 0)
            return usageError(prog, std::string("bad time-out: ") + argv[i + 1]);
        i += 2;
    }
    long port;
    if (i >= argc || !parseNumber(argv[i], 1, 65535, &port))
        return usageError(prog, "need a control port");
    i++;
    if (i >= argc)
        return usageError(prog, "need a command");
    std::string cmd;
    // The words are joined with single spaces, so a command given as one quoted argument or as
    // several gives the same datagram.
    for (; i < argc; i++) {
        if (!cmd.empty())
            cmd += ' ';
        cmd += argv[i];
    }

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; the same structure is then reused
    // for the simulator's address.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        std::fprintf(stderr, "%s: socket: %s\n", prog, std::strerror(errno));
        return 2;
    }
    a.sin_port = htons(uint16_t(port));
    // Connecting a UDP socket sends nothing. It limits what is received to datagrams from that
    // port and lets the kernel report an unreachable port on this socket.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        ::send(fd, cmd.data(), cmd.size(), 0) < 0) {
        std::fprintf(stderr, "%s: send: %s\n", prog, std::strerror(errno));
        return 2;
    }
    pollfd p{fd, POLLIN, 0};
    // poll takes milliseconds, so the default 2.0 becomes 2000. A time-out (0) and an error (-1)
    // both end as no reply.
    if (::poll(&p, 1, int(timeout * 1000)) <= 0) {
        std::fprintf(stderr, "%s: no reply from 127.0.0.1:%ld\n", prog, port);
        return 2;
    }
    // Larger than the largest UDP payload over IPv4 (65507 bytes), so a long "log" reply is not
    // cut by the buffer.
    static char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // When nothing listens on the port, poll can wake early for the pending socket error, which
    // recv then returns, typically as connection refused.
    if (n < 0) {
        std::fprintf(stderr, "%s: no reply from 127.0.0.1:%ld: %s\n", prog, port,
                     std::strerror(errno));
        return 2;
    }
    std::string reply(buf, size_t(n));
    std::printf("%s\n", reply.c_str());
    return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}

} // namespace

// Exit status is 0 after help or a quit, 1 when an exception ends the set-up or the run, and 2 for
// a bad option; in client mode it is the client's status.
int main(int argc, char **argv)
{
    const char *prog = "cavRcvrSim";
    // Client mode is chosen by the first argument alone; the program name and "--ctl" are dropped
    // before the rest is passed on.
    if (argc > 1 && std::strcmp(argv[1], "--ctl") == 0)
        return client(prog, argc - 2, argv + 2);

    // Kept as long because parseNumber stores a long; the ranges checked below make the later
    // casts to int and uint16_t lossless.
    long receivers = 1, firstPort = 0, fwVersion = cavRcvrSim::defaultFirmwareVersion,
         ctlPort = 0;
    bool logAll = false;
    double delay = 0, jitter = 0;
    std::string address = "127.0.0.1";
    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        // Parses the argument after the option and steps i past it only on success, so the loop
        // does not take the value for an option.
        auto value = [&](long lo, long hi, long *v) {
            if (i + 1 >= argc || !parseNumber(argv[i + 1], lo, hi, v))
                return false;
            i++;
            return true;
        };
        if (o == "-h" || o == "--help") {
            std::fputs(helpText, stdout);
            return 0;
        } else if (o == "--log") {
            logAll = true;
        } else if (o == "-n" || o == "--receivers") {
            if (!value(1, 1000, &receivers))
                return usageError(prog, o + " needs a number of receivers, 1..1000");
        } else if (o == "-p" || o == "--port") {
            if (!value(0, 65535, &firstPort))
                return usageError(prog, o + " needs a port, 0..65535");
        } else if (o == "-a" || o == "--address") {
            if (i + 1 >= argc)
                return usageError(prog, o + " needs an IPv4 address");
            // Taken as it stands; the text is first used when the Simulator is constructed.
            address = argv[++i];
        } else if (o == "-f" || o == "--fw-version") {
            if (!value(0, 0xFFFF, &fwVersion))
                return usageError(prog, o + " needs a version, 0..0xffff");
        } else if (o == "-c" || o == "--control-port") {
            if (!value(0, 65535, &ctlPort))
                return usageError(prog, o + " needs a port, 0..65535");
        } else if (o == "-d" || o == "--delay") {
            if (i + 1 >= argc || !parseDelay(argv[i + 1], &delay, &jitter))
                return usageError(prog, o + " needs seconds, S or S+J (jitter), neither below 0");
            i++;
        } else {
            return usageError(prog, "unknown option " + o);
        }
    }

    // Signals are taken by one thread with sigwait; every other thread
    // inherits the blocked mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP);
    // Must come before the Simulator and the threads below exist: a thread started earlier would
    // keep the signals unblocked and could be killed by them.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    try {
        cavRcvrSim::Simulator sim{int(receivers), uint16_t(firstPort),
                                  cavRcvrSim::defaultLogSize, address};
        // The settings and the request hook are in place before start.
        for (int r = 0; r < sim.size(); r++) {
            sim.setFirmwareVersion(r, uint16_t(fwVersion));
            sim.setDelay(r, delay, jitter);
        }
        if (logAll)
            sim.setRequestHook([](int r, const cavRcvrSim::Request &q) {
                emit("rx " + std::to_string(r) + " " + cavRcvrSim::formatRequest(q));
            });
        uint16_t cport = sim.openControl(uint16_t(ctlPort));
        sim.start();
        // Printed from sim.port and cport, not from the options, since a requested port of 0 is
        // replaced by the one actually bound.
        for (int r = 0; r < sim.size(); r++)
            emit("receiver " + std::to_string(r) + " port " + std::to_string(sim.port(r)));
        emit("control port " + std::to_string(cport));
        // Comes last, so a script that waits for this line has already read all the port numbers.
        emit("ready");

        // Takes a single signal and turns it into the same quit that a user can type. Later
        // signals stay pending, as they are blocked in every thread. sigs is copied, while sim is
        // used by reference and outlives the thread on the normal path, which ends in _exit.
        std::thread([&sim, sigs] {
            int sig;
            sigwait(&sigs, &sig);
            sim.command("quit");
        }).detach();
        std::thread([&sim] {
            std::string line;
            // At the end of stdin just this thread finishes; main goes on waiting, so the
            // simulator also runs with stdin closed or at /dev/null.
            while (std::getline(std::cin, line)) {
                // Blank lines get no reply; '\r' is in the set so that an empty line with a CRLF
                // ending counts as blank.
                if (line.find_first_not_of(" \t\r") == std::string::npos)
                    continue;
                emit(sim.command(line));
            }
        }).detach();

        sim.waitQuit();
        sim.stop();
        // _exit does not flush stdio buffers, so this has to happen first.
        std::fflush(stdout);
        // the stdin and signal threads are still blocked: leave without
        // running destructors under them
        _exit(0);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", prog, e.what());
        return 1;
    }
}
