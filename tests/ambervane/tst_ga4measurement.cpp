#include "ga4batch.h"
#include "ga4delivery.h"
#include "ga4endpoint.h"
#include "ga4event.h"
#include "ga4names.h"
#include "ga4query.h"
#include "hitencoding.h"
#include "useragent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTest>
#include <QUrlQuery>
#include <QUuid>

using namespace Ambervane;

namespace {

// The query the GA4 dealer makes of its worked record: ga4Tid T1, productName P,
// productVersion 1.0, category C, action A, labels x and y, dimension &cd1=z, keyPoint K,
// coreFuncName F, funcStep 2.
const QByteArray workedQuery = "&tid=T1&ep.ts_productname=P&ep.ts_productversion=1.0"
                               "&ep.ts_category=C&ep.ts_action=A&ep.ts_label1=x&ep.ts_label2=y"
                               "&en=C&ep.cd1=z&ep.key_point=K&ep.core_func_name=F&ep.func_step=2";
const QByteArray clientId = "0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b";

Ga4Session::Mark mark(qint64 sessionId, qint64 engagementTimeMs, qint64 reportTimeMs)
{
    Ga4Session::Mark mark;
    mark.sessionId = sessionId;
    mark.engagementTimeMs = engagementTimeMs;
    mark.reportTimeMs = reportTimeMs;
    return mark;
}

const QRegularExpression validName(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{0,39}$"));

} // namespace

class tst_Ga4Measurement : public QObject
{
    Q_OBJECT

private slots:
    void parseQuery_data();
    void parseQuery();
    void eventName_data();
    void eventName();
    void parameterName_data();
    void parameterName();
    void distinctNamesStayDistinct();
    void value_data();
    void value();
    void workedRecordBody();
    void parameterLimit_data();
    void parameterLimit();
    void funcStep_data();
    void funcStep();
    void longNamesAndValuesInEvent();
    void batchKeepsEachReportTime();
    void batchRefused_data();
    void batchRefused();
    void isMeasurementProtocol_data();
    void isMeasurementProtocol();
    void requestUrl_data();
    void requestUrl();
    void validationUrl_data();
    void validationUrl();
    void shownUrl_data();
    void shownUrl();
    void userAgentCompose_data();
    void userAgentCompose();
    void userAgentOfThisLibrary();
    void ga4FormBody_data();
    void ga4FormBody();
    void storedUrl_data();
    void storedUrl();
    void storedEventRoundTrip();
    void storedEventRefused_data();
    void storedEventRefused();
    void nextRequest_data();
    void nextRequest();
    void requestKey();
    void validationRecord_data();
    void validationRecord();
    void readmePayload();
};

void tst_Ga4Measurement::parseQuery_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("measurementId");
    QTest::addColumn<QString>("eventName");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("ignored");

    QTest::newRow("worked record")
        << workedQuery << QStringLiteral("T1") << QStringLiteral("C")
        << QStringList{QStringLiteral("ts_productname"),
                       QStringLiteral("ts_productversion"),
                       QStringLiteral("ts_category"),
                       QStringLiteral("ts_action"),
                       QStringLiteral("ts_label1"),
                       QStringLiteral("ts_label2"),
                       QStringLiteral("cd1"),
                       QStringLiteral("key_point"),
                       QStringLiteral("core_func_name"),
                       QStringLiteral("func_step")}
        << QStringList{QStringLiteral("P"), QStringLiteral("1.0"), QStringLiteral("C"),
                       QStringLiteral("A"), QStringLiteral("x"),   QStringLiteral("y"),
                       QStringLiteral("z"), QStringLiteral("K"),   QStringLiteral("F"),
                       QStringLiteral("2")}
        << QStringList();
    // Read the fallback way (no product keys): an unencoded "&" in a value is a separator.
    QTest::newRow("ampersand in a value splits it")
        << QByteArray("&tid=G-1&ep.ts_label1=Find & Replace&en=Edit Menu") << QStringLiteral("G-1")
        << QStringLiteral("Edit Menu") << QStringList{QStringLiteral("ts_label1")}
        << QStringList{QStringLiteral("Find ")} << QStringList{QStringLiteral(" Replace")};
    QTest::newRow("split on the first equals sign only")
        << QByteArray("&ep.cd1=a=b&tid==G") << QStringLiteral("=G") << QString()
        << QStringList{QStringLiteral("cd1")} << QStringList{QStringLiteral("a=b")}
        << QStringList();
    QTest::newRow("first tid and en count")
        << QByteArray("&tid=A&en=x&tid=B&en=y") << QStringLiteral("A") << QStringLiteral("x")
        << QStringList() << QStringList()
        << QStringList{QStringLiteral("tid"), QStringLiteral("en")};
    QTest::newRow("empty pieces, no equals sign, empty values")
        << QByteArray("&&tid=G&&ep.flag&en=&ep.cd2=") << QStringLiteral("G") << QString()
        << QStringList{QStringLiteral("flag"), QStringLiteral("cd2")}
        << QStringList{QString(), QString()} << QStringList();
    QTest::newRow("other names are ignored")
        << QByteArray("v=2&cid=abc&epn.x=1&ep.=v&EP.y=2&ep.z=3") << QString() << QString()
        << QStringList{QStringLiteral("z")} << QStringList{QStringLiteral("3")}
        << QStringList{QStringLiteral("v"), QStringLiteral("cid"), QStringLiteral("epn.x"),
                       QStringLiteral("ep."), QStringLiteral("EP.y")};
    QTest::newRow("values verbatim, utf-8")
        << QByteArray("&ep.x=caf\xc3\xa9 50%+1%20#") << QString() << QString()
        << QStringList{QStringLiteral("x")}
        << QStringList{QString::fromUtf8("caf\xc3\xa9 50%+1%20#")} << QStringList();
    QTest::newRow("empty query") << QByteArray() << QString() << QString() << QStringList()
                                 << QStringList() << QStringList();
}

