#ifndef APIACCESS_H
#define APIACCESS_H

// Who may read the collected data: a peer on the loopback interface, or anyone with the
// bearer token, compared in constant time. Without a token only loopback peers are answered;
// with tokenRequired even they need it (behind a reverse proxy on the same host every peer is
// the loopback address).

#include <QByteArray>

class ApiAccess
{
public:
    ApiAccess(const QByteArray &token, bool tokenRequired);

    bool allows(const QByteArray &peerAddress, const QByteArray &authorization) const;
    bool hasToken() const { return !token.isEmpty(); }

    // 127.0.0.0/8, ::1 and the IPv4-mapped loopback addresses.
    static bool isLoopback(const QByteArray &address);
    // Equal texts, in a time that depends on neither text.
    static bool sameSecret(const QByteArray &a, const QByteArray &b);

private:
    QByteArray token;
    bool tokenRequired;
};

#endif // APIACCESS_H
