// Google's limit of a Measurement Protocol request body against the largest event GA4's rules
// let through: sent through the transport to a server on 127.0.0.1 that the test starts.
#include "ga4batch.h"
#include "ga4names.h"
#include "localhttpserver.h"
#include "outbox.h"
#include "resultcode.h"
#include "testenvironment.h"
#include "transportobject.h"
#include "transportsandbox.h"
#include "transportsettings.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace Ambervane;

class tst_Ga4EventSize : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { LocalHttpServer::bypassProxies(); }
    void init();
    void cleanup() { sandbox.reset(); }

    void largestEventIsOneRequest_data();
    void largestEventIsOneRequest();

private:
    Outbox::Totals totals() const;

    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_Ga4EventSize::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
    qputenv("AMBERVANE_OUTBOX",
            QFile::encodeName(sandbox->filePath(QStringLiteral("outbox.sqlite"))));
    qputenv("AMBERVANE_GA4_API_SECRET", "s3cr3t");
    qputenv("AMBERVANE_FLUSH_MS", "0");
}

Outbox::Totals tst_Ga4EventSize::totals() const
{
    Outbox reader;
    Outbox::Totals read;
    if (reader.open(sandbox->filePath(QStringLiteral("outbox.sqlite")), Outbox::Purpose::Read))
        reader.totals(&read);
    return read;
}

void tst_Ga4EventSize::largestEventIsOneRequest_data()
{
    // What a character of a value costs at most in the event's JSON: a control character and
    // half of a lost surrogate pair are written as \uXXXX, six bytes each.
    QTest::addColumn<QByteArray>("unit"); // UTF-8 of one UTF-16 code unit
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("control character") << QByteArray("\x01") << QByteArray("\\u0001");
    QTest::newRow("three-byte character")
        << QByteArray("\xe2\x82\xac") << QByteArray("\xe2\x82\xac");
}

void tst_Ga4EventSize::largestEventIsOneRequest()
{
    QFETCH(QByteArray, unit);
    QFETCH(QByteArray, written);

    // Names of 40 characters, more parameters than an event keeps, values longer than kept.
    const QByteArray eventName(Ga4Names::maxNameLength, 'e');
    QByteArray query = "&tid=G-1&en=" + eventName;
    for (int i = 0; i < Ga4Names::maxParameters + 5; ++i) {
        QByteArray name = "p" + QByteArray::number(i);
        name += QByteArray(Ga4Names::maxNameLength - name.size(), 'n');
        QByteArray value;
        for (int n = 0; n < 2 * Ga4Names::maxValueLength; ++n)
            value += unit;
        query += "&ep." + name + '=' + value;
    }

    LocalHttpServer server;
    QVERIFY(server.listen());
    qputenv("AMBERVANE_GA4_URL", server.url("/mp/collect"));
    auto transport = std::make_unique<TransportObject>(TransportSettings::fromEnvironment());
    QCOMPARE(transport->sendGa4Hit(query.constData()), int(Ok));
    QVERIFY(
        serveUntil([&] { return totals().delivered == 1; }, 10000 * TestEnvironment::timeScale()));
    transport.reset();

    QCOMPARE(server.requests().size(), 1);
    const QByteArray body = server.requests().constFirst().body;
    const QJsonArray events =
        QJsonDocument::fromJson(body).object().value(QLatin1String("events")).toArray();
    QCOMPARE(events.size(), 1);
    const QJsonObject event = events.at(0).toObject();
    QCOMPARE(event.value(QLatin1String("name")).toString(), QString::fromLatin1(eventName));
    const QJsonObject params = event.value(QLatin1String("params")).toObject();
    QCOMPARE(params.size(), Ga4Names::maxParameters);
    // Every custom value at its longest, each character at its largest.
    QByteArray longest;
    for (int n = 0; n < Ga4Names::maxValueLength; ++n)
        longest += written;
    QCOMPARE(body.count("\"" + longest + "\""), Ga4Names::maxParameters - 2);
    // The largest event takes an eighth of a request at most: no event meets the limit.
    QVERIFY2(body.size() < Ga4Batch::maxBodyBytes / 8, QByteArray::number(body.size()).constData());
    QCOMPARE(totals().rejected, qint64(0));
}

QTEST_GUILESS_MAIN(tst_Ga4EventSize)
#include "tst_ga4eventsize.moc"