void tst_Ga4Measurement::parseQuery()
{
    QFETCH(QByteArray, query);
    QFETCH(QString, measurementId);
    QFETCH(QString, eventName);
    QFETCH(QStringList, names);
    QFETCH(QStringList, values);
    QFETCH(QStringList, ignored);

    const Ga4Query parsed = Ga4Query::parse(query);
    QCOMPARE(parsed.measurementId, measurementId);
    QCOMPARE(parsed.hasMeasurementId, query.contains("tid="));
    QCOMPARE(parsed.eventName, eventName);
    QCOMPARE(parsed.hasEventName, query.contains("en="));
    QStringList parsedNames;
    QStringList parsedValues;
    for (const Ga4Query::Parameter &parameter : parsed.parameters) {
        parsedNames << parameter.first;
        parsedValues << parameter.second;
    }
    QCOMPARE(parsedNames, names);
    QCOMPARE(parsedValues, values);
    QCOMPARE(parsed.ignored, ignored);
}

void tst_Ga4Measurement::eventName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("mapped");

    QTest::newRow("valid name kept") << QStringLiteral("file_open") << QStringLiteral("file_open");
    QTest::newRow("one letter kept") << QStringLiteral("C") << QStringLiteral("C");
    QTest::newRow("case differs from a reserved name: kept")
        << QStringLiteral("Error") << QStringLiteral("Error");
    QTest::newRow("40 characters kept")
        << QString(40, QLatin1Char('a')) << QString(40, QLatin1Char('a'));
    QTest::newRow("space") << QStringLiteral("Edit Menu") << QStringLiteral("Edit_Menu");
    QTest::newRow("hyphen") << QStringLiteral("Edit-Menu") << QStringLiteral("Edit_Menu");
    QTest::newRow("run of spaces becomes one underscore")
        << QStringLiteral("Edit  Menu") << QStringLiteral("Edit_Menu");
    QTest::newRow("starts with a digit") << QStringLiteral("1st") << QStringLiteral("ts_1st");
    QTest::newRow("starts with an underscore") << QStringLiteral("_x") << QStringLiteral("ts__x");
    QTest::newRow("reserved prefix ga_")
        << QStringLiteral("ga_test") << QStringLiteral("ts_ga_test");
    QTest::newRow("reserved prefix firebase_")
        << QStringLiteral("firebase_x") << QStringLiteral("ts_firebase_x");
    QTest::newRow("reserved prefix google_")
        << QStringLiteral("google_x") << QStringLiteral("ts_google_x");
    QTest::newRow("reserved prefix query_id")
        << QStringLiteral("query_id_1") << QStringLiteral("ts_query_id_1");
    QTest::newRow("reserved name session_start")
        << QStringLiteral("session_start") << QStringLiteral("ts_session_start");
    QTest::newRow("reserved name error") << QStringLiteral("error") << QStringLiteral("ts_error");
    QTest::newRow("41 characters") << QString(41, QLatin1Char('a'))
                                   << QString(31, QLatin1Char('a')) + QLatin1String("_c0f8bd4d");
    QTest::newRow("long and invalid") << QString(45, QLatin1Char('b')) + QLatin1String(" c")
                                      << QString(31, QLatin1Char('b')) + QLatin1String("_4abd0462");
    QTest::newRow("accented letters lose the accent")
        << QString::fromUtf8("Caf\xc3\xa9 au lait") << QStringLiteral("Cafe_au_lait");
    QTest::newRow("accented first letter")
        << QStringLiteral("\u00D6ffnen") << QStringLiteral("Offnen");
    QTest::newRow("accents inside")
        << QStringLiteral("Men\u00FC \u00F6ffnen") << QStringLiteral("Menu_offnen");
    QTest::newRow("full-width letters")
        << QString::fromUtf8("\xef\xbc\xa6\xef\xbd\x89\xef\xbd\x8c\xef\xbd\x85")
        << QStringLiteral("File");
    QTest::newRow("no latin letters")
        << QString::fromUtf8("\xe6\x96\x87\xe4\xbb\xb6") << QStringLiteral("ts__");
    QTest::newRow("empty category") << QString() << QStringLiteral("ts_");
}

void tst_Ga4Measurement::eventName()
{
    QFETCH(QString, name);
    QFETCH(QString, mapped);
    const QString result = Ga4Names::eventName(name);
    QCOMPARE(result, mapped);
    QVERIFY2(validName.match(result).hasMatch(), qPrintable(result));
}

void tst_Ga4Measurement::parameterName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("mapped");

    QTest::newRow("dealer name kept")
        << QStringLiteral("ts_category") << QStringLiteral("ts_category");
    QTest::newRow("custom dimension kept") << QStringLiteral("cd1") << QStringLiteral("cd1");
    QTest::newRow("reserved name on an event name list only: kept")
        << QStringLiteral("error") << QStringLiteral("error");
    QTest::newRow("set by the library: session_id")
        << QStringLiteral("session_id") << QStringLiteral("ts_session_id");
    QTest::newRow("set by the library: engagement_time_msec")
        << QStringLiteral("engagement_time_msec") << QStringLiteral("ts_engagement_time_msec");
    QTest::newRow("reserved name gclid") << QStringLiteral("gclid") << QStringLiteral("ts_gclid");
    QTest::newRow("starts with an underscore") << QStringLiteral("_x") << QStringLiteral("ts__x");
    QTest::newRow("reserved prefix ga_") << QStringLiteral("ga_x") << QStringLiteral("ts_ga_x");
    QTest::newRow("reserved prefix firebase_")
        << QStringLiteral("firebase_x") << QStringLiteral("ts_firebase_x");
    QTest::newRow("dot") << QStringLiteral("gtag.config") << QStringLiteral("gtag_config");
    QTest::newRow("space next to a kept name")
        << QStringLiteral("key point") << QStringLiteral("key_point");
    QTest::newRow("41 characters") << QString(41, QLatin1Char('p'))
                                   << QString(31, QLatin1Char('p')) + QLatin1String("_145c655f");
}

void tst_Ga4Measurement::parameterName()
{
    QFETCH(QString, name);
    QFETCH(QString, mapped);
    const QString result = Ga4Names::parameterName(name);
    QCOMPARE(result, mapped);
    QVERIFY2(validName.match(result).hasMatch(), qPrintable(result));
}

