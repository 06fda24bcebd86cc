/* accessProbe.cpp - puts to many fields as one client, for the access test.
 *
 *   accessProbe ca|pva < names
 *
 * Reads one channel name per line (record.FIELD), connects to all of them,
 * then for each reads its value and puts that same value back, so that a
 * put let through changes nothing but processing the record where the
 * field asks for it (PROC, VAL). One line per name on standard output:
 *
 *   <name> TAB <outcome> TAB <value read> TAB <message>
 *
 * outcome: done (the put completed), refused (access security: Channel
 * Access's "no write access", pvAccess's "Put not permitted"), failed (the
 * put passed access security and the database refused it, e.g. a device
 * link of a record whose device support cannot be relinked), noconn (no
 * connection or no value within the time-out).
 *
 * Channel Access puts DBR_STRING, the value as the server converts it; a
 * value of 39 characters may have been cut short and is not put back.
 * pvAccess puts "value", or "value.index" for an enumerated field.
 */
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <string>
#include <vector>

#include <cadef.h>
#include <epicsTime.h>

#ifdef HAVE_PVA
#include <pv/pvData.h>
#include <pva/client.h>
#endif

namespace {

const double timeout = 5.0;

struct Result {
    std::string name, outcome, value, message;
};

void print(const Result &r)
{
    printf("%s\t%s\t%s\t%s\n", r.name.c_str(), r.outcome.c_str(), r.value.c_str(),
           r.message.c_str());
}

struct PutDone {
    bool done;
    int  status;
};

void putDone(struct event_handler_args args)
{
    PutDone *d = (PutDone *)args.usr;
    d->status = args.status;
    d->done = true;
}

int probeCa(const std::vector<std::string> &names)
{
    if (ca_context_create(ca_disable_preemptive_callback) != ECA_NORMAL)
        return 1;
    std::vector<chid> ch(names.size());
    for (size_t i = 0; i < names.size(); i++)
        ca_create_channel(names[i].c_str(), NULL, NULL, CA_PRIORITY_DEFAULT, &ch[i]);
    ca_pend_io(timeout);

    for (size_t i = 0; i < names.size(); i++) {
        Result r;
        r.name = names[i];
        char value[MAX_STRING_SIZE] = "";
        if (ca_state(ch[i]) != cs_conn ||
            ca_array_get(DBR_STRING, 1, ch[i], value) != ECA_NORMAL ||
            ca_pend_io(timeout) != ECA_NORMAL) {
            r.outcome = "noconn";
            print(r);
            continue;
        }
        value[MAX_STRING_SIZE - 1] = '\0';
        r.value = value;
        if (r.value.size() >= MAX_STRING_SIZE - 1) {
            r.outcome = "noconn";
            r.message = "value may be cut short";
            print(r);
            continue;
        }
        PutDone d = { false, ECA_NORMAL };
        int st = ca_array_put_callback(DBR_STRING, 1, ch[i], value, putDone, &d);
        if (st == ECA_NORMAL) {
            epicsTimeStamp start, now;
            epicsTimeGetCurrent(&start);
            do {
                ca_pend_event(0.01);
                epicsTimeGetCurrent(&now);
            } while (!d.done && epicsTimeDiffInSeconds(&now, &start) < timeout);
            st = d.done ? d.status : ECA_TIMEOUT;
        }
        r.outcome = st == ECA_NORMAL ? "done" : st == ECA_NOWTACCESS ? "refused" : "failed";
        if (st != ECA_NORMAL)
            r.message = ca_message(st);
        print(r);
    }
    for (size_t i = 0; i < names.size(); i++)
        ca_clear_channel(ch[i]);
    ca_context_destroy();
    return 0;
}

#ifdef HAVE_PVA
namespace pvd = epics::pvData;

int probePva(const std::vector<std::string> &names)
{
    pvac::ClientProvider provider("pva");
    std::vector<pvac::ClientChannel> ch;
    for (size_t i = 0; i < names.size(); i++)
        ch.push_back(provider.connect(names[i]));

    for (size_t i = 0; i < names.size(); i++) {
        Result r;
        r.name = names[i];
        std::string field = "value";
        try {
            pvd::PVStructure::const_shared_pointer v = ch[i].get(timeout);
            pvd::PVScalar::const_shared_pointer index = v->getSubField<pvd::PVScalar>("value.index");
            pvd::PVScalar::const_shared_pointer value = v->getSubField<pvd::PVScalar>("value");
            if (index) {
                field = "value.index";
                value = index;
            }
            if (!value)
                throw std::runtime_error("no scalar value");
            r.value = value->getAs<std::string>();
        } catch (std::exception &e) {
            r.outcome = "noconn";
            r.message = e.what();
            print(r);
            continue;
        }
        try {
            ch[i].put().set(field, r.value).exec(timeout);
            r.outcome = "done";
        } catch (std::exception &e) {
            r.message = e.what();
            r.outcome = r.message.find("Put not permitted") != std::string::npos ? "refused"
                                                                                 : "failed";
        }
        print(r);
    }
    return 0;
}
#endif

} // namespace

int main(int argc, char *argv[])
{
    std::string proto = argc > 1 ? argv[1] : "";
    std::vector<std::string> names;
    std::string line;
    while (std::getline(std::cin, line))
        if (!line.empty())
            names.push_back(line);

    if (proto == "ca")
        return probeCa(names);
#ifdef HAVE_PVA
    if (proto == "pva")
        return probePva(names);
#endif
    fprintf(stderr, "usage: accessProbe ca|pva < names (this build: ca%s)\n",
#ifdef HAVE_PVA
            "|pva"
#else
            ""
#endif
    );
    return 2;
}
