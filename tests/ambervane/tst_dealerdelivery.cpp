#include "kivgoogledealer.h"
#include "kivtessarinedealer.h"
#include "localhttpserver.h"
#include "samplerecords.h"
#include "settingsstore.h"
#include "testenvironment.h"
#include "transportsettings.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char *const variables[] = {"AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL", "AMBERVANE_REPORT_URL",
                                 "AMBERVANE_JOURNAL", "AMBERVANE_OUTBOX"};

// Values that need encoding on the wire.
KivBag sample()
{
    KivBag r = SampleRecords::addressed("UA-1", "G-1", "Kiv Demo");
    r.eventType = "event";
    r.category = "File&Co";
    r.action = "Save";
    r.labels = QStringList{"a b", "ü"};
    r.dimension = "&cd1=z";
    return r;
}

void post(Kivdealer *dealer, const KivBag &report)
{
    QMetaObject::invokeMethod(dealer, "setData", Qt::AutoConnection, Q_ARG(KivBag, report));
}

QList<QByteArray> journalLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

} // namespace

// The dealers over the stand-in transport: what reaches a server, how the own dealer's retry
// rule meets the transport's answers with and without an outbox, and what a synchronous report
// costs its caller when the server is of no use.
class tst_DealerDelivery : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qRegisterMetaType<KivBag>("KivBag");
        LocalHttpServer::bypassProxies();
    }
    void init()
    {
        for (const char *variable : variables)
            qunsetenv(variable);
        TestEnvironment::clearSettings();
    }

    void googleRequests();
    void reportAttempts_data();
    void reportAttempts();
    void synchronousReportOnlyStores_data();
    void synchronousReportOnlyStores();
    void unwritableJournal();
};

void tst_DealerDelivery::googleRequests()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    qputenv("AMBERVANE_GA3_URL", server.url("/ga3"));
    qputenv("AMBERVANE_GA4_URL", server.url("/ga4"));
    QTemporaryDir home;
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(home.filePath("journal.jsonl")));

    KivGoogleDealer dealer;
    dealer.enableThread();
    post(&dealer, sample());
    QTRY_COMPARE(server.requests().size(), 2);
    QVERIFY(dealer.stopThread());

    QFile idFile(home.filePath("client_id"));
    QVERIFY(idFile.open(QIODevice::ReadOnly));
    const QByteArray cid = idFile.readAll().trimmed();
    QVERIFY(!cid.isEmpty());

    const LocalHttpServer::Request ga3 = server.requests().at(0);
    QCOMPARE(ga3.target, QByteArray("/ga3"));
    QCOMPARE(ga3.body,
             "v=1&t=event&tid=UA-1&cid=" + cid
                 + "&an=Kiv%20Demo&av=1.0&ec=File%26Co&ea=Save&el=a%20b_%C3%BC&cd1=z");
    const LocalHttpServer::Request ga4 = server.requests().at(1);
    QCOMPARE(ga4.target, QByteArray("/ga4"));
    // A collector of its own gets the dealer's query as a form, each value encoded on its
    // own: the "&" of the category is no separator.
    QCOMPARE(ga4.body,
             "v=2&cid=" + cid
                 + "&tid=G-1&ep.ts_productname=Kiv%20Demo&ep.ts_productversion=1.0"
                   "&ep.ts_category=File%26Co&ep.ts_action=Save&ep.ts_label1=a%20b"
                   "&ep.ts_label2=%C3%BC&en=File%26Co&ep.cd1=z");
    // Nothing of it was journalled.
    QVERIFY(journalLines(home.filePath("journal.jsonl")).isEmpty());
}

void tst_DealerDelivery::reportAttempts_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("outbox"); // false: a folder stands where its file should be
    QTest::addColumn<int>("requests"); // at least, with the outbox; exactly, without
    QTest::addColumn<bool>("accepted"); // the first report counts as handed over

    // Stored is handed over: the outbox tries again, or drops a rejected entry.
    QTest::newRow("answered 200") << 200 << true << 1 << true;
    QTest::newRow("answered 500, tried again later") << 500 << true << 2 << true;
    QTest::newRow("answered 404, rejected") << 404 << true << 1 << true;
    // Posted at once instead: the dealer's three attempts.
    QTest::newRow("no outbox, answered 200") << 200 << false << 1 << true;
    QTest::newRow("no outbox, answered 500") << 500 << false << 3 << false;
    QTest::newRow("no outbox, answered 404") << 404 << false << 3 << false;
}

