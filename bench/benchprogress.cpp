#include "benchprogress.h"

#include "benchtransport.h"

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <thread>

namespace Bench {

quint64 pluginHandled()
{
    return std::min(BenchTransport::ga4Hits(), BenchTransport::reportJsons());
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.hasExpired(timeoutMs))
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

} // namespace Bench
