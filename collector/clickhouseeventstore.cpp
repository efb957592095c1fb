#include "clickhouseeventstore.h"

#include "clickhousequestions.h"
#include "collectorlogging.h"
#include "questioncatalog.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUrl>

namespace {

const char scheme[] = "clickhouse:";
const char acceptedCounter[] = "accepted";
const char duplicatesCounter[] = "duplicates";
const char rejectedPrefix[] = "rejected:";
// How often the size on disk is asked for, at most: /health reads the last answer.
constexpr qint64 sizeEveryMs = 10000;
// How often the counts are inserted, at most.
constexpr qint64 countsEveryMs = 1000;

QVariant cellOf(const QJsonValue &value, const QByteArray &type)
{
    if (value.isNull() || value.isUndefined())
        return QVariant();
    const bool integer = type.contains("Int");
    if (integer || type.contains("Float") || type.contains("Decimal")) {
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

StoreError readOnlyError()
{
    StoreError error;
    error.kind = StoreError::ReadOnly;
    error.message = QStringLiteral("the store is open for questions only");
    return error;
}

} // namespace

bool ClickHouseEventStore::names(const QString &store)
{
    return store.startsWith(QLatin1String(scheme));
}

bool ClickHouseEventStore::parse(const QString &store, QByteArray *server, QByteArray *database,
                                 QString *error)
{
    const QUrl url(store.mid(int(sizeof scheme) - 1), QUrl::StrictMode);
    const QString path = url.path();
    const QByteArray name = path.mid(1).toUtf8();
    if (!url.isValid()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()
        || !ClickHouseSchema::isPlainName(name)) {
        *error = QStringLiteral("must be clickhouse:http://HOST:PORT/DATABASE, the database a "
                                "name of letters, digits and \"_\", the user and password in the "
                                "INI file or the environment, not \"%1\"")
                     .arg(url.userInfo().isEmpty() ? store : QStringLiteral("clickhouse:..."));
        return false;
    }
    QUrl base = url;
    base.setPath(QString());
    *server = base.toString(QUrl::FullyEncoded).toUtf8();
    *database = name;
    return true;
}

ClickHouseEventStore::ClickHouseEventStore(const Options &options)
    : options(options)
    , tables{options.database, options.cluster}
    , http(options.credentials, options.connectTimeoutMs)
    , recent(options.recentKeys)
{ }

ClickHouseEventStore::~ClickHouseEventStore()
{
    saveCounts();
}

void ClickHouseEventStore::saveCounts()
{
    countsSavedMs = QDateTime::currentMSecsSinceEpoch();
    if (unsavedCounts.isEmpty())
        return;
    QByteArray lines;
    const auto line = [&](const QByteArray &name, qint64 value) {
        if (value != 0)
            lines += "{\"name\":\"" + name + "\",\"value\":" + QByteArray::number(value) + "}\n";
    };
    line(acceptedCounter, unsavedCounts.accepted);
    line(duplicatesCounter, unsavedCounts.duplicates);
    // Refusal keys are Rejection's plain words: nothing to escape.
    for (auto it = unsavedCounts.rejected.cbegin(); it != unsavedCounts.rejected.cend(); ++it)
        line(rejectedPrefix + it.key(), it.value());
    ClickHouseHttp::Request request;
    request.server = options.server;
    request.query = ClickHouseSchema::insertCounters(tables);
    request.body = lines;
    request.settings = ClickHouseSchema::settings(tables);
    request.timeoutMs = options.writeTimeoutMs;
    QByteArray answer;
    const StoreError error = http.post(request, &answer);
    if (error.failed()) {
        qCWarning(lcStore, "the counts were not stored, kept for the next write: %s",
                  qPrintable(error.message));
        return;
    }
    unsavedCounts = HealthCounts();
}

QList<QByteArray> ClickHouseEventStore::shardServers() const
{
    return options.shards.isEmpty() ? QList<QByteArray>{options.server} : options.shards;
}

QString ClickHouseEventStore::location() const
{
    QString text = QStringLiteral("clickhouse:%1/%2")
                       .arg(QString::fromUtf8(options.server), QString::fromUtf8(options.database));
    if (!options.cluster.isEmpty())
        text += QStringLiteral(" (cluster %1, %2 shards)")
                    .arg(QString::fromUtf8(options.cluster))
                    .arg(shardServers().size());
    return text;
}

StoreError ClickHouseEventStore::run(const QByteArray &server, const QByteArray &statement,
                                     QByteArray *answer, int timeoutMs)
{
    ClickHouseHttp::Request request;
    request.server = server;
    request.query = statement;
    request.settings = ClickHouseSchema::settings(tables);
    request.timeoutMs = timeoutMs;
    return http.post(request, answer);
}

bool ClickHouseEventStore::readTable(const QByteArray &json, ResultTable *table)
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
        for (int c = 0; c < cells.size(); ++c)
            row.append(cellOf(cells.at(c), types.value(c)));
        table->rows.append(row);
    }
    return true;
}

