/* devBusMappedLink.cpp - a record's VME_IO link into its private record.
 *
 *   #C<card> S<shift> @<device>[+<offset>][,<method>[(<arg>{,<arg>})][,<scan>]]
 *
 * Without a method the register is accessed as be32.
 * Numbers (offset and arguments) are decimal or 0x hex; arguments may be
 * negative. Blanks between the parts are allowed. The register address is
 * baseAddr + (card << shift) + offset.
 */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <compilerDependencies.h>
#include <dbAccessDefs.h>
#include <dbCommon.h>
#include <epicsAtomic.h>
#include <epicsStdio.h>
#include <errlog.h>
#include <menuScan.h>

#include "devBusMappedPriv.h"

namespace {

struct ParsedLink {
    std::string       device;
    unsigned long     offset = 0;
    std::string       method = "be32";
    bool              hasArgs = false;
    std::vector<long> args;
    std::string       scan;
};

void skipBlanks(const char *&p)
{
    while (isspace((unsigned char)*p))
        p++;
}

bool parseName(const char *&p, std::string &name)
{
    const char *s = p;
    while (*p && !isspace((unsigned char)*p) && !strchr("+,()", *p))
        p++;
    name.assign(s, p - s);
    return !name.empty();
}

/* Decimal or 0x hex, with an optional sign when 'sign' is set. */
bool parseNumber(const char *&p, long &out, bool sign)
{
    const char *s = p;
    bool neg = false;
    if (sign && (*s == '-' || *s == '+'))
        neg = *s++ == '-';
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (!(base == 16 ? isxdigit((unsigned char)*s) : isdigit((unsigned char)*s)))
        return false;
    char *end;
    errno = 0;
    unsigned long mag = strtoul(s, &end, base);
    if (errno == ERANGE)
        return false;
    if (neg ? mag > (unsigned long)LONG_MAX + 1ul : mag > (unsigned long)LONG_MAX)
        return false;
    out = neg ? (long)(0ul - mag) : (long)mag;
    p = end;
    return true;
}

bool parseLink(const char *p, ParsedLink &pl)
{
    skipBlanks(p);
    if (!parseName(p, pl.device))
        return false;
    skipBlanks(p);
    if (*p == '+') {
        long off;
        p++;
        skipBlanks(p);
        if (!parseNumber(p, off, false))
            return false;
        pl.offset = (unsigned long)off;
        skipBlanks(p);
    }
    if (*p == '\0')
        return true;
    if (*p++ != ',')
        return false;
    skipBlanks(p);
    if (!parseName(p, pl.method))
        return false;
    skipBlanks(p);
    if (*p == '(') {
        p++;
        pl.hasArgs = true;
        for (;;) {
            long v;
            skipBlanks(p);
            if (!parseNumber(p, v, true))
                return false;
            pl.args.push_back(v);
            skipBlanks(p);
            if (*p == ')')
                break;
            if (*p++ != ',')
                return false;
        }
        p++;
        skipBlanks(p);
    }
    if (*p == ',') {
        p++;
        skipBlanks(p);
        if (!parseName(p, pl.scan))
            return false;
        skipBlanks(p);
    }
    return *p == '\0';
}

long refuse(dbCommon *prec, const char *fmt, ...) EPICS_PRINTF_STYLE(2, 3);

long refuse(dbCommon *prec, const char *fmt, ...)
{
    char reason[256];
    va_list ap;
    va_start(ap, fmt);
    epicsVsnprintf(reason, sizeof(reason), fmt, ap);
    va_end(ap);
    errlogPrintf("devBusMapped: %s: %s\n", prec->name, reason);
    /* Never processed: the record keeps PACT set. */
    prec->pact = TRUE;
    return S_db_badField;
}

} // namespace

/* Private records made by devBusVmeLinkInit. Records live as long as the
 * process, and so does their data: every block stays on one list that the
 * module owns. Argument arrays are malloc'd, for any caller's record. */
struct BusMappedRecordData {
    DevBusMappedPvtRec   pvt;
    BusMappedRecordData *next;
};

static EpicsAtomicPtrT busMappedRecords;   /* the newest BusMappedRecordData */

