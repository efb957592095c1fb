/*
 * Runs a fixed, hand-counted set of usage reports through a real collector process and compares
 * its HTTP answers with literals. initTestCase starts one collector per available store and sends
 * the identical session to each, by kivhost runs and by direct posts; the test functions
 * afterwards only read, so they depend on that session but not on each other. The kivhost reports
 * fall on the current day and the stored direct ones in May 2024, which splits the tables into
 * today and otherDays. A report added to the session changes the expected counts of several rows
 * and of health.
 */
#include "clickhousecluster.h"
#include "collectorprocess.h"
#include "documentbuilder.h"
#include "rawhttp.h"
#include "testenvironment.h"
#include "utctime.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <memory>

#ifndef KIVHOST_FILE
#    error "KIVHOST_FILE must name the built kivhost"
#endif

namespace {

// Waits go through here so that one factor stretches them in a slow environment, with the limits
// at the call sites left alone.
int scaled(int ms)
{
    return ms * TestEnvironment::timeScale();
}

// The installations of the reports posted directly, made on days of their own.
const QByteArray i4("00000000-0000-4000-8000-000000000004");
// i5 installs on 1 May and comes back on 8 May alone, so it counts for day_7 of its cohort but not
// for day_1 or day_30.
const QByteArray i5("00000000-0000-4000-8000-000000000005");
// i6 installs on 2 May, in a cohort of its own, and is back seven days later, on 9 May.
const QByteArray i6("00000000-0000-4000-8000-000000000006");

// One report as the own dealer makes its document, with the made-at time and installation the
// stand-in would send it with.
struct Direct
{
    // Sent as a header and not part of the document; it decides the UTC day on which the report is
    // counted.
    const char *madeAt;
    QByteArray installation; // empty: none
    const char *version;
    const char *category;
    const char *action;
    KivEntryKind entry; // KivEntryKind(-1): not a run's first report
    // Set for core function reports, where it also turns the event type into CoreFuncEvent. A row
    // that needs just a step passes nullptr here to reach the next member.
    const char *coreFunction = nullptr;
    int step = 0;
};

// Fills a record and a report state and lets DocumentBuilder write the JSON, so the direct posts
// follow the builder's format instead of a copy of it kept here. madeAt and installation are left
// out, since they travel as headers.
QByteArray documentOf(const Direct &report)
{
    KivBag record;
    record.productName = QStringLiteral("Atlas");
    record.productVersion = QLatin1String(report.version);
    record.category = QLatin1String(report.category);
    record.action = QLatin1String(report.action);
    record.eventType =
        report.coreFunction ? QStringLiteral("CoreFuncEvent") : QStringLiteral("event");
    if (report.coreFunction)
        record.coreFuncName = QLatin1String(report.coreFunction);
    record.funcStep = report.step;
    DocumentBuilder::ReportState state;
    state.isNew = true;
    state.brand = state.model = QStringLiteral("PC");
    state.entryKind = report.entry;
    // The last argument tells whether the report opens a run. An entry of -1 gives false: the
    // report then adds an event but no run, which is why the three reports of 8 May make two runs.
    return DocumentBuilder().build(record, state, int(report.entry) >= 0);
}

// A status other than 200 is logged with its body and not failed here. The object returned, empty
// when the body is no JSON object, then differs from the expected answer in the caller's QCOMPARE.
QJsonObject answer(int port, const QByteArray &target)
{
    const HttpReply reply = RawHttp::get(port, target);
    if (reply.status != 200)
        qWarning("%s: %d %s", target.constData(), reply.status, reply.body.constData());
    return QJsonDocument::fromJson(reply.body).object();
}

// Compact text, its keys sorted: equal answers are equal texts, and a difference shows.
QByteArray text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Parses the expected answer and writes it out again, so line breaks, indentation and key order in
// the literals don't matter. Array order survives, which means the sorting of versions, actions
// and steps is compared too. A typing error in a literal is logged, as it would otherwise look
// like a wrong answer.
QByteArray literal(const QString &expected)
{
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(expected.toUtf8(), &error).object();
    if (error.error != QJsonParseError::NoError)
        qWarning("expected answer is no JSON: %s", qPrintable(error.errorString()));
    return text(object);
}

} // namespace

