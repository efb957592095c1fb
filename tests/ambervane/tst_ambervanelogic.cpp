#include "hitencoding.h"
#include "httppost.h"
#include "journal.h"
#include "resultcode.h"
#include "transportsettings.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Ambervane;

class tst_AmbervaneLogic : public QObject
{
    Q_OBJECT

private slots:
    void percentEncode_data();
    void percentEncode();
    void ga3Body_data();
    void ga3Body();
    void ga4Body_data();
    void ga4Body();
    void journalLine_data();
    void journalLine();
    void resultCode_data();
    void resultCode();
    void timeoutFromText_data();
    void timeoutFromText();
    void settingsFromEnvironment();
};

void tst_AmbervaneLogic::percentEncode_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("encoded");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("unreserved kept") << QByteArray("AZaz09-._~") << QByteArray("AZaz09-._~");
    QTest::newRow("space") << QByteArray("open file") << QByteArray("open%20file");
    QTest::newRow("separators") << QByteArray("a&b=c+d/e?f#g%h")
                                << QByteArray("a%26b%3Dc%2Bd%2Fe%3Ff%23g%25h");
    QTest::newRow("other reserved")
        << QByteArray("!*'();:@$,[]") << QByteArray("%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D");
    QTest::newRow("controls") << QByteArray("\n\t\r", 3) << QByteArray("%0A%09%0D");
    QTest::newRow("utf-8 bytes, upper-case hex")
        << QByteArray("\xc3\xa9\xe2\x82\xac\xc3\xbf") << QByteArray("%C3%A9%E2%82%AC%C3%BF");
    QTest::newRow("quotes and backslash") << QByteArray("\"x\\y\"") << QByteArray("%22x%5Cy%22");
}

void tst_AmbervaneLogic::percentEncode()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(HitEncoding::percentEncode(value), encoded);
}

void tst_AmbervaneLogic::ga3Body_data()
{
    QTest::addColumn<QByteArray>("clientId");
    QTest::addColumn<QByteArrayList>("event");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("plain")
        << QByteArray("0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b")
        << QByteArrayList{"UA-1234-5", "Kiv", "1.1.0", "menu", "open", "file", "&cd1=x"}
        << QByteArray("v=1&t=event&tid=UA-1234-5&cid=0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b"
                      "&an=Kiv&av=1.1.0&ec=menu&ea=open&el=file&cd1=x");
    QTest::newRow("values encoded, dimension as given")
        << QByteArray("c") << QByteArrayList{"UA-1 2",
                                             "Kiv Demo",
                                             "1.1 beta",
                                             "a&b",
                                             "x=y",
                                             "caf\xc3\xa9_2",
                                             "&cd1=a b&cd2=caf\xc3\xa9%"}
        << QByteArray("v=1&t=event&tid=UA-1%202&cid=c&an=Kiv%20Demo&av=1.1%20beta&ec=a%26b"
                      "&ea=x%3Dy&el=caf%C3%A9_2&cd1=a b&cd2=caf\xc3\xa9%");
    QTest::newRow("empty values kept as empty parameters")
        << QByteArray("c") << QByteArrayList{"", "", "", "", "", "", ""}
        << QByteArray("v=1&t=event&tid=&cid=c&an=&av=&ec=&ea=&el=");
}

void tst_AmbervaneLogic::ga3Body()
{
    QFETCH(QByteArray, clientId);
    QFETCH(QByteArrayList, event);
    QFETCH(QByteArray, body);
    QCOMPARE(event.size(), 7);

    const HitEncoding::Ga3Event ga3{event[0], event[1], event[2], event[3],
                                    event[4], event[5], event[6]};
    QCOMPARE(HitEncoding::ga3Body(clientId, ga3), body);
}

void tst_AmbervaneLogic::ga4Body_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("dealer query") << QByteArray("&tid=G-ABC&ep.ts_productname=Kiv&en=menu&ep.cd1=x")
                                  << QByteArray(
                                         "v=2&cid=0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b"
                                         "&tid=G-ABC&ep.ts_productname=Kiv&en=menu&ep.cd1=x");
    QTest::newRow("unencoded text stays unchanged")
        << QByteArray("&tid=G-1&ep.ts_label1=a b%2&ep.x=caf\xc3\xa9")
        << QByteArray("v=2&cid=0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b"
                      "&tid=G-1&ep.ts_label1=a b%2&ep.x=caf\xc3\xa9");
    QTest::newRow("empty query") << QByteArray()
                                 << QByteArray("v=2&cid=0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b");
}

