#ifndef OUTBOXENTRY_H
#define OUTBOXENTRY_H

#include "outboxlane.h"

#include <QByteArray>
#include <QtGlobal>

namespace Ambervane {

// One request waiting in the outbox, as the send made it.
struct OutboxEntry
{
    // A new entry with a random id, made now.
    static OutboxEntry make(const QByteArray &operation, const QByteArray &url,
                            const QByteArray &contentType, const QByteArray &body);

    // What the entry counts against the outbox's size bound.
    qint64 size() const { return qint64(body.size()) + url.size() + contentType.size(); }
    OutboxLane lane() const { return {application, operation, url}; }

    qint64 seq = 0; // the order of storing; 0 until stored
    QByteArray id; // a random UUID, sent as the Idempotency-Key
    QByteArray application; // who made it: only that application's sender sends it
    QByteArray operation;
    QByteArray url;
    QByteArray contentType;
    QByteArray body;
    qint64 createdUs = 0; // wall clock, microseconds since the epoch: when the report was made
    qint64 storedUs = 0; // outbox time (OutboxClock) of its storing, which its age counts from
    int attempts = 0; // failed tries so far
    QByteArray batch; // the key of the request it is fixed in, once it is; empty before
};

} // namespace Ambervane

#endif // OUTBOXENTRY_H
