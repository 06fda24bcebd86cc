/* opsFilesTest.cpp - the files that operators and controls engineers use
 * beside the records, checked against the records as the IOC loads them.
 *
 *   - cavRcvr_settings.req, the autosave request file: every entry names a
 *     field of a record of db/cavRcvr.template, and the entries are exactly
 *     the fields that the template tags info(autosaveFields, ...).
 *   - cavRcvr.substitutions finds its template through the database path
 *     (EPICS_DB_INCLUDE_PATH), from any working folder.
 *   - the R macro: a receiver loaded with R=L1:BPM3: has every record of a
 *     receiver loaded with the default R, named $(P)L1:BPM3:<name>, and its
 *     links reach the records and devices of the same receiver.
 *   - the Phoebus screens in cavRcvrApp/op/bob: every PV they name, after
 *     macro substitution as Phoebus does it (a display's own macros
 *     override what it is opened or embedded with; $(NAME=default)), is a
 *     record (and field) of the receiver the screen shows, for receivers
 *     named by number and by location; every screen they open or embed
 *     exists; hexadecimal read-backs show every digit of their register.
 *
 *   - the info(archive, ...) tags name fields of their records, and tag
 *     what a facility archives.
 *   - the Phoebus alarm server configuration parses and names only records
 *     of the template that raise alarms, per receiver Online and each
 *     register group.
 *
 * The template is read with base's static database access (dbStatic),
 * no iocInit.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <dbAccess.h>
#include <dbStaticLib.h>
#include <envDefs.h>
#include <errlog.h>
#include <dbUnitTest.h>
#include <epicsUnitTest.h>
#include <macLib.h>
#include <testMain.h>

#include "drvBpmCavRcvrGen.h"

extern "C" int opsTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);
/* base's dbLoadTemplate.h declares it without C linkage */
extern "C" int dbLoadTemplate(const char *sub_file, const char *cmd_collect);

#define DB_DIR  OPS_TOP "/db"
#define BOB_DIR OPS_TOP "/cavRcvrApp/op/bob"

/* ---------------------------------------------------------------------- */
/* The database as loaded                                                  */

static void loadTemplate(const std::string &macros)
{
    testdbReadDatabase("cavRcvr.template", DB_DIR, macros.c_str());
}

static std::set<std::string> recordNames()
{
    std::set<std::string> names;
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    for (long st = dbFirstRecordType(&e); !st; st = dbNextRecordType(&e))
        for (long sr = dbFirstRecord(&e); !sr; sr = dbNextRecord(&e))
            if (!dbIsAlias(&e))
                names.insert(dbGetRecordName(&e));
    dbFinishEntry(&e);
    return names;
}

/* Does record 'rec' exist with field 'fld'? */
static bool hasField(const std::string &rec, const std::string &fld)
{
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    bool ok = dbFindRecord(&e, rec.c_str()) == 0 && dbFindField(&e, fld.c_str()) == 0;
    dbFinishEntry(&e);
    return ok;
}

static std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

/* Expands s with the macro definitions "a=1,b=2" (macLib, as autosave
 * and dbLoadRecords do); "" when a macro is left undefined. */
static std::string expand(const std::string &s, const std::string &defs)
{
    MAC_HANDLE *h;
    char **pairs;
    char buf[512];

    if (macCreateHandle(&h, NULL))
        return "";
    macSuppressWarning(h, 1);
    if (macParseDefns(h, defs.c_str(), &pairs) >= 0) {
        macInstallMacros(h, pairs);
        free(pairs);
    }
    long n = macExpandString(h, s.c_str(), buf, sizeof(buf));
    macDeleteHandle(h);
    return n < 0 ? "" : buf;
}

/* ---------------------------------------------------------------------- */
/* Autosave request file                                                   */

static void testRequestFile()
{
    testDiag("cavRcvr_settings.req against the template (P=OPS:,N=0)");
    const std::string defs = "P=OPS:,N=0";

    std::ifstream in(DB_DIR "/cavRcvr_settings.req");
    testOk(in.good(), "db/cavRcvr_settings.req is installed");

    std::set<std::string> entries;
    std::vector<std::string> bad;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::string pv = expand(line, defs);
        size_t dot = pv.rfind('.');
        std::string rec = dot == std::string::npos ? pv : pv.substr(0, dot);
        std::string fld = dot == std::string::npos ? "VAL" : pv.substr(dot + 1);
        if (pv.empty() || !hasField(rec, fld))
            bad.push_back(line);
        if (!entries.insert(rec + "." + fld).second)
            bad.push_back(line + " (twice)");
    }
    for (const std::string &b : bad)
        testDiag("  not a field of the template: %s", b.c_str());
    testOk(bad.empty() && !entries.empty(),
           "every entry of the request file (%zu) is a field of a record of the template",
           entries.size());

    /* what the template tags */
    std::set<std::string> tagged;
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    for (long st = dbFirstRecordType(&e); !st; st = dbNextRecordType(&e))
        for (long sr = dbFirstRecord(&e); !sr; sr = dbNextRecord(&e)) {
            std::string rec = dbGetRecordName(&e);
            if (rec.compare(0, 6, "OPS:0:") || dbFindInfo(&e, "autosaveFields"))
                continue;
            std::istringstream fields(dbGetInfoString(&e));
            std::string f;
            while (fields >> f)
                tagged.insert(rec + "." + f);
        }
    dbFinishEntry(&e);

    std::vector<std::string> untagged, unlisted;
    for (const std::string &x : entries)
        if (!tagged.count(x))
            untagged.push_back(x);
    for (const std::string &x : tagged)
        if (!entries.count(x))
            unlisted.push_back(x);
    for (const std::string &x : untagged)
        testDiag("  in the request file, no autosaveFields tag: %s", x.c_str());
    for (const std::string &x : unlisted)
        testDiag("  tagged autosaveFields, not in the request file: %s", x.c_str());
    testOk(unlisted.empty(), "every field tagged autosaveFields is in the request file");
    testOk(untagged.empty(), "every entry of the request file is tagged autosaveFields");

    /* the settings a receiver is restored with: poll settings, BPM 1-3,
     * PLL 1-15, each setpoint with its UDF (one no one set is restored
     * undefined); never the CSR or PLL register 0 */
    std::set<std::string> want = { "OPS:0:PollEnable.VAL", "OPS:0:PollPeriod.VAL",
                                   "OPS:0:PollSaved.VAL" };
    for (int i = 1; i <= 3; i++)
        for (const char *f : { ".VAL", ".UDF" })
            want.insert("OPS:0:BpmReg" + std::to_string(i) + "Set" + f);
    for (int i = 1; i <= 15; i++)
        for (const char *f : { ".VAL", ".UDF" })
            want.insert("OPS:0:PllReg" + std::to_string(i) + "Set" + f);
    testOk(entries == want, "the request file saves the poll settings, BPM 1-3 and PLL 1-15 "
           "(setpoints with their UDF)");
}

