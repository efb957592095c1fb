// Direct posts to a server that just did not answer fail at once for a moment.
#include "directpostgate.h"

#include "sendbudget.h"

#include <map>
#include <mutex>

namespace Ambervane {

namespace {

// The URLs are the few configured ones.
constexpr size_t mostUrls = 16;

struct Gate
{
    std::mutex lock;
    std::map<QByteArray, std::pair<DirectPostGate::Clock::time_point, Result>> closed;
};

// Never destroyed: objects may post while the process runs its static destructors.
Gate &gate()
{
    static Gate *const instance = new Gate;
    return *instance;
}

} // namespace

Result DirectPostGate::shut(const QByteArray &url, Clock::time_point now)
{
    Gate &all = gate();
    std::lock_guard<std::mutex> locker(all.lock);
    const auto found = all.closed.find(url);
    if (found == all.closed.end())
        return Ok;
    if (now >= found->second.first) {
        all.closed.erase(found);
        return Ok;
    }
    return found->second.second;
}

void DirectPostGate::note(const QByteArray &url, Result result, Clock::time_point now)
{
    Gate &all = gate();
    std::lock_guard<std::mutex> locker(all.lock);
    if (result != ConnectFailed && result != TimedOut) {
        all.closed.erase(url);
        return;
    }
    if (all.closed.size() >= mostUrls && all.closed.find(url) == all.closed.end())
        all.closed.clear();
    all.closed[url] = {now + std::chrono::milliseconds(SendBudget::quietAfterFailureMs), result};
}

void DirectPostGate::reset()
{
    Gate &all = gate();
    std::lock_guard<std::mutex> locker(all.lock);
    all.closed.clear();
}

} // namespace Ambervane
