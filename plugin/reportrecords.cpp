/*
 * Turns what a host hands in into KivBag records, by one of three ways. A general record has its
 * empty fields filled from the defaults, a core-function record is built anew around a few of the
 * host's fields, and a map is translated key by key without any defaults. The functions keep no
 * state between calls beyond three constant strings, and the caller supplies the defaults, so it
 * must keep those from changing during a call.
 */
#include "reportrecords.h"

#include "kivnames.h"

#include <iterator>

namespace {

void takeDefault(QString &value, const QString &fallback)
{
    if (value.isEmpty())
        value = fallback;
}

} // namespace

namespace KivRecords {

KivBag completed(const KivBag &given, const Defaults &defaults)
{
    KivBag report = given;
    complete(report, defaults);
    return report;
}

// Only empty fields are filled, so a second pass changes nothing. The event type depends on
// coreFuncName: empty gives "event", anything else "CoreFuncEvent".
void complete(KivBag &report, const Defaults &defaults)
{
    takeDefault(report.ga3Tid, defaults.ga3Tid);
    takeDefault(report.ga4Tid, defaults.ga4Tid);
    takeDefault(report.productName, defaults.productName);
    takeDefault(report.productVersion, defaults.productVersion);
    if (report.eventType.isEmpty()) {
        report.eventType = report.coreFuncName.isEmpty() ? QStringLiteral("event")
                                                         : QStringLiteral("CoreFuncEvent");
    }
}

KivBag coreFunction(const KivBag &given, bool start, const Defaults &defaults)
{
    // Starts from an empty record: whatever else the host set, such as its own ids, labels or
    // event type, is dropped.
    KivBag report;
    report.ga3Tid = defaults.ga3Tid;
    report.ga4Tid = defaults.ga4Tid;
    report.productName = defaults.productName;
    report.productVersion = defaults.productVersion;
    report.eventType = QStringLiteral("CoreFuncEvent");
    report.pid = given.pid;
    report.account = given.account;
    report.isLogin = given.isLogin;
    report.isVip = given.isVip;
    // Made once: a report copies them without allocating.
    static const QString category = QLatin1String(KivNames::coreFunctionCategory);
    static const QString started = QLatin1String(KivNames::coreFunctionStart);
    static const QString ended = QLatin1String(KivNames::coreFunctionEnd);
    report.category = category;
    report.action = start ? started : ended;
    report.coreFuncName = given.coreFuncName;
    return report;
}

KivBag fromMap(const QVariantMap &map)
{
    KivBag report;
    QString tid;
    QString label;
    bool sendGa3 = false;

    // One walk over the map, beside the fields in the same key order (the order of their
    // names), instead of a lookup per field; what a key holds is taken as value(key).toString() or
    // .toBool() would.
    struct Field
    {
        QLatin1String key;
        QString *text;
    };
    const Field fields[] = {
        {QLatin1String(KivMapReport::account), &report.account},
        {QLatin1String(KivMapReport::action), &report.action},
        {QLatin1String(KivMapReport::category), &report.category},
        {QLatin1String(KivMapReport::dimension), &report.dimension},
        {QLatin1String(KivMapReport::label), &label},
        {QLatin1String(KivMapReport::name), &report.productName},
        {QLatin1String(KivMapReport::pid), &report.pid},
        {QLatin1String(KivMapReport::sendGa3), nullptr},
        {QLatin1String(KivMapReport::tid), &tid},
        {QLatin1String(KivMapReport::version), &report.productVersion},
    };
    // Both sequences ascend, so each step advances whichever side is behind. The table must keep
    // the sort order of the key strings: an entry out of place could be passed over and its field
    // left empty without notice.
    const Field *field = std::begin(fields);
    for (auto it = map.constBegin(); it != map.constEnd() && field != std::end(fields);) {
        const int order = it.key().compare(field->key, Qt::CaseSensitive);
        if (order < 0) {
            // A map key with no entry in the table is skipped.
            ++it;
        } else if (order > 0) {
            // The map lacks this key, so its field keeps its initial value.
            ++field;
        } else {
            // The null text pointer marks the one boolean entry, sendGa3.
            if (field->text)
                *field->text = it.value().toString();
            else
                sendGa3 = it.value().toBool();
            ++it;
            ++field;
        }
    }

    // Two ids when the separator occurs exactly once, as splitting at it would give.
    const QLatin1String separator(KivMapReport::idSeparator);
    // With one separator between "A" and "B", ga4Tid is "B", and ga3Tid is "A" only if sendGa3 is
    // true. With none, or with two or more, the whole text goes to ga4Tid and ga3Tid stays empty.
    const int at = tid.indexOf(separator, 0, Qt::CaseSensitive);
    if (at >= 0 && tid.indexOf(separator, at + separator.size(), Qt::CaseSensitive) < 0) {
        if (sendGa3)
            report.ga3Tid = tid.mid(0, at);
        report.ga4Tid = tid.mid(at + separator.size());
    } else {
        report.ga4Tid = tid;
    }
    // The list has exactly one entry, an empty string when the map gives no label.
    report.labels = QStringList{label};
    return report;
}

bool toOwnBackend(const QVariantMap &map)
{
    // A missing key yields an invalid QVariant, which reads as false.
    return map.value(QLatin1String(KivMapReport::sendIt)).toBool();
}

} // namespace KivRecords
