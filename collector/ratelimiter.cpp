/*
 * Refills a bucket from the time passed since its last use, then spends one token or says how long
 * to wait. take() finds or makes the bucket under the lock and, when the table is full, has
 * forgetIdle() make room first. No timer runs: time comes in only as the caller's nowMs.
 */
#include "ratelimiter.h"

#include <algorithm>
#include <cmath>

// A bucket that could hold less than 1 token would never let a report through, so burst is raised
// to at least 1.
RateLimiter::RateLimiter(double ratePerSecond, double burst, int maxTracked)
    : rate(ratePerSecond)
    , burst(std::max(1.0, burst))
    , maxTracked(std::max(1, maxTracked))
{ }

RateLimiter::Decision RateLimiter::take(const QByteArray &address, qint64 nowMs)
{
    if (rate <= 0)
        return {};
    std::lock_guard<std::mutex> locker(lock);
    auto it = buckets.find(address);
    if (it == buckets.end()) {
        if (buckets.size() >= maxTracked)
            forgetIdle(nowMs);
        it = buckets.insert(address, Bucket{burst, nowMs});
    }
    Bucket &bucket = it.value();
    // A clock that stepped back counts as no time passed, so a refill never takes tokens away.
    const qint64 elapsedMs = std::max<qint64>(0, nowMs - bucket.updatedMs);
    bucket.tokens = std::min(burst, bucket.tokens + double(elapsedMs) * rate / 1000.0);
    bucket.updatedMs = nowMs;
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return {};
    }
    // With 0.25 tokens at a rate of 0.5, 0.75 / 0.5 gives 1.5 seconds, answered as 2.
    const double waitSeconds = (1.0 - bucket.tokens) / rate;
    return {false, std::max(1, int(std::ceil(waitSeconds)))};
}

int RateLimiter::tracked() const
{
    std::lock_guard<std::mutex> locker(lock);
    return buckets.size();
}

// The caller holds the lock, and rate is above 0 or the division below would fail.
void RateLimiter::forgetIdle(qint64 nowMs)
{
    // A bucket that has filled up again behaves like a new one: forgetting it changes nothing.
    const double refillMs = burst / rate * 1000.0;
    for (auto it = buckets.begin(); it != buckets.end();) {
        if (double(nowMs - it->updatedMs) >= refillMs)
            it = buckets.erase(it);
        else
            ++it;
    }
    // Still full of busy addresses: the least recently seen half goes.
    if (buckets.size() >= maxTracked) {
        QVector<qint64> seen;
        seen.reserve(buckets.size());
        for (const Bucket &bucket : qAsConst(buckets))
            seen.append(bucket.updatedMs);
        // The <= below drops the median too, so room is made even when all the times are equal.
        std::nth_element(seen.begin(), seen.begin() + seen.size() / 2, seen.end());
        const qint64 median = seen.at(seen.size() / 2);
        for (auto it = buckets.begin(); it != buckets.end();) {
            if (it->updatedMs <= median)
                it = buckets.erase(it);
            else
                ++it;
        }
    }
}