void tst_Ga4Measurement::distinctNamesStayDistinct()
{
    // Only names too long for GA4 get a hash: long names that share their first 31 characters
    // stay apart, and a cut name never meets a kept one.
    const QStringList names{QString(41, QLatin1Char('a')) + QLatin1Char('1'),
                            QString(41, QLatin1Char('a')) + QLatin1Char('2'),
                            QString(31, QLatin1Char('a')),
                            QString(40, QLatin1Char('a')),
                            QString(45, QLatin1Char('a')) + QLatin1String(" b"),
                            QString(45, QLatin1Char('a')) + QLatin1String("-b")};
    QSet<QString> events;
    QSet<QString> parameters;
    for (const QString &name : names) {
        events.insert(Ga4Names::eventName(name));
        parameters.insert(Ga4Names::parameterName(name));
    }
    QCOMPARE(events.size(), names.size());
    QCOMPARE(parameters.size(), names.size());
    // Names that differ only in what the rules take out share one name; the category they
    // came from is still in ts_category.
    for (const QString &same : {QStringLiteral("Edit-Menu"), QStringLiteral("Edit  Menu"),
                                QStringLiteral("Edit.Menu"), QStringLiteral("\u00C9dit Menu")})
        QCOMPARE(Ga4Names::eventName(same), QStringLiteral("Edit_Menu"));
}

void tst_Ga4Measurement::value_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("cut");

    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("100 kept") << QString(100, QLatin1Char('v')) << QString(100, QLatin1Char('v'));
    QTest::newRow("101 cut") << QString(101, QLatin1Char('v')) << QString(100, QLatin1Char('v'));
    QTest::newRow("pair ending at 100 kept")
        << QString(98, QLatin1Char('v')) + emoji << QString(98, QLatin1Char('v')) + emoji;
    QTest::newRow("pair across 100 left out")
        << QString(99, QLatin1Char('v')) + emoji << QString(99, QLatin1Char('v'));
    QTest::newRow("pair across 100, more after") << QString(99, QLatin1Char('v')) + emoji
            + QLatin1String("tail") << QString(99, QLatin1Char('v'));
}

void tst_Ga4Measurement::value()
{
    QFETCH(QString, value);
    QFETCH(QString, cut);
    QCOMPARE(Ga4Names::value(value), cut);
}

void tst_Ga4Measurement::workedRecordBody()
{
    const Ga4Query query = Ga4Query::parse(workedQuery);
    const Ga4Event event = Ga4Event::make(query, clientId, mark(1700000000, 1, 1700000000123));
    QCOMPARE(event.measurementId, QStringLiteral("T1"));
    QCOMPARE(event.clientId, clientId);
    QCOMPARE(event.timestampMicros, Q_INT64_C(1700000000123000));
    QCOMPARE(event.droppedParameters, 0);

    QCOMPARE(Ga4Batch::body({event}),
             QByteArray("{\"client_id\":\"0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b\","
                        "\"events\":[{\"name\":\"C\",\"params\":{\"cd1\":\"z\","
                        "\"core_func_name\":\"F\",\"engagement_time_msec\":1,\"func_step\":2,"
                        "\"key_point\":\"K\",\"session_id\":1700000000,\"ts_action\":\"A\","
                        "\"ts_category\":\"C\",\"ts_label1\":\"x\",\"ts_label2\":\"y\","
                        "\"ts_productname\":\"P\",\"ts_productversion\":\"1.0\"},"
                        "\"timestamp_micros\":1700000000123000}],"
                        "\"timestamp_micros\":1700000000123000}"));
}

void tst_Ga4Measurement::parameterLimit_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<int>("dropped");

    const QByteArray product =
        "&tid=G-1&ep.ts_productname=P&ep.ts_productversion=1&ep.ts_category=C&ep.ts_action=A";
    const QStringList fixed{QStringLiteral("engagement_time_msec"),
                            QStringLiteral("session_id"),
                            QStringLiteral("ts_action"),
                            QStringLiteral("ts_category"),
                            QStringLiteral("ts_productname"),
                            QStringLiteral("ts_productversion")};
    auto labels = [](int count) {
        QByteArray text;
        for (int i = 1; i <= count; ++i)
            text += "&ep.ts_label" + QByteArray::number(i) + "=l" + QByteArray::number(i);
        return text;
    };
    auto names = [](const char *prefix, int first, int last) {
        QStringList list;
        for (int i = first; i <= last; ++i)
            list << QLatin1String(prefix) + QString::number(i);
        return list;
    };
    auto customs = [](int count) {
        QByteArray text;
        for (int i = 1; i <= count; ++i)
            text += "&ep.cd" + QByteArray::number(i) + "=c";
        return text;
    };

    // 2 + 4 + 30 = 36: the last eleven labels go.
    QTest::newRow("30 labels") << product + labels(30) + "&en=C" << fixed + names("ts_label", 1, 19)
                               << 11;
    QTest::newRow("exactly 25") << product + labels(19) + "&en=C"
                                << fixed + names("ts_label", 1, 19) << 0;
    // Labels come before the custom dimensions in the query but after them in the order kept.
    QTest::newRow("labels go before custom and function parameters") << product + labels(20)
            + "&en=C" + customs(3) + "&ep.key_point=K&ep.core_func_name=F&ep.func_step=2"
                                                                     << fixed + names("cd", 1, 3)
            + QStringList{QStringLiteral("core_func_name"), QStringLiteral("func_step"),
                          QStringLiteral("key_point")}
            + names("ts_label", 1, 13) << 7;
    QTest::newRow("custom parameters past the limit go in query order")
        << product + labels(2) + "&en=C" + customs(25) << fixed + names("cd", 1, 19) << 8;
    QTest::newRow("second parameter of one name")
        << product + "&en=C&ep.cd1=first&ep.cd1=second"
        << fixed + QStringList{QStringLiteral("cd1")} << 1;
    // Different names that map to the same name: the one kept first wins. (Read the fallback
    // way, "tid" not first: a dealer's dimension holds only "cd" parameters.)
    QTest::newRow("session_id of the query renamed, not replacing the session's")
        << QByteArray("&ep.ts_productname=P&ep.ts_productversion=1&ep.ts_category=C"
                      "&ep.ts_action=A&tid=G-1&en=C&ep.session_id=9")
        << fixed + QStringList{QStringLiteral("ts_session_id")} << 0;
}

