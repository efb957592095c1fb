// The transport's folder and URLs for one benchmark round.
#include "transportplace.h"

#include "outbox.h"
#include "settingnames.h"

namespace Names = Ambervane::SettingNames;

TransportPlace::TransportPlace(Urls urls, int port)
{
    const QByteArray base = baseOf(port);
    switch (urls) {
    case Urls::None:
        break;
    case Urls::Forms:
        qputenv(Names::ga3Url, base + "/ga3");
        qputenv(Names::ga4Url, base + "/ga4");
        qputenv(Names::reportUrl, base + "/report");
        break;
    case Urls::Deployment:
        qputenv(Names::ga4Url, base + "/mp/collect");
        qputenv(Names::ga4ApiSecret, apiSecret);
        qputenv(Names::reportUrl, base + "/report");
        break;
    }
}

QByteArray TransportPlace::baseOf(int port)
{
    return "http://127.0.0.1:" + QByteArray::number(port);
}

QString TransportPlace::filePath(const char *name) const
{
    return sandbox.filePath(QLatin1String(name));
}

qint64 TransportPlace::stored() const
{
    Ambervane::Outbox outbox;
    Ambervane::Outbox::Totals totals;
    return outbox.open(outboxPath(), Ambervane::Outbox::Purpose::Read) && outbox.totals(&totals)
        ? totals.stored
        : 0;
}
