#ifndef STOREERROR_H
#define STOREERROR_H

// Why the store could not do what it was asked, in kinds every engine maps its errors to, and
// how long a client should wait before it tries again.

#include <QString>

struct StoreError
{
    enum Kind {
        None,
        Busy, // another writer holds the store (a lock that did not go within the wait)
        Full, // no room: the disk, a quota, the engine's own limit
        ReadOnly, // the file or its folder cannot be written
        Unavailable, // anything else: I/O errors, a damaged file, an engine that is down
    };

    Kind kind = None;
    QString message; // for the collector's own log; never sent to clients
    int retryAfter = 0; // seconds an engine asks clients to wait; 0: the kind's

    // A write to a store opened for questions only.
    static StoreError questionsOnly()
    {
        return {ReadOnly, QStringLiteral("the store is open for questions only")};
    }
    // A question the engine has no statement for.
    static StoreError unknownQuestion()
    {
        return {Unavailable, QStringLiteral("no such question for this engine")};
    }

    bool failed() const { return kind != None; }
    // Seconds for Retry-After.
    int retryAfterSeconds() const
    {
        if (retryAfter > 0)
            return retryAfter;
        switch (kind) {
        case Busy:
            return 1;
        case Full:
            return 60;
        case None:
        case ReadOnly:
        case Unavailable:
            break;
        }
        return 10;
    }
};

#endif // STOREERROR_H
