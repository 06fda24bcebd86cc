/* testThread.h - a thread that a test starts and waits for.
 *
 * A joinable epicsThread that runs its body only once the creator holds its
 * id. Base 7.0.3.1 takes the reference that epicsThreadMustJoin needs only
 * after pthread_create has returned, so a thread that ended before that (on
 * a busy machine, one with little to do) would free its id, and the join
 * would then stop the test ("thread not joinable") or read freed memory;
 * later bases (7.0.8.1, say) take it first. Not a std::thread: EPICS gives a
 * thread it did not start an id of its own on first use and never frees it
 * (LeakSanitizer reports it).
 *
 * Header-only.
 */
#ifndef INC_testThread_H
#define INC_testThread_H

#include <epicsEvent.h>
#include <epicsThread.h>
#include <epicsUnitTest.h>

class TestThread {
public:
    typedef void (*Body)(void *arg);

    TestThread(const char *name, Body body, void *arg)
        : body_(body), arg_(arg), go_(epicsEventMustCreate(epicsEventEmpty))
    {
        epicsThreadOpts opts = EPICS_THREAD_OPTS_INIT;
        opts.joinable = 1;
        opts.stackSize = epicsThreadGetStackSize(epicsThreadStackBig);
        id_ = epicsThreadCreateOpt(name, run, this, &opts);
        if (!id_)
            testAbort("cannot start the thread %s", name);
        epicsEventMustTrigger(go_);     /* only now may it run, and end */
    }
    ~TestThread()
    {
        join();
        epicsEventDestroy(go_);
    }
    TestThread(const TestThread &) = delete;
    TestThread &operator=(const TestThread &) = delete;

    void join()
    {
        if (id_) {
            epicsThreadMustJoin(id_);
            id_ = 0;
        }
    }

private:
    static void run(void *arg)
    {
        TestThread *t = static_cast<TestThread *>(arg);
        epicsEventMustWait(t->go_);
        t->body_(t->arg_);
    }

    Body          body_;
    void         *arg_;
    epicsEventId  go_;
    epicsThreadId id_ = 0;
};

#endif /* INC_testThread_H */
