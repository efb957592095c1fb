#ifndef WALLCLOCK_H
#define WALLCLOCK_H

#include <QtGlobal>

#include <chrono>

namespace Ambervane {

// The times the outbox stores: shared by every process that uses it, so wall-clock time.
namespace WallClock {

inline qint64 nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace WallClock

} // namespace Ambervane

#endif // WALLCLOCK_H
