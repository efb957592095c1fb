/*
 * Predicts which transport operations an action causes, then which of those end up in the journal.
 * The first step looks only at the action and the ids given to init(); the second looks only at
 * the transport's URLs, so the result of operations() is meant to be passed on to journalled().
 * Both keep the order GA3, GA4, JSON.
 */
#include "deliveryplan.h"

#include "kivnames.h"

namespace {

const QString ga3Operation = QLatin1String(KivNames::ga3Event);
const QString ga4Operation = QLatin1String(KivNames::ga4Hit);
const QString jsonOperation = QLatin1String(KivNames::reportJson);

QStringList sends(bool ga3, bool ga4, bool json)
{
    QStringList operations;
    if (ga3)
        operations.append(ga3Operation);
    if (ga4)
        operations.append(ga4Operation);
    if (json)
        operations.append(jsonOperation);
    return operations;
}

} // namespace

namespace DeliveryPlan {

QStringList operations(const HostAction &action, const QString &ga3Tid, const QString &ga4Tid)
{
    switch (action.kind) {
    case HostAction::Report: {
        // The plugin fills in the ids of init() where the report has none.
        const QString &ga3 = action.record.ga3Tid.isEmpty() ? ga3Tid : action.record.ga3Tid;
        const QString &ga4 = action.record.ga4Tid.isEmpty() ? ga4Tid : action.record.ga4Tid;
        return sends(!ga3.isEmpty(), !ga4.isEmpty(), true);
    }
    case HostAction::CoreStart:
    case HostAction::CoreEnd:
        return sends(!ga3Tid.isEmpty(), !ga4Tid.isEmpty(), true);
    case HostAction::Special: {
        // A map report takes its ids from "tid" alone, never from init().
        const QString tid = action.map.value(QStringLiteral("tid")).toString();
        const QStringList ids = tid.split(QLatin1String(KivNames::idSeparator));
        QString ga3;
        QString ga4 = tid;
        // Exactly one separator makes a pair: the first half is used only with "sendGa3", the
        // second half replaces the whole text as the GA4 id. With no separator, or with two or
        // more, the whole "tid" stays the GA4 id and there is no GA3 event. An empty "tid" leaves
        // both ids empty.
        if (ids.size() == 2) {
            if (action.map.value(QStringLiteral("sendGa3")).toBool())
                ga3 = ids.at(0);
            ga4 = ids.at(1);
        }
        return sends(!ga3.isEmpty(), !ga4.isEmpty(),
                     action.map.value(QStringLiteral("sendIt")).toBool());
    }
    case HostAction::TrackId:
    case HostAction::Consent:
    case HostAction::Flush:
        break;
    }
    return {};
}

QStringList journalled(const QStringList &operations, const Ambervane::TransportSettings &settings)
{
    QStringList result;
    for (const QString &operation : operations) {
        // An operation that is neither of the two events is looked up under the report URL.
        const QByteArray &url = operation == ga3Operation ? settings.ga3Url
            : operation == ga4Operation                   ? settings.ga4Url
                                                          : settings.reportUrl;
        if (url.isEmpty())
            result.append(operation);
    }
    return result;
}

} // namespace DeliveryPlan
