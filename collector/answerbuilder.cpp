#include "answerbuilder.h"

#include "questioncatalog.h"
#include "utctime.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// The cells of one row by column name.
class Row
{
public:
    Row(const ResultTable &table, int index)
        : table(table)
        , cells(table.rows.at(index))
    { }

    qint64 integer(const char *column) const { return cell(column).toLongLong(); }
    QString text(const char *column) const { return cell(column).toString(); }
    QJsonValue json(const char *column) const
    {
        const QVariant value = cell(column);
        return value.isNull() ? QJsonValue() : QJsonValue(value.toString());
    }

private:
    QVariant cell(const char *column) const
    {
        const int at = table.columns.indexOf(QLatin1String(column));
        return at >= 0 && at < cells.size() ? cells.at(at) : QVariant();
    }

    const ResultTable &table;
    const QVariantList &cells;
};

// Every day from..to with the object the table has for it, or the empty one.
QJsonArray everyDay(const QuestionQuery &query, const std::map<qint64, QJsonObject> &byDay,
                    const QJsonObject &empty)
{
    QJsonArray days;
    for (qint64 day = query.fromDay; day <= query.toDay; ++day) {
        const auto found = byDay.find(day);
        QJsonObject object = found != byDay.end() ? found->second : empty;
        object.insert(QStringLiteral("day"), UtcTime::dayText(day));
        days.append(object);
    }
    return days;
}

QJsonObject overview(const QuestionQuery &query, const ResultTable &table)
{
    static const char *const counts[] = {
        "active_installations", "runs", "first_starts", "installs", "updates", "events"};
    QJsonObject empty;
    for (const char *name : counts)
        empty.insert(QLatin1String(name), 0);
    std::map<qint64, QJsonObject> byDay;
    for (int i = 0; i < table.rows.size(); ++i) {
        const Row row(table, i);
        QJsonObject object;
        for (const char *name : counts)
            object.insert(QLatin1String(name), row.integer(name));
        byDay[row.integer("day")] = object;
    }
    return {{QStringLiteral("product"), query.product},
            {QStringLiteral("days"), everyDay(query, byDay, empty)}};
}

QJsonObject versions(const QuestionQuery &query, const ResultTable &table)
{
    struct Version
    {
        QString name;
        qint64 installations;
        qint64 events;
    };
    std::map<qint64, std::vector<Version>> byDay;
    for (int i = 0; i < table.rows.size(); ++i) {
        const Row row(table, i);
        byDay[row.integer("day")].push_back(
            {row.text("version"), row.integer("active_installations"), row.integer("events")});
    }
    std::map<qint64, QJsonObject> objects;
    for (auto &[day, list] : byDay) {
        std::sort(list.begin(), list.end(), [](const Version &a, const Version &b) {
            if (a.installations != b.installations)
                return a.installations > b.installations;
            if (a.events != b.events)
                return a.events > b.events;
            return a.name < b.name;
        });
        QJsonArray array;
        for (const Version &version : list) {
            array.append(
                QJsonObject{{QStringLiteral("version"), version.name},
                            {QStringLiteral("active_installations"), version.installations},
                            {QStringLiteral("events"), version.events}});
        }
        objects[day] = QJsonObject{{QStringLiteral("versions"), array}};
    }
    const QJsonObject empty{{QStringLiteral("versions"), QJsonArray()}};
    return {{QStringLiteral("product"), query.product},
            {QStringLiteral("days"), everyDay(query, objects, empty)}};
}

QJsonObject actions(const QuestionQuery &query, const ResultTable &table)
{
    struct Pair
    {
        QJsonValue category;
        QJsonValue action;
        QString categoryText;
        QString actionText;
        qint64 events;
        qint64 installations;
    };
    std::vector<Pair> pairs;
    for (int i = 0; i < table.rows.size(); ++i) {
        const Row row(table, i);
        pairs.push_back({row.json("category"), row.json("action"), row.text("category"),
                         row.text("action"), row.integer("events"), row.integer("installations")});
    }
    const auto byName = [](const Pair &a, const Pair &b) {
        if (a.categoryText != b.categoryText)
            return a.categoryText < b.categoryText;
        return a.actionText < b.actionText;
    };
    const auto list = [&](bool eventsFirst) {
        std::vector<Pair> sorted = pairs;
        std::sort(sorted.begin(), sorted.end(), [&](const Pair &a, const Pair &b) {
            const qint64 a1 = eventsFirst ? a.events : a.installations;
            const qint64 b1 = eventsFirst ? b.events : b.installations;
            const qint64 a2 = eventsFirst ? a.installations : a.events;
            const qint64 b2 = eventsFirst ? b.installations : b.events;
            if (a1 != b1)
                return a1 > b1;
            if (a2 != b2)
                return a2 > b2;
            return byName(a, b);
        });
        QJsonArray array;
        for (size_t i = 0; i < sorted.size() && int(i) < query.limit; ++i) {
            array.append(QJsonObject{{QStringLiteral("category"), sorted[i].category},
                                     {QStringLiteral("action"), sorted[i].action},
                                     {QStringLiteral("events"), sorted[i].events},
                                     {QStringLiteral("installations"), sorted[i].installations}});
        }
        return array;
    };
    return {{QStringLiteral("product"), query.product},
            {QStringLiteral("by_events"), list(true)},
            {QStringLiteral("by_installations"), list(false)}};
}

