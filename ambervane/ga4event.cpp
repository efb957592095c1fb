/*
 * Turns a parsed query and a session mark into one event with its JSON text. make() fills the
 * event and calls object(), which collects the session values and the query's parameters as ranked
 * candidates, sorts them and inserts them until the limit is reached. The rank therefore decides
 * what is lost when there are too many, and the number lost ends up in the event.
 */
#include "ga4event.h"

#include "ga4names.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QVector>

#include <algorithm>

namespace Ambervane {

namespace {

// Which parameters an event keeps first when it has too many: lower ranks first, query order
// within a rank.
enum Rank {
    // The order of the enumerators is the sort key in object(): moving one changes which
    // parameters are dropped.
    SessionRank,
    ProductRank, // ts_productname, ts_productversion, ts_category, ts_action
    FunctionRank, // key_point, core_func_name, func_step
    CustomRank, // cd… and any other name
    LabelRank, // ts_label1, ts_label2, …
};

bool isDigits(const QString &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
}

Rank rankOf(const QString &name)
{
    if (name == QLatin1String("ts_productname") || name == QLatin1String("ts_productversion")
        || name == QLatin1String("ts_category") || name == QLatin1String("ts_action"))
        return ProductRank;
    if (name == QLatin1String("key_point") || name == QLatin1String("core_func_name")
        || name == QLatin1String("func_step"))
        return FunctionRank;
    const QLatin1String label("ts_label");
    // "ts_label2" is a label; "ts_label" and "ts_labelx" are custom, because isDigits() refuses an
    // empty or mixed rest.
    if (name.startsWith(label) && isDigits(name.mid(label.size())))
        return LabelRank;
    return CustomRank;
}

struct Candidate
{
    Rank rank;
    QString name;
    QJsonValue value;
};

QJsonValue parameterValue(const QString &name, const QString &value)
{
    if (name == QLatin1String("func_step") && isDigits(value)) {
        bool ok = false;
        const qint64 step = value.toLongLong(&ok);
        // Digits too large for a qint64 fail here and are kept as a string.
        if (ok)
            return step;
    }
    return Ga4Names::value(value);
}

} // namespace

QJsonObject Ga4Event::object(const Ga4Query &query, const Ga4Session::Mark &mark, int *dropped)
{
    QVector<Candidate> candidates;
    candidates.reserve(query.parameters.size() + 2);
    candidates.append({SessionRank, QStringLiteral("session_id"), mark.sessionId});
    candidates.append({SessionRank, QStringLiteral("engagement_time_msec"), mark.engagementTimeMs});
    for (const Ga4Query::Parameter &parameter : query.parameters) {
        // Rank and value go by the name in the query, before mapping, so a rewritten name cannot
        // change either.
        candidates.append({rankOf(parameter.first), Ga4Names::parameterName(parameter.first),
                           parameterValue(parameter.first, parameter.second)});
    }
    // Must be stable: query order within a rank decides which parameters stay and which of two
    // equal names wins.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.rank < b.rank; });

    QJsonObject params;
    int left = 0;
    for (const Candidate &candidate : qAsConst(candidates)) {
        // insert() would overwrite an equal name, so the check keeps the first. With 30 parameters
        // of distinct mapped names there are 32 candidates: 25 go in and 7 are counted.
        if (params.size() == Ga4Names::maxParameters || params.contains(candidate.name))
            ++left;
        else
            params.insert(candidate.name, candidate.value);
    }
    if (dropped)
        *dropped = left;
    return {{QStringLiteral("name"), Ga4Names::eventName(query.eventName)},
            {QStringLiteral("params"), params}};
}

Ga4Event Ga4Event::make(const Ga4Query &query, const QByteArray &clientId,
                        const Ga4Session::Mark &mark)
{
    Ga4Event event;
    event.measurementId = query.measurementId;
    event.clientId = clientId;
    event.json =
        QJsonDocument(object(query, mark, &event.droppedParameters)).toJson(QJsonDocument::Compact);
    event.timestampMicros = mark.reportTimeMs * 1000;
    return event;
}

} // namespace Ambervane
