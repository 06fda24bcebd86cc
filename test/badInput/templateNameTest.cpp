/* templateNameTest.cpp - the receiver number N of the record template as a
 * user may type it, each case an IOC of its own (this program started
 * again as a child): the receiver named by its number as attached is
 * served; any other text ("01", "00", missing, "1 ", letters) names no
 * receiver, and its records are disabled with one line, whatever the
 * devGenVar and devBusMapped in use; the IOC never stops.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <iocsh.h>

#include "testChild.h"

extern "C" int badInputTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace {

/* The IOC: receiver 'instance' attached (on a port nobody answers), the
 * template loaded with 'macros'; prints how its records ended up. */
int iocMain(const char *instance, const char *macros)
{
    dup2(1, 2);
    if (dbLoadDatabase("badInputTestIoc.dbd", ".:..:../O.Common:O.Common", NULL))
        return 2;
    badInputTestIoc_registerRecordDeviceDriver(pdbbase);
    iocshCmd("var cavRcvrUdpTimeout 0.05");
    iocshCmd("drvAsynIPPortConfigure(\"TN\", \"127.0.0.1:9 UDP\", 0, 0, 1)");
    iocshCmd((std::string("cavityRcvrInit ") + instance + " TN drvRcvrUdpInit").c_str());
    iocshCmd((std::string("dbLoadRecords(\"" BADIN_TOP "/db/cavRcvr.template\", \"") +
              macros + "\")").c_str());
    errlogFlush();      /* base's own words on the template come before */
    printf("CASE-INIT\n");
    fflush(stdout);
    iocshCmd("iocInit");

    /* the records of the template: disabled ones, and the others */
    unsigned disabled = 0, served = 0;
    DBENTRY  e;
    dbInitEntry(pdbbase, &e);
    for (long st = dbFirstRecordType(&e); !st; st = dbNextRecordType(&e))
        for (long sr = dbFirstRecord(&e); !sr; sr = dbNextRecord(&e)) {
            dbCommon *prec = (dbCommon *)e.precnode->precord;
            if (prec->disa == prec->disv)
                disabled++;
            else if (!dbFindField(&e, "DTYP") && dbGetString(&e) &&
                     (strcmp(dbGetString(&e), "GenVar") == 0 ||
                      strcmp(dbGetString(&e), "BusAddress") == 0))
                served++;
        }
    dbFinishEntry(&e);
    errlogFlush();
    printf("CASE-DONE disabled %u served %u\n", disabled, served);
    fflush(stdout);
    iocshCmd("epicsThreadSleep 0.2");
    _exit(0);
}

struct Case {
    const char *what;
    const char *instance;   /* attached */
    const char *macros;
    const char *text;       /* what the records name; NULL: the receiver itself */
};

const Case cases[] = {
    { "N=1 for receiver 1", "1", "P=X:,N=1", NULL },
    { "N=01 for receiver 1", "1", "P=X:,N=01", "01" },
    { "N=00 for receiver 0", "0", "P=X:,N=00", "00" },
    { "N missing, receiver 0", "0", "P=X:", "" },
    /* base's macro parser drops the space: receiver 1 */
    { "N=\"1 \" for receiver 1", "1", "P=X:,N=\"1 \"", NULL },
    { "N=ab, receiver 0", "0", "P=X:,N=ab", "ab" },
};

unsigned countOf(const std::string &text, const std::string &what)
{
    unsigned n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

/* The text without the lines of the receiver's version read, which come
 * at iocInit, where the attach collects its reply: it does not answer, so
 * the read fails (asyn's error trace of the port, then the two warnings). */
std::string withoutVersionRead(const std::string &text)
{
    std::istringstream in(text);
    std::string        l, kept;
    while (std::getline(in, l))
        if (l.find(" FW version") == std::string::npos &&
            l.find(" TN rcvr ") == std::string::npos)
            kept += l + "\n";
    return kept;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && strcmp(argv[1], "ioc") == 0)
        return iocMain(argv[2], argv[3]);

    testPlan(0);
    signal(SIGPIPE, SIG_IGN);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        testAbort("cannot find this program");
    exe[n] = '\0';
    testChildCaOwnPort();

    for (const Case &c : cases) {
        TestChild ioc;
        bool      started = ioc.start({ exe, "ioc", c.instance, c.macros }, false, false);
        ioc.readUntil([] { return false; }, 30.0);     /* to its end */
        int st = ioc.wait(10.0);
        const std::string &out = ioc.out;
        size_t init = out.find("CASE-INIT\n");
        std::string log = withoutVersionRead(init == std::string::npos ? out : out.substr(init));
        size_t done = log.find("CASE-DONE");
        unsigned disabled = 0, served = 0;
        if (done != std::string::npos)
            sscanf(log.c_str() + done, "CASE-DONE disabled %u served %u", &disabled, &served);

        testOk(started && st == 0 && done != std::string::npos,
               "%s: the IOC runs (exit %d)", c.what, st);
        if (!c.text) {
            testOk(disabled == 0 && served > 0 && countOf(log, "ERROR") == 0 &&
                       countOf(log, "WARNING") == 0,
                   "%s: its %u records are served, no message", c.what, served);
            continue;
        }
        std::string line = *c.text ? std::string("name receiver \"") + c.text +
                                         "\", which is not attached; records disabled"
                                   : std::string("link that names nothing (N undefined?); "
                                                 "records disabled");
        /* what iocInit printed beyond base's own lines and the receiver's
         * events (it does not answer) */
        unsigned    lines = 0;
        std::string own;
        {
            std::istringstream in(log.substr(0, done));
            std::string        l;
            while (std::getline(in, l))
                if (l != "CASE-INIT" && l.rfind("#", 0) && l.rfind("Starting iocInit", 0) &&
                    l.rfind("iocRun:", 0) && l.rfind("Rcvr", 0)) {
                    lines++;
                    own += l + "\n";
                }
        }
        /* base 7.0.8 and later refuse a record name with a '$' in it, so
         * with N missing the template does not load at all: no record */
        bool refused = !*c.text && disabled == 0 && served == 0 &&
                       countOf(out, "Bad character '$' in Record") > 0;
        testOk((countOf(log, line) == 1 && disabled > 0 && served == 0) || refused,
               "%s: %s", c.what,
               refused ? "base refuses the template (a '$' in the names), no record exists"
                       : ("its " + std::to_string(disabled) +
                          " records disabled, one line for them").c_str());
        testOk(countOf(log, std::string("WARNING: Rcvr ") + c.instance +
                                " (TN) is attached but no record names it") == 1,
               "%s: receiver %s, which no record names, warned about", c.what, c.instance);
        testOk(lines <= 3 && countOf(log, "devGenVar") == 0 &&
                   countOf(log, "devBusMapped") == 0 && countOf(log, "\n\n") == 0,
               "%s: iocInit says %u lines of its own, none from the modules", c.what, lines);
        if (lines > 3)
            testDiag("those lines:\n%s", own.c_str());
        if (st != 0 || done == std::string::npos)
            testDiag("IOC output:\n%s", out.c_str());
    }
    return testDone();
}
