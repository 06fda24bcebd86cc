/* udpTraceTest.cpp - what the exchange traces through the receiver's asyn
 * user, with asyn's own masks and trace file: a request and its reply in
 * hex (ASYN_TRACEIO_DEVICE), datagrams dropped, an exchange that failed
 * with its reason and asyn status (ASYN_TRACE_ERROR), nothing with the
 * masks off, and at most one failure a second under ERROR alone. Each case
 * uses a receiver number of its own and a trace file of its own; the lines
 * are asyn's with no time stamp (info mask 0).
 */
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>

#include <asynDriver.h>
#include <asynShellCommands.h>
#include <drvAsynIPPort.h>

#include "devBpmCavRcvr.h"
#include "drvBpmCavRcvrUdp.h"
#include "udpTestUtil.h"

static RcvrPeer *peer;

static std::vector<Bytes> shortReply(const Bytes &req, size_t)
{
    Bytes r = RcvrPeer::reply(req, bpmData);
    r.pop_back();
    return { r };
}
/* another task id, then the reply */
static std::vector<Bytes> otherThenOwn(const Bytes &req, size_t)
{
    Bytes r = RcvrPeer::reply(req, bpmData);
    r[3] = (uint8_t)(r[3] == 1 ? 2 : 1);
    return { r, RcvrPeer::reply(req, bpmData) };
}

static std::atomic<Script> script;

static std::vector<Bytes> respond(const Bytes &req, size_t k)
{
    return script.load()(req, k);
}

/* %T in a wanted text: the task id of the case's request, in decimal;
 * %H: in hex */
struct TraceCase {
    const char *name;
    Script      script;
    const char *mask;
    const char *ioMask;
    int         result;
    const char *want[3];    /* in the trace, in this order */
    const char *never;      /* not in it */
};

static const TraceCase traceCases[] = {
    { "good reply, DEVICE+HEX", good, "DEVICE", "HEX", 0,
      { "PEER rcvr %R: request BPM read task %T, attempt 1, 8 bytes\n\n"
        "01 00 41 %H 00 00 00 00 \n",
        "PEER rcvr %R: reply to BPM read task %T: task %T, 16 bytes\n\n"
        "01 00 41 %H 00 00 00 04 11 11 11 11 11 11 11 11 \n", NULL },
      "failed" },
    { "good reply, ERROR: nothing", good, "ERROR", "HEX", 0, { NULL }, "rcvr" },
    { "silent, ERROR", silent, "ERROR", "NODATA", 1,
      { "PEER rcvr %R: BPM read task %T failed after 2 attempts: no reply within ",
        " s (asynTimeout)\n", NULL },
      "request" },
    { "silent, mask 0: nothing", silent, "0", "HEX", 1, { NULL }, "rcvr" },
    { "reply one byte short, ERROR+DEVICE", shortReply, "ERROR+DEVICE", "NODATA", -1,
      { "PEER rcvr %R: request BPM read task %T, attempt 1, 8 bytes\n\n",
        "PEER rcvr %R: reply to BPM read task %T: task %T, 15 bytes\n\n",
        "PEER rcvr %R: BPM read task %T failed after 1 attempt: "
        "reply of 15 bytes, expected 16 (asynSuccess)\n" },
      NULL },
    { "another task id first, DEVICE", otherThenOwn, "DEVICE", "NODATA", 0,
      { "PEER rcvr %R: dropped, another task id to BPM read task %T: task %O, 16 bytes\n",
        "PEER rcvr %R: reply to BPM read task %T: task %T, 16 bytes\n", NULL },
      "failed" },
};

static std::string expand(const char *text, unsigned int rcvr, unsigned int task)
{
    std::string s;
    char        b[16];

    for (const char *p = text; *p; p++) {
        if (*p != '%' || !p[1]) {
            s += *p;
            continue;
        }
        p++;
        unsigned int other = task == 1 ? 2 : 1;
        snprintf(b, sizeof(b), *p == 'H' ? "%02x" : "%u",
                 *p == 'R' ? rcvr : *p == 'O' ? other : task);
        s += b;
    }
    return s;
}

