/*
 * Runs a ClickHouse cluster for tests through scripts/cluster and hands out what a client needs to
 * reach it. start() has the script bring up the shards, then takes their URLs from its output and
 * the password from a file in the home folder. The store text, the options, the config file and
 * the queries build on these, so they are of use only after a start() that returned true. The
 * destructor stops what was started.
 */
#include "clickhousecluster.h"

#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#ifndef KIV_CLUSTER_SCRIPT
#    error "KIV_CLUSTER_SCRIPT must name scripts/cluster"
#endif

bool ClickHouseCluster::installed()
{
    // The second look finds a server in /usr/sbin when the PATH leaves that folder out.
    return !QStandardPaths::findExecutable(QStringLiteral("clickhouse-server")).isEmpty()
        || QFile::exists(QStringLiteral("/usr/sbin/clickhouse-server"));
}

bool ClickHouseCluster::required()
{
    return qgetenv("KIV_REQUIRE_CLICKHOUSE") == "1";
}

ClickHouseCluster::ClickHouseCluster(const QString &folder, int shards)
    : home(folder)
    , shardCount(shards)
{ }

ClickHouseCluster::~ClickHouseCluster()
{
    stop();
}

bool ClickHouseCluster::script(const QStringList &arguments, QString *output) const
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(KIV_CLUSTER_SCRIPT), arguments);
    // The script's own waits are bounded (30 s a server); this bounds the rest.
    const bool ended = process.waitForFinished(120000 * TestEnvironment::timeScale());
    if (!ended) {
        // A script still running after 120 s times the scale is killed and then waited for, so
        // that it is gone before the QProcess is destroyed. What it wrote until then still goes to
        // output.
        process.kill();
        process.waitForFinished();
    }
    if (output)
        *output = QString::fromUtf8(process.readAll());
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool ClickHouseCluster::start(QString *error)
{
    QDir().mkpath(home);
    QString output;
    if (!script({QStringLiteral("start"), home, QStringLiteral("--shards"),
                 QString::number(shardCount), QStringLiteral("--collectors"), QStringLiteral("0")},
                &output)) {
        *error = QStringLiteral("scripts/cluster start failed: ") + output;
        return false;
    }
    // Set before the output is checked: if start() returns false further down, the script has
    // succeeded all the same, and stop() must still take the servers down.
    running = true;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        // The prefix has 11 characters, so mid(11) is the list itself, with spaces between the
        // URLs.
        if (line.startsWith(QLatin1String("SHARD_URLS=")))
            urls = line.mid(11).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    QFile secret(home + QStringLiteral("/password"));
    if (!secret.open(QIODevice::ReadOnly) || urls.size() != shardCount) {
        *error = QStringLiteral("scripts/cluster said no shards: ") + output;
        return false;
    }
    password = secret.readAll().trimmed();
    return true;
}

void ClickHouseCluster::stop()
{
    if (!running)
        return;
    // Cleared first, so that a call by hand followed by the destructor's runs the script once.
    running = false;
    script({QStringLiteral("stop"), home}, nullptr);
}

bool ClickHouseCluster::killShard(int n)
{
    return script({QStringLiteral("kill-shard"), home, QString::number(n)}, nullptr);
}

bool ClickHouseCluster::startShard(int n, QString *error)
{
    return script({QStringLiteral("start-shard"), home, QString::number(n)}, error);
}

QString ClickHouseCluster::store(const QByteArray &database) const
{
    return QStringLiteral("clickhouse:%1/%2").arg(urls.value(0), QString::fromUtf8(database));
}

ClickHouseEventStore::Options ClickHouseCluster::options(const QByteArray &database) const
{
    ClickHouseEventStore::Options options;
    options.server = urls.value(0).toUtf8();
    options.database = database;
    // A single shard is used as a plain server: cluster and shards keep their defaults.
    if (shardCount > 1) {
        options.cluster = "kiv";
        for (const QString &url : urls)
            options.shards.append(url.toUtf8());
    }
    options.credentials.user = "kiv";
    options.credentials.password = password;
    return options;
}

QString ClickHouseCluster::writeConfig(const QByteArray &database, const QStringList &lines) const
{
    const QString path =
        home + QStringLiteral("/kivcollect-%1.conf").arg(QString::fromUtf8(database));
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The password goes into this file, so its rights are narrowed to the owner before anything is
    // written.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QStringList all{QStringLiteral("store = ") + store(database),
                    QStringLiteral("clickhouse_user = kiv"),
                    QStringLiteral("clickhouse_password = ") + QString::fromUtf8(password)};
    if (shardCount > 1) {
        all.append(QStringLiteral("clickhouse_cluster = kiv"));
        all.append(QStringLiteral("clickhouse_shards = ") + urls.join(QLatin1Char(',')));
    }
    file.write((all + lines).join(QLatin1Char('\n')).toUtf8() + '\n');
    return path;
}

// An empty result stands for a failed request as well as for a statement that returns nothing.
QByteArray ClickHouseCluster::query(const QByteArray &statement, int shard) const
{
    ClickHouseHttp http({"kiv", password});
    ClickHouseHttp::Request request;
    // Shards count from 1 here, the URLs from 0: shard 2 is the second entry, at index 1.
    request.server = urls.value(shard - 1).toUtf8();
    request.query = statement;
    request.settings = {{"allow_experimental_low_cardinality_type", "1"}};
    request.timeoutMs = 60000;
    QByteArray answer;
    if (http.post(request, &answer).failed())
        return QByteArray();
    return answer;
}

qint64 ClickHouseCluster::number(const QByteArray &statement, int shard) const
{
    const QByteArray answer = query(statement, shard).trimmed();
    bool ok = false;
    const qint64 value = answer.toLongLong(&ok);
    // A failed query arrives as empty text, which is no number, so it gives -1 too. A statement
    // whose real result may be -1 can't be told from a failure.
    return ok ? value : -1;
}
