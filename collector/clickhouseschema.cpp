#include "clickhouseschema.h"

#include "utctime.h"

namespace {

// The sharding key: all of an installation's events, its retries among them, on one shard, so
// that each shard's ReplacingMergeTree sees every copy of a key.
const char shardingKey[] = "sipHash64(installation)";

void appendText(const QString &text, QByteArray *out)
{
    if (text.isNull()) {
        out->append("null");
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    out->append('"');
    for (const char c : utf8) {
        switch (c) {
        case '"':
            out->append("\\\"");
            break;
        case '\\':
            out->append("\\\\");
            break;
        case '\n':
            out->append("\\n");
            break;
        case '\r':
            out->append("\\r");
            break;
        case '\t':
            out->append("\\t");
            break;
        default:
            if (uchar(c) < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out->append("\\u00");
                out->append(hex[(uchar(c) >> 4) & 0xf]);
                out->append(hex[uchar(c) & 0xf]);
            } else {
                out->append(c);
            }
        }
    }
    out->append('"');
}

struct Column
{
    const char *name;
    const char *type;
};

// The events table's columns, in order. Days are Date (days since 1970-01-01, as the questions
// count them); times ms since the epoch. An installation is "" when none was given (no
// Nullable in the sorting key). Texts with few values are LowCardinality.
const Column eventColumns[] = {
    {"key", "String"},
    {"made_at", "Nullable(Int64)"},
    {"received_at", "Int64"},
    {"day", "Date"},
    {"product", "LowCardinality(String)"},
    {"product_version", "LowCardinality(String)"},
    {"installation", "String"},
    {"cross_end_id", "Nullable(String)"},
    {"event_type", "LowCardinality(Nullable(String))"},
    {"category", "LowCardinality(Nullable(String))"},
    {"action", "LowCardinality(Nullable(String))"},
    {"labels", "String"},
    {"key_point", "Nullable(String)"},
    {"func_step", "Nullable(Int64)"},
    {"core_func_name", "LowCardinality(Nullable(String))"},
    {"is_new", "Nullable(UInt8)"},
    {"is_login", "Nullable(UInt8)"},
    {"is_vip", "Nullable(UInt8)"},
    {"entry", "LowCardinality(Nullable(String))"},
    {"brand", "LowCardinality(Nullable(String))"},
    {"model", "LowCardinality(Nullable(String))"},
    {"source_type", "LowCardinality(Nullable(String))"},
    {"os", "LowCardinality(Nullable(String))"},
    {"qt_version", "LowCardinality(Nullable(String))"},
    {"has_account", "UInt8"},
    {"email", "Nullable(String)"},
    {"phone", "Nullable(String)"},
};

template<typename T>
void appendOptional(const std::optional<T> &value, QByteArray *out)
{
    if (value)
        out->append(QByteArray::number(qlonglong(*value)));
    else
        out->append("null");
}

} // namespace

namespace ClickHouseSchema {

const char lowCardinalitySetting[] = "allow_experimental_low_cardinality_type";

QStringList columns()
{
    QStringList names;
    for (const Column &column : eventColumns)
        names.append(QLatin1String(column.name));
    return names;
}

QList<QByteArray> createLocal(const Tables &tables)
{
    // One row per key: ReplacingMergeTree drops copies of a sorting key as it merges, and the
    // questions read with FINAL until it has; every column of the sorting key comes from the
    // document and its made-at time, so that a retry's copy has the same key. Months are
    // partitions, so that the retention drops them whole.
    QByteArray definitions;
    for (const Column &column : eventColumns)
        definitions +=
            (definitions.isEmpty() ? "" : ", ") + QByteArray(column.name) + ' ' + column.type;
    const QByteArray events = "CREATE TABLE IF NOT EXISTS " + tables.localEvents() + " ("
        + definitions
        + ") ENGINE = ReplacingMergeTree() PARTITION BY toYYYYMM(day)"
          " ORDER BY (product, day, ifNull(category, ''), installation, key)";
    // The health counts: rows of additions, summed as they merge and by the question.
    const QByteArray counters = "CREATE TABLE IF NOT EXISTS " + tables.localCounters()
        + " (name String, value Int64) ENGINE = SummingMergeTree() ORDER BY name";
    return {"CREATE DATABASE IF NOT EXISTS " + tables.database, events, counters};
}

QList<QByteArray> createDistributed(const Tables &tables)
{
    if (tables.cluster.isEmpty())
        return {};
    const QByteArray over = "Distributed(" + tables.cluster + ", " + tables.database + ", ";
    return {"CREATE TABLE IF NOT EXISTS " + tables.events() + " AS " + tables.localEvents()
                + " ENGINE = " + over + "events_local, " + shardingKey + ")",
            "CREATE TABLE IF NOT EXISTS " + tables.counters() + " AS " + tables.localCounters()
                + " ENGINE = " + over + "counters_local, rand())"};
}

QList<QPair<QByteArray, QByteArray>> settings(const Tables &tables)
{
    QList<QPair<QByteArray, QByteArray>> all{
        {lowCardinalitySetting, "1"},
        // Numbers as numbers in JSON answers, not as quoted text.
        {"output_format_json_quote_64bit_integers", "0"},
        // A batch's IN list of keys is longer than the default 256 KiB.
        {"max_query_size", "16777216"},
    };
    // An insert into the Distributed table is written to every shard before it answers,
    // rather than queued on the server's disk: the 200 to a client means it is in its shard.
    if (!tables.cluster.isEmpty())
        all.append(qMakePair(QByteArray("insert_distributed_sync"), QByteArray("1")));
    return all;
}

QByteArray insertEvents(const Tables &tables)
{
    return "INSERT INTO " + tables.events() + " FORMAT JSONEachRow";
}

QByteArray insertCounters(const Tables &tables)
{
    return "INSERT INTO " + tables.counters() + " FORMAT JSONEachRow";
}

void appendRow(const EventRow &row, QByteArray *lines)
{
    QByteArray &out = *lines;
    out.append("{\"key\":");
    appendText(QString::fromUtf8(row.key), &out);
    out.append(",\"made_at\":");
    appendOptional(row.madeAtMs, &out);
    out.append(",\"received_at\":").append(QByteArray::number(row.receivedAtMs));
    out.append(",\"day\":\"").append(UtcTime::dayText(row.day).toLatin1()).append('"');
    out.append(",\"product\":");
    appendText(row.product.isNull() ? QStringLiteral("") : row.product, &out);
    out.append(",\"product_version\":");
    appendText(row.productVersion.isNull() ? QStringLiteral("") : row.productVersion, &out);
    out.append(",\"installation\":");
    appendText(QString::fromUtf8(row.installation.isNull() ? QByteArray("") : row.installation),
               &out);
    const QPair<const char *, const QString *> texts[] = {{"cross_end_id", &row.crossEndId},
                                                          {"event_type", &row.eventType},
                                                          {"category", &row.category},
                                                          {"action", &row.action}};
    for (const auto &text : texts) {
        out.append(",\"").append(text.first).append("\":");
        appendText(*text.second, &out);
    }
    out.append(",\"labels\":");
    appendText(row.labels.isNull() ? QStringLiteral("[]") : QString::fromUtf8(row.labels), &out);
    out.append(",\"key_point\":");
    appendText(row.keyPoint, &out);
    out.append(",\"func_step\":");
    appendOptional(row.funcStep, &out);
    out.append(",\"core_func_name\":");
    appendText(row.coreFuncName, &out);
    out.append(",\"is_new\":");
    appendOptional(row.isNew, &out);
    out.append(",\"is_login\":");
    appendOptional(row.isLogin, &out);
    out.append(",\"is_vip\":");
    appendOptional(row.isVip, &out);
    const QPair<const char *, const QString *> more[] = {
        {"entry", &row.entry}, {"brand", &row.brand},
        {"model", &row.model}, {"source_type", &row.sourceType},
        {"os", &row.os},       {"qt_version", &row.qtVersion}};
    for (const auto &text : more) {
        out.append(",\"").append(text.first).append("\":");
        appendText(*text.second, &out);
    }
    out.append(",\"has_account\":").append(row.hasAccount ? '1' : '0');
    out.append(",\"email\":");
    appendText(row.email, &out);
    out.append(",\"phone\":");
    appendText(row.phone, &out);
    out.append("}\n");
}

QByteArray counterLines(const HealthCounts &counts)
{
    // Counter names are plain words (Rejection's keys among them): nothing to escape.
    QByteArray lines;
    for (const auto &counter : counts.counters()) {
        lines += "{\"name\":\"" + counter.first
            + "\",\"value\":" + QByteArray::number(counter.second) + "}\n";
    }
    return lines;
}

QByteArray literal(const QByteArray &text)
{
    QByteArray out("'");
    for (const char c : text) {
        if (c == '\'' || c == '\\')
            out.append('\\');
        out.append(c);
    }
    return out + '\'';
}

QByteArray literal(const QString &text)
{
    return literal(text.toUtf8());
}

QByteArray dayLiteral(qint64 day)
{
    return '\'' + UtcTime::dayText(day).toLatin1() + '\'';
}

bool isPlainName(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > 64 || (name.at(0) >= '0' && name.at(0) <= '9'))
        return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
              || c == '_'))
            return false;
    }
    return true;
}

} // namespace ClickHouseSchema
