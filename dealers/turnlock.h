#ifndef TURNLOCK_H
#define TURNLOCK_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A lock handed over in the order it was asked for. A dealer's worker that sends report after
// report gives its lock back and asks again at once, and a plain mutex lets it win again and
// again: a synchronous report on the host's thread could wait for the worker's whole backlog.
// Here it waits for the one call that holds the lock when it asks, no more.
//
// Built from a mutex and a condition variable, which thread checkers see. Locked through
// std::lock_guard and std::unique_lock.
class TurnLock
{
public:
    TurnLock() = default;
    TurnLock(const TurnLock &) = delete;
    TurnLock &operator=(const TurnLock &) = delete;

    void lock();
    void unlock();

private:
    std::mutex mutex;
    std::condition_variable turnChanged;
    // Guarded by mutex: the next turn to give out, and the one whose holder has the lock.
    std::uint64_t nextTurn = 0;
    std::uint64_t servedTurn = 0;
};

#endif // TURNLOCK_H
