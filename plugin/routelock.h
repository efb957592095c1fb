#ifndef ROUTELOCK_H
#define ROUTELOCK_H

#if defined(__GLIBC__)
#    include <pthread.h>
#else
#    include <shared_mutex>
#endif

// The plugin's reader-writer lock: every report call holds it shared while it reads the
// dealers and the defaults, init() and the teardown hold it exclusively while they replace
// them. A waiting writer goes first, so that reports from busy threads never keep init() out.
// glibc's default read-write lock prefers readers; other platforms' std::shared_mutex does
// not starve writers.
//
// Locked through std::unique_lock and std::shared_lock.
class RouteLock
{
public:
    RouteLock();
    ~RouteLock();
    RouteLock(const RouteLock &) = delete;
    RouteLock &operator=(const RouteLock &) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
#if defined(__GLIBC__)
    pthread_rwlock_t rwlock;
#else
    std::shared_mutex mutex;
#endif
};

#endif // ROUTELOCK_H
