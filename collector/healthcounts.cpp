/*
 * Turns the health counts into named counters for a store and back. counters() writes the names
 * that setCounter() recognises, so changing a constant below would leave counts already stored
 * under the old name unread.
 */
#include "healthcounts.h"

namespace {

const char acceptedCounter[] = "accepted";
const char duplicatesCounter[] = "duplicates";
const char rejectedPrefix[] = "rejected:";

} // namespace

QVector<QPair<QByteArray, qint64>> HealthCounts::counters() const
{
    QVector<QPair<QByteArray, qint64>> all;
    const auto add = [&](const QByteArray &name, qint64 value) {
        if (value != 0)
            all.append(qMakePair(name, value));
    };
    add(acceptedCounter, accepted);
    add(duplicatesCounter, duplicates);
    for (auto it = rejected.cbegin(); it != rejected.cend(); ++it)
        add(rejectedPrefix + it.key(), it.value());
    return all;
}

void HealthCounts::setCounter(const QByteArray &name, qint64 value)
{
    const QByteArray prefix(rejectedPrefix);
    // Each value replaces the count held so far, it is not added; for a refusal the key is what
    // follows the prefix, so "rejected:x" sets the entry "x".
    if (name == acceptedCounter)
        accepted = value;
    else if (name == duplicatesCounter)
        duplicates = value;
    else if (name.startsWith(prefix))
        rejected.insert(name.mid(prefix.size()), value);
}
