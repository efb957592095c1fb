/*
 * Holds the SELECT for each question and binds a query's values to it. The caller prepares what
 * sql() returns, then passes that statement to bind(), which offers the same seven values whatever
 * the question; bindName() skips those the statement does not name. A new parameter therefore
 * needs a line in bind() as well as its place in the SQL.
 */
#include "sqlitequestions.h"

#include "kivnames.h"

#include <sqlite3.h>

namespace {

// A parameter the statement does not name is passed over.
bool bindName(sqlite3_stmt *statement, const char *name, const QByteArray &text)
{
    // A name used several times has one index, so :product in the retention statement is bound
    // once for its four uses. The text is copied, as bind() passes temporaries that are gone
    // before the first step.
    const int index = sqlite3_bind_parameter_index(statement, name);
    return index == 0
        || sqlite3_bind_text(statement, index, text.constData(), text.size(), SQLITE_TRANSIENT)
        == SQLITE_OK;
}

bool bindName(sqlite3_stmt *statement, const char *name, qint64 value)
{
    const int index = sqlite3_bind_parameter_index(statement, name);
    return index == 0 || sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
}

} // namespace

namespace SqliteQuestions {

const char *sql(Question question)
{
    switch (question) {
    // For one installation with an install run where is_new is 1, an update run where it is 0 and
    // three events without entry, the day's counts are 1, 2, 1, 1, 1, 5. COUNT(entry) skips NULL,
    // COUNT(*) does not.
    case Question::Overview:
        // A run is a document with "entry", a first start one that also has "is_new" 1.
        return "SELECT day, COUNT(DISTINCT installation), COUNT(entry),"
               " COUNT(CASE WHEN entry IS NOT NULL AND is_new = 1 THEN 1 END),"
               " COUNT(CASE WHEN entry = 'install' THEN 1 END),"
               " COUNT(CASE WHEN entry = 'update' THEN 1 END), COUNT(*)"
               " FROM events WHERE product = :product AND day BETWEEN :from AND :to"
               " GROUP BY day ORDER BY day";
    case Question::Versions:
        return "SELECT day, product_version, COUNT(DISTINCT installation), COUNT(*)"
               " FROM events WHERE product = :product AND day BETWEEN :from AND :to"
               " GROUP BY day, product_version";
    case Question::Actions:
        return "SELECT category, action, COUNT(*), COUNT(DISTINCT installation)"
               " FROM events WHERE product = :product AND day BETWEEN :from AND :to"
               " GROUP BY category, action";
    // Comparing a NULL name yields NULL, so events without a name drop out as well. Four starts
    // and three ends from two installations give 4, 3, 2.
    case Question::CoreFunctions:
        return "SELECT core_func_name, COUNT(CASE WHEN action = :core_start THEN 1 END),"
               " COUNT(CASE WHEN action = :core_end THEN 1 END), COUNT(DISTINCT installation)"
               " FROM events WHERE product = :product AND day BETWEEN :from AND :to"
               " AND category = :core_category AND action IN (:core_start, :core_end)"
               " AND core_func_name <> '' GROUP BY core_func_name";
    // The test on func_step leaves out NULL as well as 0.
    case Question::Steps:
        return "SELECT func_step, COUNT(DISTINCT installation), COUNT(*)"
               " FROM events WHERE product = :product AND day BETWEEN :from AND :to"
               " AND category = :category AND func_step > 0"
               " GROUP BY func_step ORDER BY func_step";
    // The CTE looks at all days, not just :from to :to; otherwise an older installation would pass
    // as new within the range. One first seen on day 100 and again on 101 and 108 adds 1 to the
    // day +1 column and 0 to the +7 one, which asks for 107.
    case Question::Retention:
        // Cohorts by the first day an installation is in the store, seen again exactly on
        // day +1, +7 and +30.
        return "WITH first AS (SELECT installation, MIN(day) AS first_day FROM events"
               "  WHERE product = :product AND installation IS NOT NULL GROUP BY installation)"
               " SELECT first_day, COUNT(*),"
               " SUM(EXISTS (SELECT 1 FROM events AS e WHERE e.product = :product"
               "  AND e.day = first.first_day + 1 AND e.installation = first.installation)),"
               " SUM(EXISTS (SELECT 1 FROM events AS e WHERE e.product = :product"
               "  AND e.day = first.first_day + 7 AND e.installation = first.installation)),"
               " SUM(EXISTS (SELECT 1 FROM events AS e WHERE e.product = :product"
               "  AND e.day = first.first_day + 30 AND e.installation = first.installation))"
               " FROM first WHERE first_day BETWEEN :from AND :to GROUP BY first_day";
    case Question::Products:
        return "SELECT product, COUNT(*), MIN(day), MAX(day) FROM events GROUP BY product"
               " ORDER BY product";
    // Health figures come from the counters table through the store's counts(); ask() turns the
    // null into unknownQuestion().
    case Question::Health:
        break;
    }
    return nullptr;
}

bool bind(sqlite3_stmt *statement, const QuestionQuery &query)
{
    return bindName(statement, ":product", query.product.toUtf8())
        && bindName(statement, ":from", query.fromDay) && bindName(statement, ":to", query.toDay)
        && bindName(statement, ":category", query.category.toUtf8())
        && bindName(statement, ":core_category", QByteArray(KivNames::coreFunctionCategory))
        && bindName(statement, ":core_start", QByteArray(KivNames::coreFunctionStart))
        && bindName(statement, ":core_end", QByteArray(KivNames::coreFunctionEnd));
}

} // namespace SqliteQuestions
