/*
 * Puts real collectors between streaming clients and a real two-shard ClickHouse, breaks one part
 * midway, and compares three views: the labels made, the labels still in the outboxes and the rows
 * stored. The cluster is started once in initTestCase(); each test then takes a database name of
 * its own, starts two collectors over it and lets the clients stream to both. Faults are timed by
 * the stored row count, so they fall while reports are still on their way.
 */
#include "clickhousecluster.h"
#include "collectorprocess.h"
#include "outboxclients.h"
#include "rawhttp.h"
#include "testenvironment.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

int scaled(int ms)
{
    return ms * TestEnvironment::timeScale();
}

} // namespace

// Two collectors in front of a two-shard ClickHouse cluster, four installations streaming
// through the stand-in's real outbox: a shard that goes down makes the collectors answer 503
// with Retry-After, and once it is back every report is stored once; a collector killed with
// SIGKILL loses no report it answered 200 for.
class tst_ClickHouseFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void shardDownWhileReportsStream();
    void collectorKilledWhileReportsStream();

private:
    // Two collectors over the database, inserting every few milliseconds: an outbox sends one
    // report at a time.
    bool startCollectors(const QByteArray &database);
    // Valid only after startCollectors(), as the ports are known once the collectors listen.
    QStringList reportUrls() const;
    // The text in how goes into the SELECT as it is, so it may be any aggregate over the events,
    // such as uniqExact(key).
    qint64 stored(const QByteArray &database, const char *how = "count()") const;

    // Members are destroyed in reverse order: the collectors end first, then the cluster, and the
    // folder both use goes last.
    QTemporaryDir home;
    std::unique_ptr<ClickHouseCluster> cluster;
    std::vector<std::unique_ptr<CollectorProcess>> collectors;
    // Kept from startCollectors() so that a killed collector can be started again with the very
    // same arguments.
    QStringList options;
};

void tst_ClickHouseFaults::initTestCase()
{
    QVERIFY(home.isValid());
    qputenv("no_proxy", "127.0.0.1,localhost");
    if (!ClickHouseCluster::installed()) {
        if (ClickHouseCluster::required())
            QFAIL("clickhouse-server is not installed, and KIV_REQUIRE_CLICKHOUSE=1 asks for "
                  "these tests: apt-get install clickhouse-server");
        // A skip in initTestCase() skips the tests that follow as well, so they need no check of
        // their own for the cluster.
        QSKIP("clickhouse-server is not installed: the cluster's faults are not tried");
    }
    cluster = std::make_unique<ClickHouseCluster>(home.filePath("cluster"), 2);
    QString error;
    QVERIFY2(cluster->start(&error), qPrintable(error));
}

// Both collectors get the same configuration and store but a folder each. The options follow the
// arguments CollectorProcess::start() sets itself, so the command line carries --store twice, the
// cluster's last.
bool tst_ClickHouseFaults::startCollectors(const QByteArray &database)
{
    // Destroying the collectors of the test before kills any that a failed check left running.
    collectors.clear();
    const QString config = cluster->writeConfig(database, {QStringLiteral("insert_interval = 10")});
    options = QStringList{"--rate", "0", "--config", config, "--store", cluster->store(database)};
    for (int i = 0; i < 2; ++i) {
        collectors.push_back(std::make_unique<CollectorProcess>(home.filePath(
            QStringLiteral("%1-collector%2").arg(QString::fromUtf8(database)).arg(i))));
        if (!collectors.back()->start(options)) {
            qWarning("%s", qPrintable(collectors.back()->errorOutput()));
            return false;
        }
    }
    return true;
}

QStringList tst_ClickHouseFaults::reportUrls() const
{
    QStringList urls;
    for (const auto &collector : collectors)
        urls.append(QStringLiteral("http://127.0.0.1:%1/report").arg(collector->port()));
    return urls;
}

// A failed query gives -1, which lies below every threshold, so a waiting loop simply asks again.
qint64 tst_ClickHouseFaults::stored(const QByteArray &database, const char *how) const
{
    return cluster->number(QByteArray("SELECT ") + how + " FROM " + database + ".events");
}

