/*
 * Builds the report document from a KivBag and a ReportState: object() fills a fresh QJsonObject
 * with the event fields nested under "actions", and json() serialises that result. QJsonObject
 * keeps its keys sorted, so the order of the inserts does not affect the output.
 */
#include "referencedocument.h"

#include <QJsonDocument>

namespace ReferenceDocument {

QJsonObject object(const KivBag &r, const DocumentBuilder::ReportState &state, bool includeEntry)
{
    // The account fills one of two fields: "a@b" goes to email and leaves phone "", while "123"
    // does the reverse. An empty account leaves both as "".
    const bool isEmail = r.account.contains(QLatin1Char('@'));
    QJsonObject document;
    document.insert(QLatin1String("is_new"), state.isNew ? 1 : 0);
    document.insert(QLatin1String("brand"), state.brand);
    document.insert(QLatin1String("model"), state.model);
    document.insert(QLatin1String("product"), r.productName);
    document.insert(QLatin1String("product_version"), r.productVersion);
    document.insert(QLatin1String("email"), isEmail ? r.account : QString());
    document.insert(QLatin1String("phone"), isEmail ? QString() : r.account);
    document.insert(QLatin1String("pid"), r.pid);
    document.insert(QLatin1String("is_vip"), r.isVip ? 1 : 0);
    document.insert(QLatin1String("is_login"), r.isLogin ? 1 : 0);
    document.insert(QLatin1String("source_type"), QLatin1String("product"));
    document.insert(QLatin1String("cross_end_id"), state.crossEndId);
    QJsonObject actions;
    actions.insert(QLatin1String("event_type"), r.eventType);
    actions.insert(QLatin1String("event_category"), r.category);
    actions.insert(QLatin1String("event_action"), r.action);
    // An empty string is written as JSON null, so the key is still present; an undefined value
    // would remove it.
    actions.insert(QLatin1String("key_point"),
                   r.keyPoint.isEmpty() ? QJsonValue() : QJsonValue(r.keyPoint));
    actions.insert(QLatin1String("core_func_name"),
                   r.coreFuncName.isEmpty() ? QJsonValue() : QJsonValue(r.coreFuncName));
    // Step 0 counts as no step and becomes null as well.
    actions.insert(QLatin1String("func_step"),
                   r.funcStep == 0 ? QJsonValue() : QJsonValue(r.funcStep));
    // Label keys count from 1: two labels give event_label1 and event_label2, an empty list none.
    for (int i = 0; i < r.labels.size(); ++i)
        actions.insert(QStringLiteral("event_label%1").arg(i + 1), r.labels.at(i));
    // The insert takes a copy, so actions has to be complete by now.
    document.insert(QLatin1String("actions"), actions);
    if (includeEntry) {
        switch (state.entryKind) {
        case KivEntryIcon:
            document.insert(QLatin1String("entry"), QLatin1String("icon"));
            break;
        case KivEntryInstall:
            document.insert(QLatin1String("entry"), QLatin1String("install"));
            break;
        case KivEntryUpdate:
            document.insert(QLatin1String("entry"), QLatin1String("update"));
            break;
        // Any other kind leaves the "entry" key out, just as includeEntry false does.
        default:
            break;
        }
    }
    return document;
}

QByteArray json(const KivBag &report, const DocumentBuilder::ReportState &state, bool includeEntry)
{
    return QJsonDocument(object(report, state, includeEntry)).toJson(QJsonDocument::Compact);
}

} // namespace ReferenceDocument