/* ---------------------------------------------------------------------- */
/* The substitutions file                                                  */

static size_t countPrefixed(const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &r : recordNames())
        if (!r.compare(0, prefix.size(), prefix))
            n++;
    return n;
}

static void testSubstitutions()
{
    testDiag("cavRcvr.substitutions, loaded from / with the database path set");
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd)) || chdir("/"))
        testAbort("cannot change the working folder");

    /* without the path, "." is searched: / has no cavRcvr.template */
    unsetenv("EPICS_DB_INCLUDE_PATH");
    eltc(0);
    dbLoadTemplate(DB_DIR "/cavRcvr.substitutions", "P=SUBA:");
    eltc(1);
    testOk(countPrefixed("SUBA:") == 0,
           "without EPICS_DB_INCLUDE_PATH, the template is not found in /");

    /* setenv, not epicsEnvSet: the string epicsEnvSet hands to putenv is
     * lost at the unset below, which LeakSanitizer reports */
    setenv("EPICS_DB_INCLUDE_PATH", "/nonexistent:" DB_DIR, 1);
    int st = dbLoadTemplate(DB_DIR "/cavRcvr.substitutions", "P=SUB:");
    unsetenv("EPICS_DB_INCLUDE_PATH");
    size_t perRcvr = countPrefixed("OPS:0:");
    testOk(st == 0 && perRcvr > 0 && countPrefixed("SUB:0:") == perRcvr &&
               countPrefixed("SUB:1:") == perRcvr,
           "with it, every receiver of the file is loaded (%zu and %zu records of %zu)",
           countPrefixed("SUB:0:"), countPrefixed("SUB:1:"), perRcvr);
    if (chdir(cwd))
        testAbort("cannot change back to %s", cwd);
}

/* ---------------------------------------------------------------------- */
/* The R macro                                                             */

struct LinkRef {
    std::string field;
    std::string text;   /* a record link: the record's name after the
                         * receiver's prefix, and what follows it; a
                         * hardware link: its text with the receiver
                         * number taken out */
    bool operator<(const LinkRef &o) const
    {
        return field != o.field ? field < o.field : text < o.text;
    }
};

/* The links of every record named prefix<name>, keyed by <name>. A link
 * to a record outside the prefix, or a hardware link whose device is not
 * one of receiver n, goes into 'foreign'. */
static std::map<std::string, std::set<LinkRef>>
linksOf(const std::string &prefix, int n, std::vector<std::string> &foreign, int &count)
{
    std::map<std::string, std::set<LinkRef>> out;
    const std::string num = std::to_string(n);
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    for (long st = dbFirstRecordType(&e); !st; st = dbNextRecordType(&e))
        for (long sr = dbFirstRecord(&e); !sr; sr = dbNextRecord(&e)) {
            std::string rec = dbGetRecordName(&e);
            if (rec.compare(0, prefix.size(), prefix))
                continue;
            std::set<LinkRef> &links = out[rec.substr(prefix.size())];
            for (long sf = dbFirstField(&e, 0); !sf; sf = dbNextField(&e, 0)) {
                int t = e.pflddes->field_type;
                if (t != DBF_INLINK && t != DBF_OUTLINK && t != DBF_FWDLINK)
                    continue;
                std::string text = trim(dbGetString(&e) ? dbGetString(&e) : "");
                if (text.empty() || isdigit((unsigned char)text[0]) || text[0] == '-')
                    continue;   /* no link, or a constant */
                count++;
                std::string where = rec + "." + e.pflddes->name + " \"" + text + "\"";
                if (text[0] == '#') {
                    /* #C.. S.. @<device><n>[,...]: the device of receiver n */
                    size_t at = text.find('@');
                    size_t end = at == std::string::npos ? std::string::npos
                                                         : text.find_first_of(",+ ", at);
                    std::string dev = at == std::string::npos ? ""
                                                              : text.substr(at + 1, end - at - 1);
                    if (dev.size() <= num.size() ||
                        dev.compare(dev.size() - num.size(), num.size(), num) ||
                        isdigit((unsigned char)dev[dev.size() - num.size() - 1])) {
                        foreign.push_back(where);
                        continue;
                    }
                    links.insert({ e.pflddes->name,
                                   text.substr(0, at + 1) + dev.substr(0, dev.size() - num.size()) +
                                       (end == std::string::npos ? "" : text.substr(end)) });
                    continue;
                }
                /* a record link: <record>[.FIELD] [PP|NPP|...] */
                std::string target = text.substr(0, text.find(' '));
                std::string recName = target.substr(0, target.find('.'));
                if (recName.compare(0, prefix.size(), prefix) ||
                    !hasField(recName, target.find('.') == std::string::npos
                                           ? "VAL" : target.substr(target.find('.') + 1))) {
                    foreign.push_back(where);
                    continue;
                }
                links.insert({ e.pflddes->name, text.substr(prefix.size()) });
            }
        }
    dbFinishEntry(&e);
    return out;
}

