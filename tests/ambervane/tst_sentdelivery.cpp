#include "exportobjptr.h"
#include "localhttpserver.h"
#include "sentrecordexports.h"
#include "testenvironment.h"
#include "transportsandbox.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <memory>
#include <thread>

namespace {

constexpr int ok = 0;

int scaled(int ms)
{
    return ms * TestEnvironment::timeScale();
}

struct Entry
{
    QString sentAt;
    QString operation;
    QString destination;
    QString body;
};

void collect(void *context, const char *sentAt, const char *operation, const char *destination,
             const char *body)
{
    static_cast<QVector<Entry> *>(context)->append(
        {QString::fromUtf8(sentAt), QString::fromUtf8(operation), QString::fromUtf8(destination),
         QString::fromUtf8(body)});
}

// The record through the library's entry points, as the plugin reads it.
QVector<Entry> record(int *answer = nullptr)
{
    QVector<Entry> entries;
    const int count = AmbervaneVisitSent(collect, &entries);
    if (answer)
        *answer = count;
    return entries;
}

bool recordHolds(int count)
{
    return serveUntil([count] { return record().size() >= count; }, scaled(20000));
}

QString shown(const LocalHttpServer &server, const QByteArray &path)
{
    return QString::fromUtf8(server.url(path));
}

} // namespace

// What the transport notes of its deliveries, end to end against servers on 127.0.0.1 this
// test starts: the sender's deliveries and the posts made at once, each noted once, newest
// first, as the server received it but never with the API secret; what was not delivered is
// not noted; journal mode sends nothing and notes nothing; the entry points read, erase and
// say when no record is kept.
class tst_SentDelivery : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { LocalHttpServer::bypassProxies(); }
    void init();
    void cleanup() { sandbox.reset(); }

    void outboxDeliveriesNoted();
    void onlyDeliveredNoted();
    void directPostsNoted();
    void journalNotesNothing();
    void entryPoints();

private:
    QString recordPath() const { return sandbox->filePath(QStringLiteral("sent.jsonl")); }
    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_SentDelivery::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
}

void tst_SentDelivery::outboxDeliveriesNoted()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    const QByteArray secret("Sec-r3t_7");
    qputenv("AMBERVANE_GA3_URL", server.url("/ga3"));
    qputenv("AMBERVANE_GA4_URL", server.url("/mp/collect"));
    qputenv("AMBERVANE_GA4_API_SECRET", secret);
    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));

    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    // One at a time, each delivered before the next: the record's order is known.
    QCOMPARE(object->sendReportJson("{\"n\":1}"), ok);
    QVERIFY(recordHolds(1));
    QCOMPARE(object->sendGa4Hit("&tid=G-7&ep.ts_productname=P&ep.ts_productversion=1&"
                                "ep.ts_category=File&ep.ts_action=Save&en=File"),
             ok);
    QVERIFY(recordHolds(2));
    QCOMPARE(object->sendGa3Event("UA-7", "P", "1", "File", "Open", "menu", ""), ok);
    QVERIFY(recordHolds(3));

    const QVector<LocalHttpServer::Request> requests = server.requests();
    QCOMPARE(requests.size(), 3);
    const QVector<Entry> entries = record();
    QCOMPARE(entries.size(), 3);
    // Newest first, each as the server received it.
    const QStringList operations{entries[0].operation, entries[1].operation, entries[2].operation};
    QCOMPARE(operations,
             QStringList({QStringLiteral("sendGa3Event"), QStringLiteral("sendGa4Hit"),
                          QStringLiteral("sendReportJson")}));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(entries[i].body.toUtf8(), requests[2 - i].body);
    QCOMPARE(entries[0].destination, shown(server, "/ga3"));
    QCOMPARE(entries[1].destination, shown(server, "/mp/collect?measurement_id=G-7"));
    QCOMPARE(entries[2].destination, shown(server, "/report"));
    // The secret went to the server, and nowhere into the record.
    QVERIFY(requests[1].target.contains("api_secret=" + secret));
    QFile file(recordPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains(secret));
    QVERIFY(entries[0].sentAt >= entries[1].sentAt && entries[1].sentAt >= entries[2].sentAt);
    QVERIFY(QDateTime::fromString(entries[0].sentAt, Qt::ISODateWithMs).isValid());
}