StoreError ClickHouseEventStore::select(const QByteArray &server, const QByteArray &statement,
                                        ResultTable *table, int timeoutMs)
{
    QByteArray answer;
    StoreError error = run(server, statement + " FORMAT JSONCompact", &answer, timeoutMs);
    if (error.failed())
        return error;
    if (!readTable(answer, table)) {
        error.kind = StoreError::Unavailable;
        error.message = QStringLiteral("ClickHouse's answer is not the JSON asked for");
    }
    return error;
}

std::unique_ptr<ClickHouseEventStore> ClickHouseEventStore::open(const Options &options,
                                                                 QString *error)
{
    if (!ClickHouseSchema::isPlainName(options.database)
        || (!options.cluster.isEmpty() && !ClickHouseSchema::isPlainName(options.cluster))) {
        *error = QStringLiteral("the database and the cluster must be names of letters, digits "
                                "and \"_\"");
        return nullptr;
    }
    std::unique_ptr<ClickHouseEventStore> store(new ClickHouseEventStore(options));
    if (options.readOnly) {
        QByteArray answer;
        const StoreError failure =
            store->run(options.server, "EXISTS TABLE " + store->tables.events(), &answer,
                       options.queryTimeoutMs);
        if (failure.failed()) {
            *error = QStringLiteral("cannot read the store %1: %2")
                         .arg(store->location(), failure.message);
            return nullptr;
        }
        if (answer.trimmed() != "1") {
            *error = QStringLiteral("there is no store at %1: start kivcollect serve to make it")
                         .arg(store->location());
            return nullptr;
        }
        return store;
    }
    if (!store->makeTables(error))
        return nullptr;
    store->refreshSize();
    return store;
}

bool ClickHouseEventStore::makeTables(QString *error)
{
    const QList<QByteArray> servers = shardServers();
    if (!options.cluster.isEmpty()) {
        ResultTable shardsOf;
        const StoreError failure =
            select(options.server,
                   "SELECT uniqExact(shard_num) FROM system.clusters WHERE cluster = "
                       + ClickHouseSchema::literal(options.cluster),
                   &shardsOf, options.queryTimeoutMs);
        if (failure.failed()) {
            *error =
                QStringLiteral("cannot reach the store %1: %2").arg(location(), failure.message);
            return false;
        }
        const int shards = shardsOf.rows.value(0).value(0).toInt();
        if (shards == 0) {
            *error =
                QStringLiteral("%1 knows no cluster \"%2\": name one of its remote_servers "
                               "with clickhouse_cluster")
                    .arg(QString::fromUtf8(options.server), QString::fromUtf8(options.cluster));
            return false;
        }
        if (shards != servers.size()) {
            *error = QStringLiteral("the cluster \"%1\" has %2 shards, clickhouse_shards names %3: "
                                    "name every shard's HTTP URL there")
                         .arg(QString::fromUtf8(options.cluster))
                         .arg(shards)
                         .arg(servers.size());
            return false;
        }
    }
    for (const QByteArray &server : servers) {
        for (const QByteArray &statement : ClickHouseSchema::createLocal(tables)) {
            QByteArray answer;
            const StoreError failure = run(server, statement, &answer, options.queryTimeoutMs);
            if (failure.failed()) {
                *error = QStringLiteral("cannot make the tables of %1 on %2: %3")
                             .arg(location(), QString::fromUtf8(server), failure.message);
                return false;
            }
        }
        ResultTable columns;
        const StoreError failure =
            select(server,
                   "SELECT name FROM system.columns WHERE database = "
                       + ClickHouseSchema::literal(tables.database)
                       + " AND table = " + ClickHouseSchema::literal(tables.localEventsName()),
                   &columns, options.queryTimeoutMs);
        QStringList names;
        for (const QVariantList &row : qAsConst(columns.rows))
            names.append(row.value(0).toString());
        QStringList expected = ClickHouseSchema::columns();
        names.sort();
        expected.sort();
        if (failure.failed() || names != expected) {
            *error = QStringLiteral("%1 on %2 holds a table %3 that is not a kivcollect store of "
                                    "this version: name another database")
                         .arg(location(), QString::fromUtf8(server),
                              QString::fromUtf8(tables.localEvents()));
            return false;
        }
    }
    for (const QByteArray &server : servers) {
        for (const QByteArray &statement : ClickHouseSchema::createDistributed(tables)) {
            QByteArray answer;
            const StoreError failure = run(server, statement, &answer, options.queryTimeoutMs);
            if (failure.failed()) {
                *error = QStringLiteral("cannot make the Distributed tables of %1 on %2: %3")
                             .arg(location(), QString::fromUtf8(server), failure.message);
                return false;
            }
        }
    }
    return true;
}

