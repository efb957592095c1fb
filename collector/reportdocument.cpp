/*
 * Parses a report body into an EventRow and stops at the first thing wrong. read() checks the JSON
 * itself, then the required members, then the optional ones, and hands the nested "actions" object
 * to readActions() and readLabels(). The helpers return true to go on, or fill why through
 * reject() and return false, which ends the && chains. After a failure row may be partly filled,
 * so it is of use only when read() returned true. Members that are not looked up here are ignored
 * without an error.
 */
#include "reportdocument.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <map>

namespace {

const QLatin1String labelPrefix("event_label");

// The largest integer a JSON number (a double) holds exactly.
constexpr double largestWholeNumber = 9007199254740992.0;

// Returns false in every case, so a caller can fill why and fail in a single return statement.
bool reject(Rejection *why, RejectReason reason, const QByteArray &message)
{
    why->reason = reason;
    why->message = message;
    return false;
}

// what ends the sentence: key "is_new" with "0 or 1" gives "is_new" must be 0 or 1.
bool wrongType(Rejection *why, const char *key, const char *what)
{
    return reject(why, RejectReason::WrongType, QByteArray("\"") + key + "\" must be " + what);
}

// A string member that may be absent or null: null text then.
bool optionalText(const QJsonObject &object, const char *key, QString *out, Rejection *why)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        *out = QString();
        return true;
    }
    if (!value.isString())
        return wrongType(why, key, "a string");
    *out = value.toString();
    // Present but empty is still present: kept apart from null.
    if (out->isNull())
        *out = QLatin1String("");
    return true;
}

// Unlike in optionalText(), an explicit null is refused, as a wrong type; only an absent member is
// reported as missing. An empty string passes here, and read() refuses it for the product alone.
bool requiredText(const QJsonObject &object, const char *key, QString *out, Rejection *why)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return reject(why, RejectReason::MissingField, QByteArray("missing \"") + key + '"');
    if (!value.isString())
        return wrongType(why, key, "a string");
    *out = value.toString();
    if (out->isNull())
        *out = QLatin1String("");
    return true;
}

// The dealer's flags are the numbers 0 and 1; JSON's true and false are taken too.
bool optionalFlag(const QJsonObject &object, const char *key, std::optional<int> *out,
                  Rejection *why)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        // No value means the flag was not given, which is kept apart from a given 0.
        out->reset();
        return true;
    }
    if (value.isBool()) {
        *out = value.toBool() ? 1 : 0;
        return true;
    }
    // JSON has a single number type, so 1.0 counts as 1. The numbers 2 and 0.5 and the string "1"
    // fall through to the refusal.
    if (value.isDouble() && (value.toDouble() == 0.0 || value.toDouble() == 1.0)) {
        *out = int(value.toDouble());
        return true;
    }
    return wrongType(why, key, "0 or 1");
}

bool optionalWholeNumber(const QJsonObject &object, const char *key, std::optional<qint64> *out,
                         Rejection *why)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        out->reset();
        return true;
    }
    const double number = value.toDouble();
    if (!value.isDouble() || std::floor(number) != number || std::fabs(number) > largestWholeNumber)
        return wrongType(why, key, "a whole number or null");
    *out = qint64(number);
    return true;
}

// The label number of "event_label<n>": n in plain decimal from 1 up, else 0.
int labelNumber(const QString &key)
{
    // The bare prefix carries no number, so it is passed over like other unknown members.
    if (!key.startsWith(labelPrefix) || key.size() == labelPrefix.size())
        return 0;
    qint64 number = 0;
    for (int i = labelPrefix.size(); i < key.size(); ++i) {
        const QChar c = key.at(i);
        // A leading zero is turned down, which leaves one spelling per number: event_label7 is a
        // label, event_label07 and event_label0 are not.
        if (c < QLatin1Char('0') || c > QLatin1Char('9') || (i == labelPrefix.size() && c == '0'))
            return 0;
        number = number * 10 + (c.unicode() - '0');
        // Stops a long run of digits before it can overflow. The value returned is still far above
        // maxLabels, so readLabels() refuses the document instead of passing the member over.
        if (number > 1000000000)
            return 1000000000;
    }
    return int(number);
}

