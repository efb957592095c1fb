#ifndef WRITETURN_H
#define WRITETURN_H

// The turn at writing one outbox file among the connections of this process.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Ambervane {

// A lock a connection holds from its transaction's begin to its end, waited for at most a bound.
// Made of a mutex and a condition variable rather than std::timed_mutex: glibc times the
// latter's wait with pthread_mutex_clocklock, which the thread sanitizer does not see, so that
// every unlock looks like one of a mutex nobody locked. Meets Lockable and TimedLockable for
// std::unique_lock.
class WriteTurn
{
public:
    WriteTurn() = default;
    WriteTurn(const WriteTurn &) = delete;
    WriteTurn &operator=(const WriteTurn &) = delete;

    void lock();
    bool try_lock();
    bool try_lock_for(std::chrono::milliseconds wait);
    void unlock();

private:
    std::mutex guard;
    std::condition_variable released;
    bool held = false;
};

} // namespace Ambervane

#endif // WRITETURN_H
