/*
 * Checks what the transport sends over HTTP and what code each send answers, against a
 * LocalHttpServer started by the test. Normally a send stores its request and answers at once, so
 * tests wait for the delivery with QTRY_COMPARE_WITH_TIMEOUT. Where the outbox cannot be made, the
 * send itself posts and waits, and the test wraps it in sendWhileServing() so that the server can
 * answer meanwhile. The URL variables are set before createExportObj(), and init() gives every
 * test a fresh sandbox, so the client id starts out missing unless a test plants one.
 */
#include "localhttpserver.h"
#include "sendoperation.h"
#include "testenvironment.h"
#include "transportsandbox.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>
#include <QTest>
#include <QUuid>

#include <functional>
#include <future>
#include <memory>

#include <cstdio>
#include <unistd.h>

namespace {

// Spelled out rather than taken from the library: callers rely on these very numbers.
enum Code {
    Ok = 0,
    ConnectFailed = 3,
    TimedOut = 4,
    HttpError = 5,
    TransferFailed = 6,
    NoClientId = 7,
    // Answered when the body, the URL and the content type together exceed 1 MiB. The values 1, 2
    // and 8 are absent from this list because no test here expects them.
    EntryTooLarge = 9
};

// Where outcomes() sends when not to its server.
enum Target { ClosedPort = -1, OtherScheme = -2 };

// Any operation other than Ga3 and Report is taken for Ga4, here and in sampleValues().
const char *urlVariable(int operation)
{
    return operation == Ga3   ? "AMBERVANE_GA3_URL"
        : operation == Report ? "AMBERVANE_REPORT_URL"
                              : "AMBERVANE_GA4_URL";
}

// The values in the order sendOperation() takes them. The seven of GA3 go out as tid, an, av, ec,
// ea and el, followed by the extra parameters, as the first row of requests_data() shows.
QByteArrayList sampleValues(int operation)
{
    if (operation == Ga3)
        return {"UA-1-2", "Kiv", "1.1", "menu", "open", "file", "&cd1=x"};
    if (operation == Report)
        return {"{\"name\":\"Kiv\"}"};
    return {"&tid=G-1&en=menu"};
}

// What the process writes to stdout and stderr meanwhile.
class OutputCapture
{
public:
    // Works on the descriptors and not on the streams, so output written past stdio is caught too.
    // If the file cannot be opened, savedOut stays -1 and there is nothing to restore.
    OutputCapture()
    {
        if (!file.open())
            return;
        // Empties the buffers first; text printed earlier would otherwise be flushed into the file
        // and be taken for output of the send.
        std::fflush(stdout);
        std::fflush(stderr);
        // Both descriptors are then made copies of one open file and share its offset, so stdout
        // and stderr follow each other instead of overwriting each other.
        savedOut = ::dup(STDOUT_FILENO);
        savedErr = ::dup(STDERR_FILENO);
        ::dup2(file.handle(), STDOUT_FILENO);
        ::dup2(file.handle(), STDERR_FILENO);
    }
    ~OutputCapture() { finish(); }

    // Puts the descriptors back, then reads the file. Later calls return the same bytes.
    QByteArray finish()
    {
        if (savedOut >= 0) {
            // Has to come before the descriptors are restored, or text still buffered would go to
            // the real output and be missing from the result.
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(savedOut, STDOUT_FILENO);
            ::dup2(savedErr, STDERR_FILENO);
            ::close(savedOut);
            ::close(savedErr);
            // Marks the capture as over, so the destructor does nothing after an explicit call.
            savedOut = savedErr = -1;
            // Opened anew by name, because the offset of the first descriptor stands at the end of
            // what was written.
            QFile written(file.fileName());
            if (written.open(QIODevice::ReadOnly))
                output = written.readAll();
        }
        return output;
    }

private:
    QTemporaryFile file;
    int savedOut = -1;
    int savedErr = -1;
    QByteArray output;
};

// Stricter than QUuid alone: braces and upper case letters are rejected by the pattern, and the
// null id, which fits the pattern, by isNull().
bool isUuid(const QByteArray &text)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return uuid.match(QString::fromLatin1(text)).hasMatch() && !QUuid(text).isNull();
}

