#ifndef TRANSPORTPLACE_H
#define TRANSPORTPLACE_H

#include "transportsandbox.h"

#include <QByteArray>
#include <QString>

// A folder of its own for the stand-in transport's journal, client id and outbox, and the
// URLs its objects made from now on deliver to, in the environment (the tests' sandbox
// clears every other transport setting).
class TransportPlace
{
public:
    enum class Urls {
        None, // every operation journalled
        Forms, // GA3, GA4 as a form and the own report, at base + /ga3, /ga4, /report
        // What a deployment sends today: GA4 events over the Measurement Protocol (base +
        // /mp/collect, with an API secret) and the own report (base + /report); GA3, which
        // Google no longer takes, journalled.
        Deployment,
    };

    explicit TransportPlace(Urls urls = Urls::None, int port = 0);

    static QByteArray baseOf(int port);
    static constexpr char apiSecret[] = "bench-secret";

    QString path() const { return sandbox.path(); }
    QString filePath(const char *name) const;
    QString outboxPath() const { return filePath("outbox.sqlite"); }
    // Requests the outbox has stored so far, 0 when it has none yet.
    qint64 stored() const;

private:
    TransportSandbox sandbox;
};

#endif // TRANSPORTPLACE_H