void tst_SentDelivery::onlyDeliveredNoted()
{
    // The first answer 400 (rejected), the second 503 and then 200 (one entry, tried twice).
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.script("/report",
                  {LocalHttpServer::Reply(400), LocalHttpServer::Reply(503, "0"),
                   LocalHttpServer::Reply(200)});
    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    QCOMPARE(object->sendReportJson("{\"n\":\"rejected\"}"), ok);
    QVERIFY(serveUntil([&] { return server.requests().size() == 1; }, scaled(20000)));
    QCOMPARE(object->sendReportJson("{\"n\":\"retried\"}"), ok);
    QVERIFY(serveUntil([&] { return server.requests().size() == 3; }, scaled(20000)));
    QVERIFY(recordHolds(1));
    // A moment for anything noted late.
    serveUntil([] { return false; }, 200);
    const QVector<Entry> entries = record();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().body, QStringLiteral("{\"n\":\"retried\"}"));
}

void tst_SentDelivery::directPostsNoted()
{
    // An outbox setting that names no database: no outbox, so every send posts at once.
    const QString notAnOutbox = sandbox->filePath(QStringLiteral("letter.txt"));
    QFile letter(notAnOutbox);
    QVERIFY(letter.open(QIODevice::WriteOnly));
    letter.write("not a database\n");
    letter.close();
    qputenv("AMBERVANE_OUTBOX", QFile::encodeName(notAnOutbox));

    LocalHttpServer server;
    QVERIFY(server.listen());
    server.script("/report", {LocalHttpServer::Reply(200), LocalHttpServer::Reply(500)});
    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);

    // The post blocks its thread (a dealer's, in the plugin): made on another one, while this
    // one serves.
    const auto post = [&object](const char *json) {
        std::atomic<int> result{-1};
        std::thread poster([&] { result = object->sendReportJson(json); });
        serveUntil([&] { return result.load() != -1; }, scaled(5000));
        poster.join();
        return result.load();
    };
    QCOMPARE(post("{\"n\":\"direct\"}"), ok);
    QCOMPARE(post("{\"n\":\"failed\"}"), 5); // the server answered 500
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(!QFileInfo::exists(sandbox->filePath(QStringLiteral("outbox.sqlite"))));
    const QVector<Entry> entries = record();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().operation, QStringLiteral("sendReportJson"));
    QCOMPARE(entries.first().destination, shown(server, "/report"));
    QCOMPARE(entries.first().body.toUtf8(), server.requests().first().body);
}

void tst_SentDelivery::journalNotesNothing()
{
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    QCOMPARE(object->sendReportJson("{\"n\":1}"), ok);
    QCOMPARE(object->sendGa4Hit("&tid=G-1&en=x"), ok);
    QVERIFY(QFileInfo::exists(sandbox->journalPath()));
    // Nothing left the machine: the journal is all there is.
    int answer = -2;
    QVERIFY(record(&answer).isEmpty());
    QCOMPARE(answer, 0);
    QVERIFY(!QFileInfo::exists(recordPath()));
}

void tst_SentDelivery::entryPoints()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));
    qputenv("AMBERVANE_SENT_RECORD_ENTRIES", "2");
    {
        ExportObjPtr object = createExportObj();
        QVERIFY(object);
        for (int i = 1; i <= 3; ++i) {
            QCOMPARE(object->sendReportJson(
                         QByteArray("{\"n\":" + QByteArray::number(i) + "}").constData()),
                     ok);
            QVERIFY(serveUntil([&] { return server.requests().size() == i; }, scaled(20000)));
        }
    }
    QVERIFY(serveUntil([] { return record().value(0).body == QLatin1String("{\"n\":3}"); },
                       scaled(20000)));
    // Within the bound the settings give, newest first; the count answered is what was visited.
    int answer = -2;
    const QVector<Entry> entries = record(&answer);
    QCOMPARE(answer, 2);
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(1).body, QStringLiteral("{\"n\":2}"));
    QCOMPARE(AmbervaneVisitSent(nullptr, nullptr), 2);

    QCOMPARE(AmbervaneEraseSent(), 0);
    QVERIFY(!QFileInfo::exists(recordPath()));
    QVERIFY(record(&answer).isEmpty());
    QCOMPARE(answer, 0);

    // Turned off: no record is kept, which the answer tells apart from an empty one.
    qputenv("AMBERVANE_SENT_RECORD_ENTRIES", "0");
    QVERIFY(record(&answer).isEmpty());
    QCOMPARE(answer, -1);
    // What an earlier run kept is still erased.
    QCOMPARE(AmbervaneEraseSent(), 0);
}

QTEST_GUILESS_MAIN(tst_SentDelivery)
#include "tst_sentdelivery.moc"
