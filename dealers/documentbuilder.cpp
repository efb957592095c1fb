/*
 * Builds a report's JSON document by filling values into prepared objects instead of inserting
 * every key again. build() renews the common part when its key has changed, takes the "actions"
 * layout for the report's number of labels, writes the values through stored slots and sets the
 * result into a copy of the common part. A slot is a position in a QJsonObject, which keeps its
 * keys sorted, so it holds only while the object's set of keys stays the same. The kept parts are
 * plain members without a lock, so calls to build() on one builder must not overlap.
 */
#include "documentbuilder.h"

#include "kivnames.h"

#include <QJsonDocument>

#include <charconv>
#include <cstring>
#include <iterator>
#include <tuple>

static_assert(std::size(KivNames::entryNames) == KivEntryUpdate + 1,
              "a name for each entry kind init() returns");

namespace {

// The most labels a report may have for the builder to keep the layout of its "actions".
constexpr int keptLayoutLabels = 32;

// "event_label<n>", on the stack rather than in a QString of its own.
class LabelKey
{
public:
    explicit LabelKey(int number)
    {
        // sizeof counts the terminating zero, hence the - 1. The text is not terminated; size
        // carries its length. The 11 letters and the longest int, also 11 characters, fit in 32.
        const char prefix[] = "event_label";
        std::memcpy(text, prefix, sizeof prefix - 1);
        size = int(std::to_chars(text + sizeof prefix - 1, text + sizeof text, number).ptr - text);
    }
    // A view into this object, valid only as long as the LabelKey lives.
    QLatin1String latin1() const { return QLatin1String(text, size); }

private:
    char text[32];
    int size = 0;
};

// The key must be present: for a missing one the result is the object's size, one past the last
// slot.
int slotOf(const QJsonObject &object, QLatin1String key)
{
    return int(object.constFind(key) - object.constBegin());
}

} // namespace

DocumentBuilder::CommonKey DocumentBuilder::CommonKey::of(const KivBag &report,
                                                          const ReportState &state)
{
    // The values follow the order of CommonKey's members. Two strings swapped here would still
    // compile and end up under each other's keys.
    return {state.isNew,        state.brand,           state.model,    state.crossEndId,
            report.productName, report.productVersion, report.account, report.pid,
            report.isVip,       report.isLogin};
}

bool DocumentBuilder::CommonKey::operator==(const CommonKey &other) const
{
    // std::tie compares by reference, without copying strings. A member left out here would let a
    // changed value go on using the old common part.
    const auto fields = [](const CommonKey &key) {
        return std::tie(key.isNew, key.brand, key.model, key.crossEndId, key.productName,
                        key.productVersion, key.account, key.pid, key.isVip, key.isLogin);
    };
    return fields(*this) == fields(other);
}

QByteArray DocumentBuilder::build(const KivBag &report, const ReportState &state, bool includeEntry)
{
    CommonKey key = CommonKey::of(report, state);
    // The slot test covers the first call, when a report with empty values could equal the default
    // commonKey although nothing has been built.
    if (actionsSlot < 0 || key != commonKey)
        buildCommon(std::move(key));
    // Layouts are kept for the usual numbers of labels only, so that a host sending ever more
    // labels does not make the cache grow without end.
    const int labelCount = report.labels.size();
    // Declared out here so that the pointer to it stays valid after the branch below.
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

    // The copy shares its data with the layout until the non-const begin() detaches it, so the
    // kept layout stays all null. No key may be inserted while first is in use.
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

    // "entry" goes into this copy only, so the common part never carries it over to the next
    // report.
    QJsonObject document = common;
    (document.begin() + actionsSlot).value() = actions;
    if (includeEntry) {
        if (state.entryKind >= 0 && state.entryKind < int(std::size(KivNames::entryNames)))
            document.insert(QLatin1String("entry"),
                            QLatin1String(KivNames::entryNames[state.entryKind]));
    }
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

void DocumentBuilder::buildCommon(CommonKey key)
{
    QJsonObject document;
    document.insert(QLatin1String("is_new"), key.isNew ? 1 : 0);
    document.insert(QLatin1String("brand"), key.brand);
    document.insert(QLatin1String("model"), key.model);
    document.insert(QLatin1String("product"), key.productName);
    document.insert(QLatin1String("product_version"), key.productVersion);
    // An account with an '@' fills "email" and any other fills "phone"; the other key is still
    // written, as an empty string.
    const bool isEmail = key.account.indexOf(QLatin1Char('@'), 0, Qt::CaseSensitive) >= 0;
    document.insert(QLatin1String("email"), isEmail ? key.account : QString());
    document.insert(QLatin1String("phone"), isEmail ? QString() : key.account);
    document.insert(QLatin1String("pid"), key.pid);
    document.insert(QLatin1String("is_vip"), key.isVip ? 1 : 0);
    document.insert(QLatin1String("is_login"), key.isLogin ? 1 : 0);
    document.insert(QLatin1String("source_type"), QLatin1String("product"));
    document.insert(QLatin1String("cross_end_id"), key.crossEndId);
    document.insert(QLatin1String("actions"), QJsonObject());

    common = document;
    // Looked up after the last insert, since an insert can shift the positions of other keys.
    actionsSlot = slotOf(common, QLatin1String("actions"));
    // Moved last, because the inserts above read from key.
    commonKey = std::move(key);
}

DocumentBuilder::ActionsLayout DocumentBuilder::actionsLayout(int labelCount)
{
    // Null stands for an empty key point, core function name and a step of 0.
    ActionsLayout layout;
    for (const char *key : {"event_type", "event_category", "event_action", "key_point",
                            "core_func_name", "func_step"})
        layout.actions.insert(QLatin1String(key), QJsonValue(QJsonValue::Null));
    // Labels count from 1 in their keys and from 0 in the report: labels.at(0) goes to
    // "event_label1".
    for (int i = 0; i < labelCount; ++i)
        layout.actions.insert(LabelKey(i + 1).latin1(), QJsonValue(QJsonValue::Null));

    // Slots are taken once all keys are in. Label slots need a list because the keys sort as text:
    // with 10 labels "event_label1" is at 3, "event_label10" at 4 and "event_label2" at 5.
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