void tst_DealerDelivery::reportAttempts()
{
    QFETCH(int, status);
    QFETCH(bool, outbox);
    QFETCH(int, requests);
    QFETCH(bool, accepted);
    LocalHttpServer server(LocalHttpServer::Answer, status);
    QVERIFY(server.listen());
    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));
    QTemporaryDir home;
    const QString outboxPath = home.filePath("outbox.sqlite");
    if (!outbox)
        QVERIFY(QDir().mkpath(outboxPath));
    qputenv("AMBERVANE_OUTBOX", QFile::encodeName(outboxPath));

    KivTessarineDealer dealer;
    dealer.init("Demo", "1.0", KivEntryInstall);
    dealer.enableThread();
    post(&dealer, sample());
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() >= requests, 10000);
    if (outbox && status == 500) {
        // The same entry each time.
        QCOMPARE(server.requests().at(1).idempotencyKey, server.requests().at(0).idempotencyKey);
    } else {
        // Long enough for a first retry of the outbox, had there been one.
        QTest::qWait(outbox ? 1500 : 100);
        QCOMPARE(server.requests().size(), requests);
    }
    QVERIFY(dealer.stopThread());

    const QByteArray expected = KivTessarineDealer::getReportData(
        sample(), {true, "PC", "PC", QString(), KivEntryInstall}, true);
    for (const LocalHttpServer::Request &request : server.requests()) {
        QCOMPARE(request.contentType, QByteArray("application/json"));
        QCOMPARE(request.body, expected);
    }
    QCOMPARE(KivSettingsStore::open().contains(KivSettingsStore::dateKey("Demo")), accepted);
}

void tst_DealerDelivery::synchronousReportOnlyStores_data()
{
    QTest::addColumn<int>("server"); // -1: nothing listens

    QTest::newRow("server down") << -1;
    QTest::newRow("server never answers") << int(LocalHttpServer::Stall);
}

void tst_DealerDelivery::synchronousReportOnlyStores()
{
    // Posted directly, a report to a server that never answers held its caller for seconds;
    // stored, it returns as soon as the entries are on disk.
    QFETCH(int, server);
    LocalHttpServer stalling(LocalHttpServer::Stall);
    QVERIFY(stalling.listen());
    const QByteArray base = server < 0
        ? "http://127.0.0.1:" + QByteArray::number(LocalHttpServer::freePort())
        : stalling.url("");
    qputenv("AMBERVANE_GA3_URL", base + "/ga3");
    qputenv("AMBERVANE_GA4_URL", base + "/ga4");
    qputenv("AMBERVANE_REPORT_URL", base + "/report");
    QTemporaryDir home;
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(home.filePath("journal.jsonl")));

    KivGoogleDealer google;
    KivTessarineDealer own;
    own.init("Demo", "1.0", KivEntryInstall);
    // A caller held by the request waits out its timeout at least; a slow build or a busy
    // machine may stretch a store (and the first-start date's sync to disk), never up to that.
    const qint64 boundMs = Ambervane::TransportSettings::defaultTimeoutMs / 2;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer clock;
        clock.start();
        google.setSyncData(sample());
        own.setSyncData(sample());
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed < boundMs, QByteArray::number(elapsed).constData());
    }
    QVERIFY(KivSettingsStore::open().contains(KivSettingsStore::dateKey("Demo")));
    QVERIFY(QFileInfo(home.filePath("outbox.sqlite")).isFile());
}

void tst_DealerDelivery::unwritableJournal()
{
    // The journal's folder is taken by a plain file, so every write fails: the report is
    // dropped after its attempts. Once the way is clear the next one is the run's first.
    QTemporaryDir home;
    const QString blocker = home.filePath("blocked");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString journal = blocker + "/journal.jsonl";
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(journal));

    KivTessarineDealer dealer;
    dealer.init("Demo", "1.0", KivEntryUpdate);
    dealer.setData(sample());
    QVERIFY(!KivSettingsStore::open().contains(KivSettingsStore::dateKey("Demo")));

    QVERIFY(QFile::remove(blocker));
    KivBag second = sample();
    second.action = "Second";
    dealer.setData(second);
    const QList<QByteArray> lines = journalLines(journal);
    QCOMPARE(lines.size(), 1);
    const QJsonObject line = QJsonDocument::fromJson(lines.at(0)).object();
    const QJsonObject document =
        QJsonDocument::fromJson(line.value("json").toString().toUtf8()).object();
    QCOMPARE(document.value("actions").toObject().value("event_action").toString(),
             QString("Second"));
    QCOMPARE(document.value("entry").toString(), QString("update"));
    QVERIFY(KivSettingsStore::open().contains(KivSettingsStore::dateKey("Demo")));
}

QTEST_GUILESS_MAIN(tst_DealerDelivery)
#include "tst_dealerdelivery.moc"
