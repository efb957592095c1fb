#include "kivtessarinedealer.h"

#include "exportobj.h"

#include <QDate>
#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>
#include <QSettings>

namespace {

// Every delivery gets this many attempts before the report is dropped.
constexpr int attemptsPerReport = 3;

QString dateKey(const QString &productName)
{
    return productName + QLatin1String("_date");
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

} // namespace

KivTessarineDealer::KivTessarineDealer(QObject *parent)
    : Kivdealer(parent)
{ }

void KivTessarineDealer::init(const QString &name, const QString &version, int kind)
{
    productName = name;
    productVersion = version;
    entryKind = kind;
    isNew = isFirstStartToday();
    brand = QStringLiteral("PC");
    model = QStringLiteral("PC");
}

QByteArray KivTessarineDealer::getReportData(const KivBag &report, const ReportState &state,
                                             bool includeEntry)
{
    QJsonObject document;
    document.insert(QLatin1String("is_new"), state.isNew ? 1 : 0);
    document.insert(QLatin1String("brand"), state.brand);
    document.insert(QLatin1String("model"), state.model);
    document.insert(QLatin1String("product"), report.productName);
    document.insert(QLatin1String("product_version"), report.productVersion);
    const bool isEmail = report.account.indexOf(QLatin1Char('@'), 0, Qt::CaseSensitive) >= 0;
    document.insert(QLatin1String("email"), isEmail ? report.account : QString());
    document.insert(QLatin1String("phone"), isEmail ? QString() : report.account);
    document.insert(QLatin1String("pid"), report.pid);
    document.insert(QLatin1String("is_vip"), report.isVip ? 1 : 0);
    document.insert(QLatin1String("is_login"), report.isLogin ? 1 : 0);
    document.insert(QLatin1String("source_type"), QLatin1String("product"));
    document.insert(QLatin1String("cross_end_id"), state.crossEndId);

    QJsonObject actions;
    actions.insert(QLatin1String("event_type"), report.eventType);
    actions.insert(QLatin1String("event_category"), report.category);
    actions.insert(QLatin1String("event_action"), report.action);
    actions.insert(QLatin1String("key_point"), textOrNull(report.keyPoint));
    actions.insert(QLatin1String("core_func_name"), textOrNull(report.coreFuncName));
    actions.insert(QLatin1String("func_step"),
                   report.funcStep == 0 ? QJsonValue(QJsonValue::Null)
                                        : QJsonValue(report.funcStep));
    const QString labelKey = QStringLiteral("event_label%1");
    for (int i = 0; i < report.labels.size(); ++i)
        actions.insert(labelKey.arg(i + 1), report.labels.at(i));
    document.insert(QLatin1String("actions"), actions);

    if (includeEntry) {
        static const char *const entries[] = {"icon", "install", "update"};
        if (state.entryKind >= 0 && state.entryKind < 3)
            document.insert(QLatin1String("entry"), QLatin1String(entries[state.entryKind]));
    }
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

void KivTessarineDealer::send(bool sync)
{
    const KivBag &report = record(sync);
    int &failed = failures(sync);

    while (failed < attemptsPerReport) {
        if (attempt(report)) {
            failed = 0;
            return;
        }
        ++failed;
    }
    // Dropped.
    failed = 0;
}

bool KivTessarineDealer::attempt(const KivBag &report)
{
    // One attempt is one critical section, so that "entry" and the stored date follow the
    // first delivery exactly when both paths send at once.
    const std::lock_guard<std::mutex> locker(transportLock);
    // At most one request for a transport object per attempt; none counts as a failure.
    ExportObj *transport = transportObject();
    if (!transport)
        return false;
    const ReportState state{isNew, brand, model, trackId, entryKind};
    const QByteArray document = getReportData(report, state, firstReportPending);
    if (transport->sendReportJson(document.constData()) != 0)
        return false;
    if (firstReportPending) {
        saveData();
        firstReportPending = false;
    }
    return true;
}

bool KivTessarineDealer::isFirstStartToday() const
{
    QSettings settings(QStringLiteral("molvera"), QStringLiteral("Qt"));
    const QDate stored = settings.value(dateKey(productName), QDate()).toDate();
    return !(stored.isValid() && stored == QDate::currentDate());
}

void KivTessarineDealer::saveData()
{
    if (!firstReportPending || !isNew)
        return;
    QSettings settings(QStringLiteral("molvera"), QStringLiteral("Qt"));
    settings.setValue(dateKey(productName), QDate::currentDate());
}
