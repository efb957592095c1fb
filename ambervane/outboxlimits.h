#ifndef OUTBOXLIMITS_H
#define OUTBOXLIMITS_H

#include <QtGlobal>

namespace Ambervane {

// How much the outbox holds. When a new entry would not fit, the oldest entries go first.
struct OutboxLimits
{
    static constexpr qint64 defaultMaxEntries = 10000;
    static constexpr qint64 defaultMaxBytes = 16 * 1024 * 1024;
    // Larger requests are refused at the send.
    static constexpr qint64 maxEntryBytes = 1024 * 1024;

    // The ranges the settings accept; anything else gets the default.
    static constexpr qint64 leastMaxEntries = 1;
    static constexpr qint64 mostMaxEntries = 1000000;
    // At least one entry of the largest size fits.
    static constexpr qint64 leastMaxBytes = maxEntryBytes;
    static constexpr qint64 mostMaxBytes = qint64(1) << 30;

    qint64 maxEntries = defaultMaxEntries;
    qint64 maxBytes = defaultMaxBytes;

    static bool accepts(qint64 entryBytes) { return entryBytes <= maxEntryBytes; }

    // Whether the oldest entry has to go before an entry of incomingBytes can join an outbox
    // that holds entries of bytes in all.
    bool needsRoom(qint64 entries, qint64 bytes, qint64 incomingBytes) const
    {
        return entries > 0 && (entries + 1 > maxEntries || bytes + incomingBytes > maxBytes);
    }
};

} // namespace Ambervane

#endif // OUTBOXLIMITS_H
