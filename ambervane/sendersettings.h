#ifndef SENDERSETTINGS_H
#define SENDERSETTINGS_H

#include "outboxlane.h"
#include "sentrecord.h"

#include <QByteArray>
#include <QString>

namespace Ambervane {

struct TransportSettings;

// What a sender needs to know beside its outbox.
struct SenderSettings
{
    static SenderSettings from(const TransportSettings &settings, const QByteArray &application);

    // Entries of a lane that is no longer configured are kept this long after their storing,
    // then dropped as orphaned.
    static constexpr qint64 defaultOrphanGraceMs = qint64(24) * 3600 * 1000;

    // Whether the settings name any URL: only then do they say which lanes are no longer
    // configured (a flush in an environment without them says nothing of the kind).
    bool knowsConfiguration() const
    {
        return !ga3Url.isEmpty() || !ga4Url.isEmpty() || !reportUrl.isEmpty();
    }
    // Whether the lane's URL is the one configured for its operation now.
    bool configures(const OutboxLane &lane) const;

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
    // The URLs configured per operation (the GA4 one as configured, before a measurement id).
    QByteArray ga3Url;
    QByteArray ga4Url;
    QByteArray reportUrl;
    qint64 orphanGraceMs = defaultOrphanGraceMs;
    int laneRequests = 1; // see TransportSettings::laneRequests
    // Where what was delivered is noted for the user.
    SentRecord::Settings sentRecord;
};

} // namespace Ambervane

#endif // SENDERSETTINGS_H