// Goes through outage and recovery with 4 times 2500, so 10000 reports. Shard 2 is the one killed
// because query() and number() ask the first server unless told otherwise. During the outage the
// refused reports have to stay in the outboxes; after it they have to arrive without loss or
// double rows.
void tst_ClickHouseFaults::shardDownWhileReportsStream()
{
    constexpr int clients = 4;
    constexpr int perClient = 2500;
    const QByteArray database = "shard_down";
    QVERIFY(startCollectors(database));
    OutboxClients installations(home.filePath("shard-down"), clients, perClient);
    QVERIFY(installations.start(reportUrls()));
    QVERIFY(
        TestEnvironment::waitUntil([&] { return stored(database) >= 1000; }, scaled(120000), 50));

    // Down in the middle: every batch holds rows for both shards, so every insert fails.
    QVERIFY(cluster->killShard(2));
    const qint64 storedWhenDown = stored(database);
    // If all 10000 were stored already, no report would meet the outage and the checks below would
    // prove nothing.
    QVERIFY2(storedWhenDown < clients * perClient, "the shard went down too late to show anything");
    QVERIFY2(TestEnvironment::waitUntil(
                 [&] {
                     // Both must have refused something. Each serves two of the four clients, so
                     // each has reports coming in; a collector that gives no health answer counts
                     // as 0 and is asked again.
                     for (const auto &collector : collectors) {
                         if (RawHttp::health(collector->port())
                                 .value("rejected")
                                 .toObject()
                                 .value("store_unavailable")
                                 .toInt()
                             == 0)
                             return false;
                     }
                     return true;
                 },
                 scaled(30000), 50),
             "a collector did not answer 503");
    // An answer of the moment, with its Retry-After.
    const HttpReply refused = RawHttp::post(
        collectors.front()->port(),
        R"({"product":"Durable","product_version":"1.0","actions":{"event_category":"Probe"}})",
        RawHttp::reportHeaders("probe-while-down"));
    QCOMPARE(refused.status, 503);
    QCOMPARE(refused.headers.value("retry-after"), QByteArray("1"));
    // Gives the clients time to try again, so that the check next sees reports which outlast
    // repeated refusals.
    QTest::qWait(2000);
    QVERIFY(installations.waiting().size() > 0);

    QString error;
    QVERIFY2(cluster->startShard(2, &error), qPrintable(error));
    // The outboxes deliver everything, and every report is stored once.
    QVERIFY2(TestEnvironment::waitUntil([&] { return installations.allDelivered(); },
                                        scaled(180000), 50),
             qPrintable(installations.state()));
    // The checks complete one another: 10000 distinct keys mean nothing is lost, 10000 rows after
    // FINAL's merging mean no key is left on two rows, and 10000 distinct labels mean that no
    // report took another's place.
    QCOMPARE(stored(database, "uniqExact(key)"), qint64(clients * perClient));
    QCOMPARE(cluster->number("SELECT count() FROM " + database + ".events FINAL"),
             qint64(clients * perClient));
    QCOMPARE(stored(database, "uniqExact(labels)"), qint64(clients * perClient));
    // The clients end first, while the collectors still answer whatever they flush. Only then are
    // the collectors stopped, and each must exit with 0.
    QVERIFY(installations.finish());
    for (const auto &collector : collectors)
        QVERIFY2(collector->stop(), qPrintable(collector->errorOutput()));
}

// Only the first collector dies; clients 1 and 3 go on through the second. Lost reports are looked
// for before the restart, since afterwards a client could deliver again and hide a loss.
void tst_ClickHouseFaults::collectorKilledWhileReportsStream()
{
    constexpr int clients = 4;
    constexpr int perClient = 1000;
    const QByteArray database = "collector_killed";
    QVERIFY(startCollectors(database));
    OutboxClients installations(home.filePath("collector-killed"), clients, perClient);
    QVERIFY(installations.start(reportUrls()));
    QVERIFY(
        TestEnvironment::waitUntil([&] { return stored(database) >= 500; }, scaled(120000), 50));
    // The reference stays valid to the end, because the vector is not changed again in this test.
    CollectorProcess &killed = *collectors.front();
    const int port = killed.port();
    killed.kill();
    QVERIFY2(stored(database) < clients * perClient, "the kill came too late to show anything");

    // Every report a client saw a 200 for has left its outbox; each must be in the store.
    const QSet<QString> acknowledged = installations.all() - installations.waiting();
    QVERIFY(!acknowledged.isEmpty());
    // Asked after the outboxes were read. The other way round, a report delivered between the two
    // reads would be gone from its outbox yet absent from the older answer, and would count as
    // missing.
    const QList<QByteArray> lines =
        cluster->query("SELECT DISTINCT labels FROM " + database + ".events").split('\n');
    // A label comes back as an array's text, such as ["c0-5"], which is why the search below adds
    // brackets and quotes. The empty piece after a final line break matches no label.
    QSet<QString> labels;
    for (const QByteArray &line : lines)
        labels.insert(QString::fromUtf8(line));
    int missing = 0;
    for (const QString &label : acknowledged)
        missing += labels.contains("[\"" + label + "\"]") ? 0 : 1;
    QCOMPARE(missing, 0);

    // Back on its port: the outboxes deliver the rest, each report once.
    QVERIFY2(killed.start(options, port), qPrintable(killed.errorOutput()));
    QVERIFY2(TestEnvironment::waitUntil([&] { return installations.allDelivered(); },
                                        scaled(120000), 50),
             qPrintable(installations.state()));
    // All 4000 reports, those resent after the kill included, must come to one row per key.
    QCOMPARE(stored(database, "uniqExact(key)"), qint64(clients * perClient));
    QCOMPARE(cluster->number("SELECT count() FROM " + database + ".events FINAL"),
             qint64(clients * perClient));
    QVERIFY(installations.finish());
    for (const auto &collector : collectors)
        QVERIFY2(collector->stop(), qPrintable(collector->errorOutput()));
}

// Runs with a QCoreApplication, so no display is needed, while qWait and QProcess still have their
// event loop.
QTEST_GUILESS_MAIN(tst_ClickHouseFaults)
#include "tst_clickhousefaults.moc"
