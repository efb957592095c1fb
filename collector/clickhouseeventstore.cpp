/*
 * Keeps events in ClickHouse and answers questions from them, sorting out duplicate keys before
 * anything is inserted. A batch is checked against recently written keys, then against itself,
 * then against the server, and only the rest is sent. Questions and inserts go to the one main
 * server, while dropping months and measuring the size visit each shard in turn. Counts gather in
 * memory between writes and are inserted after the rows, the last of them from the destructor. A
 * store comes from open(), which finds or makes the tables first.
 */
#include "clickhouseeventstore.h"

#include "clickhousequestions.h"
#include "clickhousesetup.h"
#include "clickhousestatements.h"
#include "collectorlogging.h"
#include "questioncatalog.h"

#include <QDateTime>
#include <QSet>
#include <QUrl>

namespace {

const char scheme[] = "clickhouse:";
// How often the size on disk is asked for, at most: /health reads the last answer.
constexpr qint64 sizeEveryMs = 10000;
// How often the counts are inserted, at most.
constexpr qint64 countsEveryMs = 1000;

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
    , client(options.credentials, options.connectTimeoutMs,
             ClickHouseSchema::Tables{options.database, options.cluster})
    , recent(options.recentKeys)
{ }

// The last chance for counts that were waiting for their second to pass; if this insert fails they
// go with the object. A read-only store has none, as its write() returns before adding any.
ClickHouseEventStore::~ClickHouseEventStore()
{
    saveCounts();
}

void ClickHouseEventStore::saveCounts()
{
    // Set before the attempt, so a failed insert also waits for the interval instead of being
    // repeated with every batch.
    countsSavedMs = QDateTime::currentMSecsSinceEpoch();
    if (unsavedCounts.isEmpty())
        return;
    const StoreError error =
        client.insert(options.server, ClickHouseSchema::insertCounters(client.tables()),
                      ClickHouseSchema::counterLines(unsavedCounts), false, options.writeTimeoutMs);
    if (error.failed()) {
        qCWarning(lcStore, "the counts were not stored, kept for the next write: %s",
                  qPrintable(error.message));
        return;
    }
    // Cleared only once the insert has succeeded; clearing earlier would lose the counts on an
    // error, clearing never would add them again each time.
    unsavedCounts = HealthCounts();
}

// Without a list of shards the main server is the only one, so the loops over servers need no case
// for a single host.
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

std::unique_ptr<ClickHouseEventStore> ClickHouseEventStore::open(const Options &options,
                                                                 QString *error)
{
    // Both names are checked before a client is made with them; parse() looks at the database
    // only, never at the cluster.
    if (!ClickHouseSchema::isPlainName(options.database)
        || (!options.cluster.isEmpty() && !ClickHouseSchema::isPlainName(options.cluster))) {
        *error = QStringLiteral("the database and the cluster must be names of letters, digits "
                                "and \"_\"");
        return nullptr;
    }
    std::unique_ptr<ClickHouseEventStore> store(new ClickHouseEventStore(options));
    ClickHouseSetup setup(store->client, options.server, store->shardServers(), store->location(),
                          options.queryTimeoutMs);
    // A read-only store creates nothing: it opens only if its tables are there already.
    if (options.readOnly)
        return setup.storeExists(error) ? std::move(store) : nullptr;
    if (!setup.makeTables(error))
        return nullptr;
    store->refreshSize();
    return store;
}

// Looks up the keys of the rows at the given indexes with one SELECT and adds those found to
// *stored. It is part of a write, so the write timeout applies.
StoreError ClickHouseEventStore::storedKeys(const std::vector<EventRow> &rows,
                                            const std::vector<size_t> &which,
                                            QSet<QByteArray> *stored)
{
    ResultTable table;
    const StoreError error = client.select(
        options.server, ClickHouseStatements::storedKeys(client.tables(), rows, which), &table,
        options.writeTimeoutMs);
    for (const QVariantList &row : qAsConst(table.rows))
        stored->insert(row.value(0).toString().toUtf8());
    return error;
}

// Sets (*inserted)[i] for rows that are new. For keys A, A, B with B written lately, only the
// first A is looked up; if the server lacks it, the result is true, false, false, with 1 accepted
// and 2 duplicates. On an error all flags stay false and the counts are not taken over, so the
// same batch can be given again without being counted twice.
StoreError ClickHouseEventStore::write(const std::vector<EventRow> &rows,
                                       const HealthCounts &counts, std::vector<bool> *inserted)
{
    inserted->assign(rows.size(), false);
    if (options.readOnly)
        return StoreError::questionsOnly();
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
        const StoreError error =
            client.insert(options.server, ClickHouseSchema::insertEvents(client.tables()), lines,
                          true, options.writeTimeoutMs);
        if (error.failed()) {
            qCWarning(lcStore, "write failed: %s", qPrintable(error.message));
            return error;
        }
    }
    // Keys are remembered only now that the insert has succeeded. Done earlier, a failed batch
    // would be taken for duplicates when it came again. Keys the server already had are remembered
    // too, which saves their next look-up.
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
    // Everything not added is a duplicate, whichever of the three checks found it.
    unsavedCounts.duplicates += qint64(rows.size()) - added;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - countsSavedMs >= countsEveryMs)
        saveCounts();
    refreshSize();
    return {};
}

