/*
 * Parses journal lines, JSON objects in text form, to name, print, count and sort them. The
 * functions that take lines parse them afresh from their bytes and keep nothing, so they can be
 * called in any order. The operation string steers it all: record() picks a layout by it, rank() a
 * place in the report, and sendCount() sets validation answers apart. A line that is no JSON
 * object counts as an empty object, whose operation reads as an empty string.
 */
#include "journalformat.h"

#include "journalfields.h"
#include "kivnames.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPair>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <iterator>

namespace {

namespace Fields = Ambervane::JournalFields;

const QLatin1String ga3Operation(KivNames::ga3Event);
const QLatin1String ga4Operation(KivNames::ga4Hit);
const QLatin1String jsonOperation(KivNames::reportJson);
const QLatin1String validationRecord(KivNames::ga4Validation);

// How the GA3 event's fields are shown, in the order of the call.
const char *const ga3FieldTitles[] = {"tracking id", "product name", "product version", "category",
                                      "action",      "label",        "dimension"};
// record() walks both arrays with one index, so a missing title would be read past the end. The
// assertion compares sizes, not order: a field that moves must take its title along.
static_assert(std::size(ga3FieldTitles) == std::size(Fields::ga3Event),
              "a title for each field of a GA3 event");

// Padding does not cut: "product version" has 15 characters and gets two blanks, while a name of
// 17 or more is followed directly by its value.
constexpr int fieldNameWidth = 17;

QJsonObject recordObject(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

// A field that is missing or is no JSON string comes out of toString() empty, so it is marked the
// same way as an empty one.
QString shown(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("(empty)") : value;
}

QString indented(const QString &text, const QString &indent)
{
    QString result;
    // Skipping empty parts drops the piece after the final newline, which would otherwise add a
    // line of bare indent.
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        result += indent + line + QLatin1Char('\n');
    return result;
}

// Validation answers, unknown operations and unreadable lines share the last rank.
int rank(const QByteArray &line)
{
    const QString operation = JournalFormat::operation(line);
    if (operation == ga3Operation)
        return 0;
    if (operation == ga4Operation)
        return 1;
    if (operation == jsonOperation)
        return 2;
    return 3;
}

} // namespace

namespace JournalFormat {

QString entryName(KivEntryKind kind)
{
    // Both ends are checked before the table is indexed, so a kind without a name is shown by its
    // number.
    if (kind >= 0 && kind < int(std::size(KivNames::entryNames)))
        return QLatin1String(KivNames::entryNames[kind]);
    return QStringLiteral("unknown (%1)").arg(int(kind));
}

QString operation(const QByteArray &line)
{
    return recordObject(line).value(QLatin1String(Fields::operation)).toString();
}

QString record(const QByteArray &line)
{
    const QJsonObject object = recordObject(line);
    const QString operation = object.value(QLatin1String(Fields::operation)).toString();
    // Valid JSON without an operation string ends here too, not just broken text.
    if (operation.isEmpty())
        return QStringLiteral("  unreadable journal line: %1\n").arg(QString::fromUtf8(line));

    QString text;
    if (operation == ga3Operation) {
        text = QStringLiteral("  GA3 event\n");
        for (size_t i = 0; i < std::size(Fields::ga3Event); ++i) {
            // Both values go into one arg() call, so a "%1" or "%2" inside a field is not taken
            // for a placeholder.
            text +=
                QStringLiteral("    %1%2\n")
                    .arg(QString(QLatin1String(ga3FieldTitles[i])).leftJustified(fieldNameWidth),
                         shown(object.value(QLatin1String(Fields::ga3Event[i])).toString()));
        }
    } else if (operation == ga4Operation) {
        text = QStringLiteral("  GA4 query\n    %1\n")
                   .arg(shown(object.value(QLatin1String(Fields::query)).toString()));
    } else if (operation == jsonOperation) {
        // The document is a string inside the record, so it needs a second parse of its own.
        const QString json = object.value(QLatin1String(Fields::json)).toString();
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
        text = QStringLiteral("  JSON document\n");
        if (document.isNull())
            text += QStringLiteral("    %1 (not valid JSON)\n").arg(shown(json));
        else
            text += indented(QString::fromUtf8(document.toJson(QJsonDocument::Indented)),
                             QStringLiteral("    "));
    } else if (operation == validationRecord) {
        // The answer of a Measurement Protocol validation server to GA4 events sent before.
        text = QStringLiteral("  GA4 validation answer\n");
        // The list fixes the order of the lines. Keys the answer lacks are left out, whereas a GA3
        // event shows them as "(empty)".
        for (const char *key : {Fields::url, Fields::status, Fields::events,
                                Fields::validationMessages, Fields::error}) {
            const QLatin1String name(key);
            if (object.contains(name))
                text += QStringLiteral("    %1%2\n")
                            .arg(QString(name).leftJustified(fieldNameWidth),
                                 shown(object.value(name).toString()));
        }
    } else {
        // An operation this kivhost does not know: every field but the time.
        text = QStringLiteral("  %1\n").arg(operation);
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (it.key() == QLatin1String(Fields::operation)
                || it.key() == QLatin1String(Fields::time))
                continue;
            // Going through QVariant lets numbers and booleans show as text; toString() on the
            // JSON value would give an empty string for them.
            text += QStringLiteral("    %1%2\n")
                        .arg(it.key().leftJustified(fieldNameWidth),
                             shown(it.value().toVariant().toString()));
        }
    }
    return text;
}

int sendCount(const QList<QByteArray> &lines)
{
    return int(std::count_if(lines.cbegin(), lines.cend(), [](const QByteArray &line) {
        return operation(line) != validationRecord;
    }));
}

QList<QByteArray> inReportOrder(const QList<QByteArray> &lines)
{
    QList<QByteArray> ordered = lines;
    // The sort must be stable to keep journal order within a rank: JSON, GA4 a, GA3, GA4 b becomes
    // GA3, GA4 a, GA4 b, JSON.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const QByteArray &a, const QByteArray &b) { return rank(a) < rank(b); });
    return ordered;
}

} // namespace JournalFormat
