#ifndef HEALTHCOUNTS_H
#define HEALTHCOUNTS_H

// What ingest has done since the store was made: documents stored, duplicates settled, and
// requests refused by reason (Rejection::key).

#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QVector>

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

    // The counts as a store keeps them, one named counter each ("accepted", "duplicates",
    // "rejected:" and the reason), those of 0 left out.
    QVector<QPair<QByteArray, qint64>> counters() const;
    // Takes a stored counter's value; a name that is no count's is passed over.
    void setCounter(const QByteArray &name, qint64 value);
};

#endif // HEALTHCOUNTS_H