void tst_AmbervaneLogic::ga4Body()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, body);
    QCOMPARE(HitEncoding::ga4Body("0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b", query), body);
}

void tst_AmbervaneLogic::journalLine_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("timeText");

    const QDateTime utc(QDate(2024, 2, 29), QTime(23, 59, 58, 7), Qt::UTC);
    QTest::newRow("report json kept as text")
        << utc << QStringLiteral("sendReportJson") << QStringList{QStringLiteral("json")}
        << QStringList{QStringLiteral("{\"a\":1,\"b\":[\"x\\\"y\"]}")}
        << QStringLiteral("2024-02-29T23:59:58.007Z");
    QTest::newRow("ga3 fields, quotes and newlines")
        << utc << QStringLiteral("sendGa3Event")
        << QStringList{QStringLiteral("trackingId"),     QStringLiteral("productName"),
                       QStringLiteral("productVersion"), QStringLiteral("category"),
                       QStringLiteral("action"),         QStringLiteral("label"),
                       QStringLiteral("dimension")}
        << QStringList{QStringLiteral("UA-1"),        QStringLiteral("say \"hi\""),
                       QStringLiteral("1.0\n2.0"),    QStringLiteral("tab\there"),
                       QStringLiteral("back\\slash"), QString(),
                       QStringLiteral("&cd1=x\r\n")}
        << QStringLiteral("2024-02-29T23:59:58.007Z");
    QTest::newRow("non-ascii") << utc << QStringLiteral("sendGa4Hit")
                               << QStringList{QStringLiteral("query")}
                               << QStringList{QString::fromUtf8(
                                      "&tid=G-1&ep.x=caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 "
                                      "\xf0\x9f\x98\x80")}
                               << QStringLiteral("2024-02-29T23:59:58.007Z");
    QTest::newRow("local time written as utc")
        << QDateTime(QDate(2024, 3, 1), QTime(1, 2, 3, 450), Qt::OffsetFromUTC, 2 * 3600)
        << QStringLiteral("sendGa4Hit") << QStringList{QStringLiteral("query")}
        << QStringList{QStringLiteral("&tid=G-1")} << QStringLiteral("2024-02-29T23:02:03.450Z");
}

void tst_AmbervaneLogic::journalLine()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, operation);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, values);
    QFETCH(QString, timeText);
    QCOMPARE(keys.size(), values.size());

    Journal::Fields fields;
    for (int i = 0; i < keys.size(); ++i)
        fields.append({keys.at(i), values.at(i)});
    const QByteArray line = Journal::line(time, operation, fields);

    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QJsonObject object = document.object();

    QStringList expectedKeys = keys;
    expectedKeys << QStringLiteral("time") << QStringLiteral("operation");
    expectedKeys.sort();
    QCOMPARE(object.keys(), expectedKeys);
    QCOMPARE(object.value(QLatin1String("time")).toString(), timeText);
    QCOMPARE(object.value(QLatin1String("operation")).toString(), operation);
    for (int i = 0; i < keys.size(); ++i) {
        QVERIFY(object.value(keys.at(i)).isString());
        QCOMPARE(object.value(keys.at(i)).toString(), values.at(i));
    }
}

void tst_AmbervaneLogic::resultCode_data()
{
    QTest::addColumn<int>("curlCode");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("result");

    QTest::newRow("200") << int(CURLE_OK) << 200 << int(Ok);
    QTest::newRow("204") << int(CURLE_OK) << 204 << int(Ok);
    QTest::newRow("299") << int(CURLE_OK) << 299 << int(Ok);
    QTest::newRow("199") << int(CURLE_OK) << 199 << int(HttpError);
    QTest::newRow("300") << int(CURLE_OK) << 300 << int(HttpError);
    QTest::newRow("404") << int(CURLE_OK) << 404 << int(HttpError);
    QTest::newRow("500") << int(CURLE_OK) << 500 << int(HttpError);
    QTest::newRow("refused") << int(CURLE_COULDNT_CONNECT) << 0 << int(ConnectFailed);
    QTest::newRow("unknown host") << int(CURLE_COULDNT_RESOLVE_HOST) << 0 << int(ConnectFailed);
    QTest::newRow("unknown proxy") << int(CURLE_COULDNT_RESOLVE_PROXY) << 0 << int(ConnectFailed);
    QTest::newRow("timeout") << int(CURLE_OPERATION_TIMEDOUT) << 0 << int(TimedOut);
    QTest::newRow("empty reply") << int(CURLE_GOT_NOTHING) << 0 << int(TransferFailed);
    QTest::newRow("receive error") << int(CURLE_RECV_ERROR) << 0 << int(TransferFailed);
    QTest::newRow("tls") << int(CURLE_SSL_CONNECT_ERROR) << 0 << int(TransferFailed);
    QTest::newRow("timeout with a status") << int(CURLE_OPERATION_TIMEDOUT) << 200 << int(TimedOut);
}

