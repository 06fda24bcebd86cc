/* testUdp.h - UDP on 127.0.0.1 for the test programs.
 *
 * - udpBindLoopback: a socket on a port of the system's choosing
 * - UdpPeer: the far end of a port under test, in a thread of its own;
 *   it logs every datagram as received and answers each with whatever the
 *   test's responder returns
 *
 * Header-only.
 */
#ifndef INC_testUdp_H
#define INC_testUdp_H

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <epicsMutex.h>
#include <epicsGuard.h>
#include <epicsThread.h>
#include <epicsUnitTest.h>

#include "testThread.h"

typedef std::vector<uint8_t> Bytes;

inline struct sockaddr_in loopbackAddr(unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port        = htons(port);
    return a;
}

/* A UDP socket bound to 127.0.0.1 on a free port, which goes to *port;
 * -1 when there is none. */
inline int udpBindLoopback(unsigned short *port)
{
    struct sockaddr_in a   = loopbackAddr(0);
    socklen_t          len = sizeof(a);
    int                fd  = socket(AF_INET, SOCK_DGRAM, 0);

    if (fd < 0)
        return -1;
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) ||
        getsockname(fd, (struct sockaddr *)&a, &len)) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

class UdpPeer {
public:
    /* Datagrams to send back for request number k, in order (none: silent).
     * It runs in the peer's thread. */
    typedef std::function<std::vector<Bytes>(const Bytes &req, size_t k)>
        Responder;

    explicit UdpPeer(Responder r = Responder()) : respond_(r)
    {
        fd_ = udpBindLoopback(&port_);
        if (fd_ < 0)
            testAbort("UdpPeer: cannot bind a UDP socket on 127.0.0.1: %s",
                      strerror(errno));
        memset(&from_, 0, sizeof(from_));
        thread_.reset(new TestThread("udpPeer", run, this));
    }

    virtual ~UdpPeer()
    {
        stop_ = true;
        thread_->join();
        close(fd_);
    }

    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    unsigned short port() const { return port_; }

    /* "127.0.0.1:<port> UDP", for drvAsynIPPortConfigure */
    std::string hostInfo() const
    {
        return "127.0.0.1:" + std::to_string(port_) + " UDP";
    }

    void setResponder(Responder r)
    {
        epicsGuard<epicsMutex> g(mtx_);
        respond_ = r;
    }

    std::vector<Bytes> requests() const
    {
        epicsGuard<epicsMutex> g(mtx_);
        return log_;
    }

    size_t count() const
    {
        epicsGuard<epicsMutex> g(mtx_);
        return log_.size();
    }

    void clear()
    {
        epicsGuard<epicsMutex> g(mtx_);
        log_.clear();
    }

    /* Where the last request came from */
    struct sockaddr_in lastClient() const
    {
        epicsGuard<epicsMutex> g(mtx_);
        return from_;
    }

    /* A datagram nobody asked for */
    void sendTo(const struct sockaddr_in &to, const Bytes &b)
    {
        sendto(fd_, b.data(), b.size(), 0, (const struct sockaddr *)&to,
               sizeof(to));
    }

    /* Another datagram is already waiting (it is not taken) */
    bool waiting() const
    {
        char probe;
        return recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

private:
    static void run(void *arg) { static_cast<UdpPeer *>(arg)->loop(); }

    void loop()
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
                epicsGuard<epicsMutex> g(mtx_);
                Bytes req(buf, buf + n);
                from_ = from;
                log_.push_back(req);
                if (respond_)
                    out = respond_(req, log_.size() - 1);
            }
            for (size_t i = 0; i < out.size(); i++)
                sendto(fd_, out[i].data(), out[i].size(), 0,
                       (struct sockaddr *)&from, len);
        }
    }

    int                 fd_;
    unsigned short      port_;
    std::atomic<bool>   stop_{false};
    mutable epicsMutex  mtx_;
    std::vector<Bytes>  log_;
    struct sockaddr_in  from_;
    Responder           respond_;
    std::unique_ptr<TestThread> thread_;
};

#endif /* INC_testUdp_H */
