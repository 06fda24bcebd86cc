/* udpTestUtil.h - fixtures of the UDP transport's test programs.
 *
 * - error log capture (errlogAddListener) and standard output capture (the
 *   debug traces)
 * - waiting for a condition with a deadline
 * - UdpPeer: a scripted receiver on 127.0.0.1 that logs every datagram as
 *   received and answers each with whatever the test's responder returns
 *
 * Included by one source file of each test program.
 */
#ifndef UDP_TEST_UTIL_H
#define UDP_TEST_UTIL_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <errlog.h>
#include <epicsUnitTest.h>

typedef std::vector<uint8_t> Bytes;

/* ---------------------------------------------------------------------- */
/* Error log capture                                                       */

/* Lives to the end of the process: the errlog thread may still deliver
 * messages while static objects are destroyed at exit. */
static epicsMutexId logMutex;
static std::string *logText;

static inline void logListener(void *, const char *message)
{
    epicsMutexLock(logMutex);
    *logText += message;
    epicsMutexUnlock(logMutex);
}

/* Starts (or restarts) capturing: what was logged before is dropped. */
static inline void errlogCapture(void)
{
    if (!logMutex) {
        logMutex = epicsMutexMustCreate();
        logText = new std::string;
        errlogAddListener(logListener, NULL);
    }
    errlogFlush();
    epicsMutexLock(logMutex);
    logText->clear();
    epicsMutexUnlock(logMutex);
}

/* Everything logged since the last errlogCapture or errlogTake. */
static inline std::string errlogTake(void)
{
    std::string s;

    errlogFlush();
    epicsMutexLock(logMutex);
    s.swap(*logText);
    epicsMutexUnlock(logMutex);
    return s;
}

static inline unsigned countOf(const std::string &text, const std::string &what)
{
    unsigned n = 0;

    for (size_t p = text.find(what); p != std::string::npos;
         p = text.find(what, p + what.size()))
        n++;
    return n;
}

/* ---------------------------------------------------------------------- */
/* Standard output capture: no test output between begin and end.         */

static int   stdoutSaved = -1;
static FILE *stdoutFile;

static inline void stdoutCaptureBegin(void)
{
    fflush(stdout);
    stdoutFile  = tmpfile();
    stdoutSaved = dup(1);
    dup2(fileno(stdoutFile), 1);
}

static inline std::string stdoutCaptureEnd(void)
{
    std::string s;
    char        buf[512];
    size_t      n;

    fflush(stdout);
    dup2(stdoutSaved, 1);
    close(stdoutSaved);
    rewind(stdoutFile);
    while ((n = fread(buf, 1, sizeof(buf), stdoutFile)) > 0)
        s.append(buf, n);
    fclose(stdoutFile);
    return s;
}

/* ---------------------------------------------------------------------- */
/* Deadlines                                                               */

static inline double nowSeconds(void)
{
    epicsTimeStamp t;
    epicsTimeGetMonotonic(&t);
    return t.secPastEpoch + t.nsec * 1e-9;
}

/* Polls pred every 2 ms until it holds (true) or timeout seconds pass. */
static inline bool waitFor(const std::function<bool()> &pred, double timeout)
{
    double end = nowSeconds() + timeout;

    for (;;) {
        if (pred())
            return true;
        if (nowSeconds() > end)
            return pred();
        epicsThreadSleep(0.002);
    }
}

/* ---------------------------------------------------------------------- */
/* Scripted receiver                                                       */

class UdpPeer {
public:
    /* Datagrams to send back for one request, in order (none: silent). */
    typedef std::function<std::vector<Bytes>(const Bytes &req, size_t k)>
        Responder;

    UdpPeer() : fd_(-1), stop_(false)
    {
        struct sockaddr_in a;
        socklen_t          len = sizeof(a);

        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        memset(&a, 0, sizeof(a));
        a.sin_family      = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port        = 0;
        if (fd_ < 0 || bind(fd_, (struct sockaddr *)&a, sizeof(a)) ||
            getsockname(fd_, (struct sockaddr *)&a, &len))
            testAbort("UdpPeer: cannot bind a UDP socket on 127.0.0.1: %s",
                      strerror(errno));
        port_ = ntohs(a.sin_port);
        respond_ = echoHeader;
        thread_ = std::thread(&UdpPeer::run, this);
    }

    ~UdpPeer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    unsigned short port() const { return port_; }

    /* "127.0.0.1:<port> UDP", for drvAsynIPPortConfigure */
    std::string hostInfo() const
    {
        return "127.0.0.1:" + std::to_string(port_) + " UDP";
    }

    void setResponder(Responder r)
    {
        std::lock_guard<std::mutex> g(mtx_);
        respond_ = r;
    }

    std::vector<Bytes> requests() const
    {
        std::lock_guard<std::mutex> g(mtx_);
        return log_;
    }

    size_t count() const
    {
        std::lock_guard<std::mutex> g(mtx_);
        return log_.size();
    }

    void clear()
    {
        std::lock_guard<std::mutex> g(mtx_);
        log_.clear();
    }

    /* A reply: the request's header with its task byte, then data. */
    static Bytes reply(const Bytes &req, const Bytes &data)
    {
        Bytes r(req.begin(), req.begin() + (req.size() < 8 ? req.size() : 8));
        r.resize(8);
        r[6] = (uint8_t)((data.size() / 2) >> 8);
        r[7] = (uint8_t)(data.size() / 2);
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }

    /* Default: answers with the header alone (good for writes). */
    static std::vector<Bytes> echoHeader(const Bytes &req, size_t)
    {
        return std::vector<Bytes>(1, reply(req, Bytes()));
    }

private:
    void run()
    {
        uint8_t buf[2048];

        while (!stop_) {
            struct pollfd      p = { fd_, POLLIN, 0 };
            struct sockaddr_in from;
            socklen_t          len = sizeof(from);
            ssize_t            n;
            std::vector<Bytes> out;

            if (poll(&p, 1, 20) <= 0)
                continue;
            n = recvfrom(fd_, buf, sizeof(buf), 0, (struct sockaddr *)&from,
                         &len);
            if (n < 0)
                continue;
            {
                std::lock_guard<std::mutex> g(mtx_);
                Bytes req(buf, buf + n);
                log_.push_back(req);
                out = respond_(req, log_.size() - 1);
            }
            for (size_t i = 0; i < out.size(); i++)
                sendto(fd_, out[i].data(), out[i].size(), 0,
                       (struct sockaddr *)&from, len);
        }
    }

    int                 fd_;
    unsigned short      port_;
    std::atomic<bool>   stop_;
    mutable std::mutex  mtx_;
    std::vector<Bytes>  log_;
    Responder           respond_;
    std::thread         thread_;
};

/* A text with its newlines shown as \n, for test point descriptions */
static inline std::string esc(const std::string &s)
{
    std::string r;

    for (char c : s) {
        if (c == '\n')
            r += "\\n";
        else
            r += c;
    }
    return r;
}

static inline std::string hexOf(const Bytes &b)
{
    std::string s;
    char        h[4];

    for (size_t i = 0; i < b.size(); i++) {
        snprintf(h, sizeof(h), i ? " %02x" : "%02x", b[i]);
        s += h;
    }
    return s;
}

#endif /* UDP_TEST_UTIL_H */