static void busMappedKeep(BusMappedRecordData *data)
{
    EpicsAtomicPtrT head;
    do {
        head = epicsAtomicGetPtrT(&busMappedRecords);
        data->next = (BusMappedRecordData *)head;
    } while (epicsAtomicCmpAndSwapPtrT(&busMappedRecords, head, data) != head);
}

enum Direction { AnyDirection, Input, Output };

/* Fills *pvt from the link; non-zero (reported) when it cannot. A record's
 * own direction also needs a method that can go that way, and I/O Intr a
 * scan list. */
static long parseInto(DBLINK *plink, DevBusMappedPvt pvt, dbCommon *prec,
                      Direction dir)
{
    if (plink->type != VME_IO)
        return refuse(prec, "the link is not a VME_IO link");

    const struct vmeio &vmeio = plink->value.vmeio;
    const char *parm = vmeio.parm ? vmeio.parm : "";
    ParsedLink pl;
    bool parsed;
    try {
        parsed = parseLink(parm, pl);
    } catch (std::bad_alloc &) {
        return refuse(prec, "out of memory");
    }
    if (!parsed)
        return refuse(prec, "cannot parse link \"@%s\"", parm);
    if (vmeio.card < 0)
        return refuse(prec, "card number %d is negative", vmeio.card);
    if (vmeio.signal < 0 || vmeio.signal >= (int)(8 * sizeof(unsigned long)))
        return refuse(prec, "shift %d is out of range", vmeio.signal);

    DevBusMappedDev dev = devBusMappedFind(pl.device.c_str());
    if (!dev)
        return refuse(prec, "unknown device \"%s\"", pl.device.c_str());
    DevBusMappedAccess acc = busMappedFindMethod(pl.method.c_str());
    if (!acc)
        return refuse(prec, "unknown method \"%s\"", pl.method.c_str());
    if (dir == Output && !acc->wr)
        return refuse(prec, "method \"%s\" cannot write", pl.method.c_str());
    if (dir == Input && !acc->rd)
        return refuse(prec, "method \"%s\" cannot read", pl.method.c_str());
    IOSCANPVT scan = NULL;
    if (!pl.scan.empty() && !busMappedFindScan(pl.scan.c_str(), &scan))
        return refuse(prec, "unknown scan list \"%s\"", pl.scan.c_str());
    if (dir != AnyDirection && prec->scan == menuScanI_O_Intr && !scan)
        return refuse(prec, "SCAN \"I/O Intr\" needs a scan list in the link");

    long *args = NULL;
    if (!pl.args.empty()) {
        args = (long *)malloc(pl.args.size() * sizeof(long));
        if (!args)
            return refuse(prec, "out of memory");
        for (size_t k = 0; k < pl.args.size(); k++)
            args[k] = pl.args[k];
    }
    pvt->prec = prec;
    pvt->acc = acc;
    pvt->dev = dev;
    pvt->scan = scan;
    pvt->udata = NULL;
    pvt->args = args;
    pvt->nargs = (int)pl.args.size();
    pvt->addr = (volatile char *)dev->baseAddr +
                ((unsigned long)vmeio.card << vmeio.signal) + pl.offset;
    return 0;
}

/* A private record of the module's own, as prec->dpvt. */
static long attach(DBLINK *plink, dbCommon *prec, Direction dir)
{
    /* A refused link leaves no private data behind. */
    prec->dpvt = NULL;
    BusMappedRecordData *data = (BusMappedRecordData *)calloc(1, sizeof(*data));
    if (!data)
        return refuse(prec, "out of memory");
    if (parseInto(plink, &data->pvt, prec, dir)) {
        free(data);
        return S_db_badField;
    }
    busMappedKeep(data);
    prec->dpvt = &data->pvt;
    return 0;
}

extern "C" unsigned long devBusVmeLinkInit(DBLINK *plink, DevBusMappedPvt pvt,
                                           dbCommon *prec)
{
    if (!pvt)
        return attach(plink, prec, AnyDirection) ? 1 : 0;
    memset((void *)pvt, 0, sizeof(*pvt));
    return parseInto(plink, pvt, prec, AnyDirection) ? 1 : 0;
}

long busMappedInitRecord(dbCommon *prec, DBLINK *plink, int isOutput)
{
    return attach(plink, prec, isOutput ? Output : Input);
}