// "Ambervane/<version> (<OS name> <OS version>; <CPU architecture>) Qt/<version>".
bool isUserAgent(const QByteArray &text)
{
    // The Qt version has to be that of the running library; it is escaped, since its dots would
    // otherwise match any character. No part may be empty or contain a space, because spaces
    // separate the parts.
    static const QRegularExpression agent(
        QStringLiteral("^Ambervane/[0-9.]+ \\([A-Za-z0-9._-]+ [A-Za-z0-9._-]+; [A-Za-z0-9._-]+\\) "
                       "Qt/")
        + QRegularExpression::escape(QString::fromLatin1(qVersion())) + QLatin1Char('$'));
    return agent.match(QString::fromLatin1(text)).hasMatch();
}

// From "v=2&cid=abc&tid=G-1" this takes "abc". The name has to follow the start or an ampersand,
// so "xcid=" does not match. Without a cid the result is empty.
QByteArray cidOf(const QByteArray &body)
{
    static const QRegularExpression cid(QStringLiteral("(?:^|&)cid=([^&]*)"));
    return cid.match(QString::fromLatin1(body)).captured(1).toLatin1();
}

} // namespace

class tst_AmbervaneHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void requests_data();
    void requests();
    void keptConnections();
    void unsetUrlKeepsJournalling();
    void outcomes_data();
    void outcomes();
    void clientIdStable();
    void noClientId_data();
    void noClientId();

private:
    QString journalPath() const { return sandbox->journalPath(); }
    QByteArray storedClientId() const;

    // Lives from init() to cleanup(), so each row of a test has a folder of its own.
    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_AmbervaneHttp::initTestCase()
{
    LocalHttpServer::bypassProxies();
}

void tst_AmbervaneHttp::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
}

void tst_AmbervaneHttp::cleanup()
{
    sandbox.reset();
}

// Read from disk and not asked of the library, so a comparison shows that the id sent is the id
// stored. A missing file gives an empty array, which isUuid() rejects.
QByteArray tst_AmbervaneHttp::storedClientId() const
{
    QFile file(sandbox->filePath(QStringLiteral("client_id")));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

void tst_AmbervaneHttp::requests_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArrayList>("values");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body"); // "{cid}" stands for the stored client id

    // Values are percent-encoded one by one: the ampersand in "open & save" becomes %26 and each
    // UTF-8 byte its own escape. In the last value the ampersands and equals signs separate
    // parameters and stay as they are.
    QTest::newRow("ga3") << int(Ga3) << QByteArray("/collect")
                         << QByteArrayList{"UA-12-3",
                                           "Kiv Demo",
                                           "1.1.0",
                                           "menu",
                                           "open & save",
                                           "caf\xc3\xa9_x",
                                           "&cd1=a b&cd2=\xc3\xa9"}
                         << QByteArray("application/x-www-form-urlencoded")
                         << QByteArray("v=1&t=event&tid=UA-12-3&cid={cid}&an=Kiv%20Demo&av=1.1.0"
                                       "&ec=menu&ea=open%20%26%20save&el=caf%C3%A9_x"
                                       "&cd1=a%20b&cd2=%C3%A9");
    // Not a Measurement Protocol path: a collector of its own, which gets a form.
    QTest::newRow("ga4") << int(Ga4) << QByteArray("/g/collect?x=1")
                         << QByteArrayList{"&tid=G-XYZ&ep.ts_productname=Kiv Demo&en=menu%"}
                         << QByteArray("application/x-www-form-urlencoded")
                         << QByteArray("v=2&cid={cid}&tid=G-XYZ&ep.ts_productname=Kiv%20Demo"
                                       "&en=menu%25");
    // The odd spacing, the line break, the raw UTF-8 and the number 1.50 have to arrive unchanged.
    // Parsing the report and writing it again would lose some of them, such as the final zero.
    const QByteArray json =
        "{\"actions\":{\"label1\":\"a \\\"b\\\"\"},\n  \"name\":\"caf\xc3\xa9\","
        "\"n\":1.50 }";
    QTest::newRow("report") << int(Report) << QByteArray("/report") << QByteArrayList{json}
                            << QByteArray("application/json") << json;
    // The outbox counts the URL and the content type with the body against its 1 MiB.
    const int room = 1024 * 1024 - int(qstrlen("application/json"))
        - int(QByteArray("http://127.0.0.1:65535/report").size());
    // The frame around the filler takes 8 bytes, so the body is exactly room long: 1048576 - 16
    // for the content type - 29 for the URL = 1048531. The URL is counted with a five-digit port,
    // the longest there is, so a shorter one still fits.
    const QByteArray fitting = "{\"f\":\"" + QByteArray(room - 8, 'x') + "\"}";
    QTest::newRow("report of 1 MiB with its URL, at most")
        << int(Report) << QByteArray("/report") << QByteArrayList{fitting}
        << QByteArray("application/json") << fitting;
    // The filler alone is 1126400 bytes, more than the 1048576 allowed. The empty body column
    // tells requests() to expect a refusal.
    const QByteArray large = "{\"filler\":\"" + QByteArray(1100 * 1024, 'x') + "\"}";
    QTest::newRow("report over 1 MiB")
        << int(Report) << QByteArray("/report") << QByteArrayList{large}
        << QByteArray("application/json") << QByteArray();
}

