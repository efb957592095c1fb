/*
 * Builds a new entry around one request, with a fresh id and creation time; seq, storedUs and
 * application keep their defaults, so it counts as unstored.
 */
#include "outboxentry.h"

#include "wallclock.h"

#include <QUuid>

namespace Ambervane {

OutboxEntry OutboxEntry::make(const QByteArray &operation, const QByteArray &url,
                              const QByteArray &contentType, const QByteArray &body)
{
    OutboxEntry entry;
    entry.id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    entry.operation = operation;
    entry.url = url;
    entry.contentType = contentType;
    entry.body = body;
    entry.createdUs = WallClock::nowUs();
    return entry;
}

} // namespace Ambervane