StoreError ClickHouseEventStore::storedKeys(const std::vector<EventRow> &rows,
                                            const std::vector<size_t> &which,
                                            QSet<QByteArray> *stored)
{
    // Along the sorting key: the products and days narrow the parts and granules read.
    QSet<QString> products;
    QSet<qint64> days;
    QByteArray keys;
    for (const size_t i : which) {
        products.insert(rows[i].product);
        days.insert(rows[i].day);
        keys += (keys.isEmpty() ? "" : ",") + ClickHouseSchema::literal(rows[i].key);
    }
    QByteArray productList;
    for (const QString &product : qAsConst(products))
        productList += (productList.isEmpty() ? "" : ",") + ClickHouseSchema::literal(product);
    QByteArray dayList;
    for (const qint64 day : qAsConst(days))
        dayList += (dayList.isEmpty() ? "" : ",") + ClickHouseSchema::dayLiteral(day);
    ResultTable table;
    const StoreError error =
        select(options.server,
               "SELECT DISTINCT key FROM " + tables.events() + " WHERE product IN (" + productList
                   + ") AND day IN (" + dayList + ") AND key IN (" + keys + ")",
               &table, options.writeTimeoutMs);
    for (const QVariantList &row : qAsConst(table.rows))
        stored->insert(row.value(0).toString().toUtf8());
    return error;
}

StoreError ClickHouseEventStore::write(const std::vector<EventRow> &rows,
                                       const HealthCounts &counts, std::vector<bool> *inserted)
{
    inserted->assign(rows.size(), false);
    if (options.readOnly)
        return readOnlyError();
    // Copies within the batch and of keys written lately are duplicates without a look-up.
    std::vector<size_t> candidates;
    QSet<QByteArray> inBatch;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (recent.contains(rows[i].key) || inBatch.contains(rows[i].key))
            continue;
        inBatch.insert(rows[i].key);
        candidates.push_back(i);
    }
    QSet<QByteArray> stored;
    if (!candidates.empty()) {
        const StoreError error = storedKeys(rows, candidates, &stored);
        if (error.failed()) {
            qCWarning(lcStore, "write failed: %s", qPrintable(error.message));
            return error;
        }
    }
    QByteArray lines;
    qint64 added = 0;
    for (const size_t i : candidates) {
        if (stored.contains(rows[i].key))
            continue;
        ClickHouseSchema::appendRow(rows[i], &lines);
        ++added;
    }
    if (!lines.isEmpty()) {
        ClickHouseHttp::Request request;
        request.server = options.server;
        request.query = ClickHouseSchema::insertEvents(tables);
        request.body = lines;
        request.settings = ClickHouseSchema::settings(tables);
        request.timeoutMs = options.writeTimeoutMs;
        request.rowsInBody = true;
        QByteArray answer;
        const StoreError error = http.post(request, &answer);
        if (error.failed()) {
            qCWarning(lcStore, "write failed: %s", qPrintable(error.message));
            return error;
        }
    }
    for (const size_t i : candidates) {
        (*inserted)[i] = !stored.contains(rows[i].key);
        recent.insert(rows[i].key);
    }

    // The counts go in after the rows, at most once a second (an insert of their own costs as
    // much as the rows'): a failure keeps them for the next try rather than failing a batch
    // whose rows are stored. A collector killed in between loses the counts of that second;
    // one stopped flushes them.
    unsavedCounts.add(counts);
    unsavedCounts.accepted += added;
    unsavedCounts.duplicates += qint64(rows.size()) - added;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - countsSavedMs >= countsEveryMs)
        saveCounts();
    refreshSize();
    return {};
}