QJsonObject coreFunctions(const QuestionQuery &query, const ResultTable &table)
{
    struct Function
    {
        QString name;
        qint64 starts;
        qint64 ends;
        qint64 installations;
    };
    std::vector<Function> functions;
    for (int i = 0; i < table.rows.size(); ++i) {
        const Row row(table, i);
        functions.push_back({row.text("name"), row.integer("starts"), row.integer("ends"),
                             row.integer("installations")});
    }
    std::sort(functions.begin(), functions.end(), [](const Function &a, const Function &b) {
        if (a.starts != b.starts)
            return a.starts > b.starts;
        return a.name < b.name;
    });
    QJsonArray array;
    for (const Function &function : functions) {
        const QJsonValue rate = function.starts > 0
            ? QJsonValue(AnswerBuilder::rounded(double(function.ends) / double(function.starts)))
            : QJsonValue();
        array.append(QJsonObject{{QStringLiteral("name"), function.name},
                                 {QStringLiteral("starts"), function.starts},
                                 {QStringLiteral("ends"), function.ends},
                                 {QStringLiteral("completion_rate"), rate},
                                 {QStringLiteral("installations"), function.installations}});
    }
    return {{QStringLiteral("product"), query.product}, {QStringLiteral("core_functions"), array}};
}

QJsonObject steps(const QuestionQuery &query, const ResultTable &table)
{
    std::map<qint64, QJsonObject> bySteps;
    for (int i = 0; i < table.rows.size(); ++i) {
        const Row row(table, i);
        bySteps[row.integer("step")] =
            QJsonObject{{QStringLiteral("step"), row.integer("step")},
                        {QStringLiteral("installations"), row.integer("installations")},
                        {QStringLiteral("events"), row.integer("events")}};
    }
    QJsonArray array;
    for (const auto &step : bySteps)
        array.append(step.second);
    return {{QStringLiteral("product"), query.product},
            {QStringLiteral("category"), query.category},
            {QStringLiteral("steps"), array}};
}

QJsonObject retention(const QuestionQuery &query, const ResultTable &table, qint64 today)
{
    struct Cohort
    {
        qint64 size = 0;
        qint64 returned[3] = {0, 0, 0};
    };
    static const int offsets[] = {1, 7, 30};
    static const char *const returnedColumns[] = {"returned_1", "returned_7", "returned_30"};
    std::map<qint64, Cohort> byDay;
    for (int i = 0; i < table.rows.size(); ++i) {
        const Row row(table, i);
        Cohort &cohort = byDay[row.integer("day")];
        cohort.size = row.integer("installations");
        for (int k = 0; k < 3; ++k)
            cohort.returned[k] = row.integer(returnedColumns[k]);
    }
    QJsonArray cohorts;
    for (qint64 day = query.fromDay; day <= query.toDay; ++day) {
        const auto found = byDay.find(day);
        const Cohort cohort = found != byDay.end() ? found->second : Cohort();
        QJsonObject object{{QStringLiteral("day"), UtcTime::dayText(day)},
                           {QStringLiteral("installations"), cohort.size}};
        for (int k = 0; k < 3; ++k) {
            const QString key = QStringLiteral("day_%1").arg(offsets[k]);
            if (day + offsets[k] > today) {
                object.insert(key, QJsonValue());
                continue;
            }
            const QJsonValue share = cohort.size > 0 ? QJsonValue(AnswerBuilder::rounded(
                                         double(cohort.returned[k]) / double(cohort.size)))
                                                     : QJsonValue();
            object.insert(key,
                          QJsonObject{{QStringLiteral("returned"), cohort.returned[k]},
                                      {QStringLiteral("share"), share}});
        }
        cohorts.append(object);
    }
    return {{QStringLiteral("product"), query.product}, {QStringLiteral("cohorts"), cohorts}};
}

QJsonObject products(const ResultTable &table)
{
    QJsonArray array;
    for (int i = 0; i < table.rows.size(); ++i) {
        const Row row(table, i);
        array.append(
            QJsonObject{{QStringLiteral("product"), row.text("product")},
                        {QStringLiteral("events"), row.integer("events")},
                        {QStringLiteral("first_day"), UtcTime::dayText(row.integer("first_day"))},
                        {QStringLiteral("last_day"), UtcTime::dayText(row.integer("last_day"))}});
    }
    return {{QStringLiteral("products"), array}};
}

} // namespace

QJsonObject AnswerBuilder::build(const QuestionQuery &query, const ResultTable &table, qint64 today)
{
    switch (query.question) {
    case Question::Overview:
        return overview(query, table);
    case Question::Versions:
        return versions(query, table);
    case Question::Actions:
        return actions(query, table);
    case Question::CoreFunctions:
        return coreFunctions(query, table);
    case Question::Steps:
        return steps(query, table);
    case Question::Retention:
        return retention(query, table, today);
    case Question::Products:
        return products(table);
    case Question::Health:
        break;
    }
    return {};
}

QJsonObject AnswerBuilder::health(const HealthCounts &counts, qint64 storeBytes)
{
    QJsonObject rejected;
    for (auto it = counts.rejected.cbegin(); it != counts.rejected.cend(); ++it)
        rejected.insert(QString::fromLatin1(it.key()), it.value());
    return {{QStringLiteral("accepted"), counts.accepted},
            {QStringLiteral("duplicates"), counts.duplicates},
            {QStringLiteral("rejected"), rejected},
            {QStringLiteral("store_bytes"), storeBytes}};
}

double AnswerBuilder::rounded(double value)
{
    return std::round(value * 10000.0) / 10000.0;
}