void tst_AmbervaneLogic::resultCode()
{
    QFETCH(int, curlCode);
    QFETCH(int, status);
    QFETCH(int, result);
    QCOMPARE(HttpPost::resultCode(CURLcode(curlCode), status), result);
}

void tst_AmbervaneLogic::timeoutFromText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("timeout");

    QTest::newRow("unset") << QByteArray() << 777;
    QTest::newRow("number") << QByteArray("250") << 250;
    QTest::newRow("spaces") << QByteArray(" 300\n") << 300;
    QTest::newRow("zero") << QByteArray("0") << 777;
    QTest::newRow("negative") << QByteArray("-5") << 777;
    QTest::newRow("text") << QByteArray("fast") << 777;
    QTest::newRow("fraction") << QByteArray("2.5") << 777;
}

void tst_AmbervaneLogic::timeoutFromText()
{
    QFETCH(QByteArray, text);
    QFETCH(int, timeout);
    QCOMPARE(TransportSettings::timeoutFromText(text, 777), timeout);
}

void tst_AmbervaneLogic::settingsFromEnvironment()
{
    // The plugin waits 2000 ms for a worker, which may make three report attempts in a row.
    QVERIFY(3 * TransportSettings::defaultTimeoutMs < 2000);
    QVERIFY(TransportSettings::defaultConnectTimeoutMs <= TransportSettings::defaultTimeoutMs);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    const char *const names[] = {"AMBERVANE_JOURNAL",    "AMBERVANE_GA3_URL",
                                 "AMBERVANE_GA4_URL",    "AMBERVANE_REPORT_URL",
                                 "AMBERVANE_TIMEOUT_MS", "AMBERVANE_CONNECT_TIMEOUT_MS"};
    for (const char *name : names)
        qunsetenv(name);
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));

    TransportSettings settings = TransportSettings::fromEnvironment();
    QCOMPARE(settings.journalPath, data.path() + QLatin1String("/Ambervane/journal.jsonl"));
    QVERIFY(settings.ga3Url.isEmpty());
    QVERIFY(settings.ga4Url.isEmpty());
    QVERIFY(settings.reportUrl.isEmpty());
    QCOMPARE(settings.connectTimeoutMs, TransportSettings::defaultConnectTimeoutMs);
    QCOMPARE(settings.timeoutMs, TransportSettings::defaultTimeoutMs);

    qputenv("AMBERVANE_JOURNAL", "/elsewhere/j.jsonl");
    qputenv("AMBERVANE_GA3_URL", "http://127.0.0.1:1/ga3");
    qputenv("AMBERVANE_GA4_URL", "http://127.0.0.1:1/ga4");
    qputenv("AMBERVANE_REPORT_URL", "http://127.0.0.1:1/report");
    qputenv("AMBERVANE_CONNECT_TIMEOUT_MS", "123");
    qputenv("AMBERVANE_TIMEOUT_MS", "456");
    settings = TransportSettings::fromEnvironment();
    for (const char *name : names)
        qunsetenv(name);
    QCOMPARE(settings.journalPath, QStringLiteral("/elsewhere/j.jsonl"));
    QCOMPARE(settings.ga3Url, QByteArray("http://127.0.0.1:1/ga3"));
    QCOMPARE(settings.ga4Url, QByteArray("http://127.0.0.1:1/ga4"));
    QCOMPARE(settings.reportUrl, QByteArray("http://127.0.0.1:1/report"));
    QCOMPARE(settings.connectTimeoutMs, 123);
    QCOMPARE(settings.timeoutMs, 456);
}

QTEST_GUILESS_MAIN(tst_AmbervaneLogic)

#include "tst_ambervanelogic.moc"