void tst_Ga4Measurement::parameterLimit()
{
    QFETCH(QByteArray, query);
    QFETCH(QStringList, kept);
    QFETCH(int, dropped);

    int left = -1;
    const QJsonObject object =
        Ga4Event::object(Ga4Query::parse(query), mark(1700000000, 5000, 1700000005000), &left);
    const QJsonObject params = object.value(QLatin1String("params")).toObject();
    kept.sort();
    QCOMPARE(params.keys(), kept);
    QCOMPARE(left, dropped);
    QCOMPARE(params.value(QLatin1String("session_id")).toDouble(), 1700000000.0);
    QCOMPARE(params.value(QLatin1String("engagement_time_msec")).toDouble(), 5000.0);
    if (params.contains(QLatin1String("cd1")))
        QVERIFY(params.value(QLatin1String("cd1")).toString() != QLatin1String("second"));
}

void tst_Ga4Measurement::funcStep_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QJsonValue>("step");

    QTest::newRow("number") << QByteArray("&ep.func_step=2") << QJsonValue(2);
    QTest::newRow("leading zero") << QByteArray("&ep.func_step=07") << QJsonValue(7);
    QTest::newRow("large") << QByteArray("&ep.func_step=2147483648")
                           << QJsonValue(Q_INT64_C(2147483648));
    QTest::newRow("text stays text")
        << QByteArray("&ep.func_step=two") << QJsonValue(QStringLiteral("two"));
    QTest::newRow("sign stays text")
        << QByteArray("&ep.func_step=-1") << QJsonValue(QStringLiteral("-1"));
    QTest::newRow("space stays text")
        << QByteArray("&ep.func_step= 3") << QJsonValue(QStringLiteral(" 3"));
    QTest::newRow("empty stays text") << QByteArray("&ep.func_step=") << QJsonValue(QString());
    QTest::newRow("too large stays text") << QByteArray("&ep.func_step=99999999999999999999")
                                          << QJsonValue(QStringLiteral("99999999999999999999"));
    QTest::newRow("other names stay text")
        << QByteArray("&ep.func_step=1&ep.cd1=2") << QJsonValue(1);
}

void tst_Ga4Measurement::funcStep()
{
    QFETCH(QByteArray, query);
    QFETCH(QJsonValue, step);
    const QJsonObject params = Ga4Event::object(Ga4Query::parse(query), mark(1, 1, 1000), nullptr)
                                   .value(QLatin1String("params"))
                                   .toObject();
    QCOMPARE(params.value(QLatin1String("func_step")), step);
    if (params.contains(QLatin1String("cd1")))
        QCOMPARE(params.value(QLatin1String("cd1")), QJsonValue(QStringLiteral("2")));
}

void tst_Ga4Measurement::longNamesAndValuesInEvent()
{
    const QByteArray longName(50, 'x');
    const QByteArray query = "&en=" + QByteArray(41, 'a') + "&ep." + longName + "="
        + QByteArray(150, 'v') + "&ep.ts_label1=Find \"&\" Replace&ep.cd1=say \"hi\"\n\\";
    int dropped = -1;
    const QJsonObject object = Ga4Event::object(Ga4Query::parse(query), mark(1, 1, 1000), &dropped);
    QCOMPARE(object.value(QLatin1String("name")).toString(),
             QString(31, QLatin1Char('a')) + QLatin1String("_c0f8bd4d"));
    const QJsonObject params = object.value(QLatin1String("params")).toObject();
    QCOMPARE(params.value(QString(31, QLatin1Char('x')) + QLatin1String("_77cf1206")).toString(),
             QString(100, QLatin1Char('v')));
    // The split label's rest is no parameter; quotes, newline and backslash are JSON text.
    QCOMPARE(params.value(QLatin1String("ts_label1")).toString(), QStringLiteral("Find \""));
    QCOMPARE(params.value(QLatin1String("cd1")).toString(), QStringLiteral("say \"hi\"\n\\"));
    QCOMPARE(params.size(), 5);
    QCOMPARE(dropped, 0);
}

void tst_Ga4Measurement::batchKeepsEachReportTime()
{
    const Ga4Query first = Ga4Query::parse("&tid=G-1&en=later&ep.cd1=a");
    const Ga4Query second = Ga4Query::parse("&tid=G-1&en=earlier&ep.cd1=b");
    const QVector<Ga4Event> events{Ga4Event::make(first, clientId, mark(10, 1, 5000)),
                                   Ga4Event::make(second, clientId, mark(10, 1, 2000))};
    const QJsonObject body = QJsonDocument::fromJson(Ga4Batch::body(events)).object();
    QCOMPARE(body.keys(),
             (QStringList{QStringLiteral("client_id"), QStringLiteral("events"),
                          QStringLiteral("timestamp_micros")}));
    QCOMPARE(body.value(QLatin1String("client_id")).toString(), QString::fromLatin1(clientId));
    QCOMPARE(body.value(QLatin1String("timestamp_micros")).toDouble(), 2000000.0);
    const QJsonArray array = body.value(QLatin1String("events")).toArray();
    QCOMPARE(array.size(), 2);
    QCOMPARE(array.at(0).toObject().value(QLatin1String("name")).toString(),
             QStringLiteral("later"));
    QCOMPARE(array.at(0).toObject().value(QLatin1String("timestamp_micros")).toDouble(), 5000000.0);
    QCOMPARE(array.at(1).toObject().value(QLatin1String("name")).toString(),
             QStringLiteral("earlier"));
    QCOMPARE(array.at(1).toObject().value(QLatin1String("timestamp_micros")).toDouble(), 2000000.0);

    QVector<Ga4Event> full;
    for (int i = 0; i < Ga4Batch::maxEvents; ++i)
        full << Ga4Event::make(first, clientId, mark(10, 1, 1000 + i));
    const QJsonObject fullBody = QJsonDocument::fromJson(Ga4Batch::body(full)).object();
    QCOMPARE(fullBody.value(QLatin1String("events")).toArray().size(), 25);
}

