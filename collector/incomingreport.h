#ifndef INCOMINGREPORT_H
#define INCOMINGREPORT_H

// One report as it arrived: the body and the headers the stand-in adds, before any check.

#include <QByteArray>

struct IncomingReport
{
    QByteArray body;
    QByteArray idempotencyKey; // the outbox entry's id, the same on every retry
    QByteArray madeAt; // Ambervane-Made-At; empty when missing
    QByteArray clientId; // Ambervane-Client-Id; empty when missing
    QByteArray userAgent;
    qint64 receivedAtMs = 0;
};

#endif // INCOMINGREPORT_H
