/*
 * Turns the raw parameters of a request into a checked QuestionQuery, guided by the question's
 * definition. Names are checked first, then product and day range, then the question's own
 * parameters. The first problem ends the parsing with a message for the client.
 */
#include "questionparameters.h"

#include "utctime.h"

namespace {

bool fail(QByteArray *error, const QByteArray &message)
{
    *error = message;
    return false;
}

// The day is written only on success, so a default already in it survives a failed parse. The
// message quotes at most 40 bytes of the value, which keeps it short whatever was sent.
bool readDay(const QMap<QByteArray, QByteArray> &parameters, const char *name, qint64 *day,
             QByteArray *error)
{
    const std::optional<qint64> parsed = UtcTime::parseDay(parameters.value(name));
    if (!parsed) {
        return fail(error,
                    QByteArray(name) + " must be a date written YYYY-MM-DD, not \""
                        + parameters.value(name).left(40) + '"');
    }
    *day = *parsed;
    return true;
}

} // namespace

// The query is reset once the names have passed, and filled step by step; after false it may be
// partly filled and must not be used.
bool QuestionParameters::parse(const QuestionDefinition &definition,
                               const QMap<QByteArray, QByteArray> &parameters, qint64 today,
                               QuestionQuery *query, QByteArray *error)
{
    QByteArrayList known;
    if (definition.byProductAndRange)
        known << "product"
              << "from"
              << "to";
    for (const QuestionParameter &parameter : definition.extra)
        known << parameter.name;
    // Unknown names are refused rather than ignored, so a misspelt "form" does not quietly give
    // the default range.
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        if (!known.contains(it.key())) {
            const QByteArray list = known.isEmpty() ? QByteArray("none") : known.join(", ");
            return fail(error,
                        "unknown parameter \"" + it.key().left(40) + "\" (known: " + list + ')');
        }
    }

    *query = QuestionQuery();
    query->question = definition.question;
    if (definition.byProductAndRange) {
        query->product = QString::fromUtf8(parameters.value("product"));
        if (query->product.isEmpty())
            return fail(error, "name a product: ?product=NAME");
        const bool hasFrom = parameters.contains("from");
        const bool hasTo = parameters.contains("to");
        query->toDay = today;
        if (hasTo && !readDay(parameters, "to", &query->toDay, error))
            return false;
        // Counted back from the end day, given or default, with both ends included: an end day of
        // 100 gives 71 to 100, which is 30 days.
        query->fromDay = query->toDay - (QuestionCatalog::defaultRangeDays - 1);
        if (hasFrom && !readDay(parameters, "from", &query->fromDay, error))
            return false;
        // Must come before the span check, which would let a negative span through.
        if (query->fromDay > query->toDay)
            return fail(error, "from must not be after to");
        // The 1 counts the end day too: days 1 to 400 span 400 and pass, 1 to 401 do not.
        if (query->toDay - query->fromDay + 1 > QuestionCatalog::maxRangeDays) {
            return fail(error,
                        "the range spans more than "
                            + QByteArray::number(QuestionCatalog::maxRangeDays) + " days");
        }
    }
    for (const QuestionParameter &parameter : definition.extra) {
        const QByteArray value = parameters.value(parameter.name);
        // A required parameter sent with an empty value is treated like a missing one.
        if (parameter.required && value.isEmpty())
            return fail(error,
                        QByteArray("name a ") + parameter.name + ": ?" + parameter.name + "=...");
    }
    // No look at the question is needed here or for limit: the check of names has already refused
    // them where the definition does not list them.
    if (parameters.contains("category"))
        query->category = QString::fromUtf8(parameters.value("category"));
    if (parameters.contains("limit")) {
        bool ok = false;
        const int limit = parameters.value("limit").toInt(&ok);
        // Text, an empty value and a number too large for int all leave ok false and are refused
        // like one out of range.
        if (!ok || limit < 1 || limit > QuestionCatalog::maxLimit) {
            return fail(error,
                        "limit must be a number from 1 to "
                            + QByteArray::number(QuestionCatalog::maxLimit));
        }
        query->limit = limit;
    } else {
        // Set for questions without a limit parameter too, so the field always holds a usable
        // value.
        query->limit = QuestionCatalog::defaultLimit;
    }
    return true;
}
