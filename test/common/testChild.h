/* testChild.h - a program run by a test as a child process, its standard
 * output on a pipe read by the test, its standard input on a pipe written
 * by the test when asked for.
 *
 * Header-only.
 */
#ifndef INC_testChild_H
#define INC_testChild_H

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <epicsUnitTest.h>

#include "testWait.h"

class TestChild {
public:
    TestChild() {}
    ~TestChild()
    {
        if (pid_ > 0 && !reaped_)
            stop(SIGKILL);
        if (toChild_ >= 0)
            close(toChild_);
        if (fromChild_ >= 0)
            close(fromChild_);
    }
    TestChild(const TestChild &) = delete;
    TestChild &operator=(const TestChild &) = delete;

    /* Runs argv[0] with the arguments argv. Its standard input is a pipe
     * from send() when withStdin, else this program's; its standard error
     * goes to /dev/null when quietStderr, else where this program's goes.
     * False (with a diagnostic) when it cannot be started. */
    bool start(const std::vector<std::string> &argv, bool withStdin,
               bool quietStderr)
    {
        return startWith(argv, withStdin, quietStderr ? ERR_QUIET : ERR_OURS);
    }

    /* The same, its standard error on the pipe of its standard output:
     * 'out' holds both as it wrote them. */
    bool startMerged(const std::vector<std::string> &argv, bool withStdin)
    {
        return startWith(argv, withStdin, ERR_TO_OUT);
    }

    /* To its standard input */
    void send(const std::string &text)
    {
        if (toChild_ < 0 || write(toChild_, text.data(), text.size()) < 0)
            testDiag("TestChild: write to the child failed");
    }

    void closeStdin()
    {
        if (toChild_ >= 0)
            close(toChild_);
        toChild_ = -1;
    }

    /* What it has written and the test has not taken yet */
    std::string out;

    /* Reads its standard output into 'out' until done() holds (true), it
     * closes its output (eof() is then true) or timeout seconds pass. */
    bool readUntil(const std::function<bool()> &done, double timeout)
    {
        double deadline = nowSeconds() + timeout;
        for (;;) {
            if (done())
                return true;
            double left = deadline - nowSeconds();
            if (eof_ || left <= 0)
                return false;
            struct pollfd pfd = { fromChild_, POLLIN, 0 };
            if (poll(&pfd, 1, (int)(left * 1000) + 1) <= 0)
                continue;
            char    buf[4096];
            ssize_t n = read(fromChild_, buf, sizeof(buf));
            if (n <= 0)
                eof_ = true;
            else
                out.append(buf, (size_t)n);
        }
    }

    bool eof() const { return eof_; }

    /* Its exit status (128 + the signal when a signal ended it), or -1
     * when it has not ended within timeout seconds (< 0: no limit). */
    int wait(double timeout)
    {
        if (reaped_ || pid_ <= 0)
            return status_;
        int  st = 0;
        bool ended;
        if (timeout < 0)
            ended = waitpid(pid_, &st, 0) == pid_;
        else
            ended = waitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; },
                            timeout);
        if (!ended)
            return -1;
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

    void signal(int sig)
    {
        if (pid_ > 0 && !reaped_)
            kill(pid_, sig);
    }

    /* Ends it with sig and waits for it */
    void stop(int sig)
    {
        if (pid_ <= 0 || reaped_)
            return;
        kill(pid_, sig);
        wait(-1);
    }

private:
    /* where the child's standard error goes */
    enum ErrTo { ERR_OURS, ERR_QUIET, ERR_TO_OUT };

    bool startWith(const std::vector<std::string> &argv, bool withStdin, ErrTo err)
    {
        int in[2] = { -1, -1 }, out[2];
        if (pipe(out) != 0 || (withStdin && pipe(in) != 0)) {
            testDiag("TestChild: no pipe: %s", strerror(errno));
            return false;
        }
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            if (withStdin)
                dup2(in[0], 0);
            dup2(out[1], 1);
            if (err == ERR_TO_OUT)
                dup2(out[1], 2);
            else if (err == ERR_QUIET) {
                int devnull = open("/dev/null", O_WRONLY);
                if (devnull >= 0)
                    dup2(devnull, 2);
            }
            for (int fd : { in[0], in[1], out[0], out[1] })
                if (fd >= 0)
                    close(fd);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(NULL);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        if (withStdin)
            close(in[0]);
        if (pid_ < 0) {
            testDiag("TestChild: fork failed: %s", strerror(errno));
            close(out[0]);
            if (withStdin)
                close(in[1]);
            return false;
        }
        fromChild_ = out[0];
        toChild_   = withStdin ? in[1] : -1;
        return true;
    }

    pid_t pid_       = -1;
    int   toChild_   = -1;
    int   fromChild_ = -1;
    bool  eof_       = false;
    bool  reaped_    = false;
    int   status_    = -1;
};

/* A port of 127.0.0.1 that is free for both UDP and TCP (a CA server binds
 * both). It is taken below the kernel's range of ephemeral ports: a port of
 * that range, once closed, may be handed at once to any socket bound to
 * port 0, and the IOC that is to bind it later would then fail. */
inline uint16_t freeLoopbackPort()
{
    unsigned first = 32768, last = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%u %u", &first, &last) != 2)
            first = 32768;
        fclose(f);
    }
    static unsigned seed = (unsigned)getpid() ^ (unsigned)time(NULL);
    for (int i = 0; i < 200; i++) {
        /* below the ephemeral range when it leaves room, else within it */
        uint16_t want = first > 12000 ? (uint16_t)(10000 + rand_r(&seed) % (first - 10000)) : 0;
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        int t = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        socklen_t len = sizeof(a);
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(want);
        bool ok = u >= 0 && t >= 0 && !bind(u, (struct sockaddr *)&a, sizeof(a)) &&
                  !getsockname(u, (struct sockaddr *)&a, &len) &&
                  !bind(t, (struct sockaddr *)&a, sizeof(a));
        if (u >= 0)
            close(u);
        if (t >= 0)
            close(t);
        if (ok)
            return ntohs(a.sin_port);
    }
    testAbort("no free port on 127.0.0.1: %s", strerror(errno));
    return 0;
}

/* Channel Access of the IOCs this test starts (and of their clients) on
 * loopback and on a port of the test's own: an IOC elsewhere on the
 * machine on the same port would answer them, and would make each IOC's
 * server warn, at iocInit, that the port is shared. */
inline void testChildCaOwnPort()
{
    std::string port = std::to_string(freeLoopbackPort());
    setenv("EPICS_CA_SERVER_PORT", port.c_str(), 1);
    setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
    setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO", 1);
    setenv("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1", 1);
}

#endif /* INC_testChild_H */