StoreError ClickHouseEventStore::deleteBefore(qint64 firstKeptDay, int maxRows, int *deleted)
{
    Q_UNUSED(maxRows) // a month goes at once: dropping a partition costs the same at any size
    *deleted = 0;
    if (options.readOnly)
        return {};
    for (const QByteArray &server : shardServers()) {
        ResultTable months;
        StoreError error =
            select(server,
                   "SELECT partition, toInt64(sum(rows)) FROM system.parts WHERE database = "
                       + ClickHouseSchema::literal(tables.database)
                       + " AND table = " + ClickHouseSchema::literal(tables.localEventsName())
                       + " AND active GROUP BY partition HAVING max(max_date) < "
                       + ClickHouseSchema::dayLiteral(firstKeptDay),
                   &months, options.queryTimeoutMs);
        if (error.failed())
            return error;
        for (const QVariantList &month : qAsConst(months.rows)) {
            const QByteArray partition = month.value(0).toString().toLatin1();
            bool number = false;
            partition.toLongLong(&number);
            if (!number)
                continue;
            QByteArray answer;
            error =
                run(server, "ALTER TABLE " + tables.localEvents() + " DROP PARTITION " + partition,
                    &answer, options.queryTimeoutMs);
            if (error.failed())
                return error;
            *deleted += month.value(1).toInt();
        }
    }
    return {};
}

StoreError ClickHouseEventStore::ask(const QuestionQuery &query, ResultTable *table)
{
    const QuestionSpec &spec = QuestionCatalog::of(query.question);
    *table = ResultTable();
    const QByteArray sql =
        ClickHouseQuestions::sql(query, tables, options.firstKeptDay ? options.firstKeptDay() : 0);
    StoreError failure;
    if (sql.isEmpty()) {
        table->columns = spec.columns;
        failure.kind = StoreError::Unavailable;
        failure.message = QStringLiteral("no such question for this engine");
        return failure;
    }
    failure = select(options.server, sql, table, options.queryTimeoutMs);
    if (failure.failed())
        qCWarning(lcStore, "question failed: %s", qPrintable(failure.message));
    table->columns = spec.columns;
    return failure;
}

StoreError ClickHouseEventStore::counts(HealthCounts *counts)
{
    *counts = HealthCounts();
    ResultTable table;
    const StoreError error =
        select(options.server,
               "SELECT name, toInt64(sum(value)) FROM " + tables.counters() + " GROUP BY name",
               &table, options.queryTimeoutMs);
    if (error.failed())
        return error;
    const QByteArray prefix(rejectedPrefix);
    for (const QVariantList &row : qAsConst(table.rows)) {
        const QByteArray name = row.value(0).toString().toUtf8();
        const qint64 value = row.value(1).toLongLong();
        if (name == acceptedCounter)
            counts->accepted = value;
        else if (name == duplicatesCounter)
            counts->duplicates = value;
        else if (name.startsWith(prefix))
            counts->rejected.insert(name.mid(prefix.size()), value);
    }
    return {};
}

void ClickHouseEventStore::refreshSize()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (size > 0 && now - sizeCheckedMs < sizeEveryMs)
        return;
    sizeCheckedMs = now;
    qint64 total = 0;
    for (const QByteArray &server : shardServers()) {
        ResultTable table;
        const StoreError error = select(
            server,
            "SELECT toInt64(sum(bytes_on_disk)) FROM system.parts WHERE active AND database = "
                + ClickHouseSchema::literal(tables.database),
            &table, options.connectTimeoutMs + 1000);
        if (error.failed())
            return;
        total += table.rows.value(0).value(0).toLongLong();
    }
    size = total;
}

qint64 ClickHouseEventStore::sizeBytes()
{
    return size;
}