// Sends one payload and compares the request that arrives with the row, byte for byte. A row
// without a body has to be refused, with nothing sent.
void tst_AmbervaneHttp::requests()
{
    QFETCH(int, operation);
    QFETCH(QByteArray, path);
    QFETCH(QByteArrayList, values);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);

    LocalHttpServer server;
    QVERIFY(server.listen());
    qputenv(urlVariable(operation), server.url(path));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);

    // The send stores the request and answers at once; the sender delivers it.
    OutputCapture capture;
    const int result = sendOperation(object.get(), operation, values);
    if (body.isEmpty()) {
        QCOMPARE(result, int(EntryTooLarge));
        // A request that must not come can only be waited for. The event loop runs meanwhile, so
        // the server would accept one.
        QTest::qWait(300);
        QCOMPARE(server.requests().size(), 0);
        QCOMPARE(capture.finish(), QByteArray());
        return;
    }
    QCOMPARE(result, int(Ok));
    // Runs the event loop while it waits, which the server needs to take the connection and read
    // the request.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
    // Destroyed before the capture ends, so that anything printed while it shuts down is caught as
    // well.
    object.reset();
    QCOMPARE(capture.finish(), QByteArray());

    QCOMPARE(server.requests().size(), 1);
    const LocalHttpServer::Request request = server.requests().constFirst();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, path);
    QCOMPARE(request.contentType, contentType);
    QVERIFY2(isUuid(request.idempotencyKey), request.idempotencyKey.constData());
    QVERIFY2(isUserAgent(request.userAgent), request.userAgent.constData());
    // A hit names the client in its body. The two headers meant for the own backend must not go
    // out with it.
    if (operation != Report) {
        QVERIFY2(isUuid(storedClientId()), storedClientId().constData());
        // Filled in only now, because the id does not exist until the send has created it.
        body.replace("{cid}", storedClientId());
        QVERIFY(!request.headers.contains("ambervane-made-at"));
        QVERIFY(!request.headers.contains("ambervane-client-id"));
    } else {
        // The own backend learns when the report was made and which installation made it.
        const QByteArray madeAt = request.headers.value("ambervane-made-at");
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                     .match(QString::fromLatin1(madeAt))
                     .hasMatch(),
                 madeAt.constData());
        const QDateTime made =
            QDateTime::fromString(QString::fromLatin1(madeAt), Qt::ISODateWithMs);
        // A local time labelled as UTC would be wrong by the zone's offset, usually hours, and
        // fail this limit of one minute. An unreadable time would fail as well.
        QVERIFY(qAbs(made.msecsTo(QDateTime::currentDateTimeUtc())) < 60 * 1000);
        QVERIFY2(isUuid(storedClientId()), storedClientId().constData());
        QCOMPARE(request.headers.value("ambervane-client-id"), storedClientId());
    }
    QCOMPARE(request.body, body);
    // With a URL set, the request goes through the outbox and leaves no line in the journal.
    QVERIFY(!QFile::exists(journalPath()));
}