// Drops whole months on each shard. An error ends the loop at once, with *deleted holding what was
// dropped up to then; a later call finds the remaining months again. A read-only store reports
// success with nothing deleted, where write() returns an error.
StoreError ClickHouseEventStore::deleteBefore(qint64 firstKeptDay, int maxRows, int *deleted)
{
    Q_UNUSED(maxRows) // a month goes at once: dropping a partition costs the same at any size
    *deleted = 0;
    if (options.readOnly)
        return {};
    for (const QByteArray &server : shardServers()) {
        ResultTable months;
        StoreError error =
            client.select(server, ClickHouseStatements::monthsBefore(client.tables(), firstKeptDay),
                          &months, options.queryTimeoutMs);
        if (error.failed())
            return error;
        for (const QVariantList &month : qAsConst(months.rows)) {
            const QByteArray partition = month.value(0).toString().toLatin1();
            // The value becomes part of the DROP statement, so anything but a whole number is
            // skipped.
            bool number = false;
            partition.toLongLong(&number);
            if (!number)
                continue;
            QByteArray answer;
            error = client.run(server, ClickHouseStatements::dropMonth(client.tables(), partition),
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
    const QuestionDefinition &definition = QuestionCatalog::of(query.question);
    *table = ResultTable();
    // Options may come without a firstKeptDay function; the first kept day is then 0.
    const QByteArray sql = ClickHouseQuestions::sql(
        query, client.tables(), options.firstKeptDay ? options.firstKeptDay() : 0);
    if (sql.isEmpty()) {
        table->columns = definition.columns;
        return StoreError::unknownQuestion();
    }
    const StoreError failure = client.select(options.server, sql, table, options.queryTimeoutMs);
    if (failure.failed())
        qCWarning(lcStore, "question failed: %s", qPrintable(failure.message));
    // The catalog's names replace those in ClickHouse's answer, by position, so the SQL must
    // select its columns in the catalog's order. They are set after a failure too.
    table->columns = definition.columns;
    return failure;
}

// Totals as stored: counts still waiting in unsavedCounts are not included.
StoreError ClickHouseEventStore::counts(HealthCounts *counts)
{
    *counts = HealthCounts();
    ResultTable table;
    const StoreError error =
        client.select(options.server, ClickHouseStatements::counterTotals(client.tables()), &table,
                      options.queryTimeoutMs);
    if (error.failed())
        return error;
    for (const QVariantList &row : qAsConst(table.rows))
        counts->setCounter(row.value(0).toString().toUtf8(), row.value(1).toLongLong());
    return {};
}

void ClickHouseEventStore::refreshSize()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A known size is good for ten seconds; while it is 0, each call asks again.
    if (size > 0 && now - sizeCheckedMs < sizeEveryMs)
        return;
    // Noted before asking, so with a size known an unreachable shard is not tried again at every
    // write.
    sizeCheckedMs = now;
    qint64 total = 0;
    for (const QByteArray &server : shardServers()) {
        ResultTable table;
        // Runs within write(), hence the short limit: with a connect timeout of 2000 ms each shard
        // gets 3000 ms.
        const StoreError error =
            client.select(server, ClickHouseStatements::sizeOnDisk(client.tables()), &table,
                          options.connectTimeoutMs + 1000);
        // One silent shard keeps the previous size, as a sum without it would look like a sudden
        // drop.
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
