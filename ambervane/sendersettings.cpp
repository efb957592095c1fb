// A sender's settings, taken from the transport's.
#include "sendersettings.h"

#include "ga4endpoint.h"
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
    const QUrl ga4 = QUrl::fromEncoded(settings.ga4Url);
    if (Ga4Endpoint::isMeasurementProtocol(ga4)) {
        made.ga4Target = (settings.ga4Validate ? Ga4Endpoint::validationUrl(ga4) : ga4).toEncoded();
        made.ga4ApiSecret = settings.ga4ApiSecret;
    }
    return made;
}

} // namespace Ambervane