// The whole path: the real plugin in kivhost, the stand-in's outbox posting over HTTP, a
// kivcollect on 127.0.0.1 with a store of its own, and reports posted directly with the
// made-at times of other days; every API answer equals the one worked out by hand.
class tst_CollectorEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void today_data();
    void today();
    void otherDays_data();
    void otherDays();
    void health();

private:
    // A collector over one of the stores, and the session sent to it.
    struct Target
    {
        // Doubles as the engine column of the test tables and as the key by which port() finds the
        // collector, so names must be unique.
        QByteArray name;
        std::unique_ptr<CollectorProcess> collector;
    };
    // The same session through kivhost and posted directly, to the target's collector.
    void session(const Target &target);
    // kivhost in the installation's own folders, its reports going to the collector.
    void host(const Target &target, const QString &installation, const QStringList &arguments);
    // Every row of a table, once for each store.
    void addRows(const char *name, const QByteArray &question, const QString &expected);
    int port(const QByteArray &engine) const;

    // Declared first and so destroyed last: the stores, server folders and installations beneath
    // it outlive the objects that use them.
    QTemporaryDir home;
    std::vector<Target> targets;
    // Both clusters stay null where ClickHouse is not installed. Members are destroyed in reverse
    // order, so the servers would go before the collectors if cleanupTestCase did not clear
    // targets first.
    std::unique_ptr<ClickHouseCluster> oneServer;
    std::unique_ptr<ClickHouseCluster> twoShards;
    // The UTC day, taken once after the wait for midnight; the rows keep to it even if the tests
    // themselves run past midnight.
    QString todayText;
};

// The targets must exist by now, which holds because Qt Test calls a _data function after
// initTestCase. With three stores the seven questions of today_data become 21 rows, named after
// their store, such as "clickhouse: versions".
void tst_CollectorEndToEnd::addRows(const char *name, const QByteArray &question,
                                    const QString &expected)
{
    for (const Target &target : targets)
        QTest::addRow("%s: %s", target.name.constData(), name)
            << target.name << question << expected;
}

// 0 stands for an unknown engine. The rows take their names from targets, so a lookup from a test
// function finds its collector.
int tst_CollectorEndToEnd::port(const QByteArray &engine) const
{
    for (const Target &target : targets) {
        if (target.name == engine)
            return target.collector->port();
    }
    return 0;
}