static void testRMacro()
{
    testDiag("R macro: receiver 3 as R=L1:BPM3:, receiver 4 with the default R");
    loadTemplate("P=RM:,N=3,R=L1:BPM3:");
    loadTemplate("P=RM:,N=4");

    std::vector<std::string> foreign3, foreign4;
    int count3 = 0, count4 = 0;
    auto named = linksOf("RM:L1:BPM3:", 3, foreign3, count3);
    auto plain = linksOf("RM:4:", 4, foreign4, count4);

    std::set<std::string> names = recordNames();
    size_t rm = 0;
    for (const std::string &r : names)
        if (!r.compare(0, 3, "RM:"))
            rm++;
    testOk(!plain.empty() && rm == named.size() + plain.size(),
           "every record of the two receivers is named RM:L1:BPM3:<name> or RM:4:<name> "
           "(%zu and %zu of %zu)", named.size(), plain.size(), rm);

    bool same = named.size() == plain.size();
    for (const auto &kv : plain)
        if (!named.count(kv.first)) {
            testDiag("  RM:L1:BPM3:%s is missing", kv.first.c_str());
            same = false;
        }
    testOk(same, "R=L1:BPM3: names the same records as the default R");

    for (const std::string &f : foreign3)
        testDiag("  leaves receiver 3: %s", f.c_str());
    testOk(foreign3.empty() && count3 > 0,
           "all %d links of receiver 3 reach its own records and devices", count3);
    testOk(foreign4.empty() && count4 == count3,
           "all %d links of receiver 4 reach its own records and devices", count4);

    bool linksAlike = same;
    for (const auto &kv : plain) {
        auto it = named.find(kv.first);
        if (it == named.end())
            continue;
        if (it->second.size() != kv.second.size() ||
            !std::equal(it->second.begin(), it->second.end(), kv.second.begin(),
                        [](const LinkRef &x, const LinkRef &y) {
                            return x.field == y.field && x.text == y.text;
                        })) {
            testDiag("  %s: the links differ between R=L1:BPM3: and the default R",
                     kv.first.c_str());
            linksAlike = false;
        }
    }
    testOk(linksAlike, "each record links the same fields to the same records of its receiver");
}

/* ---------------------------------------------------------------------- */
/* A small XML reader, for the screens                                     */

struct XmlNode {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text;
    std::vector<std::unique_ptr<XmlNode>> kids;

    const XmlNode *child(const char *n) const
    {
        for (const auto &k : kids)
            if (k->name == n)
                return k.get();
        return nullptr;
    }
};

class XmlReader {
public:
    explicit XmlReader(const std::string &s) : s_(s) {}

    /* The root element; null (with error()) when the text is not
     * well-formed as far as this reader checks it. */
    std::unique_ptr<XmlNode> parse()
    {
        skipMisc();
        auto root = element();
        if (root) {
            skipMisc();
            if (p_ != s_.size())
                fail("text after the root element");
        }
        return err_.empty() ? std::move(root) : nullptr;
    }
    const std::string &error() const { return err_; }

private:
    const std::string &s_;
    size_t p_ = 0;
    std::string err_;

    void fail(const std::string &why)
    {
        if (err_.empty())
            err_ = why + " at offset " + std::to_string(p_);
    }
    bool at(const char *t) const { return s_.compare(p_, strlen(t), t) == 0; }
    void skipSpace()
    {
        while (p_ < s_.size() && isspace((unsigned char)s_[p_]))
            p_++;
    }
    bool skipPast(const char *t)
    {
        size_t q = s_.find(t, p_);
        if (q == std::string::npos) {
            fail(std::string("no ") + t);
            return false;
        }
        p_ = q + strlen(t);
        return true;
    }
    void skipMisc()
    {
        for (;;) {
            skipSpace();
            if (at("<?")) {
                if (!skipPast("?>"))
                    return;
            } else if (at("<!--")) {
                if (!skipPast("-->"))
                    return;
            } else
                return;
        }
    }
    std::string nameToken()
    {
        size_t b = p_;
        while (p_ < s_.size() && (isalnum((unsigned char)s_[p_]) || strchr("_-.:", s_[p_])))
            p_++;
        if (b == p_)
            fail("a name expected");
        return s_.substr(b, p_ - b);
    }
    std::string decode(const std::string &t)
    {
        static const std::pair<const char *, char> ents[] = {
            { "&amp;", '&' }, { "&lt;", '<' }, { "&gt;", '>' }, { "&quot;", '"' }, { "&apos;", '\'' },
        };
        std::string out;
        for (size_t i = 0; i < t.size();) {
            bool done = false;
            if (t[i] == '&') {
                for (const auto &en : ents)
                    if (t.compare(i, strlen(en.first), en.first) == 0) {
                        out += en.second;
                        i += strlen(en.first);
                        done = true;
                        break;
                    }
                if (!done) {
                    fail("unknown entity");
                    return out;
                }
                continue;
            }
            out += t[i++];
        }
        return out;
    }
    std::unique_ptr<XmlNode> element()
    {
        if (!at("<")) {
            fail("an element expected");
            return nullptr;
        }
        p_++;
        std::unique_ptr<XmlNode> n(new XmlNode());
        n->name = nameToken();
        for (;;) {
            skipSpace();
            if (!err_.empty() || p_ >= s_.size()) {
                fail("unterminated tag");
                return nullptr;
            }
            if (at("/>")) {
                p_ += 2;
                return n;
            }
            if (at(">")) {
                p_++;
                break;
            }
            std::string a = nameToken();
            skipSpace();
            if (!at("=")) {
                fail("= expected");
                return nullptr;
            }
            p_++;
            skipSpace();
            char q = p_ < s_.size() ? s_[p_] : 0;
            if (q != '"' && q != '\'') {
                fail("quoted attribute value expected");
                return nullptr;
            }
            size_t e = s_.find(q, p_ + 1);
            if (e == std::string::npos) {
                fail("unterminated attribute value");
                return nullptr;
            }
            n->attrs[a] = decode(s_.substr(p_ + 1, e - p_ - 1));
            p_ = e + 1;
        }
        for (;;) {
            if (p_ >= s_.size()) {
                fail("</" + n->name + "> missing");
                return nullptr;
            }
            if (at("<!--")) {
                if (!skipPast("-->"))
                    return nullptr;
            } else if (at("</")) {
                p_ += 2;
                std::string close = nameToken();
                skipSpace();
                if (close != n->name || !at(">")) {
                    fail("</" + n->name + "> expected");
                    return nullptr;
                }
                p_++;
                n->text = trim(n->text);
                return n;
            } else if (at("<")) {
                auto k = element();
                if (!k)
                    return nullptr;
                n->kids.push_back(std::move(k));
            } else {
                size_t e = s_.find('<', p_);
                if (e == std::string::npos)
                    e = s_.size();
                n->text += decode(s_.substr(p_, e - p_));
                p_ = e;
            }
        }
    }
};