bool readLabels(const QJsonObject &actions, EventRow *row, Rejection *why)
{
    // Keyed by number so that event_label2 comes before event_label10; sorted as text they would
    // change places.
    std::map<int, QString> labels;
    int count = 0;
    for (auto it = actions.constBegin(); it != actions.constEnd(); ++it) {
        const int number = labelNumber(it.key());
        if (number == 0)
            continue;
        ++count;
        // The number itself is bounded, not only the count: event_label300 is refused even when it
        // is the only label.
        if (number > ReportDocument::maxLabels || count > ReportDocument::maxLabels) {
            return reject(why, RejectReason::TooManyLabels,
                          "more than " + QByteArray::number(ReportDocument::maxLabels)
                              + " labels (event_label1 ... event_label"
                              + QByteArray::number(ReportDocument::maxLabels) + ')');
        }
        // A null label is refused, although the optional texts accept null.
        if (!it.value().isString()) {
            const QByteArray key = it.key().toUtf8();
            return wrongType(why, key.constData(), "a string");
        }
        labels.emplace(number, it.value().toString());
    }
    // Only the order survives, not the numbers: event_label1 "a" and event_label3 "c" become
    // ["a","c"]. Without labels the row gets an empty array, [].
    QJsonArray list;
    for (const auto &label : labels)
        list.append(label.second);
    row->labels = QJsonDocument(list).toJson(QJsonDocument::Compact);
    return true;
}

bool readActions(const QJsonObject &actions, EventRow *row, Rejection *why)
{
    return optionalText(actions, "event_type", &row->eventType, why)
        && optionalText(actions, "event_category", &row->category, why)
        && optionalText(actions, "event_action", &row->action, why)
        && optionalText(actions, "key_point", &row->keyPoint, why)
        && optionalText(actions, "core_func_name", &row->coreFuncName, why)
        && optionalWholeNumber(actions, "func_step", &row->funcStep, why)
        && readLabels(actions, row, why);
}

} // namespace

bool ReportDocument::read(const QByteArray &body, EventRow *row, Rejection *why)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Tested before the general case, which would otherwise report bad bytes as not_json.
    if (error.error == QJsonParseError::IllegalUTF8String) {
        return reject(why, RejectReason::InvalidUtf8,
                      "body is not valid UTF-8 (at byte " + QByteArray::number(error.offset) + ')');
    }
    if (error.error != QJsonParseError::NoError) {
        return reject(why, RejectReason::NotJson,
                      "body is not JSON: " + error.errorString().toUtf8() + " at byte "
                          + QByteArray::number(error.offset));
    }
    // A body such as [1] parses without an error, so the top level needs a check of its own.
    if (!document.isObject())
        return reject(why, RejectReason::NotObject, "body is JSON but not an object");
    const QJsonObject object = document.object();

    if (!requiredText(object, "product", &row->product, why)
        || !requiredText(object, "product_version", &row->productVersion, why))
        return false;
    if (row->product.isEmpty())
        return reject(why, RejectReason::BadValue, "\"product\" is empty");
    const QJsonValue actions = object.value(QLatin1String("actions"));
    if (actions.isUndefined())
        return reject(why, RejectReason::MissingField, "missing \"actions\"");
    if (!actions.isObject())
        return wrongType(why, "actions", "an object");

    // Runs from left to right: when both "brand" and "is_vip" are of the wrong type, only "brand"
    // is reported.
    return optionalText(object, "brand", &row->brand, why)
        && optionalText(object, "model", &row->model, why)
        && optionalText(object, "source_type", &row->sourceType, why)
        && optionalText(object, "cross_end_id", &row->crossEndId, why)
        && optionalText(object, "email", &row->email, why)
        && optionalText(object, "phone", &row->phone, why)
        && optionalText(object, "entry", &row->entry, why)
        && optionalFlag(object, "is_new", &row->isNew, why)
        && optionalFlag(object, "is_login", &row->isLogin, why)
        && optionalFlag(object, "is_vip", &row->isVip, why)
        && readActions(actions.toObject(), row, why);
}
