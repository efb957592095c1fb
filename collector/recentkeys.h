#ifndef RECENTKEYS_H
#define RECENTKEYS_H

// The idempotency keys a writer stored last, at most a bound of them, the oldest forgotten
// first: a retry that comes soon after its first copy is told a duplicate without asking the
// store. Used by one thread.

#include <QByteArray>
#include <QSet>

#include <deque>

class RecentKeys
{
public:
    explicit RecentKeys(int capacity);

    bool contains(const QByteArray &key) const { return keys.contains(key); }
    void insert(const QByteArray &key);
    int size() const { return int(keys.size()); }

private:
    const int capacity;
    QSet<QByteArray> keys;
    std::deque<QByteArray> order;
};

#endif // RECENTKEYS_H
