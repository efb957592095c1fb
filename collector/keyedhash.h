#ifndef KEYEDHASH_H
#define KEYEDHASH_H

// The keyed hash the cross-end id is stored as: HMAC-SHA-256 with the collector's secret, in
// lower-case hex. The same id gives the same hash under the same secret, so ids can still be
// counted and joined, but not read back or checked against a guess without the secret.

#include <QByteArray>
#include <QString>

class KeyedHash
{
public:
    explicit KeyedHash(const QByteArray &secret);

    QString of(const QString &value) const;

private:
    QByteArray secret;
};

#endif // KEYEDHASH_H