/* ---------------------------------------------------------------------- */
/* Screens, with Phoebus's macro rules                                     */

typedef std::map<std::string, std::string> Macros;

/* Phoebus's macro expansion: $(NAME) and ${NAME}, $(NAME=default) when
 * NAME is not defined; a macro that is not defined and has no default is
 * left as it is; what a macro is replaced with is expanded again. */
static std::string phoebusExpand(const std::string &s, const Macros &m, int depth = 0)
{
    if (depth > 20)
        return "$(loop)";
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '$' || i + 1 >= s.size() || (s[i + 1] != '(' && s[i + 1] != '{')) {
            out += s[i++];
            continue;
        }
        const char open = s[i + 1], close = open == '(' ? ')' : '}';
        size_t j = i + 2;
        int level = 1;
        for (; j < s.size(); j++) {
            if (s[j] == open)
                level++;
            else if (s[j] == close && --level == 0)
                break;
        }
        if (j >= s.size()) {            /* unterminated: left as it is */
            out += s.substr(i);
            break;
        }
        std::string inner = s.substr(i + 2, j - i - 2);
        size_t eq = inner.find('=');
        std::string name = inner.substr(0, eq);
        auto it = m.find(name);
        if (it != m.end())
            out += phoebusExpand(it->second, m, depth + 1);
        else if (eq != std::string::npos)
            out += phoebusExpand(inner.substr(eq + 1), m, depth + 1);
        else
            out += s.substr(i, j - i + 1);
        i = j + 1;
    }
    return out;
}

/* Macros defined, in order, on top of 'context': each value is expanded
 * in the macros as they stand before it, and replaces what was there. */
static Macros defineOver(const Macros &context, const XmlNode *macros)
{
    Macros m = context;
    if (macros)
        for (const auto &k : macros->kids)
            m[k->name] = phoebusExpand(k->text, m);
    return m;
}

/* A display opened or embedded with 'passed': Phoebus defines the
 * display file's own <macros> last, so they override what was passed in. */
static Macros displayMacros(const XmlNode *root, const Macros &passed)
{
    return defineOver(passed, root->child("macros"));
}