void tst_Ga4Measurement::batchRefused_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("odd"); // which event differs, -1 for none
    QTest::addColumn<QString>("what");

    QTest::newRow("no events") << 0 << -1 << QString();
    QTest::newRow("26 events") << 26 << -1 << QString();
    QTest::newRow("other measurement id") << 3 << 2 << QStringLiteral("measurementId");
    QTest::newRow("other client") << 3 << 1 << QStringLiteral("clientId");
    QTest::newRow("damaged json") << 3 << 0 << QStringLiteral("json");
    QTest::newRow("json not an object") << 1 << 0 << QStringLiteral("array");
}

void tst_Ga4Measurement::batchRefused()
{
    QFETCH(int, count);
    QFETCH(int, odd);
    QFETCH(QString, what);

    const Ga4Query query = Ga4Query::parse("&tid=G-1&en=x");
    QVector<Ga4Event> events;
    for (int i = 0; i < count; ++i)
        events << Ga4Event::make(query, clientId, mark(10, 1, 1000));
    if (odd >= 0) {
        Ga4Event &event = events[odd];
        if (what == QLatin1String("measurementId"))
            event.measurementId = QStringLiteral("G-2");
        else if (what == QLatin1String("clientId"))
            event.clientId = "other";
        else if (what == QLatin1String("json"))
            event.json.chop(1);
        else
            event.json = "[]";
    }
    QCOMPARE(Ga4Batch::body(events), QByteArray());
}

void tst_Ga4Measurement::isMeasurementProtocol_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("measurementProtocol");

    QTest::newRow("google") << QStringLiteral("https://www.google-analytics.com/mp/collect")
                            << true;
    QTest::newRow("eu region") << QStringLiteral("https://region1.google-analytics.com/mp/collect")
                               << true;
    QTest::newRow("validation") << QStringLiteral(
        "https://www.google-analytics.com/debug/mp/collect")
                                << true;
    QTest::newRow("with a query") << QStringLiteral("http://127.0.0.1:8080/mp/collect?x=1") << true;
    QTest::newRow("self-hosted collector")
        << QStringLiteral("http://127.0.0.1:8080/g/collect") << false;
    QTest::newRow("other path") << QStringLiteral("https://collector.example/ga4") << false;
    QTest::newRow("trailing slash") << QStringLiteral("https://x.example/mp/collect/") << false;
    QTest::newRow("longer last segment")
        << QStringLiteral("https://x.example/mp/collector") << false;
    QTest::newRow("in the query only")
        << QStringLiteral("https://x.example/?p=/mp/collect") << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_Ga4Measurement::isMeasurementProtocol()
{
    QFETCH(QString, url);
    QFETCH(bool, measurementProtocol);
    QCOMPARE(Ga4Endpoint::isMeasurementProtocol(QUrl(url)), measurementProtocol);
}

void tst_Ga4Measurement::requestUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("measurementId");
    QTest::addColumn<QString>("apiSecret");
    QTest::addColumn<QByteArray>("request");

    QTest::newRow("plain") << QStringLiteral("https://www.google-analytics.com/mp/collect")
                           << QStringLiteral("G-ABC123") << QStringLiteral("s3cr3t_Key-x")
                           << QByteArray("https://www.google-analytics.com/mp/collect"
                                         "?measurement_id=G-ABC123&api_secret=s3cr3t_Key-x");
    QTest::newRow("every special character encoded")
        << QStringLiteral("https://region1.google-analytics.com/mp/collect")
        << QStringLiteral("G 1&x") << QString::fromUtf8("a+b&c=d%e f#g;h/\xc3\xa9")
        << QByteArray(
               "https://region1.google-analytics.com/mp/collect"
               "?measurement_id=G%201%26x&api_secret=a%2Bb%26c%3Dd%25e%20f%23g%3Bh%2F%C3%A9");
    QTest::newRow("items of the same names replaced, others kept")
        << QStringLiteral(
               "http://127.0.0.1:8080/mp/collect?api_secret=old&debug=1&measurement_id=o")
        << QStringLiteral("G-1") << QStringLiteral("new")
        << QByteArray("http://127.0.0.1:8080/mp/collect?debug=1&measurement_id=G-1&api_secret=new");
}

void tst_Ga4Measurement::requestUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, measurementId);
    QFETCH(QString, apiSecret);
    QFETCH(QByteArray, request);

    const QUrl result = Ga4Endpoint::requestUrl(QUrl(url), measurementId, apiSecret);
    QCOMPARE(result.toEncoded(), request);
    // What a server decodes is what was given.
    const QUrlQuery query(QUrl::fromEncoded(request));
    QCOMPARE(query.queryItemValue(QStringLiteral("measurement_id"), QUrl::FullyDecoded),
             measurementId);
    QCOMPARE(query.queryItemValue(QStringLiteral("api_secret"), QUrl::FullyDecoded), apiSecret);
}

void tst_Ga4Measurement::validationUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("validation");

    QTest::newRow("google") << QStringLiteral("https://www.google-analytics.com/mp/collect")
                            << QStringLiteral("https://www.google-analytics.com/debug/mp/collect");
    QTest::newRow("eu region") << QStringLiteral("https://region1.google-analytics.com/mp/collect")
                               << QStringLiteral(
                                      "https://region1.google-analytics.com/debug/mp/collect");
    QTest::newRow("already the validation server")
        << QStringLiteral("https://www.google-analytics.com/debug/mp/collect")
        << QStringLiteral("https://www.google-analytics.com/debug/mp/collect");
    QTest::newRow("port, prefix and query kept")
        << QStringLiteral("http://127.0.0.1:8080/proxy/mp/collect?x=1")
        << QStringLiteral("http://127.0.0.1:8080/proxy/debug/mp/collect?x=1");
    QTest::newRow("not a measurement protocol url")
        << QStringLiteral("http://127.0.0.1:8080/g/collect") << QString();
}

void tst_Ga4Measurement::validationUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, validation);
    QCOMPARE(Ga4Endpoint::validationUrl(QUrl(url)).toString(), validation);
}

