/* asynTestUtil.h - error-log capture and file reading for the asyn tests */
#ifndef INCasynTestUtilH
#define INCasynTestUtilH

#include <stdio.h>
#include <string>

#include <epicsMutex.h>
#include <epicsThread.h>
#include <errlog.h>
#include <epicsUnitTest.h>

/* Collects every error-log message from install() on. */
class ErrCapture {
public:
    /* Messages go to the listener only, not to the console */
    void install()
    {
        errlogAddListener(listener, this);
        eltc(0);
    }
    void clear()
    {
        epicsGuard<epicsMutex> g(lock);
        text.clear();
    }
    /* What arrived since clear(), once something has arrived (up to 5 s).
     * Every message comes whole, in one call of the listener. */
    std::string take()
    {
        for (int ms = 0; ms < 5000; ms += 2) {
            {
                epicsGuard<epicsMutex> g(lock);
                if (!text.empty())
                    break;
            }
            epicsThreadSleep(0.002);
        }
        epicsGuard<epicsMutex> g(lock);
        std::string t;
        t.swap(text);
        return t;
    }
    /* What arrived since clear(), after the error log has passed on all it
     * holds; for checking that there was nothing. */
    std::string takeNow()
    {
        errlogFlush();
        epicsGuard<epicsMutex> g(lock);
        std::string t;
        t.swap(text);
        return t;
    }
private:
    static void listener(void *pvt, const char *message)
    {
        ErrCapture *self = static_cast<ErrCapture *>(pvt);
        epicsGuard<epicsMutex> g(self->lock);
        self->text += message;
    }
    epicsMutex lock;
    std::string text;
};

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

inline std::string readStream(FILE *fp)
{
    std::string out;
    char buf[512];
    size_t n;
    rewind(fp);
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    return out;
}

inline std::string readFile(const char *name)
{
    std::string out;
    if (FILE *fp = fopen(name, "r")) {
        out = readStream(fp);
        fclose(fp);
    }
    return out;
}

#endif /* INCasynTestUtilH */