static Macros parseDefs(const std::string &defs)
{
    Macros m;
    std::istringstream in(defs);
    std::string kv;
    while (std::getline(in, kv, ','))
        if (kv.find('=') != std::string::npos)
            m[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    return m;
}

/* Hex digits a screen shows for a read-back, by the width of its register */
static int hexDigits(const std::string &record)
{
    static const struct {
        const char *name;
        int         digits;
    } widths[] = {
        { "BpmReg", 4 }, { "FpgaMon", 4 }, { "PllMon", 4 }, { "FwVersion", 4 },
        { "PllReg", 6 }, { "SysReg", 2 },
    };
    for (const auto &w : widths)
        if (record.compare(0, strlen(w.name), w.name) == 0)
            return w.digits;
    return -1;
}

struct ScreenPv {
    std::string file, raw, pv, n;      /* n: the display's N */
};

struct ScreenCheck {
    std::map<std::string, std::unique_ptr<XmlNode>> files;
    std::map<std::string, std::string> parseErrors;
    std::map<std::string, std::set<std::string>> badRefs, badHex;
    std::map<std::string, std::set<std::string>> hexCount;
    std::vector<ScreenPv> pvs;
    std::set<std::string> visited;     /* file + macros */

    const XmlNode *load(const std::string &file)
    {
        auto it = files.find(file);
        if (it != files.end())
            return it->second.get();
        std::ifstream in(std::string(BOB_DIR) + "/" + file);
        std::unique_ptr<XmlNode> root;
        if (in.good()) {
            std::stringstream ss;
            ss << in.rdbuf();
            std::string text = ss.str();
            XmlReader rd(text);
            root = rd.parse();
            if (!root)
                parseErrors[file] = rd.error();
            else if (root->name != "display") {
                parseErrors[file] = "the root element is <" + root->name + ">, not <display>";
                root.reset();
            }
        }
        const XmlNode *r = root.get();
        files[file] = std::move(root);
        return r;
    }

    static std::string defs(const Macros &m)
    {
        std::string d;
        for (const auto &kv : m)
            d += (d.empty() ? "" : ",") + kv.first + "=" + kv.second;
        return d;
    }

    void checkHex(const std::string &file, const XmlNode *w, const std::string &raw)
    {
        const XmlNode *fmt = w->child("format"), *prec = w->child("precision");
        if (!fmt || fmt->text != "4")      /* 4: hexadecimal */
            return;
        std::string name = raw.substr(raw.rfind(')') == std::string::npos ? 0 : raw.rfind(')') + 1);
        int want = hexDigits(name);
        hexCount[file].insert(raw);
        if (want < 0 || !prec || prec->text != std::to_string(want))
            badHex[file].insert(raw + ": precision " + (prec ? prec->text : "(none)") +
                                ", register of " + std::to_string(want) + " hex digits");
    }

    void walkWidgets(const std::string &file, const XmlNode *n, const Macros &m, int depth)
    {
        for (const auto &k : n->kids) {
            const XmlNode *w = k.get();
            if (w->name == "pv_name" && !w->text.empty()) {
                auto nm = m.find("N");
                pvs.push_back({ file, w->text, phoebusExpand(w->text, m),
                                nm == m.end() ? "" : nm->second });
                checkHex(file, n, w->text);
            }
            if (w->name == "widget") {
                /* a widget's own macros (group, embedded) come on top of
                 * the display's; an embedded display is given them */
                Macros wm = defineOver(m, w->child("macros"));
                auto ty = w->attrs.find("type");
                if (ty != w->attrs.end() && ty->second == "embedded") {
                    const XmlNode *f = w->child("file");
                    open(file, f ? f->text : "", wm, depth);
                }
                walkWidgets(file, w, wm, depth);
                continue;
            }
            if (w->name == "action") {
                /* an "open display" action gives the display its own
                 * macros, expanded where the action is */
                auto ty = w->attrs.find("type");
                if (ty != w->attrs.end() && ty->second == "open_display") {
                    const XmlNode *f = w->child("file");
                    Macros am;
                    if (const XmlNode *mac = w->child("macros"))
                        for (const auto &x : mac->kids)
                            am[x->name] = phoebusExpand(x->text, m);
                    open(file, f ? f->text : "", am, depth);
                }
            }
            if (w->name != "macros")
                walkWidgets(file, w, m, depth);
        }
    }

    void open(const std::string &from, const std::string &file, const Macros &m, int depth)
    {
        if (file.empty() || !load(file)) {
            badRefs[from].insert(file.empty() ? "(no file)" : file);
            return;
        }
        walk(file, m, depth + 1);
    }

    void walk(const std::string &file, const Macros &passed, int depth = 0)
    {
        const XmlNode *root = load(file);
        if (!root || depth > 8)
            return;
        Macros m = displayMacros(root, passed);
        if (!visited.insert(file + "|" + defs(m)).second)
            return;
        walkWidgets(file, root, m, depth);
    }
};

/* The rules of the model itself, on displays written here */
static void testPhoebusMacros()
{
    static const struct {
        const char *display;    /* the display file */
        const char *passed;     /* what it is opened with */
        const char *property;   /* a property that uses macros */
        const char *want;       /* as Phoebus shows it */
    } cases[] = {
        /* the file's own macros override what it is opened with */
        { "<display><macros><R>$(N):</R></macros></display>", "N=3,R=L1:BPM3:", "$(R)", "3:" },
        { "<display><macros><P>X:</P></macros></display>", "P=Y:", "$(P)", "X:" },
        /* a default in the property applies only when the macro is not given */
        { "<display/>", "N=3,R=L1:BPM3:", "$(P=A:)$(R=$(N):)", "A:L1:BPM3:" },
        { "<display/>", "N=3", "${R=$(N):}Online", "3:Online" },
        /* a display macro may use what was passed */
        { "<display><macros><Q>$(P)x</Q></macros></display>", "P=Y:", "$(Q)", "Y:x" },
        /* a macro neither defined nor given a default stays */
        { "<display/>", "P=Y:", "$(P)$(Z)", "Y:$(Z)" },
    };
    for (const auto &c : cases) {
        std::string text = c.display;
        XmlReader rd(text);
        auto root = rd.parse();
        std::string got = root ? phoebusExpand(c.property, displayMacros(root.get(), parseDefs(c.passed)))
                               : "(does not parse)";
        testOk(got == c.want, "Phoebus: %s opened with %s shows %s as \"%s\" (model: \"%s\")",
               c.display, c.passed, c.property, c.want, got.c_str());
    }
}

static void testScreens()
{
    testDiag("the screens in cavRcvrApp/op/bob against the template: P=OPS:, N=0..23, "
             "and receiver 3 once more as R=L1:BPM3:");
    for (int n = 1; n < 24; n++)
        loadTemplate("P=OPS:,N=" + std::to_string(n));
    loadTemplate("P=OPS:,N=3,R=L1:BPM3:");
    std::set<std::string> records;
    for (const std::string &r : recordNames())
        if (!r.compare(0, 4, "OPS:"))
            records.insert(r);

    /* How a screen is opened or embedded, and the receiver that is named
     * by location there: every PV of a display with N=<located> must be
     * OPS:L1:BPM3:..., of every other OPS:<N>:... */
    static const struct {
        const char *what;
        const char *file;
        const char *macros;
        const char *located;
        size_t      screens;    /* displays walked, embedded and opened */
    } cases[] = {
        { "the overview, receivers by number", "cavRcvr_overview.bob", "P=OPS:", "", 1 + 24 + 24 },
        { "the overview with receiver 3 by location", "cavRcvr_overview.bob", "P=OPS:,R3=L1:BPM3:", "3",
          1 + 24 + 24 },
        { "the detail of receiver 7, by number", "cavRcvr_detail.bob", "P=OPS:,N=7", "", 1 },
        { "the detail of receiver 3, by location", "cavRcvr_detail.bob", "P=OPS:,N=3,R=L1:BPM3:", "3", 1 },
        { "a row embedded with N only", "cavRcvr_row.bob", "P=OPS:,N=5", "", 2 },
        { "a row embedded with R, and its detail", "cavRcvr_row.bob", "P=OPS:,N=3,R=L1:BPM3:", "3", 2 },
    };
    ScreenCheck all;
    for (const auto &c : cases) {
        ScreenCheck sc;
        sc.walk(c.file, parseDefs(c.macros));
        std::vector<std::string> bad;
        for (const ScreenPv &p : sc.pvs) {
            std::string want = "OPS:" + (p.n == c.located ? std::string("L1:BPM3:") : p.n + ":");
            size_t dot = p.pv.find('.');
            std::string rec = p.pv.substr(0, dot);
            std::string fld = dot == std::string::npos ? "VAL" : p.pv.substr(dot + 1);
            if (p.n.empty() || rec.compare(0, want.size(), want) || !records.count(rec) ||
                !hasField(rec, fld))
                bad.push_back(p.file + ": " + p.raw + " -> " + p.pv + " (receiver " + p.n +
                              ": " + want + "...)");
        }
        for (size_t i = 0; i < bad.size() && i < 10; i++)
            testDiag("  %s", bad[i].c_str());
        testOk(!sc.pvs.empty() && bad.empty() && sc.visited.size() == c.screens,
               "%s (%s): all %zu PVs of %zu screens are records of the receiver each screen shows",
               c.what, c.macros, sc.pvs.size(), sc.visited.size());
        for (auto &kv : sc.files)
            if (!all.files.count(kv.first))
                all.files[kv.first] = std::move(kv.second);
        for (const auto &kv : sc.parseErrors)
            all.parseErrors.insert(kv);
        for (const auto &kv : sc.badRefs)
            all.badRefs[kv.first].insert(kv.second.begin(), kv.second.end());
        for (const auto &kv : sc.badHex)
            all.badHex[kv.first].insert(kv.second.begin(), kv.second.end());
        for (const auto &kv : sc.hexCount)
            all.hexCount[kv.first].insert(kv.second.begin(), kv.second.end());
    }

    static const char *const screens[] = {
        "cavRcvr_overview.bob", "cavRcvr_row.bob", "cavRcvr_detail.bob",
    };
    for (const char *s : screens) {
        auto pe = all.parseErrors.find(s);
        testOk(all.files.count(s) && all.files[s] && pe == all.parseErrors.end(),
               "%s is a display file that parses%s%s", s,
               pe == all.parseErrors.end() ? "" : ": ",
               pe == all.parseErrors.end() ? "" : pe->second.c_str());
        for (const std::string &b : all.badRefs[s])
            testDiag("  opens or embeds a screen that does not exist: %s", b.c_str());
        testOk(all.badRefs[s].empty(), "every screen that %s opens or embeds exists", s);
        for (const std::string &b : all.badHex[s])
            testDiag("  %s", b.c_str());
        testOk(all.badHex[s].empty(), "every hexadecimal read-back of %s (%zu) shows all digits "
               "of its register", s, all.hexCount[s].size());
    }
}

/* ---------------------------------------------------------------------- */
/* The receiver's variables                                                */

static std::string fieldOf(const std::string &rec, const char *fld);

/* The record type that shows a variable of a register group's type */
static const char *recordTypeFor(short dbrType)
{
    return dbrType == DBR_CHAR ? "bi" : dbrType == DBR_DOUBLE ? "ai" : "longin";
}

static std::string recordTypeOf(const std::string &rec)
{
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    std::string t;
    if (dbFindRecord(&e, rec.c_str()) == 0 && dbGetRecordTypeName(&e))
        t = dbGetRecordTypeName(&e);
    dbFinishEntry(&e);
    return t;
}

/* The GenVar records over "RcvrVar0" read the library's table of register
 * groups: each register at its group's variable, Online and the version
 * after them, then the cycle count, its Online and statistics, in records of a type
 * that holds the variable's (the times, milliseconds, in ai records). */
static void testVariableLinks()
{
    /* the records of each group, by register */
    static const struct { RcvrGroupId group; const char *name; } groups[] = {
        { RCVR_GROUP_BPM,      "OPS:0:BpmReg%uRaw" },
        { RCVR_GROUP_FPGA_MON, "OPS:0:FpgaMon%u" },
        { RCVR_GROUP_PLL,      "OPS:0:PllReg%u" },
        { RCVR_GROUP_PLL_MON,  "OPS:0:PllMon%uRaw" },
    };
    struct Want { std::string rec; unsigned int var; short dbrType; };
    std::vector<Want> want;
    char name[64];

    testDiag("GenVar links of the template (P=OPS:,N=0) against the register groups' table");
    for (const auto &g : groups) {
        const RcvrGroupRec &grp = rcvrGroups[g.group];
        for (unsigned int k = 0; k < grp.words; k++) {
            snprintf(name, sizeof(name), g.name, k);
            want.push_back({ name, grp.firstVar + k, grp.dbrType });
        }
    }
    want.push_back({ "OPS:0:Online", RCVR_VAR_ONLINE, DBR_CHAR });
    want.push_back({ "OPS:0:FwVersionRaw", RCVR_VAR_VERSION, DBR_SHORT });
    want.push_back({ "OPS:0:CycleRaw", RCVR_VAR_CYCLE, DBR_LONG });
    want.push_back({ "OPS:0:CycleOnline", RCVR_VAR_CYCLE_ONLINE, DBR_CHAR });
    /* the cycle's statistics, in the order of "RcvrStat0"; the times are
     * milliseconds shown as seconds */
    static const char *const cycleStats[RCVR_STAT_NUM_VARS] = {
        "Exchanges", "Timeouts", "Retries", "BadReplies", "LateReplies", "Recoveries",
        "RecoveriesFailed", "Time", "LastReplyAge" };
    for (unsigned int k = 0; k < RCVR_STAT_NUM_VARS; k++)
        want.push_back({ std::string("OPS:0:Cycle") + cycleStats[k], RCVR_VAR_CYCLE_STAT + k,
                         k < RCVR_STAT_NUM_COUNTERS ? DBR_LONG : DBR_DOUBLE });

    std::vector<std::string> bad;
    std::map<unsigned int, std::string> byVar;
    for (const Want &w : want) {
        char inp[64];
        snprintf(inp, sizeof(inp), "#C%u S0 @RcvrVar0", w.var);
        std::string got = fieldOf(w.rec, "INP"), type = recordTypeOf(w.rec);
        if (fieldOf(w.rec, "DTYP") != "GenVar" || got != inp ||
            type != recordTypeFor(w.dbrType))
            bad.push_back(w.rec + ": " + type + " '" + got + "', want " +
                          recordTypeFor(w.dbrType) + " '" + inp + "'");
        byVar[w.var] = w.rec;
    }
    for (const std::string &b : bad)
        testDiag("  %s", b.c_str());
    testOk(bad.empty() && want.size() == RCVR_NUM_VARS,
           "each of the %zu variables of the table (%d) is read by its record at its index",
           want.size(), RCVR_NUM_VARS);

    /* and no other record reads the row, nor one beyond it */
    std::vector<std::string> other;
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    for (long st = dbFirstRecordType(&e); !st; st = dbNextRecordType(&e))
        for (long sr = dbFirstRecord(&e); !sr; sr = dbNextRecord(&e)) {
            std::string rec = dbGetRecordName(&e);
            if (dbIsAlias(&e) || fieldOf(rec, "DTYP") != "GenVar")
                continue;
            std::string inp = fieldOf(rec, "INP");
            unsigned int k;
            char         arr[32];
            if (sscanf(inp.c_str(), "#C%u S0 @%31s", &k, arr) != 2 ||
                strcmp(arr, "RcvrVar0") != 0)
                continue;
            auto it = byVar.find(k);
            if (it == byVar.end() || it->second != rec)
                other.push_back(rec + " '" + inp + "'");
        }
    dbFinishEntry(&e);
    for (const std::string &o : other)
        testDiag("  not in the table: %s", o.c_str());
    testOk(other.empty(), "no other GenVar record reads RcvrVar0");
}

/* ---------------------------------------------------------------------- */
/* Archiver tags                                                           */

static std::string fieldOf(const std::string &rec, const char *fld)
{
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    std::string v;
    if (dbFindRecord(&e, rec.c_str()) == 0 && dbFindField(&e, fld) == 0 && dbGetString(&e))
        v = dbGetString(&e);
    dbFinishEntry(&e);
    return v;
}

static void testArchiveTags()
{
    testDiag("info(archive, ...) tags of the template (P=OPS:,N=0)");
    const std::string pre = "OPS:0:";
    std::set<std::string> tagged;
    std::vector<std::string> bad;
    DBENTRY e;
    dbInitEntry(pdbbase, &e);
    for (long st = dbFirstRecordType(&e); !st; st = dbNextRecordType(&e))
        for (long sr = dbFirstRecord(&e); !sr; sr = dbNextRecord(&e)) {
            std::string rec = dbGetRecordName(&e);
            if (rec.compare(0, pre.size(), pre) || dbFindInfo(&e, "archive"))
                continue;
            std::string tag = dbGetInfoString(&e);
            tagged.insert(rec.substr(pre.size()));
            std::istringstream in(tag);
            std::string method, fld;
            double period = 0;
            in >> method >> period;
            std::vector<std::string> fields;
            while (in >> fld)
                fields.push_back(fld);
            if ((method != "monitor" && method != "scan") || !(period > 0) || fields.empty())
                bad.push_back(rec + ": \"" + tag + "\"");
            for (const std::string &f : fields)
                if (!hasField(rec, f))
                    bad.push_back(rec + ": no field " + f);
        }
    dbFinishEntry(&e);
    for (const std::string &b : bad)
        testDiag("  %s", b.c_str());
    testOk(!tagged.empty() && bad.empty(),
           "every tag (%zu) is \"monitor|scan <seconds> <fields>\" with fields of its record",
           tagged.size());

    /* what a facility archives: every read-back as shown (never the Raw
     * input of one), the settings and setpoints, the failure counters */
    std::set<std::string> want = { "Online", "FwVersion", "PollEnable", "PollPeriod" };
    for (int i = 0; i < 4; i++) {
        want.insert("BpmReg" + std::to_string(i));
        want.insert("BpmReg" + std::to_string(i) + "Set");
    }
    for (int i = 0; i < 9; i++)
        want.insert("FpgaMon" + std::to_string(i));
    for (int i = 0; i < 16; i++) {
        want.insert("PllReg" + std::to_string(i));
        want.insert("PllReg" + std::to_string(i) + "Set");
    }
    for (int i = 0; i < 8; i++)
        want.insert("PllMon" + std::to_string(i));
    for (const char *st : { "StatTimeouts", "StatRetries", "StatBadReplies", "StatLateReplies",
                            "StatRecoveries", "StatRecoveriesFailed", "StatCycleTime" })
        want.insert(st);
    for (const std::string &w : want)
        if (!tagged.count(w))
            testDiag("  not tagged: %s", w.c_str());
    for (const std::string &t : tagged)
        if (!want.count(t))
            testDiag("  tagged, not expected: %s", t.c_str());
    testOk(tagged == want, "the read-backs, settings, setpoints and failure counters are tagged");
}

/* ---------------------------------------------------------------------- */
/* The Phoebus alarm server configuration                                  */

/* Can the record go into alarm of its own accord? Its device sets its
 * alarm (GenVar), its states have severities, or it takes the alarm of
 * such a record through a maximize-severity input link. */
static bool alarmBearing(const std::string &rec, int depth = 0)
{
    if (depth > 4 || !hasField(rec, "VAL"))
        return false;
    if (fieldOf(rec, "DTYP") == "GenVar")
        return true;
    for (const char *sv : { "ZSV", "OSV" }) {
        std::string v = fieldOf(rec, sv);
        if (!v.empty() && v != "NO_ALARM")
            return true;
    }
    for (const char *in : { "INP", "INPA" }) {
        std::string l = fieldOf(rec, in);
        if (l.find(" MS") != std::string::npos &&
            alarmBearing(l.substr(0, l.find(' ')), depth + 1))
            return true;
    }
    return false;
}

static void collectPvs(const XmlNode *n, std::vector<const XmlNode *> &comps,
                       std::map<const XmlNode *, std::vector<std::string>> &pvsOf)
{
    for (const auto &k : n->kids) {
        if (k->name == "component") {
            comps.push_back(k.get());
            collectPvs(k.get(), comps, pvsOf);
        } else if (k->name == "pv") {
            auto it = k->attrs.find("name");
            pvsOf[n].push_back(it == k->attrs.end() ? "" : it->second);
        }
    }
}

static void testAlarmConfig()
{
    testDiag("cavRcvrApp/op/alarm/cavRcvr_alarms.xml against the template (P=CAV:RCVR, N=0,1)");
    loadTemplate("P=CAV:RCVR,N=0");
    loadTemplate("P=CAV:RCVR,N=1");

    std::ifstream in(OPS_TOP "/cavRcvrApp/op/alarm/cavRcvr_alarms.xml");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    XmlReader rd(text);
    auto root = rd.parse();
    testOk(in.good() && root && root->name == "config" && root->attrs.count("name"),
           "the file parses, a <config> with a name%s%s", root ? "" : ": ", root ? "" : rd.error().c_str());
    if (!root) {
        testSkip(2, "no configuration");
        return;
    }

    std::vector<const XmlNode *> comps;
    std::map<const XmlNode *, std::vector<std::string>> pvsOf;
    collectPvs(root.get(), comps, pvsOf);
    std::vector<std::string> bad;
    size_t count = 0;
    for (const auto &kv : pvsOf)
        for (const std::string &pv : kv.second) {
            count++;
            size_t dot = pv.find('.');
            /* autosave's own status records, which raise their alarms
             * themselves (save_restoreStatus.db, P=CAV:RCVR:) */
            if (pv == "CAV:RCVR:SR_status" || pv == "CAV:RCVR:SR_rebootStatus")
                continue;
            if (pv.empty() || dot != std::string::npos || !alarmBearing(pv))
                bad.push_back(pv.empty() ? "(a <pv> without a name)" : pv);
        }
    for (const std::string &b : bad)
        testDiag("  not a record of the template that raises an alarm: %s", b.c_str());
    testOk(count > 0 && bad.empty(), "every PV of the configuration (%zu) is an alarm-bearing record",
           count);

    /* one component per receiver, with Online and each register group */
    static const char *const per[] = { "Online", "BpmReg0", "FpgaMon0", "PllReg0", "PllMon0" };
    std::vector<std::string> missing;
    for (int n = 0; n < 2; n++) {
        const std::string pre = "CAV:RCVR" + std::to_string(n) + ":";
        const XmlNode *comp = nullptr;
        for (const XmlNode *c : comps)
            for (const std::string &pv : pvsOf[c])
                if (!pv.compare(0, pre.size(), pre))
                    comp = c;
        std::set<std::string> have(comp ? pvsOf[comp].begin() : pvsOf[root.get()].end(),
                                   comp ? pvsOf[comp].end() : pvsOf[root.get()].end());
        for (const char *r : per)
            if (!have.count(pre + r))
                missing.push_back(pre + r);
        if (comp && have.size() != sizeof(per) / sizeof(per[0]))
            missing.push_back(pre + ": other PVs in its component");
    }
    for (const std::string &m : missing)
        testDiag("  missing: %s", m.c_str());
    testOk(missing.empty(), "receivers 0 and 1 each have a component with Online and the alarm "
           "of each register group");
}

MAIN(opsFilesTest)
{
    testPlan(40);

    testdbPrepare();
    testdbReadDatabase("opsTestIoc.dbd", NULL, NULL);
    opsTestIoc_registerRecordDeviceDriver(pdbbase);
    loadTemplate("P=OPS:,N=0");

    testVariableLinks();    /* before other databases are loaded */
    testRequestFile();
    testSubstitutions();
    testRMacro();
    testPhoebusMacros();
    testScreens();
    testArchiveTags();
    testAlarmConfig();

    testdbCleanup();
    return testDone();
}