void tst_Ga4Measurement::shownUrl_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QString>("shown");

    const QUrl google(QStringLiteral("https://www.google-analytics.com/mp/collect"));
    QTest::newRow("request url")
        << Ga4Endpoint::requestUrl(google, QStringLiteral("G-1"), QStringLiteral("s3cr3t+/x"))
        << QStringLiteral("https://www.google-analytics.com/mp/collect?measurement_id=G-1");
    QTest::newRow("validation request url")
        << Ga4Endpoint::requestUrl(Ga4Endpoint::validationUrl(google), QStringLiteral("G-1"),
                                   QStringLiteral("s3cr3t"))
        << QStringLiteral("https://www.google-analytics.com/debug/mp/collect?measurement_id=G-1");
    QTest::newRow("every secret item and the password")
        << QUrl(QStringLiteral("https://user:s3cr3t@h.example/mp/collect"
                               "?api_secret=s3cr3t&a=1&api_secret=s3cr3t"))
        << QStringLiteral("https://user@h.example/mp/collect?a=1");
    QTest::newRow("key written with an escape")
        << QUrl(QStringLiteral("https://h.example/mp/collect?api%5Fsecret=s3cr3t&a=1"))
        << QStringLiteral("https://h.example/mp/collect?a=1");
    QTest::newRow("nothing to hide") << google << google.toString();
}

void tst_Ga4Measurement::shownUrl()
{
    QFETCH(QUrl, url);
    QFETCH(QString, shown);
    const QString result = Ga4Endpoint::shown(url);
    QCOMPARE(result, shown);
    QVERIFY(!result.contains(QLatin1String("s3cr3t")));
}

void tst_Ga4Measurement::userAgentCompose_data()
{
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QByteArray>("agent");

    QTest::newRow("linux") << QStringList{QStringLiteral("1.1.0.0"), QStringLiteral("debian"),
                                          QStringLiteral("12"), QStringLiteral("x86_64"),
                                          QStringLiteral("5.15.8")}
                           << QByteArray("Ambervane/1.1.0.0 (debian 12; x86_64) Qt/5.15.8");
    QTest::newRow("windows") << QStringList{QStringLiteral("1.1.0.0"), QStringLiteral("windows"),
                                            QStringLiteral("10"), QStringLiteral("x86_64"),
                                            QStringLiteral("5.15.2")}
                             << QByteArray("Ambervane/1.1.0.0 (windows 10; x86_64) Qt/5.15.2");
    QTest::newRow("unknown parts")
        << QStringList{QString(), QString(), QString(), QString(), QString()}
        << QByteArray("Ambervane/unknown (unknown unknown; unknown) "
                      "Qt/unknown");
    QTest::newRow("header breakers replaced")
        << QStringList{QStringLiteral("1.1\r\nX-Evil: 1"), QStringLiteral("Debian GNU/Linux"),
                       QStringLiteral("12 (bookworm)"), QStringLiteral("arm;64"),
                       QString::fromUtf8("5.15\xc3\xa9")}
        << QByteArray("Ambervane/1.1__X-Evil__1 (Debian_GNU_Linux 12__bookworm_; arm_64) "
                      "Qt/5.15_");
}

void tst_Ga4Measurement::userAgentCompose()
{
    QFETCH(QStringList, parts);
    QFETCH(QByteArray, agent);
    QCOMPARE(parts.size(), 5);
    QCOMPARE(UserAgent::compose(parts[0], parts[1], parts[2], parts[3], parts[4]), agent);
}

void tst_Ga4Measurement::userAgentOfThisLibrary()
{
    // The version comes from the CMake project.
    const QByteArray agent = UserAgent::text();
    QVERIFY2(agent.startsWith("Ambervane/" KIV_PROJECT_VERSION " ("), agent.constData());
    QVERIFY2(agent.endsWith(") Qt/" + QByteArray(qVersion())), agent.constData());
    QVERIFY2(agent.contains(" " + QSysInfo::currentCpuArchitecture().toLatin1() + ") "),
             agent.constData());
    const QRegularExpression shape(QStringLiteral(
        "^Ambervane/[0-9.]+ \\([A-Za-z0-9._-]+ [A-Za-z0-9._-]+; [A-Za-z0-9._-]+\\) Qt/[0-9.]+$"));
    QVERIFY2(shape.match(QString::fromLatin1(agent)).hasMatch(), agent.constData());
}

void tst_Ga4Measurement::ga4FormBody_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("worked record unchanged") << workedQuery << "v=2&cid=" + clientId + workedQuery;
    // Read the fallback way (no product keys): the piece after the label's "&" is no
    // parameter and is left out.
    QTest::newRow("spaces encoded, a piece that is no parameter left out")
        << QByteArray("&tid=G-1&ep.ts_label1=Find & Replace&en=Edit Menu")
        << "v=2&cid=" + clientId + "&tid=G-1&ep.ts_label1=Find%20&en=Edit%20Menu";
    QTest::newRow("plus, percent and hash")
        << QByteArray("&ep.x=50%+1#2&ep.y=%41")
        << "v=2&cid=" + clientId + "&ep.x=50%25%2B1%232&ep.y=%2541";
    QTest::newRow("non-ascii bytes") << QByteArray("&ep.x=caf\xc3\xa9 \xf0\x9f\x98\x80")
                                     << "v=2&cid=" + clientId + "&ep.x=caf%C3%A9%20%F0%9F%98%80";
    QTest::newRow("controls and delete")
        << QByteArray("&ep.x=a\tb\r\nc\x7f-d") << "v=2&cid=" + clientId + "&ep.x=a%09b%0D%0Ac%7F-d";
    // ";" separates the pieces of a form for some readers.
    QTest::newRow("other printable characters kept, but the semicolon")
        << QByteArray("&ep.x=a/b?c:d@e!f$g'h(i)j*k,l;m\"n<o>p[q]r{s}t|u\\v^w`x~y")
        << "v=2&cid=" + clientId + "&ep.x=a/b?c:d@e!f$g'h(i)j*k,l%3Bm\"n<o>p[q]r{s}t|u\\v^w`x~y";
    QTest::newRow("empty query") << QByteArray() << "v=2&cid=" + clientId;
}

void tst_Ga4Measurement::ga4FormBody()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, body);
    QCOMPARE(HitEncoding::ga4FormBody(clientId, query), body);
}

