/* udpTestUtil.h - fixtures of the UDP transport's test programs.
 *
 * - from test/common: error log and standard output capture, the
 *   library's traces, the record of a receiver, waiting with a deadline,
 *   the UDP peer
 * - RcvrPeer: a scripted receiver on 127.0.0.1 whose replies carry the
 *   request's header; by default it answers with the header alone
 * - Script: what a scripted case answers to request k; good (the BPM
 *   registers bpmData) and silent (nothing) among them
 *
 * Included by one source file of each test program.
 */
#ifndef UDP_TEST_UTIL_H
#define UDP_TEST_UTIL_H

#include <stdio.h>

#include <string>
#include <vector>

#include "rcvrTest.h"
#include "testCapture.h"
#include "testUdp.h"
#include "testWait.h"

class RcvrPeer : public UdpPeer {
public:
    RcvrPeer() : UdpPeer(echoHeader) {}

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
};

/* A BPM read's reply data: 4 registers */
static const Bytes bpmData(8, 0x11);

/* Replies to request k of a case (k counts from 0 within the case) */
typedef std::vector<Bytes> (*Script)(const Bytes &req, size_t k);

static inline std::vector<Bytes> good(const Bytes &req, size_t)
{
    return { RcvrPeer::reply(req, bpmData) };
}

static inline std::vector<Bytes> silent(const Bytes &, size_t)
{
    return {};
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
