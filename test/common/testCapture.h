/* testCapture.h - what a test program captures in order to check it.
 *
 * - the error log (errlogAddListener), message by message
 * - standard output, for the debug traces (dup2 to a tmpfile)
 * - the contents of a stream or a file
 * - text helpers for checks and test point descriptions
 *
 * Header-only. The capture state is one per program.
 */
#ifndef INC_testCapture_H
#define INC_testCapture_H

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <epicsMutex.h>
#include <errlog.h>
#include <epicsUnitTest.h>

/* ---------------------------------------------------------------------- */
/* Error log capture                                                       */

/* Every message reaches the listener whole, in one call. The store lives
 * to the end of the process: the errlog thread may still deliver messages
 * while static objects are destroyed at exit. */
struct ErrlogStore {
    epicsMutexId             lock;
    std::vector<std::string> messages;
};

inline ErrlogStore *errlogStore;

inline void errlogStoreListener(void *pvt, const char *message)
{
    ErrlogStore *s = static_cast<ErrlogStore *>(pvt);
    epicsMutexMustLock(s->lock);
    s->messages.push_back(message);
    epicsMutexUnlock(s->lock);
}

/* Starts (or restarts) capturing: what was logged before is dropped. The
 * messages still go to the console as well (eltc(0) stops that). */
inline void errlogCaptureStart(void)
{
    if (!errlogStore) {
        errlogStore = new ErrlogStore;
        errlogStore->lock = epicsMutexMustCreate();
        errlogAddListener(errlogStoreListener, errlogStore);
    }
    errlogFlush();
    epicsMutexMustLock(errlogStore->lock);
    errlogStore->messages.clear();
    epicsMutexUnlock(errlogStore->lock);
}

/* The messages logged since the last start or take, each as it came,
 * once the error log has passed on all it holds. */
inline std::vector<std::string> errlogTakeMessages(void)
{
    std::vector<std::string> m;
    if (!errlogStore)
        return m;
    errlogFlush();
    epicsMutexMustLock(errlogStore->lock);
    m.swap(errlogStore->messages);
    epicsMutexUnlock(errlogStore->lock);
    return m;
}

/* The same, as one text. */
inline std::string errlogTake(void)
{
    std::string s;
    for (const std::string &m : errlogTakeMessages())
        s += m;
    return s;
}

/* One of the messages is exactly 'text'. */
inline bool hasMessage(const std::vector<std::string> &messages,
                       const std::string &text)
{
    for (const std::string &m : messages)
        if (m == text)
            return true;
    return false;
}

/* ---------------------------------------------------------------------- */
/* Streams and files                                                       */

/* All of a stream, from its start. */
inline std::string readStream(FILE *fp)
{
    std::string out;
    char        buf[512];
    size_t      n;
    rewind(fp);
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    return out;
}

/* All of a file; empty when it cannot be read. */
inline std::string readFile(const char *name)
{
    std::string out;
    if (FILE *fp = fopen(name, "r")) {
        out = readStream(fp);
        fclose(fp);
    }
    return out;
}

/* ---------------------------------------------------------------------- */
/* Standard output capture: no test output between begin and end.         */

inline int   stdoutSaved = -1;
inline FILE *stdoutFile;

inline void stdoutCaptureBegin(void)
{
    fflush(stdout);
    stdoutFile  = tmpfile();
    stdoutSaved = dup(1);
    dup2(fileno(stdoutFile), 1);
}

inline std::string stdoutCaptureEnd(void)
{
    fflush(stdout);
    dup2(stdoutSaved, 1);
    close(stdoutSaved);
    std::string s = readStream(stdoutFile);
    fclose(stdoutFile);
    return s;
}

/* ---------------------------------------------------------------------- */
/* Texts                                                                   */

/* How often 'what' stands in 'text', without overlaps. */
inline unsigned countOf(const std::string &text, const std::string &what)
{
    unsigned n = 0;
    for (size_t p = text.find(what); p != std::string::npos;
         p = text.find(what, p + what.size()))
        n++;
    return n;
}

/* A text on one line, for test point descriptions: newlines shown as \n. */
inline std::string esc(const std::string &text)
{
    std::string s;
    for (char c : text) {
        if (c == '\n')
            s += "\\n";
        else
            s += c;
    }
    return s;
}

/* One check of a text that may span lines; shows both texts when it fails. */
inline bool testText(const std::string &got, const std::string &want,
                     const char *what)
{
    bool ok = testOk(got == want, "%s", what);
    if (!ok) {
        testDiag("got:  '%s'", got.c_str());
        testDiag("want: '%s'", want.c_str());
    }
    return ok;
}

#endif /* INC_testCapture_H */
