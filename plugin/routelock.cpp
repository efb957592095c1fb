/*
 * Wraps one of two locks: a pthread rwlock with its kind set by hand on glibc, plain forwarding to
 * std::shared_mutex elsewhere.
 */
#include "routelock.h"

#if defined(__GLIBC__)

RouteLock::RouteLock()
{
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // Of glibc's writer-preferring kinds only the nonrecursive one really holds new readers back.
    // A thread must therefore not take the shared lock twice: with a writer waiting in between, it
    // would deadlock.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rwlock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

RouteLock::~RouteLock()
{
    pthread_rwlock_destroy(&rwlock);
}

void RouteLock::lock()
{
    pthread_rwlock_wrlock(&rwlock);
}

void RouteLock::unlock()
{
    pthread_rwlock_unlock(&rwlock);
}

void RouteLock::lock_shared()
{
    pthread_rwlock_rdlock(&rwlock);
}

void RouteLock::unlock_shared()
{
    pthread_rwlock_unlock(&rwlock);
}

#else

RouteLock::RouteLock() = default;
RouteLock::~RouteLock() = default;

void RouteLock::lock()
{
    mutex.lock();
}

void RouteLock::unlock()
{
    mutex.unlock();
}

void RouteLock::lock_shared()
{
    mutex.lock_shared();
}

void RouteLock::unlock_shared()
{
    mutex.unlock_shared();
}

#endif
