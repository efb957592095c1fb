#include "kivtessarinedealer.h"

#include "dealerlogging.h"
#include "exportobj.h"
#include "settingsstore.h"

#include <QDate>
#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>

#include <charconv>
#include <cstring>

namespace {

// Every delivery gets this many attempts before the report is dropped.
constexpr int attemptsPerReport = 3;

// The most labels a report may have for the builder to keep the layout of its "actions".
constexpr int keptLayoutLabels = 32;

QString dateKey(const QString &productName)
{
    return productName + QLatin1String("_date");
}

// "event_label<n>", on the stack rather than in a QString of its own.
class LabelKey
{
public:
    explicit LabelKey(int number)
    {
        const char prefix[] = "event_label";
        std::memcpy(text, prefix, sizeof prefix - 1);
        size = int(std::to_chars(text + sizeof prefix - 1, text + sizeof text, number).ptr - text);
    }
    QLatin1String latin1() const { return QLatin1String(text, size); }

private:
    char text[32];
    int size = 0;
};

int slotOf(const QJsonObject &object, QLatin1String key)
{
    return int(object.constFind(key) - object.constBegin());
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
    DocumentBuilder builder;
    return builder.build(report, state, includeEntry);
}

QByteArray KivTessarineDealer::DocumentBuilder::build(const KivBag &report,
                                                      const ReportState &state, bool includeEntry)
{
    if (!commonMatches(report, state))
        buildCommon(report, state);
    // Layouts are kept for the usual numbers of labels only, so that a host sending ever more
    // labels does not make the cache grow without end.
    const int labelCount = report.labels.size();
    ActionsLayout oneOff;
    const ActionsLayout *layout = &oneOff;
    if (labelCount <= keptLayoutLabels) {
        auto kept = layouts.constFind(labelCount);
        if (kept == layouts.constEnd())
            kept = layouts.insert(labelCount, actionsLayout(labelCount));
        layout = &kept.value();
    } else {
        oneOff = actionsLayout(labelCount);
    }

    QJsonObject actions = layout->actions;
    const QJsonObject::iterator first = actions.begin();
    (first + layout->typeSlot).value() = report.eventType;
    (first + layout->categorySlot).value() = report.category;
    (first + layout->actionSlot).value() = report.action;
    if (!report.keyPoint.isEmpty())
        (first + layout->keyPointSlot).value() = report.keyPoint;
    if (!report.coreFuncName.isEmpty())
        (first + layout->coreFuncSlot).value() = report.coreFuncName;
    if (report.funcStep != 0)
        (first + layout->funcStepSlot).value() = report.funcStep;
    for (int i = 0; i < layout->labelSlots.size(); ++i)
        (first + layout->labelSlots.at(i)).value() = report.labels.at(i);

    QJsonObject document = common;
    (document.begin() + actionsSlot).value() = actions;
    if (includeEntry) {
        static const char *const entries[] = {"icon", "install", "update"};
        if (state.entryKind >= 0 && state.entryKind < 3)
            document.insert(QLatin1String("entry"), QLatin1String(entries[state.entryKind]));
    }
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

bool KivTessarineDealer::DocumentBuilder::commonMatches(const KivBag &report,
                                                        const ReportState &state) const
{
    return actionsSlot >= 0 && commonState.isNew == state.isNew && commonVip == report.isVip
        && commonLogin == report.isLogin && commonState.brand == state.brand
        && commonState.model == state.model && commonState.crossEndId == state.crossEndId
        && commonProduct == report.productName && commonVersion == report.productVersion
        && commonAccount == report.account && commonPid == report.pid;
}

void KivTessarineDealer::DocumentBuilder::buildCommon(const KivBag &report,
                                                      const ReportState &state)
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
    document.insert(QLatin1String("actions"), QJsonObject());

    common = document;
    actionsSlot = slotOf(common, QLatin1String("actions"));
    commonState = state;
    commonProduct = report.productName;
    commonVersion = report.productVersion;
    commonAccount = report.account;
    commonPid = report.pid;
    commonVip = report.isVip;
    commonLogin = report.isLogin;
}

KivTessarineDealer::DocumentBuilder::ActionsLayout
KivTessarineDealer::DocumentBuilder::actionsLayout(int labelCount)
{
    // Null stands for an empty key point, core function name and a step of 0.
    ActionsLayout layout;
    for (const char *key : {"event_type", "event_category", "event_action", "key_point",
                            "core_func_name", "func_step"})
        layout.actions.insert(QLatin1String(key), QJsonValue(QJsonValue::Null));
    for (int i = 0; i < labelCount; ++i)
        layout.actions.insert(LabelKey(i + 1).latin1(), QJsonValue(QJsonValue::Null));

    layout.typeSlot = slotOf(layout.actions, QLatin1String("event_type"));
    layout.categorySlot = slotOf(layout.actions, QLatin1String("event_category"));
    layout.actionSlot = slotOf(layout.actions, QLatin1String("event_action"));
    layout.keyPointSlot = slotOf(layout.actions, QLatin1String("key_point"));
    layout.coreFuncSlot = slotOf(layout.actions, QLatin1String("core_func_name"));
    layout.funcStepSlot = slotOf(layout.actions, QLatin1String("func_step"));
    layout.labelSlots.resize(labelCount);
    for (int i = 0; i < labelCount; ++i)
        layout.labelSlots[i] = slotOf(layout.actions, LabelKey(i + 1).latin1());
    return layout;
}

void KivTessarineDealer::send(bool sync)
{
    const KivBag &report = record(sync);
    int &failed = failures(sync);

    int result = 0;
    while (failed < attemptsPerReport) {
        result = attempt(report);
        if (result == 0) {
            failed = 0;
            return;
        }
        ++failed;
    }
    failed = 0;
    if (result == noTransportObject) {
        qCWarning(kivDealer,
                  "KivTessarineDealer: report dropped after %d attempts: the "
                  "transport library gave no object",
                  attemptsPerReport);
    } else {
        qCWarning(kivDealer,
                  "KivTessarineDealer: report dropped after %d attempts, the last "
                  "answered %d",
                  attemptsPerReport, result);
    }
}

int KivTessarineDealer::attempt(const KivBag &report)
{
    // One attempt is one critical section, so that "entry" and the stored date follow the
    // first delivery exactly when both paths send at once.
    const std::lock_guard<std::mutex> locker(transportLock);
    // At most one request for a transport object per attempt; none counts as a failure.
    ExportObj *transport = transportObject();
    if (!transport)
        return noTransportObject;
    const ReportState state{isNew, brand, model, trackId, entryKind};
    const QByteArray document = documents.build(report, state, firstReportPending);
    const int result = transport->sendReportJson(document.constData());
    if (result != 0)
        return result;
    if (firstReportPending || dateUnsaved) {
        dateUnsaved = !saveData();
        firstReportPending = false;
    }
    return 0;
}

bool KivTessarineDealer::isFirstStartToday() const
{
    const QDate stored = KivSettingsStore::value(dateKey(productName), QDate()).toDate();
    return !(stored.isValid() && stored == QDate::currentDate());
}

bool KivTessarineDealer::saveData()
{
    if (!isNew)
        return true;
    // Skipped when the store's lock cannot be had at once, and tried again after the next
    // report; a run that ends first counts as the first start of the day again at the next.
    if (KivSettingsStore::setValue(dateKey(productName), QDate::currentDate()))
        return true;
    qCWarning(kivDealer,
              "KivTessarineDealer: the settings store could not be written: "
              "the day of the first report is not stored yet");
    return false;
}
