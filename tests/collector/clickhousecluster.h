#ifndef CLICKHOUSECLUSTER_H
#define CLICKHOUSECLUSTER_H

// ClickHouse servers a test starts for itself with scripts/cluster: one server, or a cluster
// of shards on loopback ports, each with its configuration and data folder under the test's
// folder, stopped by their process ids. Without clickhouse-server a test skips with a message,
// unless KIV_REQUIRE_CLICKHOUSE=1 (set by CI), where that is a failure.

#include "clickhouseeventstore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class ClickHouseCluster
{
public:
    // Whether clickhouse-server is installed.
    static bool installed();
    // Whether a missing server fails the test (KIV_REQUIRE_CLICKHOUSE=1).
    static bool required();

    // shards 1: one server, no Distributed tables.
    ClickHouseCluster(const QString &folder, int shards);
    ~ClickHouseCluster();
    ClickHouseCluster(const ClickHouseCluster &) = delete;
    ClickHouseCluster &operator=(const ClickHouseCluster &) = delete;

    // Starts the servers, bounded; false with the script's output.
    bool start(QString *error);
    void stop();
    // SIGKILL of shard n (1-based), and its start on the same ports and data.
    bool killShard(int n);
    bool startShard(int n, QString *error = nullptr);

    int shards() const { return shardCount; }
    QStringList shardUrls() const { return urls; }
    // clickhouse:http://127.0.0.1:PORT/DATABASE
    QString store(const QByteArray &database) const;
    // A store's options, as kivcollect serve makes them from the INI file.
    ClickHouseEventStore::Options options(const QByteArray &database) const;
    // An INI file for kivcollect with the store, the cluster, the user and password, and the
    // lines given; mode 0600. Its path.
    QString writeConfig(const QByteArray &database, const QStringList &lines = {}) const;
    // A statement's answer from the first server (or the one given); empty on failure.
    QByteArray query(const QByteArray &statement, int shard = 1) const;
    // The integer a statement answers; -1 on failure.
    qint64 number(const QByteArray &statement, int shard = 1) const;

private:
    bool script(const QStringList &arguments, QString *output) const;

    QString home;
    int shardCount;
    QStringList urls;
    QByteArray password;
    bool running = false;
};

#endif // CLICKHOUSECLUSTER_H