void tst_AmbervaneHttp::keptConnections()
{
    // One kept connection per endpoint, however many payloads, each with a key of its own.
    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen());
    qputenv("AMBERVANE_GA3_URL", server.url("/ga3"));
    qputenv("AMBERVANE_GA4_URL", server.url("/ga4"));
    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);

    // 40 rounds of three sends make 120 requests, over at most three connections.
    const int reports = 40;
    for (int i = 0; i < reports; ++i) {
        for (const int operation : {Ga3, Report, Ga4})
            QCOMPARE(sendOperation(object.get(), operation, sampleValues(operation)), int(Ok));
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 3 * reports, 20000);
    QVERIFY2(server.connections() <= 3, QByteArray::number(server.connections()).constData());
    // A set drops duplicates, so its size equals the number of requests only if no key was used
    // twice.
    QSet<QByteArray> keys;
    for (const LocalHttpServer::Request &request : server.requests())
        keys.insert(request.idempotencyKey);
    QCOMPARE(keys.size(), 3 * reports);
}

// Only the GA4 URL is set. The other two operations have to write to the journal, one line each,
// while GA4 goes to the server and leaves the journal alone.
void tst_AmbervaneHttp::unsetUrlKeepsJournalling()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    qputenv("AMBERVANE_GA4_URL", server.url("/ga4"));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);

    QCOMPARE(sendWhileServing([&] { return sendOperation(object.get(), Ga3, sampleValues(Ga3)); }),
             int(Ok));
    QCOMPARE(
        sendWhileServing([&] { return sendOperation(object.get(), Report, sampleValues(Report)); }),
        int(Ok));
    QCOMPARE(server.requests().size(), 0);
    QFile journal(journalPath());
    QVERIFY(journal.open(QIODevice::ReadOnly));
    // Reading everything leaves the position at the end of the file, which the last check relies
    // on.
    QCOMPARE(journal.readAll().count('\n'), 2);

    QCOMPARE(sendOperation(object.get(), Ga4, sampleValues(Ga4)), int(Ok));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
    // The size is asked again while the position still marks the old end. A line added by the GA4
    // send would make the size larger.
    QCOMPARE(journal.size(), journal.pos());
}

// Where the outbox cannot be used, each send posts at once on the caller's thread and
// answers what came of it, within the send's budget: after a post found no server or no
// answer in time, the next ones to the same URL answer the same at once.
void tst_AmbervaneHttp::outcomes_data()
{
    // Holds either a LocalHttpServer::Behaviour or one of the negative Target values, which
    // outcomes() tells apart by their sign.
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QByteArray>("timeoutMs"); // empty: the library's default
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("requests"); // of the three sends, how many reach the server

    QTest::newRow("201") << int(LocalHttpServer::Answer) << 201 << 0 << QByteArray() << int(Ok)
                         << 3;
    QTest::newRow("204") << int(LocalHttpServer::Answer) << 204 << 0 << QByteArray() << int(Ok)
                         << 3;
    // A redirect counts as a failure like 404 and 500, whereas 200, 201 and 204 count as success.
    QTest::newRow("302, not followed")
        << int(LocalHttpServer::Answer) << 302 << 0 << QByteArray() << int(HttpError) << 3;
    QTest::newRow("404") << int(LocalHttpServer::Answer) << 404 << 0 << QByteArray()
                         << int(HttpError) << 3;
    QTest::newRow("500") << int(LocalHttpServer::Answer) << 500 << 0 << QByteArray()
                         << int(HttpError) << 3;
    QTest::newRow("slow answer, within the budget")
        << int(LocalHttpServer::Answer) << 200 << 150 << QByteArray() << int(Ok) << 3;
    // Slower than the default total timeout: the first waits for it, the others do not.
    QTest::newRow("slow answer, default timeout")
        << int(LocalHttpServer::Answer) << 200 << 1500 << QByteArray() << int(TimedOut) << 1;
    // A longer timeout than the budget allows is held to the budget.
    QTest::newRow("slow answer, longer timeout set")
        << int(LocalHttpServer::Answer) << 200 << 1500 << QByteArray("15000") << int(TimedOut) << 1;
    QTest::newRow("stalled, timeout set")
        << int(LocalHttpServer::Stall) << 0 << 0 << QByteArray("300") << int(TimedOut) << 1;
    // An answer that has begun is not enough: the timeout also covers the rest of the body.
    QTest::newRow("stalled inside the answer")
        << int(LocalHttpServer::StallInBody) << 0 << 0 << QByteArray("300") << int(TimedOut) << 1;
    // A dropped connection is not remembered the way a timeout or a missing server is, so all
    // three sends try and reach the server.
    QTest::newRow("hung up without an answer")
        << int(LocalHttpServer::HangUp) << 0 << 0 << QByteArray() << int(TransferFailed) << 3;
    QTest::newRow("closed port") << int(ClosedPort) << 0 << 0 << QByteArray() << int(ConnectFailed)
                                 << 0;
    // Points at the port of the running server, so a request count of 0 shows that nothing was
    // sent there in spite of the scheme.
    QTest::newRow("scheme other than http")
        << int(OtherScheme) << 0 << 0 << QByteArray("300") << int(TransferFailed) << 0;
}

