// The turn at writing one outbox file among the connections of this process.
#include "writeturn.h"

namespace Ambervane {

void WriteTurn::lock()
{
    std::unique_lock<std::mutex> locker(guard);
    released.wait(locker, [this] { return !held; });
    held = true;
}

bool WriteTurn::try_lock()
{
    const std::lock_guard<std::mutex> locker(guard);
    if (held)
        return false;
    held = true;
    return true;
}

bool WriteTurn::try_lock_for(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> locker(guard);
    // Steady time: a clock set back does not lengthen the wait.
    if (!released.wait_for(locker, wait, [this] { return !held; }))
        return false;
    held = true;
    return true;
}

void WriteTurn::unlock()
{
    {
        const std::lock_guard<std::mutex> locker(guard);
        held = false;
    }
    released.notify_one();
}

} // namespace Ambervane
