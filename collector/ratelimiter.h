#ifndef RATELIMITER_H
#define RATELIMITER_H

// A token bucket per client address: each address may send `burst` reports at once and
// `rate` a second after that. The addresses live in memory only, never stored or logged, and
// at most maxTracked of them at a time (full buckets are forgotten first).

#include <QByteArray>
#include <QHash>

#include <mutex>

class RateLimiter
{
public:
    struct Decision
    {
        bool allowed = true;
        int retryAfterSeconds = 0; // when refused: when the next token is there, at least 1
    };

    // rate 0: no limit.
    RateLimiter(double ratePerSecond, double burst, int maxTracked = 65536);

    Decision take(const QByteArray &address, qint64 nowMs);
    int tracked() const;

private:
    struct Bucket
    {
        double tokens;
        qint64 updatedMs;
    };

    void forgetIdle(qint64 nowMs);

    const double rate;
    const double burst;
    const int maxTracked;
    mutable std::mutex lock;
    QHash<QByteArray, Bucket> buckets;
};

#endif // RATELIMITER_H