void tst_Ga4Measurement::storedUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("stored"); // measurementUrl(url, "G-1")
    QTest::addColumn<bool>("validation");

    QTest::newRow("google") << QStringLiteral("https://www.google-analytics.com/mp/collect")
                            << QStringLiteral(
                                   "https://www.google-analytics.com/mp/collect?measurement_id=G-1")
                            << false;
    QTest::newRow("a secret in the configured URL is not stored")
        << QStringLiteral("http://127.0.0.1:8080/mp/collect?api_secret=s3cr3t&x=1")
        << QStringLiteral("http://127.0.0.1:8080/mp/collect?x=1&measurement_id=G-1") << false;
    QTest::newRow("validation server")
        << QStringLiteral("https://region1.google-analytics.com/debug/mp/collect")
        << QStringLiteral(
               "https://region1.google-analytics.com/debug/mp/collect?measurement_id=G-1")
        << true;
}

void tst_Ga4Measurement::storedUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, stored);
    QFETCH(bool, validation);

    const QUrl kept = Ga4Endpoint::measurementUrl(QUrl(url), QStringLiteral("G-1"));
    QCOMPARE(kept.toString(), stored);
    QVERIFY(!kept.toEncoded().contains("s3cr3t"));
    QCOMPARE(Ga4Endpoint::measurementId(kept), QStringLiteral("G-1"));
    QCOMPARE(Ga4Endpoint::isValidation(kept), validation);
    // Sent: the secret added to what was stored is the request URL.
    const QString secret = QStringLiteral("a+b/c d");
    QCOMPARE(Ga4Endpoint::withSecret(kept, secret).toEncoded(),
             Ga4Endpoint::requestUrl(QUrl(url), QStringLiteral("G-1"), secret).toEncoded());
    QCOMPARE(QUrlQuery(Ga4Endpoint::withSecret(kept, secret))
                 .queryItemValue(QStringLiteral("api_secret"), QUrl::FullyDecoded),
             secret);
}

void tst_Ga4Measurement::storedEventRoundTrip()
{
    // An entry holds a request of its own; read back, the event makes the same request.
    const Ga4Event event =
        Ga4Event::make(Ga4Query::parse(workedQuery), clientId, mark(1700000000, 7, 1700000000123));
    const QByteArray stored = Ga4Delivery::storedBody(event);
    QCOMPARE(stored, Ga4Batch::body({event}));
    const QByteArray url = "https://www.google-analytics.com/mp/collect?measurement_id=T1";
    Ga4Event back;
    QVERIFY(Ga4Delivery::storedEvent(url, stored, &back));
    QCOMPARE(back.measurementId, QStringLiteral("T1"));
    QCOMPARE(back.clientId, clientId);
    QCOMPARE(back.timestampMicros, event.timestampMicros);
    QCOMPARE(back.json, event.json);
    QCOMPARE(Ga4Batch::body({back}), stored);
}

void tst_Ga4Measurement::storedEventRefused_data()
{
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("not json") << QByteArray("v=2&cid=x&tid=G-1");
    QTest::newRow("no client id") << QByteArray(
        "{\"events\":[{\"name\":\"x\",\"params\":{},\"timestamp_micros\":1}]}");
    QTest::newRow("empty client id")
        << QByteArray("{\"client_id\":\"\",\"events\":[{\"name\":\"x\",\"timestamp_micros\":1}]}");
    QTest::newRow("two events") << QByteArray(
        "{\"client_id\":\"c\",\"events\":[{\"name\":\"x\",\"timestamp_micros\":1},"
        "{\"name\":\"y\",\"timestamp_micros\":1}]}");
    QTest::newRow("no event time")
        << QByteArray("{\"client_id\":\"c\",\"events\":[{\"name\":\"x\"}]}");
    QTest::newRow("no event name")
        << QByteArray("{\"client_id\":\"c\",\"events\":[{\"timestamp_micros\":1}]}");
    QTest::newRow("event not an object") << QByteArray("{\"client_id\":\"c\",\"events\":[\"x\"]}");
}

void tst_Ga4Measurement::storedEventRefused()
{
    QFETCH(QByteArray, body);
    Ga4Event event;
    QVERIFY(
        !Ga4Delivery::storedEvent("https://h.example/mp/collect?measurement_id=G-1", body, &event));
}

void tst_Ga4Measurement::nextRequest_data()
{
    // One letter an entry: "a" URL A and client 1, "c" URL A and client 2, "b" URL B and
    // client 1, "x" URL A and "y" URL B holding no event.
    QTest::addColumn<QByteArray>("entries");
    QTest::addColumn<QVector<int>>("picked");
    QTest::addColumn<QVector<int>>("damaged");

    QVector<int> first25;
    for (int i = 0; i < 25; ++i)
        first25 << i;
    QTest::newRow("30 of one URL and client: 25")
        << QByteArray(30, 'a') << first25 << QVector<int>{};
    QTest::newRow("exactly 25") << QByteArray(25, 'a') << first25 << QVector<int>{};
    QTest::newRow("one") << QByteArray("a") << QVector<int>{0} << QVector<int>{};
    QTest::newRow("other URLs left for later")
        << QByteArray("ababa") << QVector<int>{0, 2, 4} << QVector<int>{};
    QTest::newRow("another client left for later")
        << QByteArray("aca") << QVector<int>{0, 2} << QVector<int>{};
    QTest::newRow("the first entry's URL decides")
        << QByteArray("bab") << QVector<int>{0, 2} << QVector<int>{};
    QTest::newRow("damaged entries of the URL listed")
        << QByteArray("xaxa") << QVector<int>{1, 3} << QVector<int>{0, 2};
    QTest::newRow("damaged entries of other URLs left")
        << QByteArray("aya") << QVector<int>{0, 2} << QVector<int>{};
    QTest::newRow("nothing but damage") << QByteArray("xx") << QVector<int>{} << QVector<int>{0, 1};
    QTest::newRow("no entries") << QByteArray() << QVector<int>{} << QVector<int>{};
}

