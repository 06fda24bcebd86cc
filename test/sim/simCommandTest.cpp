/* simCommandTest.cpp - the simulator's text commands: in-process, over the
 * control socket, and through the cavRcvrSim program and cavRcvrSimCtl.
 */
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "cavRcvrSim.h"
#include "simTestUtil.h"
#include "testCapture.h"
#include "testChild.h"

using namespace cavRcvrSim;

namespace {

const double quiet = 0.2;

// Runs the rows below in order against one two-receiver Simulator. A row's command goes straight
// to sim.command(), while its effect is looked up through the accessors or by a real UDP request.
// State carries over from row to row, so a row that is moved or removed can break later ones.
void testCommandTable()
{
    testDiag("command table");
    Simulator sim(2);
    sim.start();
    UdpClient c;
    uint16_t p = sim.port(0);
    Bytes rep;
    // An empty result stands for no reply within the quiet time. rep is shared by the lambdas, so
    // it is copied out only when the exchange succeeded and stale bytes are not taken for a new
    // reply.
    auto replyOf = [&](uint8_t task) {
        return c.exchange(p, request(msgBpmRead, task), &rep, quiet) ? rep : Bytes();
    };
    auto noReply = [&] { return replyOf(5).empty(); };
    // A normal BPM read reply is an 8-byte header and 8 data bytes, with the task of the request
    // in byte 3. The size is tested first, so that byte 3 is not read from an empty reply.
    auto plainReply = [&] { Bytes r = replyOf(5); return r.size() == 16 && r[3] == 5; };
    // The port numbers are known only at run time, so the expected reply of the "ports" row is
    // built here.
    std::string ports = "ok " + std::to_string(sim.port(0)) + " " + std::to_string(sim.port(1));

    struct Row {
        std::string cmd, reply;
        // A null function means that the reply text alone decides the row.
        std::function<bool()> check; // the effect, when it is visible
        bool prefix;                 // reply only begins with 'reply'
    };
    // Examples of the dependence on order: "powerup 0" zeroes register 1, which the rejected "set
    // bpm 0 1 0x10000" later expects still to be 0. "stray 0 2" works because earlier checks made
    // c a client of receiver 0, while receiver 1 has had no request and must refuse. The check of
    // "clearlog 0" sends exactly one read, which the requests, replies and log rows then count.
    Row rows[] = {
        {"get bpm 0 0", "ok 0x0020", nullptr, false},
        {"lost 0", "ok 1", nullptr, false},
        {"set bpm 0 1 0x1234", "ok", [&] { return sim.bpmReg(0, 1) == 0x1234; }, false},
        {"get bpm 0 1", "ok 0x1234", nullptr, false},
        {"set bpm 0 0 0x0001", "ok", [&] { return !sim.settingsLost(0); }, false},
        {"lost 0", "ok 0", nullptr, false},
        {"get bpm 0 0", "ok 0x0001", nullptr, false},
        {"set pll 1 15 0xabcdef", "ok", [&] { return sim.pllReg(1, 15) == 0xabcdef; }, false},
        {"get pll 1 15", "ok 0xabcdef", nullptr, false},
        {"get pll 1 0", "ok 0x485901", nullptr, false},
        {"chipid 1 0x123456", "ok", [&] { return sim.pllReg(1, 0) == 0x123456; }, false},
        {"get pll 1 0", "ok 0x123456", nullptr, false},
        {"set pll 1 0 5", "error pll register 0 is the chip identity (use chipid)", nullptr, false},
        {"fwversion 0 0x0102", "ok", [&] { return sim.firmwareVersion(0) == 0x0102; }, false},
        {"powerup 0", "ok", [&] { return sim.settingsLost(0) && sim.bpmReg(0, 1) == 0; }, false},
        {"silent 0 on", "ok", noReply, false},
        {"silent 0 off", "ok", plainReply, false},
        {"wrongtask 0 on", "ok", [&] { Bytes r = replyOf(5); return r.size() == 16 && r[3] == 6; }, false},
        {"wrongtask 0 off", "ok", plainReply, false},
        {"replylen 0 -2", "ok", [&] { return replyOf(5).size() == 14; }, false},
        {"replylen 0 0", "ok", plainReply, false},
        {"drop 0 1", "ok", noReply, false},
        {"drop 0 0", "ok", plainReply, false},
        // late replies: not within the quiet time, then the one that was late
        {"delay 0 0.5 0.1", "ok", noReply, false},
        {"delay 0 0", "ok", [&] { c.drain(); c.recv(&rep, 2.0); c.drain(); return plainReply(); }, false},
        {"servetime 0 0.5", "ok", noReply, false},
        {"servetime 0 0", "ok", [&] { c.drain(); c.recv(&rep, 2.0); c.drain(); return plainReply(); }, false},
        {"outage 0 begin", "ok", [&] { return sim.inOutage(0) && noReply(); }, false},
        {"outage 0 end", "ok", [&] { return !sim.inOutage(0) && sim.settingsLost(0) && plainReply(); }, false},
        {"stray 0 2", "ok 2", [&] { int n = 0; while (c.recv(&rep, quiet)) n += rep[3] == 0; return n == 2; }, false},
        {"stray 1 1", "error receiver 1 has no client yet", nullptr, false},
        {"clearlog 0", "ok", [&] { return sim.requestCount(0) == 0 && plainReply(); }, false},
        {"requests 0", "ok 1", nullptr, false},
        {"replies 0", "ok 1", nullptr, false},
        {"log 0", "ok 1\nt=", [&] {
             // The row compares only a prefix because the time stamp varies, so the rest of the
             // entry is searched here. Asking for up to 5 entries and finding no second newline
             // proves that the log holds just the one request sent since clearlog.
             std::string l = sim.command("log 0 5");
             return l.find("type=65 task=5 addr=0 cnt=0 size=8 answered data=") != std::string::npos &&
                    l.find('\n', l.find('\n') + 1) == std::string::npos;
         }, true},
        {"log 0 0", "ok 0", nullptr, false},
        {"ports", ports, nullptr, false},
        {"help", "ok commands: silent r on|off;", nullptr, true},
        // bad input
        {"", "error empty command", nullptr, false},
        {"frobnicate 0", "error unknown command: frobnicate", nullptr, false},
        {"silent 0", "error usage: silent r on|off", nullptr, false},
        {"silent 0 maybe", "error usage: silent r on|off", nullptr, false},
        {"silent x on", "error usage: silent r on|off", nullptr, false},
        {"silent 2 on", "error no receiver 2", nullptr, false},
        {"silent -1 on", "error no receiver -1", nullptr, false},
        {"drop 0 1.5", "error share out of range: 1.5", nullptr, false},
        {"drop 0 abc", "error usage: drop r share", nullptr, false},
        {"delay 0 -1", "error delay out of range: -1", nullptr, false},
        {"delay 0 0.1 -0.5", "error jitter out of range: -0.5", nullptr, false},
        {"delay 0 0.1 x", "error usage: delay r seconds [jitter]", nullptr, false},
        {"delay 0 0.1 0.1 0.1", "error usage: delay r seconds [jitter]", nullptr, false},
        {"servetime 0 -1", "error serve time out of range: -1", nullptr, false},
        {"replylen 0 2000", "error delta out of range: 2000", nullptr, false},
        {"stray 0", "error usage: stray r count", nullptr, false},
        {"set bpm 0 4 1", "error bpm register out of range: 4", nullptr, false},
        {"set bpm 0 1 0x10000", "error value out of range: 0x10000",
         [&] { return sim.bpmReg(0, 1) == 0; }, false},
        {"set pll 0 16 1", "error pll register out of range: 16", nullptr, false},
        {"set pll 0 1 0x1000000", "error value out of range: 0x1000000", nullptr, false},
        {"set foo 0 1 1", "error usage: set bpm|pll r reg value", nullptr, false},
        {"get bpm 0", "error usage: get bpm|pll r reg", nullptr, false},
        {"get bpm 0 1 2", "error usage: get bpm|pll r reg", nullptr, false},
        {"fwversion 0 70000", "error value out of range: 70000", nullptr, false},
        {"chipid 0 12z", "error usage: chipid r value", nullptr, false},
        {"outage 0 later", "error usage: outage r begin|end", nullptr, false},
        {"powerup", "error usage: powerup r", nullptr, false},
        {"log 0 x", "error usage: log r [n]", nullptr, false},
        {"quit now", "error usage: quit", [&] { return !sim.quitRequested(); }, false},
        {"quit", "ok bye", [&] { return sim.quitRequested() && sim.waitQuit(0); }, false},
    };
    // The command is carried out before its check runs, since the check looks at what the command
    // changed.
    for (auto &row : rows) {
        std::string got = sim.command(row.cmd);
        // A reply shorter than the expected prefix compares unequal, so a truncated answer does
        // not pass.
        bool replyOk = row.prefix ? got.compare(0, row.reply.size(), row.reply) == 0 : got == row.reply;
        // The check runs even when the reply was wrong. Some checks send requests or collect late
        // replies that the following rows count on, and skipping one would make those rows fail
        // too.
        bool effectOk = !row.check || row.check();
        testOk(replyOk && effectOk, "\"%s\" -> \"%s\"%s", row.cmd.c_str(), esc(got).c_str(),
               !effectOk ? " (effect missing)" : "");
    }
}

// The same commands as datagrams: ask() sends the bare text to the control port and returns the
// reply as a string. Effects are read from the Simulator object, which lives in this process.
void testControlSocket()
{
    testDiag("control socket");
    Simulator sim(2);
    // The control port reads 0 until openControl() has been called; asking for port 0 then yields
    // a real, nonzero port number.
    testOk1(sim.controlPort() == 0);
    uint16_t cport = sim.openControl(0);
    testOk1(cport != 0 && sim.controlPort() == cport);
    sim.start();
    UdpClient c;
    Bytes rep;
    // The "(no reply)" text differs from the replies expected below, so a timeout fails the
    // comparison and needs no separate flag.
    auto ask = [&](const std::string &cmd) {
        if (!c.exchange(cport, Bytes(cmd.begin(), cmd.end()), &rep, 2.0))
            return std::string("(no reply)");
        return std::string(rep.begin(), rep.end());
    };
    testOk1(ask("lost 1") == "ok 1");
    testOk(ask("set bpm 1 2 0x00aa\n") == "ok" && sim.bpmReg(1, 2) == 0xaa,
           "a command with a trailing newline");
    // Gives receiver 1 a request to log. Waiting for the reply also takes it off the socket; c is
    // used for the control port as well, and the next ask() would otherwise read this reply as its
    // own answer.
    c.exchange(sim.port(1), request(msgBpmRead, 9), &rep);
    std::string log = ask("log 1 5");
    testOk(log.compare(0, 5, "ok 1\n") == 0 && log.find("type=65 task=9") != std::string::npos,
           "log over the control socket: %s", esc(log).c_str());
    testOk1(ask("bogus") == "error unknown command: bogus");
    testOk1(ask("quit") == "ok bye" && sim.quitRequested());
}

// The program, run as a child with its stdin and stdout on pipes.
class Program {
public:
    // The arguments follow the program path in argv. A child that cannot be started aborts the
    // whole test, because nothing after it could give a meaningful result.
    explicit Program(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {SIM_BIN_DIR "/cavRcvrSim"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!child_.start(argv, true, false))
            testAbort("cannot start cavRcvrSim");
    }

