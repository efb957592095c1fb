#ifndef SENDERSETTINGS_H
#define SENDERSETTINGS_H

#include <QByteArray>
#include <QString>

namespace Ambervane {

struct TransportSettings;

// What a sender needs to know beside its outbox.
struct SenderSettings
{
    static SenderSettings from(const TransportSettings &settings, const QByteArray &application);

    QString outboxPath;
    // Where the answers of a Measurement Protocol validation server are journalled, and where
    // the client id is kept; empty: nowhere.
    QString journalPath;
    // The application whose entries this sender delivers (with those that name none).
    QByteArray application;
    // The Measurement Protocol URL the API secret is configured for (the validation server's
    // when validating): the secret goes to no other URL. Empty without one.
    QByteArray ga4Target;
    // Added to each Measurement Protocol request to ga4Target as it is sent: the outbox never
    // holds it.
    QByteArray ga4ApiSecret;
};

} // namespace Ambervane

#endif // SENDERSETTINGS_H
