// Shows ThreadSanitizer the synchronisation that instrumented code gets from Qt. Debian's Qt is
// not instrumented, and tsan.supp makes TSan ignore what Qt does inside, so without this TSan
// would see neither a QMutex (a futex) nor the end of a QThread that wait() waited for.
//
// Preloaded (LD_PRELOAD) into the tests of the TSan build only. The out-of-line Qt functions
// that other libraries call through the PLT land here and are passed on to Qt's own, with the
// happens-before edge each of them really makes announced to TSan:
//   - an unlock of a QMutex (also the one inside QWaitCondition::wait) releases, and the lock
//     that takes it next acquires;
//   - the return of a thread's event loop releases, and a QThread::wait() or isFinished() that
//     found the thread finished acquires, as a join would.
// Only edges are added, no memory accesses: an edge that Qt really provides can hide no race,
// and Qt's libraries, whose calls land here too, get no reports of their own from it. Qt's calls
// to its own functions are bound inside the library and stay unseen: the hand-off of a queued
// call is what tsan.supp is about.
//
// Built without instrumentation and with weak references to the TSan interface, so a process
// that is not instrumented (cmake, readelf under ctest) loads it harmlessly.

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

extern "C" {
void __tsan_acquire(void *addr) __attribute__((weak));
void __tsan_release(void *addr) __attribute__((weak));
}

namespace {

void *lookUp(void *handle, const char *symbol)
{
    void *found = dlsym(handle, symbol);
    if (!found) {
        std::fprintf(stderr, "tsanqtsync: %s not found\n", symbol);
        std::abort();
    }
    return found;
}

// Qt's own definition, the one this library hides.
template<typename Function>
Function next(const char *symbol)
{
    return reinterpret_cast<Function>(lookUp(RTLD_NEXT, symbol));
}

void acquire(const void *object)
{
    if (__tsan_acquire)
        __tsan_acquire(const_cast<void *>(object));
}

void release(const void *object)
{
    if (__tsan_release)
        __tsan_release(const_cast<void *>(object));
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    using Lock = void (*)(QMutex *);
    static const auto real = next<Lock>("_ZN6QMutex4lockEv");
    real(this);
    acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    using TryLock = bool (*)(QMutex *, int);
    static const auto real = next<TryLock>("_ZN6QMutex7tryLockEi");
    const bool acquired = real(this, timeout);
    if (acquired)
        acquire(this);
    return acquired;
}

void QMutex::unlock() noexcept
{
    using Unlock = void (*)(QMutex *);
    static const auto real = next<Unlock>("_ZN6QMutex6unlockEv");
    release(this);
    real(this);
}

bool QWaitCondition::wait(QMutex *mutex, QDeadlineTimer deadline)
{
    using Wait = bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer);
    static const auto real = next<Wait>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    release(mutex);
    const bool woken = real(this, mutex, deadline);
    acquire(mutex);
    return woken;
}

bool QWaitCondition::wait(QMutex *mutex, unsigned long time)
{
    using Wait = bool (*)(QWaitCondition *, QMutex *, unsigned long);
    static const auto real = next<Wait>("_ZN14QWaitCondition4waitEP6QMutexm");
    release(mutex);
    const bool woken = real(this, mutex, time);
    acquire(mutex);
    return woken;
}

// QThread::exec() reaches the event loop through the PLT: the end of a worker's loop is the
// last thing a dealer's thread does in instrumented code.
int QEventLoop::exec(ProcessEventsFlags flags)
{
    using Exec = int (*)(QEventLoop *, ProcessEventsFlags);
    using CurrentThread = QThread *(*)();
    static const auto real = next<Exec>("_ZN10QEventLoop4execE6QFlagsINS_17ProcessEventsFlagEE");
    static const auto currentThread =
        reinterpret_cast<CurrentThread>(lookUp(RTLD_DEFAULT, "_ZN7QThread13currentThreadEv"));
    const int result = real(this, flags);
    release(currentThread());
    return result;
}

bool QThread::wait(QDeadlineTimer deadline)
{
    using Wait = bool (*)(QThread *, QDeadlineTimer);
    static const auto real = next<Wait>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool finished = real(this, deadline);
    if (finished)
        acquire(this);
    return finished;
}

bool QThread::wait(unsigned long time)
{
    using Wait = bool (*)(QThread *, unsigned long);
    static const auto real = next<Wait>("_ZN7QThread4waitEm");
    const bool finished = real(this, time);
    if (finished)
        acquire(this);
    return finished;
}

bool QThread::isFinished() const
{
    using IsFinished = bool (*)(const QThread *);
    static const auto real = next<IsFinished>("_ZNK7QThread10isFinishedEv");
    const bool finished = real(this);
    if (finished)
        acquire(this);
    return finished;
}
