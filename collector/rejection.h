#ifndef REJECTION_H
#define REJECTION_H

// Why a report was not stored: the reason, counted under its key in /api/v1/health, the HTTP
// status it is answered with, and the one-line text the answer carries.

#include <QByteArray>
#include <QVector>

enum class RejectReason {
    NotJson,
    InvalidUtf8,
    NotObject,
    MissingField,
    WrongType,
    BadValue,
    TooManyLabels,
    MissingKey,
    BadHeader,
    MadeAtFuture,
    MadeAtExpired,
    ProductNotCollected,
    ContentType,
    TooLarge,
    Timeout,
    Incomplete,
    RateLimited,
    StoreUnavailable,
    Overloaded,
};

struct Rejection
{
    RejectReason reason = RejectReason::BadValue;
    QByteArray message; // one line, no personal value, no client address

    // The key in the health answer's "rejected" object, e.g. "not_json".
    static QByteArray key(RejectReason reason);
    // The status a request refused for this reason is answered with.
    static int status(RejectReason reason);
    // Every reason, in declaration order.
    static QVector<RejectReason> all();
};

#endif // REJECTION_H
