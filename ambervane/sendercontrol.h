#ifndef SENDERCONTROL_H
#define SENDERCONTROL_H

#include "outboxlane.h"
#include "sendersettings.h"

#include <QString>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace Ambervane {

// What a sender's thread and the object that started it share: the settings, the stop, and
// which lanes have new entries. The thread sleeps in libcurl's poll; wake() ends the poll.
struct SenderControl
{
    using Clock = std::chrono::steady_clock;

    explicit SenderControl(const SenderSettings &settings);
    ~SenderControl();
    SenderControl(const SenderControl &) = delete;
    SenderControl &operator=(const SenderControl &) = delete;

    void wake()
    {
        if (multi)
            curl_multi_wakeup(multi);
    }
    SenderSettings currentSettings()
    {
        std::lock_guard<std::mutex> locker(lock);
        return settings;
    }
    // Whether a stop was asked for, and the deadline it gave the loop.
    bool isStopping(Clock::time_point *until = nullptr)
    {
        std::lock_guard<std::mutex> locker(lock);
        if (until)
            *until = deadline;
        return stopping;
    }

    const QString path;
    CURLM *const multi;

    std::mutex lock;
    std::condition_variable ended;
    SenderSettings settings; // guarded by lock, like everything down to quiet
    bool stopping = false;
    Clock::time_point deadline;
    bool leaving = false; // the loop has ended for good: no resume() any more
    bool finished = false;
    bool damageSuspected = false; // a store found the file damaged: the thread checks it
    // Lanes stored into since the thread last looked.
    std::set<OutboxLane> stored;
    // The lanes the thread knows, and whether each sleeps for want of entries: a store to a
    // sleeping or unknown lane wakes the thread, once; the others are looked at anyway.
    std::map<OutboxLane, bool> sleeping;

    // Set once the deadline has passed: the progress callback aborts every transfer.
    std::atomic<bool> abort{false};
};

} // namespace Ambervane

#endif // SENDERCONTROL_H