static void testTraces(void)
{
    unsigned int inst = 2;
    char         path[64];

    for (const TraceCase &c : traceCases) {
        uint8_t data[8];

        inst++;
        snprintf(path, sizeof(path), "udpTraceTest.%u.trace", inst);
        remove(path);
        script = c.script;
        peer->clear();
        asynSetTraceInfoMask("PEER", -1, 0);
        asynSetTraceIOMask("PEER", -1, c.ioMask[0] == 'H' ? ASYN_TRACEIO_HEX : 0);
        asynSetTraceMask("PEER", -1,
                         strcmp(c.mask, "DEVICE") == 0         ? ASYN_TRACEIO_DEVICE
                         : strcmp(c.mask, "ERROR") == 0        ? ASYN_TRACE_ERROR
                         : strcmp(c.mask, "ERROR+DEVICE") == 0 ? ASYN_TRACE_ERROR |
                                                                     ASYN_TRACEIO_DEVICE
                                                               : 0);
        asynSetTraceFile("PEER", -1, path);
        int rval = rcvrUdpWriteRead("PEER", inst, RCVR_MSG_BPM_READ, 0, 0, NULL,
                                    sizeof(data), data);
        asynSetTraceMask("PEER", -1, ASYN_TRACE_ERROR);
        asynSetTraceFile("PEER", -1, "stderr");   /* closes the case's file */
        std::string trace = readFile(path);
        remove(path);
        std::vector<Bytes> reqs = peer->requests();
        unsigned int task = reqs.empty() || reqs[0].size() < 4 ? 0 : reqs[0][3];

        testOk(rval == c.result, "%s: result %d (want %d)", c.name, rval, c.result);
        size_t at = 0;
        bool   inOrder = true;
        for (const char *const *w = c.want; w < c.want + 3 && *w; w++) {
            std::string line = expand(*w, inst, task);
            size_t      found = trace.find(line, at);

            if (found == std::string::npos) {
                testDiag("missing '%s'", esc(line).c_str());
                inOrder = false;
                break;
            }
            at = found + line.size();
        }
        if (!c.want[0])
            inOrder = trace.empty();
        testOk(inOrder && (!c.never || trace.find(c.never) == std::string::npos),
               "%s: trace '%s'", c.name, esc(trace).c_str());
    }
}

/* ERROR alone: a receiver's failures at most once a second, the next line
 * with the count held back; with DEVICE, each one. */
static void testErrorGap(void)
{
    static const struct {
        int         mask;
        double      pause;      /* seconds before the third failure */
        int         lines;      /* "failed" lines of the three */
        const char *last;       /* in the last line */
    } cases[] = {
        { ASYN_TRACE_ERROR, 0.0, 1, "failed after 1 attempt" },
        { ASYN_TRACE_ERROR, 1.1, 2, "(1 more failed since " },
        { ASYN_TRACE_ERROR | ASYN_TRACEIO_DEVICE, 0.0, 3, "failed after 1 attempt" },
    };
    unsigned int inst = 20;
    char         path[64];

    testDiag("failures traced under ERROR: at most one line a second");
    for (auto &c : cases) {
        uint8_t data[8];

        inst++;
        snprintf(path, sizeof(path), "udpTraceTest.gap%u.trace", inst);
        remove(path);
        script = shortReply;
        asynSetTraceInfoMask("PEER", -1, 0);
        asynSetTraceIOMask("PEER", -1, 0);
        asynSetTraceMask("PEER", -1, c.mask);
        asynSetTraceFile("PEER", -1, path);
        for (int e = 0; e < 3; e++) {
            if (e == 2 && c.pause > 0)
                epicsThreadSleep(c.pause);   /* the gap itself is what is tested */
            rcvrUdpWriteRead("PEER", inst, RCVR_MSG_BPM_READ, 0, 0, NULL, sizeof(data), data);
        }
        asynSetTraceMask("PEER", -1, ASYN_TRACE_ERROR);
        asynSetTraceFile("PEER", -1, "stderr");
        std::string trace = readFile(path);
        remove(path);
        int    lines = 0;
        size_t lastAt = 0;
        for (size_t at = trace.find("failed after"); at != std::string::npos;
             at = trace.find("failed after", at + 1)) {
            lines++;
            lastAt = trace.rfind("PEER rcvr", at);
        }
        testOk(lines == c.lines && trace.find(c.last, lastAt) != std::string::npos,
               "mask 0x%x, third failure after %.1f s: %d lines (want %d), the last with '%s': '%s'",
               c.mask, c.pause, lines, c.lines, c.last, esc(trace).c_str());
    }
}

MAIN(udpTraceTest)
{
    testPlan(0);
    peer = new RcvrPeer();
    peer->setResponder(respond);
    if (drvAsynIPPortConfigure("PEER", peer->hostInfo().c_str(), 0, 0, 1))
        testAbort("drvAsynIPPortConfigure PEER failed");
    /* short waits: a silent case costs two time-outs */
    cavRcvrUdpTimeout = 0.05;
    cavRcvrUdpRetries = 1;
    testTraces();
    testErrorGap();
    delete peer;
    return testDone();
}