// Runs one kivhost process to its end. The folder depends on store and installation, so a second
// call with h1 finds what the first one left and counts as a start or an update, not as an
// install. A failed check returns from this helper alone, but it marks initTestCase as failed, and
// Qt Test then runs none of the test functions.
void tst_CollectorEndToEnd::host(const Target &target, const QString &installation,
                                 const QStringList &arguments)
{
    const QString folder =
        home.filePath("installations/" + QString::fromUtf8(target.name) + "/" + installation);
    QVERIFY(QDir().mkpath(folder + "/runtime"));
    // The XDG rules ask for a runtime directory that its owner alone can enter, and Qt looks at
    // its permissions.
    QFile::setPermissions(folder + "/runtime",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Taken out because values inherited from the developer's session could redirect the reports
    // or change the output matched below.
    for (const char *variable :
         {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL",
          "AMBERVANE_CONFIG", "AMBERVANE_OUTBOX", "QT_LOGGING_RULES"})
        environment.remove(variable);
    // Folders of its own keep what is stored for one installation apart from the other
    // installations and from the user's real files.
    environment.insert("XDG_CONFIG_HOME", folder + "/config");
    environment.insert("XDG_DATA_HOME", folder + "/data");
    environment.insert("XDG_CACHE_HOME", folder + "/cache");
    environment.insert("XDG_RUNTIME_DIR", folder + "/runtime");
    environment.insert("AMBERVANE_JOURNAL", folder + "/journal.jsonl");
    // The port is asked of the collector, so that has to be running before the first call.
    environment.insert("AMBERVANE_REPORT_URL",
                       QStringLiteral("http://127.0.0.1:%1/report").arg(target.collector->port()));
    // Keeps a proxy set in the surrounding environment from being used for the loopback address.
    environment.insert("no_proxy", "127.0.0.1");
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(KIVHOST_FILE, QStringList{"--ga3-tid=", "--ga4-tid="} + arguments);
    // False as well when kivhost could not be started, so a missing binary fails here.
    QVERIFY(process.waitForFinished(scaled(120000)));
    // Read once, because reading empties the buffer and the text serves two checks. In the pattern
    // below, \1 repeats the stored count: "5 records stored; 5 delivered" matches, "5 records
    // stored; 4 delivered" does not.
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    // An exit code has a meaning after a normal exit only, so both are checked.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             qPrintable(out + process.readAllStandardError()));
    // Every report delivered: the collector answered 200 for each.
    QVERIFY2(out.contains(QRegularExpression("outbox: (\\d+) records? stored; \\1 delivered, 0 "
                                             "rejected, 0 waiting")),
             qPrintable(out));
}

void tst_CollectorEndToEnd::initTestCase()
{
    QVERIFY(home.isValid());
    qputenv("no_proxy", "127.0.0.1,localhost");
    // The kivhost runs make their reports today, by the UTC day and by the plugin's local one:
    // not across a midnight of either.
    for (;;) {
        const QDateTime now = QDateTime::currentDateTime();
        const qint64 toUtcMidnight =
            now.toUTC().msecsTo(QDateTime(now.toUTC().date().addDays(1), QTime(0, 0), Qt::UTC));
        const qint64 toLocalMidnight = now.msecsTo(QDateTime(now.date().addDays(1), QTime(0, 0)));
        // Three minutes must be left to the nearer midnight. Started two minutes before one, the
        // loop sleeps in steps of a second until that midnight has passed.
        if (std::min(toUtcMidnight, toLocalMidnight) > 180000)
            break;
        QThread::msleep(1000);
    }
    todayText = UtcTime::dayText(UtcTime::dayOf(QDateTime::currentMSecsSinceEpoch()));

    // The same session into each store: SQLite, one ClickHouse server, two shards.
    const QStringList options{"--retain-days", "36500", "--rate", "0"};
    // In these options, 36500 days of retention let the reports of May 2024 in, which a short
    // limit would refuse as expired, and a rate of 0 turns off the limiter for the many posts from
    // one address.
    targets.push_back({"sqlite", std::make_unique<CollectorProcess>(home.filePath("sqlite"))});
    QVERIFY2(targets.back().collector->start(options),
             qPrintable(targets.back().collector->errorOutput()));
    if (ClickHouseCluster::installed()) {
        QString error;
        oneServer = std::make_unique<ClickHouseCluster>(home.filePath("clickhouse-one"), 1);
        QVERIFY2(oneServer->start(&error), qPrintable(error));
        twoShards = std::make_unique<ClickHouseCluster>(home.filePath("clickhouse-two"), 2);
        QVERIFY2(twoShards->start(&error), qPrintable(error));
        for (const auto &cluster :
             {qMakePair(QByteArray("clickhouse"), oneServer.get()),
              qMakePair(QByteArray("clickhouse, two shards"), twoShards.get())}) {
            // The name becomes a folder name without comma or spaces: "clickhouse, two shards"
            // turns into "clickhouse-two-shards", which also differs from the cluster's own
            // "clickhouse-two".
            targets.push_back(
                {cluster.first,
                 std::make_unique<CollectorProcess>(home.filePath(
                     QString::fromUtf8(cluster.first).replace(", ", "-").replace(' ', '-')))});
            // Inserts every 20 ms rather than every second: the session's outboxes send one
            // report at a time.
            const QString config =
                cluster.second->writeConfig("endtoend", {QStringLiteral("insert_interval = 20")});
            QVERIFY2(
                targets.back().collector->start(options
                                                + QStringList{"--config", config, "--store",
                                                              cluster.second->store("endtoend")}),
                qPrintable(targets.back().collector->errorOutput()));
        }
    } else if (ClickHouseCluster::required()) {
        // Where ClickHouse is demanded, its absence must fail the test, or a run on SQLite alone
        // would pass for a complete one.
        QFAIL("clickhouse-server is not installed, and KIV_REQUIRE_CLICKHOUSE=1 asks for the "
              "answers on ClickHouse: apt-get install clickhouse-server");
    } else {
        qWarning("clickhouse-server is not installed: the answers are checked on SQLite only");
    }
    for (const Target &target : targets)
        session(target);
}

// The order of the kivhost calls is part of the data: h1 first appears with 1.0, starts again with
// 1.0 and then comes with 1.1, which yields one install, one plain start and one update. The
// collector needs an empty store, since the expected counts include nothing older.
void tst_CollectorEndToEnd::session(const Target &target)
{
    // Hides the member function of the same name, hence this->host inside, and fixes the target
    // for the calls below.
    const auto host = [&](const QString &installation, const QStringList &arguments) {
        this->host(target, installation, arguments);
    };
    CollectorProcess *collector = target.collector.get();

    // Through the plugin: three runs of one installation (install, start, update), an install
    // of a second, and a third installation of another product.
    host("h1", {"--product",
                "Atlas",
                "--version",
                "1.0",
                "report",
                "category=File",
                "action=Open",
                "core",
                "start",
                "name=Export",
                "core",
                "end",
                "name=Export",
                "report",
                "category=Wizard",
                "action=Next",
                "step=1",
                "report",
                "category=Wizard",
                "action=Next",
                "step=2"});
    // This start of Export has no end, so today's Export shows 2 starts, 1 end and a completion
    // rate of 0.5.
    host("h1",
         {"--product", "Atlas", "--version", "1.0", "report", "category=File", "action=Save",
          "core", "start", "name=Export"});
    // The new version number makes this run an update. Its step 1 is the second from h1, so step 1
    // ends at 3 events from 2 installations.
    host("h1",
         {"--product", "Atlas", "--version", "1.1", "report", "category=Wizard", "action=Next",
          "step=1"});
    // h2 is new, so its 1.1 is an install and not an update. It alone goes on to step 3.
    host("h2", {"--product",       "Atlas",           "--version",   "1.1",    "core",
                "start",           "name=Import",     "core",        "end",    "name=Import",
                "report",          "category=Wizard", "action=Next", "step=1", "report",
                "category=Wizard", "action=Next",     "step=2",      "report", "category=Wizard",
                "action=Next",     "step=3"});
    // Another product: its single event appears in the Borealis answer and must stay out of those
    // for Atlas.
    host("h3",
         {"--product", "Borealis", "--version", "3.0", "report", "category=View", "action=Zoom"});

    // Posted directly, as the stand-in posts them, on other days by their made-at time.
    const KivEntryKind none = KivEntryKind(-1);
    // The made-at times carry the cases. i4 returns 1, 7 and 30 days after 1 May, its last report
    // lies on the final millisecond of a day, and 12:00 at +02:00 is 10:00 UTC on 2 May. The last
    // row has no installation: it adds to events and runs but not to active_installations.
    const Direct direct[] = {
        {"2024-05-01T08:00:00.000Z", i4, "1.0", "File", "Open", KivEntryInstall},
        {"2024-05-02T08:00:00.000Z", i4, "1.0", "File", "Open", KivEntryIcon},
        {"2024-05-08T08:00:00.000Z", i4, "1.0", "BigdataBasic", "CoreFuncStart", KivEntryIcon,
         "Render"},
        {"2024-05-08T08:01:00.000Z", i4, "1.0", "BigdataBasic", "CoreFuncEnd", none, "Render"},
        {"2024-05-31T23:59:59.999Z", i4, "1.1", "File", "Open", KivEntryUpdate},
        {"2024-05-01T09:00:00.000Z", i5, "1.0", "Wizard", "Next", KivEntryInstall, nullptr, 1},
        {"2024-05-01T09:01:00.000Z", i5, "1.0", "Wizard", "Next", none, nullptr, 2},
        {"2024-05-08T00:00:00.000Z", i5, "1.0", "Wizard", "Next", KivEntryIcon, nullptr, 1},
        {"2024-05-02T12:00:00.000+02:00", i6, "1.0", "File", "Save", KivEntryInstall},
        {"2024-05-09T10:00:00.000Z", i6, "1.0", "File", "Save", KivEntryIcon},
        {"2024-05-01T10:00:00.000Z", QByteArray(), "1.0", "File", "Open", KivEntryIcon},
    };
    QByteArray firstKey;
    for (const Direct &report : direct) {
        // A fresh key per report, as a repeated one is answered with "duplicate"; the first is
        // kept for the repeat below.
        const QByteArray key = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        if (firstKey.isEmpty())
            firstKey = key;
        const HttpReply reply =
            RawHttp::post(collector->port(), documentOf(report),
                          RawHttp::reportHeaders(key, report.madeAt, report.installation));
        QVERIFY2(reply.status == 200 && reply.body == "stored\n", reply.body.constData());
    }
    // The outbox's retry of the first: settled, not stored again.
    QCOMPARE(RawHttp::post(collector->port(), documentOf(direct[0]),
                           RawHttp::reportHeaders(firstKey, direct[0].madeAt, i4))
                 .body,
             QByteArray("duplicate\n"));
    // Refused: made ahead of the collector's clock, and a document without actions.
    const QByteArray ahead =
        QDateTime::currentDateTimeUtc().addDays(2).toString(Qt::ISODateWithMs).toLatin1();
    // The document is valid and the key is new, so the time two days ahead is the one ground for
    // the 400.
    QCOMPARE(RawHttp::post(collector->port(), documentOf(direct[0]),
                           RawHttp::reportHeaders("ahead", ahead, i4))
                 .status,
             400);
    // health counts this one as missing_field, beside the made_at_future of the post above.
    QCOMPARE(RawHttp::post(collector->port(), R"({"product":"Atlas","product_version":"1.0"})",
                           RawHttp::reportHeaders("no-actions"))
                 .status,
             400);
}

void tst_CollectorEndToEnd::cleanupTestCase()
{
    for (Target &target : targets)
        QVERIFY2(target.collector->stop(), qPrintable(target.collector->errorOutput()));
    // Destroys the collectors while the ClickHouse servers they were started with still exist.
    targets.clear();
}

void tst_CollectorEndToEnd::today_data()
{
    QTest::addColumn<QByteArray>("engine");
    QTest::addColumn<QByteArray>("question"); // the query after /api/v1/, today as TODAY
    QTest::addColumn<QString>("expected"); // the answer, today as TODAY

    // The 13 events are 8 from h1 (5, 2 and 1 by run) and 5 from h2. Four runs make two first
    // starts, because h1 started three times on the same day.
    addRows("overview", QByteArray("overview?product=Atlas&from=TODAY&to=TODAY"),
            QStringLiteral(R"({"product":"Atlas","days":[{"day":"TODAY",
        "active_installations":2,"runs":4,"first_starts":2,"installs":2,"updates":1,"events":13}]})"));
    addRows("overview of the other product",
            QByteArray("overview?product=Borealis&from=TODAY&to=TODAY"),
            QStringLiteral(R"({"product":"Borealis","days":[{"day":"TODAY",
        "active_installations":1,"runs":1,"first_starts":1,"installs":1,"updates":0,"events":1}]})"));
    // h1 used both versions today and counts under each: 1.0 has its 5 + 2 reports, 1.1 has its
    // last one and the 5 of h2.
    addRows("versions", QByteArray("versions?product=Atlas&from=TODAY&to=TODAY"),
            QStringLiteral(R"({"product":"Atlas","days":[{"day":"TODAY","versions":[
        {"version":"1.1","active_installations":2,"events":6},
        {"version":"1.0","active_installations":1,"events":7}]}]})"));
    // Both lists come out alike, as the order by events agrees here with the one by installations.
    // Wizard/Next has 3 events from h1 and 3 from h2.
    addRows("actions", QByteArray("actions?product=Atlas&from=TODAY&to=TODAY"),
            QStringLiteral(R"({"product":"Atlas",
        "by_events":[
            {"category":"Wizard","action":"Next","events":6,"installations":2},
            {"category":"BigdataBasic","action":"CoreFuncStart","events":3,"installations":2},
            {"category":"BigdataBasic","action":"CoreFuncEnd","events":2,"installations":2},
            {"category":"File","action":"Open","events":1,"installations":1},
            {"category":"File","action":"Save","events":1,"installations":1}],
        "by_installations":[
            {"category":"Wizard","action":"Next","events":6,"installations":2},
            {"category":"BigdataBasic","action":"CoreFuncStart","events":3,"installations":2},
            {"category":"BigdataBasic","action":"CoreFuncEnd","events":2,"installations":2},
            {"category":"File","action":"Open","events":1,"installations":1},
            {"category":"File","action":"Save","events":1,"installations":1}]})"));
    addRows("core functions", QByteArray("core-functions?product=Atlas&from=TODAY&to=TODAY"),
            QStringLiteral(R"({"product":"Atlas","core_functions":[
        {"name":"Export","starts":2,"ends":1,"completion_rate":0.5,"installations":1},
        {"name":"Import","starts":1,"ends":1,"completion_rate":1,"installations":1}]})"));
    addRows("steps", QByteArray("steps?product=Atlas&category=Wizard&from=TODAY&to=TODAY"),
            QStringLiteral(R"({"product":"Atlas","category":"Wizard","steps":[
        {"step":1,"installations":2,"events":3},
        {"step":2,"installations":2,"events":2},
        {"step":3,"installations":1,"events":1}]})"));
    // The days 1, 7 and 30 after today are still to come, so the answer holds null there and not a
    // count of 0.
    addRows("retention, not known yet", QByteArray("retention?product=Atlas&from=TODAY&to=TODAY"),
            QStringLiteral(R"({"product":"Atlas","cohorts":[{"day":"TODAY","installations":2,
        "day_1":null,"day_7":null,"day_30":null}]})"));
}

