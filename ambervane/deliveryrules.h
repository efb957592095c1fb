#ifndef DELIVERYRULES_H
#define DELIVERYRULES_H

#include <QByteArray>
#include <QDateTime>

#include <curl/curl.h>

namespace Ambervane {

// What the sender makes of an answer, and when it tries again.
class DeliveryRules
{
public:
    enum Outcome {
        Delivered, // 2xx: the entry goes
        Retry, // no answer, a timeout, 408, 429, 5xx or a redirect: the entry waits for its next
               // try
        Rejected, // any other answer, or a request that can never be made: the entry goes
    };

    // The first wait after a failed try, doubled with every further failure up to the longest.
    static constexpr qint64 firstBackoffMs = 1000;
    static constexpr qint64 longestBackoffMs = 15 * 60 * 1000;

    // The sender's request timeouts. It runs on a thread of its own, never on a host's, and its
    // stop aborts a request in flight whatever these say, so a slow server gets time to answer
    // once instead of storing attempt after attempt.
    static constexpr int senderConnectTimeoutMs = 10000;
    static constexpr int senderTimeoutMs = 30000;
    // How long an entry a sender has claimed stays with it: longer than any request of it.
    static constexpr qint64 leaseMs = 2 * qint64(senderTimeoutMs);

    // Google no longer accepts hits this old; the own backend keeps them longer.
    static constexpr qint64 googleMaxAgeMs = qint64(72) * 3600 * 1000;
    static constexpr qint64 ownMaxAgeMs = qint64(30) * 24 * 3600 * 1000;

    static Outcome outcome(CURLcode code, long httpStatus);

    // Where a request goes again after the answer: the location of a 307 or 308 (which keep
    // the method and the body) to the same scheme, host and port; empty for any other answer,
    // and for a redirect elsewhere, which is a failed try (see outcome()). Followed once.
    static QByteArray redirectTarget(const QByteArray &requestUrl, long httpStatus,
                                     const QByteArray &location);

    // Full jitter: the wait is unit (in [0, 1), from a random source) times the ceiling, which
    // is firstBackoffMs doubled for every failure after the first, at most longestBackoffMs.
    static qint64 backoffMs(int failures, double unit);

    // A Retry-After value: delay seconds or an HTTP date. -1 when absent or unreadable.
    static qint64 retryAfterMs(const QByteArray &value, const QDateTime &now);

    // The wait after the given number of failed tries: the server's Retry-After within the
    // backoff range when it gave one (retryAfterMs >= 0), else the backoff.
    static qint64 retryDelayMs(int failures, qint64 retryAfterMs, double unit);

    // How old an entry of the operation may get before it is dropped undelivered.
    static qint64 maxAgeMs(const QByteArray &operation);

    // The last-error text of a failed try, without anything of the request.
    static QByteArray errorText(CURLcode code, long httpStatus);
    // What a diagnostic says of a failed try: errorText() and, for a transfer error, its
    // libcurl code ("Couldn't connect to server (curl 7)").
    static QByteArray failureText(CURLcode code, long httpStatus);
};

} // namespace Ambervane

#endif // DELIVERYRULES_H
