#include "kivgoogledealer.h"

#include "dealerlogging.h"
#include "exportobj.h"
#include "ga4parameters.h"

#include <charconv>
#include <iterator>
#include <mutex>
#include <string>

static_assert(KivGoogleDealer::ga3Fields == ExportObjParameters::count(&ExportObj::sendGa3Event),
              "a GA3 event has a string for each parameter of the transport's call");

namespace {

namespace Names = KivGa4Parameters;

constexpr int length(const char *text)
{
    return int(std::char_traits<char>::length(text));
}

// "&ep.<name>=": where the value of an event parameter follows.
QString eventParameter(const char *name)
{
    return QLatin1Char('&') + QLatin1String(Names::eventPrefix) + QLatin1String(name)
        + QLatin1Char('=');
}

// The templates of the query, made once from the names, each filled in one pass.
struct Ga4Templates
{
    // The tracking id, the product's name and version, the category, the action, the labels'
    // parameters as one text, the event name (the category) and the dimension.
    QString query = QLatin1Char('&') + QLatin1String(Names::trackingId) + QLatin1String("=%1")
        + eventParameter(Names::productName) + QLatin1String("%2")
        + eventParameter(Names::productVersion) + QLatin1String("%3")
        + eventParameter(Names::category) + QLatin1String("%4") + eventParameter(Names::action)
        + QLatin1String("%5%6&") + QLatin1String(Names::eventName) + QLatin1String("=%7%8");
    // A label's parameter: its number, then the label.
    QString label = QLatin1Char('&') + QLatin1String(Names::eventPrefix)
        + QLatin1String(Names::labelPrefix) + QLatin1String("%1=%2");
    // The query so far, then one more parameter.
    QString keyPoint = QLatin1String("%1") + eventParameter(Names::keyPoint) + QLatin1String("%2");
    QString coreFuncName =
        QLatin1String("%1") + eventParameter(Names::coreFuncName) + QLatin1String("%2");
    QString funcStep = QLatin1String("%1") + eventParameter(Names::funcStep) + QLatin1String("%2");
    // A custom dimension's GA3 form in the dimension text, and its form in the query.
    QString gaDimension = QLatin1Char('&') + QLatin1String(Names::customDimension);
    QString eventDimension = QLatin1Char('&') + QLatin1String(Names::eventPrefix)
        + QLatin1String(Names::customDimension);
};

const Ga4Templates &templates()
{
    static const Ga4Templates made;
    return made;
}

// The digits of a label's number that room is taken for.
constexpr int labelNumberDigits = 4;
// What a label's parameter adds to the label: "&", the name, the number and "=".
constexpr int labelFraming =
    1 + length(Names::eventPrefix) + length(Names::labelPrefix) + labelNumberDigits + 1;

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
    int size = 0;
    for (const QString &label : labels)
        size += labelFraming + label.size();
    params.reserve(size);
    const QString &label = templates().label;
    int position = 0;
    for (const QString &text : labels) {
        const Number number(++position);
        params += label.arg(number.latin1(), text);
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
    const Ga4Templates &made = templates();
    QString dimension = report.dimension;
    dimension.replace(made.gaDimension, made.eventDimension, Qt::CaseSensitive);

    // One pass over the template: "%" sequences inside the values are copied literally.
    QString query =
        made.query.arg(report.ga4Tid, report.productName, report.productVersion, report.category,
                       report.action, labelParams(report.labels), report.category, dimension);
    if (!report.keyPoint.isEmpty())
        query = made.keyPoint.arg(query, report.keyPoint);
    if (!report.coreFuncName.isEmpty())
        query = made.coreFuncName.arg(query, report.coreFuncName);
    if (report.funcStep > 0) {
        const Number step(report.funcStep);
        query = made.funcStep.arg(query, step.latin1());
    }
    return query;
}

void KivGoogleDealer::send(const KivBag &report, Path)
{
    const bool toGa3 = !report.ga3Tid.isEmpty();
    const bool toGa4 = !report.ga4Tid.isEmpty();

    QByteArray ga3[ga3Fields];
    if (toGa3) {
        const QStringList event = ga3Event(report);
        for (int i = 0; i < ga3Fields; ++i)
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