void tst_CollectorEndToEnd::today()
{
    QFETCH(QByteArray, engine);
    QFETCH(QByteArray, question);
    QFETCH(QString, expected);
    // QFETCH makes local copies, so replacing TODAY in them leaves the row's data as it was.
    const QByteArray target = "/api/v1/" + question.replace("TODAY", todayText.toLatin1());
    QCOMPARE(text(answer(port(engine), target)), literal(expected.replace("TODAY", todayText)));
}

void tst_CollectorEndToEnd::otherDays_data()
{
    QTest::addColumn<QByteArray>("engine");
    QTest::addColumn<QByteArray>("question");
    QTest::addColumn<QString>("expected");

    // On 1 May the report without an installation makes the third run and the third first start,
    // while active_installations stays at 2.
    addRows("overview, days one and two",
            QByteArray("overview?product=Atlas&from=2024-05-01&to=2024-05-02"),
            QStringLiteral(R"({"product":"Atlas","days":[
        {"day":"2024-05-01","active_installations":2,"runs":3,"first_starts":3,"installs":2,"updates":0,"events":4},
        {"day":"2024-05-02","active_installations":2,"runs":2,"first_starts":2,"installs":1,"updates":0,"events":2}]})"));
    // A day without reports is still listed, with zeros. On 8 May i4 sends the start and end of a
    // core function in one run and i5 sends a step: 3 events, 2 runs.
    addRows("overview, a week on",
            QByteArray("overview?product=Atlas&from=2024-05-07&to=2024-05-09"),
            QStringLiteral(R"({"product":"Atlas","days":[
        {"day":"2024-05-07","active_installations":0,"runs":0,"first_starts":0,"installs":0,"updates":0,"events":0},
        {"day":"2024-05-08","active_installations":2,"runs":2,"first_starts":2,"installs":0,"updates":0,"events":3},
        {"day":"2024-05-09","active_installations":1,"runs":1,"first_starts":1,"installs":0,"updates":0,"events":1}]})"));
    // 23:59:59.999 UTC belongs to 31 May; a time rounded up to the second would move the event to
    // 1 June.
    addRows("overview, the last millisecond of May",
            QByteArray("overview?product=Atlas&from=2024-05-31&to=2024-06-01"),
            QStringLiteral(R"({"product":"Atlas","days":[
        {"day":"2024-05-31","active_installations":1,"runs":1,"first_starts":1,"installs":0,"updates":1,"events":1},
        {"day":"2024-06-01","active_installations":0,"runs":0,"first_starts":0,"installs":0,"updates":0,"events":0}]})"));
    addRows("versions", QByteArray("versions?product=Atlas&from=2024-05-30&to=2024-05-31"),
            QStringLiteral(R"({"product":"Atlas","days":[
        {"day":"2024-05-30","versions":[]},
        {"day":"2024-05-31","versions":[{"version":"1.1","active_installations":1,"events":1}]}]})"));
    // File/Open has three events of i4 and one without an installation, hence 4 events but 1
    // installation. All three rows tie on installations, so events settle the second list; limit=3
    // cuts off the two core function actions.
    addRows("actions, top three",
            QByteArray("actions?product=Atlas&from=2024-05-01&to=2024-05-31&limit=3"),
            QStringLiteral(R"({"product":"Atlas",
        "by_events":[
            {"category":"File","action":"Open","events":4,"installations":1},
            {"category":"Wizard","action":"Next","events":3,"installations":1},
            {"category":"File","action":"Save","events":2,"installations":1}],
        "by_installations":[
            {"category":"File","action":"Open","events":4,"installations":1},
            {"category":"Wizard","action":"Next","events":3,"installations":1},
            {"category":"File","action":"Save","events":2,"installations":1}]})"));
    addRows("core functions",
            QByteArray("core-functions?product=Atlas&from=2024-05-01&to=2024-05-31"),
            QStringLiteral(R"({"product":"Atlas","core_functions":[
        {"name":"Render","starts":1,"ends":1,"completion_rate":1,"installations":1}]})"));
    addRows("steps",
            QByteArray("steps?product=Atlas&category=Wizard&from=2024-05-01&to=2024-05-31"),
            QStringLiteral(R"({"product":"Atlas","category":"Wizard","steps":[
        {"step":1,"installations":1,"events":2},
        {"step":2,"installations":1,"events":1}]})"));
    // The cohort of 1 May is i4 and i5: i4 alone is back on 2 May (0.5), both on 8 May (1), i4
    // alone on 31 May (0.5). i6 forms the cohort of 2 May and is back on 9 May. An empty cohort
    // has a share of null, as there is nothing to divide by.
    addRows("retention", QByteArray("retention?product=Atlas&from=2024-05-01&to=2024-05-03"),
            QStringLiteral(R"({"product":"Atlas","cohorts":[
        {"day":"2024-05-01","installations":2,"day_1":{"returned":1,"share":0.5},
         "day_7":{"returned":2,"share":1},"day_30":{"returned":1,"share":0.5}},
        {"day":"2024-05-02","installations":1,"day_1":{"returned":0,"share":0},
         "day_7":{"returned":1,"share":1},"day_30":{"returned":0,"share":0}},
        {"day":"2024-05-03","installations":0,"day_1":{"returned":0,"share":null},
         "day_7":{"returned":0,"share":null},"day_30":{"returned":0,"share":null}}]})"));
    // An unknown product gets the ordinary answer with zeros rather than an error.
    addRows(
        "no such product", QByteArray("overview?product=Nothing&from=2024-05-01&to=2024-05-01"),
        QStringLiteral(
            R"({"product":"Nothing","days":[{"day":"2024-05-01","active_installations":0,"runs":0,
        "first_starts":0,"installs":0,"updates":0,"events":0}]})"));
}

