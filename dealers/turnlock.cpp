/*
 * Draws numbered tickets under a briefly held mutex and serves them in sequence.
 */
#include "turnlock.h"

void TurnLock::lock()
{
    std::unique_lock<std::mutex> locker(mutex);
    const std::uint64_t turn = nextTurn++;
    turnChanged.wait(locker, [this, turn] { return servedTurn == turn; });
}

void TurnLock::unlock()
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        ++servedTurn;
    }
    // Wakes all, as notify_one could pick a later turn and stall the next.
    turnChanged.notify_all();
}
