// A sender's settings, taken from the transport's.
#include "sendersettings.h"

#include "ga4endpoint.h"
#include "operationnames.h"
#include "transportsettings.h"

#include <QUrl>

namespace Ambervane {

SenderSettings SenderSettings::from(const TransportSettings &settings,
                                    const QByteArray &application)
{
    SenderSettings made;
    made.outboxPath = settings.outboxPath;
    made.journalPath = settings.journalPath;
    made.application = application;
    made.ga3Url = settings.ga3Url;
    made.ga4Url = settings.ga4Url;
    made.reportUrl = settings.reportUrl;
    // Seconds become milliseconds here: a grace of 86400 s gives 86400000, the same as
    // defaultOrphanGraceMs.
    made.orphanGraceMs = settings.orphanGraceS * 1000;
    made.laneRequests = settings.laneRequests;
    made.sentRecord = settings.sentRecord;
    const QUrl ga4 = QUrl::fromEncoded(settings.ga4Url);
    // Target and secret are set together or not at all: with any other GA4 URL both stay empty, so
    // the secret is not carried along without a URL it belongs to.
    if (Ga4Endpoint::isMeasurementProtocol(ga4)) {
        made.ga4Target = (settings.ga4Validate ? Ga4Endpoint::validationUrl(ga4) : ga4).toEncoded();
        made.ga4ApiSecret = settings.ga4ApiSecret;
    }
    return made;
}

bool SenderSettings::configures(const OutboxLane &lane) const
{
    if (lane.operation == OperationNames::ga3Event)
        return !ga3Url.isEmpty() && lane.url == ga3Url;
    if (lane.operation == OperationNames::reportJson)
        return !reportUrl.isEmpty() && lane.url == reportUrl;
    if (lane.operation == OperationNames::ga4Hit) {
        const QUrl stored = QUrl::fromEncoded(lane.url);
        // Matched through isTargetOf() rather than byte for byte, and against ga4Target, not
        // ga4Url: while validating, that is the validation server's URL. Other GA4 URLs must equal
        // the configured one exactly.
        if (Ga4Endpoint::isMeasurementProtocol(stored))
            return !ga4Target.isEmpty()
                && Ga4Endpoint::isTargetOf(stored, QUrl::fromEncoded(ga4Target));
        return !ga4Url.isEmpty() && lane.url == ga4Url;
    }
    // An operation that is none of the three counts as not configured.
    return false;
}

} // namespace Ambervane
