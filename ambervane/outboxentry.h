#ifndef OUTBOXENTRY_H
#define OUTBOXENTRY_H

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

    qint64 seq = 0; // the order of storing; 0 until stored
    QByteArray id; // a random UUID, sent as the Idempotency-Key
    QByteArray operation;
    QByteArray url;
    QByteArray contentType;
    QByteArray body;
    qint64 createdUs = 0; // microseconds since the epoch
    int attempts = 0; // failed tries so far
};

} // namespace Ambervane

#endif // OUTBOXENTRY_H
