/* testThread.h - a thread that a test starts and waits for.
 *
 * Not a joinable epicsThread: base 7.0.3.1 takes the reference that
 * epicsThreadMustJoin needs only after pthread_create has returned, so a
 * thread that ends before that (on a busy machine, one that has little to
 * do) frees its id, and the join stops the test ("thread not joinable")
 * or reads freed memory. base 7.0.4 and later take it first. std::thread
 * joins safely on every base; EPICS calls made in the thread give it an
 * EPICS thread id of its own, as for any thread EPICS did not start.
 *
 * Header-only.
 */
#ifndef INC_testThread_H
#define INC_testThread_H

#include <pthread.h>

#include <string>
#include <thread>

#include <epicsUnitTest.h>

class TestThread {
public:
    typedef void (*Body)(void *arg);

    TestThread(const char *name, Body body, void *arg)
    {
        try {
            thread_ = std::thread(body, arg);
        } catch (...) {
            testAbort("cannot start the thread %s", name);
        }
        /* its name in gdb and top (at most 15 characters) */
        pthread_setname_np(thread_.native_handle(), std::string(name).substr(0, 15).c_str());
    }
    ~TestThread() { join(); }
    TestThread(const TestThread &) = delete;
    TestThread &operator=(const TestThread &) = delete;

    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

#endif /* INC_testThread_H */
