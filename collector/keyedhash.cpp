/*
 * Hashes the value's UTF-8 bytes, so ids that differ in case or spacing give different hashes; the
 * result has 64 digits.
 */
#include "keyedhash.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

KeyedHash::KeyedHash(const QByteArray &secret)
    : secret(secret)
{ }

QString KeyedHash::of(const QString &value) const
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(value.toUtf8(), secret, QCryptographicHash::Sha256)
            .toHex());
}