void tst_CollectorEndToEnd::otherDays()
{
    QFETCH(QByteArray, engine);
    QFETCH(QByteArray, question);
    QFETCH(QString, expected);
    QCOMPARE(text(answer(port(engine), "/api/v1/" + question)), literal(expected));
}

// The counters cover the entire session, so a post added to another test function would change
// them here.
void tst_CollectorEndToEnd::health()
{
    for (const Target &target : targets) {
        const int port = target.collector->port();
        // 14 documents through the plugin (8, 5 and 1), 11 posted directly, one copy, two
        // refused.
        QJsonObject counts = answer(port, "/api/v1/health");
        // The size differs from store to store, so it is checked for being above 0 and then taken
        // out of the comparison. A missing member reads as 0 and fails too.
        QVERIFY2(counts.value("store_bytes").toDouble() > 0, target.name.constData());
        counts.remove("store_bytes");
        QCOMPARE(text(counts), literal(R"({"accepted":25,"duplicates":1,
            "rejected":{"made_at_future":1,"missing_field":1}})"));
        // The 24 Atlas events are 13 of today and 11 posted directly; the duplicate and the
        // refused posts add nothing.
        const QJsonObject products = answer(port, "/api/v1/products");
        QCOMPARE(text(products),
                 literal(QStringLiteral(R"({"products":[
            {"product":"Atlas","events":24,"first_day":"2024-05-01","last_day":"TODAY"},
            {"product":"Borealis","events":1,"first_day":"TODAY","last_day":"TODAY"}]})")
                             .replace("TODAY", todayText)));
    }
}

// A QCoreApplication is enough, as nothing is drawn. The .moc file is included because the
// Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(tst_CollectorEndToEnd)
#include "tst_collectorendtoend.moc"