void tst_AmbervaneHttp::outcomes()
{
    QFETCH(int, behaviour);
    QFETCH(int, status);
    QFETCH(int, delayMs);
    QFETCH(QByteArray, timeoutMs);
    QFETCH(int, result);
    QFETCH(int, requests);

    const bool listening = behaviour >= 0;
    // Started even for rows that do not send to it, since the request count is compared in every
    // row.
    LocalHttpServer server(listening ? LocalHttpServer::Behaviour(behaviour)
                                     : LocalHttpServer::Answer,
                           status, delayMs);
    QVERIFY(server.listen());
    QByteArray url = server.url("/hit");
    if (!listening) {
        // Listening on port 0 makes the system choose a free port. Once closed again, it is a port
        // where a connection is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const QByteArray port = QByteArray::number(closed.serverPort());
        closed.close();
        url = behaviour == ClosedPort
            ? "http://127.0.0.1:" + port + "/hit"
            : "ftp://127.0.0.1:" + QByteArray::number(server.port()) + "/hit";
    }
    // All three operations share one URL, because a failure is remembered per URL. With separate
    // ones each send would wait out its own timeout.
    for (const char *name : {"AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL", "AMBERVANE_REPORT_URL"})
        qputenv(name, url);
    if (!timeoutMs.isEmpty())
        qputenv("AMBERVANE_TIMEOUT_MS", timeoutMs);
    // A folder where the outbox file should be.
    QVERIFY(QDir().mkpath(sandbox->filePath(QStringLiteral("outbox.sqlite"))));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);

    // Covers the three sends together. In the rows with a 1500 ms answer, waiting for each would
    // take 4500 ms, so staying below 2000 shows that the later sends did not wait.
    QElapsedTimer clock;
    clock.start();
    for (const int operation : {Ga3, Report, Ga4}) {
        QCOMPARE(sendWhileServing([&] {
                     return sendOperation(object.get(), operation, sampleValues(operation));
                 }),
                 result);
    }
    // All three within the budget of fewer than two seconds, whatever the server does.
    QVERIFY2(clock.elapsed() < 2000 * TestEnvironment::timeScale(),
             QByteArray::number(clock.elapsed()).constData());
    QCOMPARE(server.requests().size(), requests);
    for (const LocalHttpServer::Request &request : server.requests())
        QVERIFY2(isUserAgent(request.userAgent), request.userAgent.constData());
    // A failed post is only answered with its code; it does not fall back to the journal.
    QVERIFY(!QFile::exists(journalPath()));
}

