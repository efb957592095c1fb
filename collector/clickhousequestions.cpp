/*
 * Builds the one SELECT that answers a question, from shared pieces: the events table read with
 * FINAL, a WHERE clause for product and days, and a count of distinct installations. Each case
 * puts its own columns and grouping around them. It only makes text; nothing is sent from here.
 */
#include "clickhousequestions.h"

#include "kivnames.h"

namespace ClickHouseQuestions {

QByteArray sql(const QuestionQuery &query, const ClickHouseSchema::Tables &tables,
               qint64 firstKeptDay)
{
    using ClickHouseSchema::dayLiteral;
    using ClickHouseSchema::literal;
    const QByteArray from = dayLiteral(query.fromDay);
    const QByteArray to = dayLiteral(query.toDay);
    // Begins with " AND " because it is put after an existing condition; with firstKeptDay 0 it is
    // empty and adds no limit.
    const QByteArray kept = firstKeptDay > 0 ? " AND day >= " + dayLiteral(firstKeptDay) : "";
    const QByteArray events = " FROM " + tables.events() + " FINAL";
    const QByteArray product = literal(query.product);
    // BETWEEN takes in both ends, so a query with fromDay equal to toDay covers one whole day.
    const QByteArray range =
        " WHERE product = " + product + " AND day BETWEEN " + from + " AND " + to + kept;
    // Reports without an installation count in no installation count.
    const QByteArray installations = "uniqExactIf(installation, installation != '')";
    // Turns a Date into its days since 1970-01-01, so 1970-01-02 comes back as 1.
    const QByteArray dayNumber = "toInt64(toUInt16(day))";
    switch (query.question) {
    case Question::Overview:
        // A run is a document with "entry", a first start one that also has "is_new" 1.
        return "SELECT " + dayNumber + ", " + installations
            + ", countIf(isNotNull(entry)), countIf(isNotNull(entry) AND ifNull(is_new, 0) = 1),"
              " countIf(ifNull(entry, '') = 'install'), countIf(ifNull(entry, '') = 'update'),"
              " count()"
            + events + range + " GROUP BY day ORDER BY day";
    case Question::Versions:
        // Installations are distinct within a day and version: one seen on two days counts in both
        // rows, so the rows do not add up to a total of installations.
        return "SELECT " + dayNumber + ", product_version, " + installations + ", count()" + events
            + range + " GROUP BY day, product_version";
    case Question::Actions:
        return "SELECT category, action, count(), " + installations + events + range
            + " GROUP BY category, action";
    case Question::CoreFunctions: {
        const QByteArray start = literal(QByteArray(KivNames::coreFunctionStart));
        const QByteArray end = literal(QByteArray(KivNames::coreFunctionEnd));
        return "SELECT core_func_name, countIf(ifNull(action, '') = " + start
            + "), countIf(ifNull(action, '') = " + end + "), " + installations + events + range
            + " AND category = " + literal(QByteArray(KivNames::coreFunctionCategory))
            + " AND action IN (" + start + ", " + end
            + ") AND core_func_name != '' GROUP BY core_func_name";
    }
    case Question::Steps:
        // The condition func_step > 0 also leaves out rows whose step is null.
        return "SELECT func_step, " + installations + ", count()" + events + range
            + " AND category = " + literal(query.category)
            + " AND func_step > 0 GROUP BY func_step ORDER BY func_step";
    // The inner query has no lower bound from the range, so that first_day is the true first kept
    // day. With from 90 and to 100 it reads up to day 130: an installation seen on 50 and 95 has
    // first_day 50 and drops out, while one seen on 95, 96 and 125 adds 1 to the cohort of 95, to
    // day +1 and to day +30, but not to day +7.
    case Question::Retention:
        // Cohorts by the first day an installation is in the store, seen again exactly on
        // day +1, +7 and +30. Days after to + 30 decide nothing: an installation first seen
        // after them is in no cohort of the range.
        return "SELECT toInt64(toUInt16(first_day)), count(), sum(has(days, first_day + 1)),"
               " sum(has(days, first_day + 7)), sum(has(days, first_day + 30))"
               " FROM (SELECT installation, min(day) AS first_day, groupUniqArray(day) AS days"
            + events + " WHERE product = " + product
            + " AND installation != '' AND day <= " + dayLiteral(query.toDay + 30) + kept
            + " GROUP BY installation) WHERE first_day BETWEEN " + from + " AND " + to
            + " GROUP BY first_day";
    case Question::Products:
        // Covers all products and days, so range does not fit and the retention's limit needs a
        // WHERE of its own.
        return "SELECT product, count(), toInt64(toUInt16(min(day))), toInt64(toUInt16(max(day)))"
            + events + (firstKeptDay > 0 ? " WHERE day >= " + dayLiteral(firstKeptDay) : "")
            + " GROUP BY product ORDER BY product";
    case Question::Health:
        break;
    }
    return {};
}

} // namespace ClickHouseQuestions