    // The newline is added here, so send("") delivers a blank line.
    void send(const std::string &line) { child_.send(line + "\n"); }
    void closeStdin() { child_.closeStdin(); }
    void signal(int sig) { child_.signal(sig); }

    // The next line of output, "(eof)" or "(timeout)".
    std::string line(double timeout = 5.0)
    {
        std::string &out = child_.out;
        // The return value is not needed: the search below tells whether a line came. Output of an
        // earlier read may already hold one, and then the condition is true from the start.
        child_.readUntil([&] { return out.find('\n') != std::string::npos; }, timeout);
        size_t nl = out.find('\n');
        // An unfinished line stays in the buffer and is not returned, so a later call can still
        // complete it.
        if (nl == std::string::npos)
            return child_.eof() ? "(eof)" : "(timeout)";
        std::string l = out.substr(0, nl);
        // Only the first line and its newline are removed; further lines that arrived with it wait
        // for the next call.
        out.erase(0, nl + 1);
        return l;
    }

    // Exit status, or -1 when it has not exited within timeout seconds.
    int wait(double timeout) { return child_.wait(timeout); }

private:
    TestChild child_;
};

// Runs a shell command; its output (one line, newline removed) and status.
std::string shell(const std::string &cmd, int *status)
{
    // The command goes through the shell, which is why callers can append redirections such as
    // 2>/dev/null. Only standard output is captured.
    FILE *f = ::popen(cmd.c_str(), "r");
    std::string out;
    char b[4096];
    size_t n;
    // Output is read to its end before pclose(), so a command that prints more than the pipe holds
    // is not left blocked. A null f skips the loop and ends as status -1.
    while (f && (n = std::fread(b, 1, sizeof b, f)) > 0)
        out.append(b, n);
    // The value of pclose() is a wait status and has to be decoded. A command that was ended by a
    // signal has no exit status and gives -1, which none of the callers accepts.
    int st = f ? ::pclose(f) : -1;
    *status = st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Only newlines at the end are dropped; those inside a longer text, such as the --help output,
    // remain.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Returns the number that follows prefix, or 0 when the line begins differently. The "(eof)" and
// "(timeout)" results of Program::line() therefore also become 0, which callers treat as a missing
// port.
uint16_t portAfter(const std::string &line, const std::string &prefix)
{
    if (line.compare(0, prefix.size(), prefix) != 0)
        return 0;
    return uint16_t(std::atoi(line.c_str() + prefix.size()));
}

// Drives the built programs from outside: first short runs that only print or refuse, then
// children with two receivers, with delayed replies and with a closed stdin. Start-up lines are
// read in the order printed: the receivers, the control port, then "ready".
void testProgram()
{
    testDiag("the cavRcvrSim program and cavRcvrSimCtl");
    int st;
    std::string help = shell(SIM_BIN_DIR "/cavRcvrSim --help", &st);
    testOk(st == 0 && help.find("outage r begin|end") != std::string::npos &&
               help.find("0x485901") != std::string::npos,
           "--help lists the commands and the receiver model");
    testOk(help.find("--delay S[+J]") != std::string::npos &&
               help.find("servetime r seconds") != std::string::npos,
           "--help names --delay and the serve time");
    shell(SIM_BIN_DIR "/cavRcvrSim --bogus 2>/dev/null", &st);
    testOk(st == 2, "an unknown option exits with status 2");
    int refused = 0;
    // Covers a missing number, a negative delay, an empty, negative or repeated jitter and a
    // trailing unit. The test below expects the count 6, so a new entry needs that number and the
    // text changed with it.
    const char *const badDelays[] = {"x", "-1", "0.1+", "0.1+-0.1", "0.1+0.1+0.1", "0.1s"};
    for (const char *d : badDelays) {
        shell(std::string(SIM_BIN_DIR "/cavRcvrSim --delay ") + d + " 2>/dev/null", &st);
        refused += st == 2;
    }
    testOk(refused == 6, "--delay refuses x, -1, 0.1+, 0.1+-0.1, 0.1+0.1+0.1 and 0.1s "
           "with status 2 (%d of 6)", refused);

    Program prog({"-n", "2", "-f", "0x0102", "--log"});
    uint16_t p0 = portAfter(prog.line(), "receiver 0 port ");
    uint16_t p1 = portAfter(prog.line(), "receiver 1 port ");
    uint16_t cport = portAfter(prog.line(), "control port ");
    std::string ready = prog.line();
    testOk(p0 && p1 && cport && ready == "ready", "start-up lines: ports %u %u, control %u, %s", p0,
           p1, cport, ready.c_str());
    // Without these ports the remaining steps have nothing to talk to. Returning early is possible
    // because the plan announces no number of tests.
    if (!(p0 && p1 && cport))
        return;

    UdpClient c;
    Bytes rep;
    // A system read is answered with 8 + 22 = 30 bytes. The data begins at byte 8 with the
    // version, high byte first, so 0x0102 from the -f option shows as 0x01, 0x02.
    testOk(c.exchange(p1, request(msgSysRead, 77), &rep, 2.0) && rep.size() == 30 && rep[3] == 77 &&
               rep[8] == 0x01 && rep[9] == 0x02,
           "receiver 1 answers a system read with firmware version 0x0102");
    // Logged requests and command replies share the program's stdout. This line must be read
    // before the next command is sent, or it would be taken for that command's reply.
    std::string logged = prog.line();
    testOk(logged.compare(0, 7, "rx 1 t=") == 0 &&
               logged.find("type=100 task=77") != std::string::npos,
           "--log prints the request: %s", logged.c_str());

    // If the blank line were answered, that answer would be read below in place of "ok 1" and the
    // test would fail.
    prog.send("");
    prog.send("lost 1");
    testOk(prog.line() == "ok 1", "a blank line gets no reply; the next command its reply");
    prog.send("set bpm 0 3 0x0042");
    testOk1(prog.line() == "ok");

    std::string ctl = SIM_BIN_DIR "/cavRcvrSimCtl " + std::to_string(cport);
    std::string out = shell(ctl + " get bpm 0 3", &st);
    testOk(out == "ok 0x0042" && st == 0, "cavRcvrSimCtl get bpm 0 3 -> %s (status %d)",
           out.c_str(), st);
    // The status tells the outcomes apart: 0 for an ok reply, 1 for an error reply, and 2, tested
    // further down, when no simulator answers.
    out = shell(ctl + " get bpm 5 3", &st);
    testOk(out == "error no receiver 5" && st == 1, "cavRcvrSimCtl error -> %s (status %d)",
           out.c_str(), st);

    prog.send("quit");
    testOk1(prog.line() == "ok bye");
    testOk(prog.wait(5.0) == 0, "the program exits with status 0 after quit");

    // cport still holds the number the program had before it exited, so nothing serves it now; -t
    // 0.3 keeps the wait short.
    out = shell(ctl + " -t 0.3 lost 0 2>/dev/null", &st);
    testOk(st == 2, "cavRcvrSimCtl without a simulator exits with status 2");

    {
        // every receiver starts with the delay
        Program late({"-n", "2", "--delay", "0.3+0.1"});
        uint16_t q0 = portAfter(late.line(), "receiver 0 port ");
        uint16_t q1 = portAfter(late.line(), "receiver 1 port ");
        double t0 = monoNow();
        c.send(q0, request(msgBpmRead, 1));
        c.send(q1, request(msgBpmRead, 2));
        int got = 0;
        // The shortest permitted lag is 0.3 - 0.1 = 0.2 s, so nothing may arrive in the first 0.15
        // s. An early reply skips the loop, leaves got at 0 and fails the test.
        bool early = c.recv(&rep, 0.15);
        while (!early && got < 2 && c.recv(&rep, 2.0))
            got++;
        double dt = monoNow() - t0;
        testOk(q0 && q1 && !early && got == 2 && dt >= 0.2,
               "--delay 0.3+0.1: both receivers answer late (the last after %.3f s)", dt);
        late.send("quit");
        late.wait(5.0);
    }

    Program second({"-n", "1"});
    // Read only to get it out of the way, so that the next line is the one with the control port.
    second.line(); // receiver 0 port ...
    uint16_t cport2 = portAfter(second.line(), "control port ");
    second.closeStdin();
    std::string cmd = "lost 0";
    // The operands run from left to right: "ready" is awaited before the command goes out on the
    // control port.
    testOk(cport2 && second.line() == "ready" &&
               c.exchange(cport2, Bytes(cmd.begin(), cmd.end()), &rep, 2.0) &&
               std::string(rep.begin(), rep.end()) == "ok 1",
           "after the end of stdin the program still serves its control port");
    // The default action of SIGTERM would kill the process without an exit status, so status 0
    // shows that the program catches it and ends normally.
    second.signal(SIGTERM);
    testOk(second.wait(5.0) == 0, "SIGTERM stops it with status 0");
}

} // namespace

MAIN(simCommandTest)
{
    // A plan of 0 means that the number of tests is not given in advance.
    testPlan(0);
    testCommandTable();
    testControlSocket();
    testProgram();
    return testDone();
}
