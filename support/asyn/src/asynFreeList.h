/* asynFreeList.h - given-back objects of the asyn stand-in kept for reuse,
 * so that the usual connect-exchange-disconnect allocates nothing.
 * Private to the stand-in; T has a member 'T *next'. */
#ifndef INCasynFreeListH
#define INCasynFreeListH

#include <epicsMutex.h>
#include <epicsGuard.h>

template <typename T>
class AsynFreeList {
public:
    /* A given-back object, or a new one. */
    T *take()
    {
        {
            epicsGuard<epicsMutex> guard(lock);
            if (T *t = head) {
                head = t->next;
                return t;
            }
        }
        return new T;
    }

    void give(T *t)
    {
        epicsGuard<epicsMutex> guard(lock);
        t->next = head;
        head = t;
    }

private:
    epicsMutex lock;
    T         *head = nullptr;
};

#endif /* INCasynFreeListH */
