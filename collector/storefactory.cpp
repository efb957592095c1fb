/*
 * Turns a configuration into an opened event store, and into the batching settings for whatever
 * writes to it. The store string picks the engine: one that ClickHouseEventStore recognises goes
 * to ClickHouse, anything else is taken as the path of an SQLite file. open() checks that the
 * cluster settings fit the engine, copies the configuration into that engine's options and leaves
 * the opening itself to the engine. Nothing is kept between calls, so writerSettings() and open()
 * match only when given the same configuration.
 */
#include "storefactory.h"

#include "clickhouseeventstore.h"
#include "reportintake.h"
#include "sqliteeventstore.h"

#include <QDateTime>

bool StoreFactory::isClickHouse(const CollectorConfig &config)
{
    return ClickHouseEventStore::names(config.store());
}

GroupCommitter::Settings StoreFactory::writerSettings(const CollectorConfig &config)
{
    // For SQLite these go back with GroupCommitter's own defaults.
    GroupCommitter::Settings settings;
    if (isClickHouse(config)) {
        // ClickHouse makes a part of every insert and merges them in the background: at most
        // one insert a second (or of 10,000 rows) per collector.
        settings.maxBatch = 10000;
        settings.maxQueued = 20000;
        settings.minIntervalMs = config.insertIntervalMs;
    }
    return settings;
}

std::unique_ptr<EventStore> StoreFactory::open(const CollectorConfig &config, Use use,
                                               QString *error)
{
    if (!isClickHouse(config)) {
        // Refused rather than ignored, so that a forgotten --store does not send a cluster's
        // reports into a local file.
        if (!config.clickhouseCluster.isEmpty() || !config.clickhouseShards.isEmpty()) {
            *error = QStringLiteral("clickhouse_cluster and clickhouse_shards need a ClickHouse "
                                    "store: --store clickhouse:http://HOST:PORT/DATABASE");
            return nullptr;
        }
        SqliteEventStore::Options options;
        options.path = config.store();
        options.fullSync = config.fullSync;
        options.readOnly = use == Use::Questions;
        if (use == Use::Import)
            options.busyTimeoutMs = 10000;
        return SqliteEventStore::open(options, error);
    }
    ClickHouseEventStore::Options options;
    QString reason;
    if (!ClickHouseEventStore::parse(config.store(), &options.server, &options.database, &reason)) {
        *error = QStringLiteral("--store %1").arg(reason);
        return nullptr;
    }
    options.cluster = config.clickhouseCluster.toUtf8();
    for (const QString &shard : config.clickhouseShards)
        options.shards.append(shard.toUtf8());
    // Cluster and shards go together: both set or both empty pass, and either one alone fails here
    // or in the next check.
    if (!options.cluster.isEmpty() && options.shards.isEmpty()) {
        *error = QStringLiteral("clickhouse_cluster needs clickhouse_shards: the HTTP URL of every "
                                "shard's server");
        return nullptr;
    }
    if (options.cluster.isEmpty() && !options.shards.isEmpty()) {
        *error = QStringLiteral("clickhouse_shards needs clickhouse_cluster: the cluster's name");
        return nullptr;
    }
    options.credentials.user = config.clickhouseUser;
    options.credentials.password = config.clickhousePassword;
    options.readOnly = use == Use::Questions;
    if (use == Use::Serve) {
        // What the retention keeps, to the day: it drops whole months.
        IntakePolicy policy;
        policy.retainDays = config.retainDays;
        // The policy is captured by value because the function outlives this block. The clock is
        // read at each call, so the first kept day moves on while the store stays open.
        options.firstKeptDay = [policy] {
            return ReportIntake(policy).firstKeptDay(QDateTime::currentMSecsSinceEpoch());
        };
    }
    return ClickHouseEventStore::open(options, error);
}
