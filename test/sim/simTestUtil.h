/* simTestUtil.h - a plain UDP client on 127.0.0.1 for the simulator tests */
#ifndef SIM_TEST_UTIL_H
#define SIM_TEST_UTIL_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testUdp.h"

// The simulator's clock (its request log is stamped with it).
inline double monoNow()
{
    return std::chrono::duration<double>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

class UdpClient {
public:
    UdpClient()
    {
        fd_ = udpBindLoopback(&port_);
        if (fd_ < 0)
            throw std::runtime_error("test client: cannot bind 127.0.0.1");
    }
    ~UdpClient() { ::close(fd_); }
    UdpClient(const UdpClient &) = delete;
    UdpClient &operator=(const UdpClient &) = delete;

    uint16_t port() const { return port_; }

    // to port on 127.0.0.1, or on addr (network order) when one is given
    void send(uint16_t port, const Bytes &b, in_addr_t addr = htonl(INADDR_LOOPBACK))
    {
        sockaddr_in a = loopbackAddr(port);
        a.sin_addr.s_addr = addr;
        ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

    // One datagram, or false when none came within timeout seconds.
    bool recv(Bytes *b, double timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout * 1000)) <= 0)
            return false;
        b->resize(65536);
        ssize_t n = ::recv(fd_, b->data(), b->size(), 0);
        if (n < 0)
            return false;
        b->resize(size_t(n));
        return true;
    }

    // Request and reply; false when no reply came in time.
    bool exchange(uint16_t port, const Bytes &req, Bytes *rep, double timeout = 1.0,
                  in_addr_t addr = htonl(INADDR_LOOPBACK))
    {
        send(port, req, addr);
        return recv(rep, timeout);
    }

    // Reads and throws away whatever is waiting.
    void drain()
    {
        Bytes b;
        while (recv(&b, 0))
            ;
    }

private:
    int fd_;
    unsigned short port_;
};

// A request: header (vers 1, id 0, type, task, addr, cnt = data bytes / 2)
// and data.
inline Bytes request(uint8_t type, uint8_t task, uint16_t addr = 0, const Bytes &data = Bytes())
{
    size_t cnt = data.size() / 2;
    Bytes b;
    b.reserve(8 + data.size());
    for (uint8_t x : {uint8_t(1), uint8_t(0), type, task, uint8_t(addr >> 8), uint8_t(addr),
                      uint8_t(cnt >> 8), uint8_t(cnt)})
        b.push_back(x);
    for (uint8_t x : data)
        b.push_back(x);
    return b;
}

inline Bytes be16(uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; }

inline Bytes pllWords(const std::vector<uint32_t> &words)
{
    Bytes b;
    for (uint32_t w : words) {
        b.push_back(uint8_t(w >> 24));
        b.push_back(uint8_t(w >> 16));
        b.push_back(uint8_t(w >> 8));
        b.push_back(uint8_t(w));
    }
    return b;
}

inline uint16_t getBe16(const Bytes &b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }
inline uint32_t getBe32(const Bytes &b, size_t off)
{
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
           b[off + 3];
}

#endif /* SIM_TEST_UTIL_H */