void tst_Ga4Measurement::nextRequest()
{
    QFETCH(QByteArray, entries);
    QFETCH(QVector<int>, picked);
    QFETCH(QVector<int>, damaged);

    const QByteArray urlA = "https://h.example/mp/collect?measurement_id=G-A";
    const QByteArray urlB = "https://h.example/mp/collect?measurement_id=G-B";
    QVector<OutboxEntry> list;
    QVector<Ga4Event> events;
    for (int i = 0; i < entries.size(); ++i) {
        const char kind = entries.at(i);
        const QByteArray url = kind == 'b' || kind == 'y' ? urlB : urlA;
        const Ga4Event event = Ga4Event::make(Ga4Query::parse("&en=e" + QByteArray::number(i)),
                                              kind == 'c' ? QByteArray("other-client") : clientId,
                                              mark(1, 1, 1000 + i));
        const QByteArray body = kind == 'x' || kind == 'y' ? QByteArray("{\"events\":[]}")
                                                           : Ga4Delivery::storedBody(event);
        list << OutboxEntry::make("sendGa4Hit", url, "application/json", body);
        events << event;
    }

    const Ga4Delivery::Request request = Ga4Delivery::next(list);
    QCOMPARE(request.picked, picked);
    QCOMPARE(request.damaged, damaged);
    QVector<Ga4Event> carried;
    for (const int index : picked) {
        Ga4Event event;
        QVERIFY(Ga4Delivery::storedEvent(list.at(index).url, list.at(index).body, &event));
        carried << event;
    }
    QCOMPARE(request.body, carried.isEmpty() ? QByteArray() : Ga4Batch::body(carried));
    if (!carried.isEmpty()) {
        const QJsonArray sent =
            QJsonDocument::fromJson(request.body).object().value(QLatin1String("events")).toArray();
        QCOMPARE(sent.size(), picked.size());
        QCOMPARE(sent.first().toObject().value(QLatin1String("name")).toString(),
                 QStringLiteral("e%1").arg(picked.first()));
    }
}

void tst_Ga4Measurement::requestKey()
{
    const QByteArray a = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray b = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray c = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    // One entry keeps its own key, so a request of it alone looks as it always did.
    QCOMPARE(Ga4Delivery::requestKey({a}), a);
    const QByteArray ab = Ga4Delivery::requestKey({a, b});
    QVERIFY(!QUuid(ab).isNull());
    QCOMPARE(ab.size(), a.size());
    // A request of the same entries is the same request; any other is another.
    QCOMPARE(Ga4Delivery::requestKey({a, b}), ab);
    QVERIFY(ab != a && ab != b);
    QVERIFY(Ga4Delivery::requestKey({a, b, c}) != ab);
    QVERIFY(Ga4Delivery::requestKey({a, c}) != ab);
    QVERIFY(Ga4Delivery::requestKey({b, a}) != ab);
}

void tst_Ga4Measurement::validationRecord_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("key"); // the last field: validationMessages or error
    QTest::addColumn<QString>("value");

    QTest::newRow("no messages") << QByteArray("{\"validationMessages\": []}")
                                 << QStringLiteral("validationMessages") << QStringLiteral("[]");
    QTest::newRow("a message") << QByteArray("{\"validationMessages\":[{\"fieldPath\":"
                                             "\"events\",\"validationCode\":\"NAME_INVALID\"}]}")
                               << QStringLiteral("validationMessages")
                               << QStringLiteral("[{\"fieldPath\":\"events\",\"validationCode\":"
                                                 "\"NAME_INVALID\"}]");
    const QString error = QStringLiteral("the answer holds no validationMessages list");
    QTest::newRow("not json") << QByteArray("busy") << QStringLiteral("error") << error;
    QTest::newRow("no list") << QByteArray("{\"other\":[]}") << QStringLiteral("error") << error;
    QTest::newRow("not a list") << QByteArray("{\"validationMessages\":\"none\"}")
                                << QStringLiteral("error") << error;
    QTest::newRow("empty answer") << QByteArray() << QStringLiteral("error") << error;
}

void tst_Ga4Measurement::validationRecord()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, key);
    QFETCH(QString, value);

    Ga4Delivery::Answer given;
    given.url = QStringLiteral("https://h.example/debug/mp/collect?measurement_id=G-1");
    given.status = 200;
    given.events = 3;
    given.body = answer;
    const Journal::Fields expected{{QStringLiteral("url"), given.url},
                                   {QStringLiteral("status"), QStringLiteral("200")},
                                   {QStringLiteral("events"), QStringLiteral("3")},
                                   {key, value}};
    QCOMPARE(Ga4Delivery::validationRecord(given), expected);
}

void tst_Ga4Measurement::readmePayload()
{
    // README.md shows the sample report's GA4 query and the Measurement Protocol body the
    // transport makes of it; ambervane/README.md the same body as it is sent.
    QFile readme(QStringLiteral(KIV_SOURCE_DIR "/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QByteArray text = readme.readAll();
    const QByteArray queryStart = "- `sendGa4Hit`:\n  `";
    const int queryAt = text.indexOf(queryStart) + queryStart.size();
    QVERIFY(queryAt >= queryStart.size());
    const QByteArray query = text.mid(queryAt, text.indexOf('`', queryAt) - queryAt);
    QVERIFY(query.startsWith("&tid=G-9&"));
    const int blockAt = text.indexOf("```json\n{\n    \"client_id\"", queryAt);
    QVERIFY(blockAt > 0);
    const int bodyAt = text.indexOf('\n', blockAt) + 1;
    const QJsonDocument shown =
        QJsonDocument::fromJson(text.mid(bodyAt, text.indexOf("```", bodyAt) - bodyAt));
    QVERIFY(shown.isObject());

    const QByteArray cid = shown.object().value(QLatin1String("client_id")).toString().toLatin1();
    const QByteArray body = Ga4Batch::body(
        {Ga4Event::make(Ga4Query::parse(query), cid, mark(1700000000, 1, 1700000000123))});
    QCOMPARE(shown, QJsonDocument::fromJson(body));

    QFile transport(QStringLiteral(KIV_SOURCE_DIR "/ambervane/README.md"));
    QVERIFY(transport.open(QIODevice::ReadOnly));
    QVERIFY2(transport.readAll().contains("\n" + body + "\n"), body.constData());
}

QTEST_GUILESS_MAIN(tst_Ga4Measurement)

#include "tst_ga4measurement.moc"
