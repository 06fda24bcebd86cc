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
 *     macro substitution as Phoebus does it, is a record (and field) of the
 *     template, and every screen they open or embed exists.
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
    std::set<std::string> want = { "OPS:0:PollEnable.VAL", "OPS:0:PollPeriod.VAL" };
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
        auto n = std::make_unique<XmlNode>();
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
/* Screens                                                                 */

typedef std::map<std::string, std::string> Macros;

struct ScreenCheck {
    std::set<std::string> records;     /* the template, as loaded */
    std::map<std::string, std::unique_ptr<XmlNode>> files;
    std::map<std::string, std::string> parseErrors;
    std::map<std::string, size_t> pvCount;           /* per file */
    std::map<std::string, std::set<std::string>> badPvs, badRefs;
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

    /* Phoebus: the macros a screen is opened with override the ones that
     * its file defines; values are expanded in the combined set. */
    static Macros macrosOf(const XmlNode *macros, const Macros &context)
    {
        Macros m = context;
        if (macros)
            for (const auto &k : macros->kids)
                m[k->name] = expand(k->text, defs(context));
        return m;
    }

    void checkPv(const std::string &file, const std::string &raw, const Macros &m)
    {
        std::string pv = expand(raw, defs(m));
        pvCount[file]++;
        size_t dot = pv.find('.');
        std::string rec = pv.substr(0, dot);
        std::string fld = dot == std::string::npos ? "VAL" : pv.substr(dot + 1);
        if (!pv.empty() && pv.find("$(") == std::string::npos && records.count(rec) &&
            hasField(rec, fld))
            return;
        badPvs[file].insert(raw + " -> " + (pv.empty() ? "(undefined macro)" : pv));
    }

    void walkWidgets(const std::string &file, const XmlNode *n, const Macros &m, int depth)
    {
        for (const auto &k : n->kids) {
            const XmlNode *w = k.get();
            if (w->name == "pv_name" && !w->text.empty())
                checkPv(file, w->text, m);
            if (w->name == "widget") {
                Macros wm = macrosOf(w->child("macros"), m);
                auto ty = w->attrs.find("type");
                if (ty != w->attrs.end() && ty->second == "embedded") {
                    const XmlNode *f = w->child("file");
                    open(file, f ? f->text : "", wm, depth);
                }
                walkWidgets(file, w, wm, depth);
                continue;
            }
            if (w->name == "action") {
                auto ty = w->attrs.find("type");
                if (ty != w->attrs.end() && ty->second == "open_display") {
                    const XmlNode *f = w->child("file");
                    open(file, f ? f->text : "", macrosOf(w->child("macros"), m), depth);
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
        /* the file's macros are defaults; what it is opened with wins */
        Macros m = macrosOf(root->child("macros"), passed);
        for (const auto &kv : passed)
            m[kv.first] = kv.second;
        if (!visited.insert(file + "|" + defs(m)).second)
            return;
        walkWidgets(file, root, m, depth);
    }
};

static void testScreens()
{
    testDiag("the screens in cavRcvrApp/op/bob against the template (P=OPS:, N=0..23)");
    for (int n = 1; n < 24; n++)
        loadTemplate("P=OPS:,N=" + std::to_string(n));

    ScreenCheck sc;
    for (const std::string &r : recordNames())
        if (!r.compare(0, 4, "OPS:"))
            sc.records.insert(r);

    sc.walk("cavRcvr_overview.bob", { { "P", "OPS:" } });
    /* the detail screen opened on its own, with the default R */
    sc.walk("cavRcvr_detail.bob", { { "P", "OPS:" }, { "N", "7" } });
    /* and for a receiver named by location */
    loadTemplate("P=OPS:,N=0,R=L1:BPM3:");
    sc.records.clear();
    for (const std::string &r : recordNames())
        if (!r.compare(0, 4, "OPS:"))
            sc.records.insert(r);
    sc.walk("cavRcvr_detail.bob", { { "P", "OPS:" }, { "N", "0" }, { "R", "L1:BPM3:" } });

    /* the overview names no PV of its own: its rows do */
    static const struct {
        const char *file;
        bool        ownPvs;
    } screens[] = {
        { "cavRcvr_overview.bob", false },
        { "cavRcvr_row.bob", true },
        { "cavRcvr_detail.bob", true },
    };
    for (const auto &scr : screens) {
        const char *s = scr.file;
        auto pe = sc.parseErrors.find(s);
        testOk(sc.files.count(s) && sc.files[s] && pe == sc.parseErrors.end(),
               "%s is a display file that parses%s%s", s,
               pe == sc.parseErrors.end() ? "" : ": ",
               pe == sc.parseErrors.end() ? "" : pe->second.c_str());
        for (const std::string &b : sc.badPvs[s])
            testDiag("  not a record of the template: %s", b.c_str());
        testOk((sc.pvCount[s] > 0) == scr.ownPvs && sc.badPvs[s].empty(),
               "every PV of %s (%zu uses) is a record of the template", s, sc.pvCount[s]);
        for (const std::string &b : sc.badRefs[s])
            testDiag("  opens or embeds a screen that does not exist: %s", b.c_str());
        testOk(sc.badRefs[s].empty(), "every screen that %s opens or embeds exists", s);
    }
    testOk(sc.visited.size() == 1 + 24 + 24 + 1,
           "the overview embeds 24 rows that open 24 details (%zu screens walked)",
           sc.visited.size());
}

MAIN(opsFilesTest)
{
    testPlan(22);

    testdbPrepare();
    testdbReadDatabase("opsTestIoc.dbd", NULL, NULL);
    opsTestIoc_registerRecordDeviceDriver(pdbbase);
    loadTemplate("P=OPS:,N=0");

    testRequestFile();
    testSubstitutions();
    testRMacro();
    testScreens();

    testdbCleanup();
    return testDone();
}
