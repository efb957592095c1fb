#include "kivgoogledealer.h"

#include "dealerlogging.h"
#include "exportobj.h"

#include <charconv>
#include <mutex>

namespace {

// A number in decimal, on the stack rather than in a QString of its own.
class Number
{
public:
    explicit Number(int value)
    {
        size = int(std::to_chars(text, text + sizeof text, value).ptr - text);
    }
    QLatin1String latin1() const { return QLatin1String(text, size); }

private:
    char text[12];
    int size = 0;
};

} // namespace

KivGoogleDealer::KivGoogleDealer(QObject *parent)
    : Kivdealer(parent)
{ }

QString KivGoogleDealer::labelsJoined(const QStringList &labels)
{
    QString joined;
    for (const QString &label : labels) {
        if (!joined.isEmpty())
            joined += QLatin1Char('_');
        joined += label;
    }
    return joined;
}

QString KivGoogleDealer::labelParams(const QStringList &labels)
{
    // Appending each filled parameter gives the same text as refilling "%1&ep.ts_label%2=%3"
    // with the text so far, without copying that text once per label. The numbers go in as
    // Latin-1 from the stack, and the room for all parameters is taken at once.
    QString params;
    if (labels.isEmpty())
        return params;
    // "&ep.ts_label", the number and "=" around each label.
    constexpr int framing = 12 + 4 + 1;
    int size = 0;
    for (const QString &label : labels)
        size += framing + label.size();
    params.reserve(size);
    int position = 0;
    for (const QString &label : labels) {
        const Number number(++position);
        params += QStringLiteral("&ep.ts_label%1=%2").arg(number.latin1(), label);
    }
    return params;
}

QStringList KivGoogleDealer::ga3Event(const KivBag &report)
{
    return {report.ga3Tid, report.productName,          report.productVersion, report.category,
            report.action, labelsJoined(report.labels), report.dimension};
}

QString KivGoogleDealer::ga4Query(const KivBag &report)
{
    QString dimension = report.dimension;
    dimension.replace(QLatin1String("&cd"), QLatin1String("&ep.cd"), Qt::CaseSensitive);

    // One pass over the template: "%" sequences inside the values are copied literally.
    QString query =
        QStringLiteral("&tid=%1&ep.ts_productname=%2&ep.ts_productversion=%3"
                       "&ep.ts_category=%4&ep.ts_action=%5%6&en=%7%8")
            .arg(report.ga4Tid, report.productName, report.productVersion, report.category,
                 report.action, labelParams(report.labels), report.category, dimension);
    if (!report.keyPoint.isEmpty())
        query = QStringLiteral("%1&ep.key_point=%2").arg(query, report.keyPoint);
    if (!report.coreFuncName.isEmpty())
        query = QStringLiteral("%1&ep.core_func_name=%2").arg(query, report.coreFuncName);
    if (report.funcStep > 0) {
        const Number step(report.funcStep);
        query = QStringLiteral("%1&ep.func_step=%2").arg(query, step.latin1());
    }
    return query;
}

void KivGoogleDealer::send(const KivBag &report, Path)
{
    const bool toGa3 = !report.ga3Tid.isEmpty();
    const bool toGa4 = !report.ga4Tid.isEmpty();

    QByteArray ga3[7];
    if (toGa3) {
        const QStringList event = ga3Event(report);
        for (int i = 0; i < 7; ++i)
            ga3[i] = event.at(i).toUtf8();
    }
    const QByteArray ga4 = toGa4 ? ga4Query(report).toUtf8() : QByteArray();

    // Each call holds the dealer's lock on its own, so that the other path waits for one call
    // of this dealer at most, never for a whole report.
    ExportObj *transport = nullptr;
    {
        const std::lock_guard<TurnLock> locker(transportLock);
        // One request per report when the dealer holds no transport object; without one the
        // report is dropped. Once held, the object stays until the dealer goes.
        transport = transportObject();
        if (!transport) {
            if (toGa3 || toGa4)
                qCWarning(kivDealer,
                          "KivGoogleDealer: report dropped: the transport library gave "
                          "no object");
            return;
        }
        if (toGa3) {
            const int result = transport->sendGa3Event(
                ga3[0].constData(), ga3[1].constData(), ga3[2].constData(), ga3[3].constData(),
                ga3[4].constData(), ga3[5].constData(), ga3[6].constData());
            if (result != 0)
                qCWarning(kivDealer,
                          "KivGoogleDealer: GA3 event dropped, the transport answered %d", result);
        }
    }
    if (toGa4) {
        const std::lock_guard<TurnLock> locker(transportLock);
        const int result = transport->sendGa4Hit(ga4.constData());
        if (result != 0)
            qCWarning(kivDealer, "KivGoogleDealer: GA4 hit dropped, the transport answered %d",
                      result);
    }
}
