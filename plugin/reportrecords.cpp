#include "reportrecords.h"

namespace {

const QString &orDefault(const QString &value, const QString &fallback)
{
    return value.isEmpty() ? fallback : value;
}

} // namespace

namespace KivRecords {

KivBag completed(const KivBag &given, const Defaults &defaults)
{
    KivBag report = given;
    report.ga3Tid = orDefault(given.ga3Tid, defaults.ga3Tid);
    report.ga4Tid = orDefault(given.ga4Tid, defaults.ga4Tid);
    report.productName = orDefault(given.productName, defaults.productName);
    report.productVersion = orDefault(given.productVersion, defaults.productVersion);
    if (report.eventType.isEmpty()) {
        report.eventType = given.coreFuncName.isEmpty() ? QStringLiteral("event")
                                                        : QStringLiteral("CoreFuncEvent");
    }
    return report;
}

KivBag coreFunction(const KivBag &given, bool start, const Defaults &defaults)
{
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
    report.category = QStringLiteral("BigdataBasic");
    report.action = start ? QStringLiteral("CoreFuncStart") : QStringLiteral("CoreFuncEnd");
    report.coreFuncName = given.coreFuncName;
    return report;
}

KivBag fromMap(const QVariantMap &map)
{
    KivBag report;
    const QString tid = map.value(QStringLiteral("tid")).toString();
    const QStringList ids =
        tid.split(QStringLiteral("*Reveda*"), Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (ids.size() == 2) {
        if (map.value(QStringLiteral("sendGa3")).toBool())
            report.ga3Tid = ids.at(0);
        report.ga4Tid = ids.at(1);
    } else {
        report.ga4Tid = tid;
    }
    report.productName = map.value(QStringLiteral("name")).toString();
    report.productVersion = map.value(QStringLiteral("version")).toString();
    report.pid = map.value(QStringLiteral("pid")).toString();
    report.category = map.value(QStringLiteral("category")).toString();
    report.action = map.value(QStringLiteral("action")).toString();
    report.labels = QStringList{map.value(QStringLiteral("label")).toString()};
    report.dimension = map.value(QStringLiteral("dimension")).toString();
    report.account = map.value(QStringLiteral("account")).toString();
    return report;
}

} // namespace KivRecords
