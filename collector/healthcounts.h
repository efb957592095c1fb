#ifndef HEALTHCOUNTS_H
#define HEALTHCOUNTS_H

// What ingest has done since the store was made: documents stored, duplicates settled, and
// requests refused by reason (Rejection::key).

#include <QByteArray>
#include <QMap>

struct HealthCounts
{
    qint64 accepted = 0;
    qint64 duplicates = 0;
    QMap<QByteArray, qint64> rejected;

    bool isEmpty() const { return accepted == 0 && duplicates == 0 && rejected.isEmpty(); }
    void add(const HealthCounts &other)
    {
        accepted += other.accepted;
        duplicates += other.duplicates;
        for (auto it = other.rejected.cbegin(); it != other.rejected.cend(); ++it)
            rejected[it.key()] += it.value();
    }
};

#endif // HEALTHCOUNTS_H
