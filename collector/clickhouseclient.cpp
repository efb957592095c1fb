/*
 * Sends one store's statements to ClickHouse and turns the JSON of its SELECTs into tables. The
 * public calls all end in post(), which puts the store's settings on each request; select() goes
 * through run() and hands the text to readTable(), where cellOf() picks each value's C++ type from
 * the column's declared type.
 */
#include "clickhouseclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QVariant cellOf(const QJsonValue &value, const QByteArray &type)
{
    if (value.isNull() || value.isUndefined())
        return QVariant();
    // Matched anywhere in the name, so UInt64 and Nullable(Int32) both count as integers.
    const bool integer = type.contains("Int");
    if (integer || type.contains("Float") || type.contains("Decimal")) {
        // ClickHouse can send 64-bit integers as JSON strings. Reading "9007199254740993" straight
        // from its text keeps the last digit, which a double would lose.
        if (value.isString()) {
            const QString text = value.toString();
            if (integer)
                return qint64(text.toLongLong());
            return text.toDouble();
        }
        if (integer)
            return qint64(value.toDouble());
        return value.toDouble();
    }
    return value.toString();
}

} // namespace

ClickHouseClient::ClickHouseClient(const ClickHouseHttp::Credentials &credentials,
                                   int connectTimeoutMs, const ClickHouseSchema::Tables &tables)
    : names(tables)
    , http(credentials, connectTimeoutMs)
{ }

StoreError ClickHouseClient::run(const QByteArray &server, const QByteArray &statement,
                                 QByteArray *answer, int timeoutMs)
{
    return post(server, statement, QByteArray(), false, timeoutMs, answer);
}

StoreError ClickHouseClient::insert(const QByteArray &server, const QByteArray &statement,
                                    const QByteArray &lines, bool rowsInBody, int timeoutMs)
{
    QByteArray answer;
    return post(server, statement, lines, rowsInBody, timeoutMs, &answer);
}

StoreError ClickHouseClient::select(const QByteArray &server, const QByteArray &statement,
                                    ResultTable *table, int timeoutMs)
{
    QByteArray answer;
    // The format is added here, so a statement passed in must not end in a FORMAT clause or a
    // semicolon of its own.
    StoreError error = run(server, statement + " FORMAT JSONCompact", &answer, timeoutMs);
    if (error.failed())
        return error;
    if (!readTable(answer, table)) {
        error.kind = StoreError::Unavailable;
        error.message = QStringLiteral("ClickHouse's answer is not the JSON asked for");
    }
    return error;
}

// Leaves *table untouched when it returns false. On success the columns are replaced but the rows
// are appended, so callers pass a table without rows.
bool ClickHouseClient::readTable(const QByteArray &json, ResultTable *table)
{
    QJsonParseError parsed;
    const QJsonObject object = QJsonDocument::fromJson(json, &parsed).object();
    if (parsed.error != QJsonParseError::NoError || !object.value("data").isArray())
        return false;
    QVector<QByteArray> types;
    table->columns.clear();
    for (const QJsonValue &column : object.value("meta").toArray()) {
        table->columns.append(column.toObject().value("name").toString());
        types.append(column.toObject().value("type").toString().toLatin1());
    }
    for (const QJsonValue &line : object.value("data").toArray()) {
        const QJsonArray cells = line.toArray();
        QVariantList row;
        row.reserve(cells.size());
        // A cell beyond the declared columns gets an empty type from value(c) and is read as text.
        for (int c = 0; c < cells.size(); ++c)
            row.append(cellOf(cells.at(c), types.value(c)));
        table->rows.append(row);
    }
    return true;
}

StoreError ClickHouseClient::post(const QByteArray &server, const QByteArray &statement,
                                  const QByteArray &lines, bool rowsInBody, int timeoutMs,
                                  QByteArray *answer)
{
    ClickHouseHttp::Request request;
    request.server = server;
    request.query = statement;
    request.body = lines;
    // Worked out from the table names for each request, so no caller can leave the settings out.
    request.settings = ClickHouseSchema::settings(names);
    request.timeoutMs = timeoutMs;
    request.rowsInBody = rowsInBody;
    return http.post(request, answer);
}
