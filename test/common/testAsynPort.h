/* testAsynPort.h - an asyn octet port driven by the test, registered
 * through pasynManager as any port driver does, so that a test runs the
 * same against the asyn stand-in and against real asyn.
 *
 * The port is ASYN_CANBLOCK with autoConnect (unless asked otherwise); its
 * asynCommon connect counts attempts and, unless refuseConnect is set,
 * tells pasynManager it is connected. Its asynOctet forwards write, read
 * and flush to the test's callbacks with the test's drvPvt; a missing
 * flush drops nothing. A callback that calls
 * pasynManager->exceptionDisconnect(pasynUser) takes the port down, as a
 * driver does on a broken link.
 *
 * Header-only; registered ports live until the process ends.
 */
#ifndef INC_testAsynPort_H
#define INC_testAsynPort_H

#include <string.h>

#include <string>

#include <epicsAtomic.h>
#include <epicsStdio.h>

#include <asynDriver.h>
#include <asynOctet.h>

struct TestAsynPortOps {
    asynStatus (*write)(void *drvPvt, asynUser *pasynUser, const char *data,
                        size_t numchars, size_t *nbytesTransferred);
    asynStatus (*read)(void *drvPvt, asynUser *pasynUser, char *data,
                       size_t maxchars, size_t *nbytesTransferred,
                       int *eomReason);
    asynStatus (*flush)(void *drvPvt, asynUser *pasynUser);   /* or null */
    void       (*report)(void *drvPvt, FILE *fp, int details); /* or null */
};

struct TestAsynPort {
    std::string     name;
    TestAsynPortOps ops;
    void           *drvPvt;
    asynCommon      common;
    asynOctet       octet;
    asynInterface   commonIf;
    asynInterface   octetIf;
    int             connectCalls = 0;   /* epicsAtomic */
    int             refuseConnect = 0;  /* epicsAtomic */

    int connects() { return epicsAtomicGetIntT(&connectCalls); }
    void refuse(bool on) { epicsAtomicSetIntT(&refuseConnect, on ? 1 : 0); }
};

namespace testAsynPortDetail {

inline TestAsynPort *of(void *pvt)
{
    return static_cast<TestAsynPort *>(pvt);
}

inline void report(void *pvt, FILE *fp, int details)
{
    if (of(pvt)->ops.report)
        of(pvt)->ops.report(of(pvt)->drvPvt, fp, details);
}

inline asynStatus connect(void *pvt, asynUser *pasynUser)
{
    epicsAtomicIncrIntT(&of(pvt)->connectCalls);
    if (epicsAtomicGetIntT(&of(pvt)->refuseConnect)) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "%s refuses to connect", of(pvt)->name.c_str());
        return asynError;
    }
    return pasynManager->exceptionConnect(pasynUser);
}

inline asynStatus disconnect(void *pvt, asynUser *pasynUser)
{
    (void)pvt;
    return pasynManager->exceptionDisconnect(pasynUser);
}

inline asynStatus write(void *pvt, asynUser *pasynUser, const char *data,
                        size_t numchars, size_t *nbytesTransferred)
{
    return of(pvt)->ops.write(of(pvt)->drvPvt, pasynUser, data, numchars,
                              nbytesTransferred);
}

inline asynStatus read(void *pvt, asynUser *pasynUser, char *data,
                       size_t maxchars, size_t *nbytesTransferred,
                       int *eomReason)
{
    return of(pvt)->ops.read(of(pvt)->drvPvt, pasynUser, data, maxchars,
                             nbytesTransferred, eomReason);
}

inline asynStatus flush(void *pvt, asynUser *pasynUser)
{
    if (!of(pvt)->ops.flush)
        return asynSuccess;
    return of(pvt)->ops.flush(of(pvt)->drvPvt, pasynUser);
}

} /* namespace testAsynPortDetail */

/* Registers the port; null when asyn refused it (asyn says why). */
inline TestAsynPort *testAsynPortRegister(const char *name,
                                          const TestAsynPortOps &ops,
                                          void *drvPvt, int autoConnect = 1)
{
    namespace d = testAsynPortDetail;
    TestAsynPort *port = new TestAsynPort;
    port->name = name;
    port->ops = ops;
    port->drvPvt = drvPvt;
    port->common.report = d::report;
    port->common.connect = d::connect;
    port->common.disconnect = d::disconnect;
    memset(&port->octet, 0, sizeof(port->octet));
    port->octet.write = d::write;
    port->octet.read = d::read;
    port->octet.flush = d::flush;
    port->commonIf.interfaceType = asynCommonType;
    port->commonIf.pinterface = &port->common;
    port->commonIf.drvPvt = port;
    port->octetIf.interfaceType = asynOctetType;
    port->octetIf.pinterface = &port->octet;
    port->octetIf.drvPvt = port;
    if (pasynManager->registerPort(name, ASYN_CANBLOCK, autoConnect, 0, 0) !=
        asynSuccess) {
        delete port;
        return NULL;
    }
    if (pasynManager->registerInterface(name, &port->commonIf) !=
            asynSuccess ||
        pasynManager->registerInterface(name, &port->octetIf) != asynSuccess)
        return NULL;    /* half registered: the port stays, unusable */
    return port;
}

/* Whether asyn knows a port of that name. */
inline bool testAsynPortExists(const char *name)
{
    asynUser *user = pasynManager->createAsynUser(NULL, NULL);
    bool found = pasynManager->connectDevice(user, name, -1) == asynSuccess;
    pasynManager->freeAsynUser(user);
    return found;
}

/* Whether the port is connected (false for an unknown port). */
inline bool testAsynPortConnected(const char *name)
{
    asynUser *user = pasynManager->createAsynUser(NULL, NULL);
    int yes = 0;
    if (pasynManager->connectDevice(user, name, -1) == asynSuccess)
        pasynManager->isConnected(user, &yes);
    pasynManager->freeAsynUser(user);
    return yes != 0;
}

#endif /* INC_testAsynPort_H */
