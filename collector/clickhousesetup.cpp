/*
 * Prepares a ClickHouse store before use, or checks that one is there. storeExists only asks,
 * while makeTables creates what is missing: it compares the cluster with the list of shards, makes
 * and checks each shard's local tables, then makes the Distributed tables over them. Each step
 * stops at its first failure, writes the reason to error and returns false; error must not be null
 * and is left alone on success.
 */
#include "clickhousesetup.h"

#include "clickhousestatements.h"

#include <QStringList>

ClickHouseSetup::ClickHouseSetup(ClickHouseClient &client, const QByteArray &server,
                                 const QList<QByteArray> &shards, const QString &location,
                                 int timeoutMs)
    : client(client)
    , server(server)
    , shards(shards)
    , location(location)
    , timeoutMs(timeoutMs)
{ }

bool ClickHouseSetup::storeExists(QString *error)
{
    QByteArray answer;
    const StoreError failure =
        client.run(server, ClickHouseStatements::eventsExist(client.tables()), &answer, timeoutMs);
    if (failure.failed()) {
        *error = QStringLiteral("cannot read the store %1: %2").arg(location, failure.message);
        return false;
    }
    // The answer is plain text that may end in a newline, hence the trim before comparing.
    if (answer.trimmed() != "1") {
        *error = QStringLiteral("there is no store at %1: start kivcollect serve to make it")
                     .arg(location);
        return false;
    }
    return true;
}

bool ClickHouseSetup::makeTables(QString *error)
{
    const ClickHouseSchema::Tables &tables = client.tables();
    if (!tables.cluster.isEmpty() && !checkCluster(error))
        return false;
    // All shards get their local tables before any Distributed table is made, since a Distributed
    // table copies its columns from the local one and reads from those of every shard.
    for (const QByteArray &shard : shards) {
        if (!runAll(shard, ClickHouseSchema::createLocal(tables), QStringLiteral("tables"), error)
            || !checkColumns(shard, error))
            return false;
    }
    // On one server createDistributed gives an empty list, so this loop sends nothing.
    for (const QByteArray &shard : shards) {
        if (!runAll(shard, ClickHouseSchema::createDistributed(tables),
                    QStringLiteral("Distributed tables"), error))
            return false;
    }
    return true;
}

bool ClickHouseSetup::checkCluster(QString *error)
{
    const QByteArray &cluster = client.tables().cluster;
    ResultTable shardsOf;
    const StoreError failure =
        client.select(server, ClickHouseStatements::clusterShards(cluster), &shardsOf, timeoutMs);
    if (failure.failed()) {
        *error = QStringLiteral("cannot reach the store %1: %2").arg(location, failure.message);
        return false;
    }
    // An answer without rows yields a null value here and so 0, the same as a cluster of no
    // shards.
    const int count = shardsOf.rows.value(0).value(0).toInt();
    if (count == 0) {
        *error = QStringLiteral("%1 knows no cluster \"%2\": name one of its remote_servers "
                                "with clickhouse_cluster")
                     .arg(QString::fromUtf8(server), QString::fromUtf8(cluster));
        return false;
    }
    // With 3 shards in the cluster and 2 servers listed, the third would get no local tables
    // although the Distributed tables send rows to it.
    if (count != shards.size()) {
        *error = QStringLiteral("the cluster \"%1\" has %2 shards, clickhouse_shards names %3: "
                                "name every shard's HTTP URL there")
                     .arg(QString::fromUtf8(cluster))
                     .arg(count)
                     .arg(shards.size());
        return false;
    }
    return true;
}

// Runs the statements in the order given, which matters as the database must exist before its
// tables. What ran before a failure stays in place; the statements say IF NOT EXISTS, so a later
// start can run them all again.
bool ClickHouseSetup::runAll(const QByteArray &on, const QList<QByteArray> &statements,
                             const QString &what, QString *error)
{
    for (const QByteArray &statement : statements) {
        QByteArray answer;
        const StoreError failure = client.run(on, statement, &answer, timeoutMs);
        if (failure.failed()) {
            *error = QStringLiteral("cannot make the %1 of %2 on %3: %4")
                         .arg(what, location, QString::fromUtf8(on), failure.message);
            return false;
        }
    }
    return true;
}

// CREATE TABLE IF NOT EXISTS leaves a table of the same name as it is, whatever its columns, so a
// look at them has to follow.
bool ClickHouseSetup::checkColumns(const QByteArray &on, QString *error)
{
    ResultTable columns;
    const StoreError failure =
        client.select(on, ClickHouseStatements::eventColumns(client.tables()), &columns, timeoutMs);
    QStringList names;
    for (const QVariantList &row : qAsConst(columns.rows))
        names.append(row.value(0).toString());
    QStringList expected = ClickHouseSchema::columns();
    // Sorting both lists makes the comparison ignore column order, which inserts do not depend on:
    // JSONEachRow names each value's column. A missing, extra or renamed column still makes the
    // lists differ. Types are not compared.
    names.sort();
    expected.sort();
    if (failure.failed() || names != expected) {
        *error = QStringLiteral("%1 on %2 holds a table %3 that is not a kivcollect store of "
                                "this version: name another database")
                     .arg(location, QString::fromUtf8(on),
                          QString::fromUtf8(client.tables().localEvents()));
        return false;
    }
    return true;
}
