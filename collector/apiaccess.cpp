#include "apiaccess.h"

#include <QCryptographicHash>

ApiAccess::ApiAccess(const QByteArray &token, bool tokenRequired)
    : token(token)
    , tokenRequired(tokenRequired)
{ }

bool ApiAccess::allows(const QByteArray &peerAddress, const QByteArray &authorization) const
{
    if (!tokenRequired && isLoopback(peerAddress))
        return true;
    if (token.isEmpty())
        return false;
    static const QByteArray scheme("bearer ");
    if (authorization.size() <= scheme.size()
        || authorization.left(scheme.size()).toLower() != scheme)
        return false;
    return sameSecret(authorization.mid(scheme.size()).trimmed(), token);
}

bool ApiAccess::isLoopback(const QByteArray &address)
{
    static const QByteArray mapped("::ffff:");
    const QByteArray v4 = address.startsWith(mapped) ? address.mid(mapped.size()) : address;
    return v4.startsWith("127.") || address == "::1";
}

bool ApiAccess::sameSecret(const QByteArray &a, const QByteArray &b)
{
    // Digests of equal length, compared byte by byte without an early exit, so that neither
    // the position of the first difference nor the token's length shows in the time.
    const QByteArray x = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray y = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char difference = 0;
    for (int i = 0; i < x.size(); ++i)
        difference |= static_cast<unsigned char>(x.at(i) ^ y.at(i));
    return difference == 0;
}