// Checks that one client id is used by all objects, even if two of them ask before any id is
// stored.
void tst_AmbervaneHttp::clientIdStable()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    qputenv("AMBERVANE_GA3_URL", server.url("/ga3"));
    qputenv("AMBERVANE_GA4_URL", server.url("/ga4"));

    // Two objects asking for the first id at the same moment, then a later object.
    ExportObjPtr first = createExportObj();
    ExportObjPtr second = createExportObj();
    QVERIFY(first && second);
    // The launch policy makes this send run on a thread of its own. A deferred one would run only
    // at other.get(), after the send below, and there would be no race.
    std::future<int> other = std::async(
        std::launch::async, [&] { return sendOperation(second.get(), Ga4, sampleValues(Ga4)); });
    QCOMPARE(sendOperation(first.get(), Ga4, sampleValues(Ga4)), int(Ok));
    QCOMPARE(other.get(), int(Ok));
    first.reset();
    // Made after the id was stored, so it has to take up the existing one and not create another.
    ExportObjPtr later = createExportObj();
    QVERIFY(later);
    QCOMPARE(sendOperation(later.get(), Ga3, sampleValues(Ga3)), int(Ok));
    // An object that took part in the race has to go on using the id that ended up in the file.
    QCOMPARE(sendOperation(second.get(), Ga3, sampleValues(Ga3)), int(Ok));

    const QByteArray stored = storedClientId();
    QVERIFY2(isUuid(stored), stored.constData());
    // Two GA4 hits and two GA3 hits. If the race had produced two ids, at least one of the four
    // would differ from the stored one.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 4, 10000);
    const QVector<LocalHttpServer::Request> requests = server.requests();
    for (const LocalHttpServer::Request &request : requests)
        QCOMPARE(cidOf(request.body), stored);
}

void tst_AmbervaneHttp::noClientId_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("journal folder is a file") << QStringLiteral("folderIsFile");
    QTest::newRow("client_id links to another id") << QStringLiteral("link");
    QTest::newRow("client_id of another user") << QStringLiteral("otherUser");
}

void tst_AmbervaneHttp::noClientId()
{
    QFETCH(QString, kind);

    // No id that is this user's own: the hits fail without a request, the report needs none.
    // Where the journal folder is a file its outbox cannot be made either, so the report is
    // posted at once; elsewhere it is stored and delivered by the sender.
    const QString idPath = sandbox->filePath(QStringLiteral("client_id"));
    // A valid id, so the hits have to fail because of the link or the owner and not because of the
    // content.
    const QByteArray planted = QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '\n';
    if (kind == QLatin1String("folderIsFile")) {
        // An ordinary file then stands where the journal's folder should be, so nothing can be
        // created below it.
        QFile file(sandbox->filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        qputenv("AMBERVANE_JOURNAL",
                QFile::encodeName(file.fileName() + QLatin1String("/j.jsonl")));
    } else {
        // In the link row the id goes into a file beside client_id, which then links to it; in the
        // other row it goes into client_id itself.
        QFile file(sandbox->filePath(kind == QLatin1String("link") ? QStringLiteral("other")
                                                                   : QStringLiteral("client_id")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(planted), planted.size());
        file.close();
        if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(file.fileName(), idPath));
        } else if (::geteuid() != 0
                   || ::chown(QFile::encodeName(idPath).constData(), 65534, 65534) != 0) {
            QSKIP("only root can make a file of another user here");
        }
    }
    LocalHttpServer server;
    QVERIFY(server.listen());
    for (const char *name : {"AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL", "AMBERVANE_REPORT_URL"})
        qputenv(name, server.url("/hit"));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);

    // The missing id is reported by the send itself, before anything is stored or posted, as the
    // request count below confirms.
    QCOMPARE(sendWhileServing([&] { return sendOperation(object.get(), Ga3, sampleValues(Ga3)); }),
             int(NoClientId));
    QCOMPARE(sendWhileServing([&] { return sendOperation(object.get(), Ga4, sampleValues(Ga4)); }),
             int(NoClientId));
    QCOMPARE(server.requests().size(), 0);
    // Wrapped like the hits, because in the folder row this send waits for the server's answer
    // itself.
    QCOMPARE(
        sendWhileServing([&] { return sendOperation(object.get(), Report, sampleValues(Report)); }),
        int(Ok));
    // Exactly one request, the report: neither hit may have been kept for a later delivery.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
    if (kind != QLatin1String("folderIsFile")) {
        QFile file(idPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // In the link row this reads the other id through the link, so it shows that neither the
        // link's target nor a foreign client_id was overwritten.
        QCOMPARE(file.readAll(), planted);
    }
}

QTEST_GUILESS_MAIN(tst_AmbervaneHttp)

#include "tst_ambervanehttp.moc"
