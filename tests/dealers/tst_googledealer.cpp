/*
 * Checks how KivGoogleDealer turns a report into two transport calls: sendGa3Event with seven
 * separate arguments and sendGa4Hit with one query string. Some tests call the static functions
 * that make these texts, while others send a report through setData or setSyncData and read what
 * TestTransport recorded. That record is shared by the whole program, so it is reset before each
 * test.
 */
#include "kivgoogledealer.h"
#include "samplerecords.h"
#include "testtransport.h"

#include <QtTest>

class tst_GoogleDealer : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this before each data row as well as each function. Without it the second row
    // of workedRecord would find four calls instead of two.
    void init() { TestTransport::reset(); }

    void workedRecord_data();
    void workedRecord();
    void labels_data();
    void labels();
    void dimension_data();
    void dimension();
    void optionalParameters_data();
    void optionalParameters();
    void valuesVerbatim_data();
    void valuesVerbatim();

    void callsByTrackingId_data();
    void callsByTrackingId();
    void failedCallsAreNotRepeated();
    void noTransportObject();
};

void tst_GoogleDealer::workedRecord_data()
{
    QTest::addColumn<bool>("sync");
    QTest::newRow("queued path") << false;
    QTest::newRow("synchronous path") << true;
}

// Both paths must make the same two calls, GA3 first. The calls are read right after the send with
// no waiting, so setData too must have made them by the time it returns.
void tst_GoogleDealer::workedRecord()
{
    QFETCH(bool, sync);
    KivGoogleDealer dealer;
    if (sync)
        dealer.setSyncData(SampleRecords::full());
    else
        dealer.setData(SampleRecords::full());

    const QList<TestTransport::Call> calls = TestTransport::calls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(0).operation, QByteArray("sendGa3Event"));
    QCOMPARE(calls.at(0).args, (QList<QByteArray>{"U1", "P", "1.0", "C", "A", "x_y", "&cd1=z"}));
    QCOMPARE(calls.at(1).operation, QByteArray("sendGa4Hit"));
    // The category C appears twice, as ts_category and as the event name after "&en=". The
    // dimension "&cd1=z", passed unchanged to GA3 above, becomes "&ep.cd1=z" here.
    QCOMPARE(calls.at(1).args,
             QList<QByteArray>{"&tid=T1&ep.ts_productname=P&ep.ts_productversion=1.0"
                               "&ep.ts_category=C&ep.ts_action=A&ep.ts_label1=x&ep.ts_label2=y"
                               "&en=C&ep.cd1=z&ep.key_point=K&ep.core_func_name=F"
                               "&ep.func_step=3"});
}

// The joined texts follow one rule: "_" goes before a label only if the text so far is not empty.
// So a, empty, c grows from "a" to "a_" to "a__c", while leading empty labels leave no trace. The
// parameters differ: an empty label still takes its number.
void tst_GoogleDealer::labels_data()
{
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QString>("joined");
    QTest::addColumn<QString>("params");

    QTest::newRow("a, b") << QStringList{"a", "b"} << "a_b"
                          << "&ep.ts_label1=a&ep.ts_label2=b";
    QTest::newRow("empty, b") << QStringList{"", "b"} << "b"
                              << "&ep.ts_label1=&ep.ts_label2=b";
    QTest::newRow("a, empty, c") << QStringList{"a", "", "c"} << "a__c"
                                 << "&ep.ts_label1=a&ep.ts_label2=&ep.ts_label3=c";
    QTest::newRow("empty, empty, a") << QStringList{"", "", "a"} << "a"
                                     << "&ep.ts_label1=&ep.ts_label2=&ep.ts_label3=a";
    QTest::newRow("a, empty") << QStringList{"a", ""} << "a_"
                              << "&ep.ts_label1=a&ep.ts_label2=";
    QTest::newRow("null string") << QStringList{QString(), "b"} << "b"
                                 << "&ep.ts_label1=&ep.ts_label2=b";
    QTest::newRow("none") << QStringList{} << ""
                          << "";
    // Goes past nine labels to cover numbers of two digits: the twelfth parameter is
    // "&ep.ts_label12=132".
    QStringList twelve;
    QString twelveParams;
    for (int i = 1; i <= 12; ++i) {
        twelve << QString::number(i * 11);
        twelveParams += QStringLiteral("&ep.ts_label%1=%2").arg(i).arg(i * 11);
    }
    // A plain join gives the expected text only because no label here is empty; for empty, b it
    // would give "_b" instead of "b".
    QTest::newRow("twelve") << twelve << twelve.join('_') << twelveParams;
}

void tst_GoogleDealer::labels()
{
    QFETCH(QStringList, labels);
    QFETCH(QString, joined);
    QFETCH(QString, params);
    QCOMPARE(KivGoogleDealer::labelsJoined(labels), joined);
    QCOMPARE(KivGoogleDealer::labelParams(labels), params);

    KivBag report;
    report.ga3Tid = "U";
    report.ga4Tid = "T";
    report.action = "A";
    report.category = "C";
    report.labels = labels;
    // Index 5 is the place of the joined labels among the seven GA3 arguments; index 6, used
    // further down, is the dimension.
    QCOMPARE(KivGoogleDealer::ga3Event(report).at(5), joined);
    // The labels stand between the action and the event name.
    QVERIFY(KivGoogleDealer::ga4Query(report).endsWith("&ep.ts_action=A" + params + "&en=C"));
}

// For GA4 each "&cd" becomes "&ep.cd", with case respected and the ampersand required. In
// "&xcd=1cd2&cd3=2" only the last parameter changes, as the other two "cd" do not follow an
// ampersand directly.
void tst_GoogleDealer::dimension_data()
{
    QTest::addColumn<QString>("dimension");
    QTest::addColumn<QString>("ga4Tail");

    QTest::newRow("two dimensions") << "&cd1=x&cd2=y"
                                    << "&en=C&ep.cd1=x&ep.cd2=y";
    QTest::newRow("upper case is kept") << "&CD1=x"
                                        << "&en=C&CD1=x";
    QTest::newRow("rewritten once") << "&cd&cd"
                                    << "&en=C&ep.cd&ep.cd";
    QTest::newRow("only after an ampersand") << "&xcd=1cd2&cd3=2"
                                             << "&en=C&xcd=1cd2&ep.cd3=2";
    QTest::newRow("empty") << ""
                           << "&en=C";
}

void tst_GoogleDealer::dimension()
{
    QFETCH(QString, dimension);
    QFETCH(QString, ga4Tail);
    // Other fields keep their defaults, which must add nothing after the dimension, or the
    // expected tails would not end the query.
    KivBag report;
    report.category = "C";
    report.dimension = dimension;
    QCOMPARE(KivGoogleDealer::ga3Event(report).at(6), dimension);
    QVERIFY2(KivGoogleDealer::ga4Query(report).endsWith(ga4Tail),
             qPrintable(KivGoogleDealer::ga4Query(report)));
}

// Empty texts are left out, and so is a step of 0 or below: -2 adds nothing, 1 is the smallest
// step written.
void tst_GoogleDealer::optionalParameters_data()
{
    QTest::addColumn<QString>("keyPoint");
    QTest::addColumn<QString>("coreFuncName");
    QTest::addColumn<int>("funcStep");
    QTest::addColumn<QString>("tail");

    QTest::newRow("none, step 0") << ""
                                  << "" << 0 << "&en=C&ep.cd1=d";
    QTest::newRow("step -2") << ""
                             << "" << -2 << "&en=C&ep.cd1=d";
    QTest::newRow("step 1") << ""
                            << "" << 1 << "&en=C&ep.cd1=d&ep.func_step=1";
    QTest::newRow("key point") << "K"
                               << "" << 0 << "&en=C&ep.cd1=d&ep.key_point=K";
    QTest::newRow("core function") << ""
                                   << "F" << 0 << "&en=C&ep.cd1=d&ep.core_func_name=F";
    QTest::newRow("all three, in order")
        << "K"
        << "F" << 7 << "&en=C&ep.cd1=d&ep.key_point=K&ep.core_func_name=F&ep.func_step=7";
    QTest::newRow("largest step") << ""
                                  << "" << std::numeric_limits<int>::max()
                                  << "&en=C&ep.cd1=d&ep.func_step=2147483647";
}

void tst_GoogleDealer::optionalParameters()
{
    QFETCH(QString, keyPoint);
    QFETCH(QString, coreFuncName);
    QFETCH(int, funcStep);
    QFETCH(QString, tail);
    KivBag report;
    report.category = "C";
    report.dimension = "&cd1=d";
    report.keyPoint = keyPoint;
    report.coreFuncName = coreFuncName;
    report.funcStep = funcStep;
    // Comparing the end of the query from "&en=" onwards checks order and absence together: an
    // unwanted parameter after the dimension would break the match.
    const QString query = KivGoogleDealer::ga4Query(report);
    QVERIFY2(query.endsWith(tail), qPrintable(query));
}

// Values go out as they are, with no percent-encoding. The rows with percent signs would catch a
// text built by chained QString::arg calls, where a "%2" inside one value could be replaced by the
// next value.
void tst_GoogleDealer::valuesVerbatim_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("ampersand and equals") << "a&b=c";
    QTest::newRow("placeholders") << "%1%2%8";
    QTest::newRow("percent pair") << "100%%";
    QTest::newRow("non-ASCII") << QString::fromUtf8("\xc3\xa9t\xc3\xa9 \xe2\x82\xac");
}

void tst_GoogleDealer::valuesVerbatim()
{
    QFETCH(QString, value);
    KivBag report;
    report.ga3Tid = value;
    report.ga4Tid = value;
    report.productName = value;
    report.productVersion = value;
    report.category = value;
    report.action = value;
    report.labels = QStringList{value, value};
    report.dimension = value;
    report.keyPoint = value;
    report.coreFuncName = value;

    KivGoogleDealer dealer;
    dealer.setSyncData(report);
    const QList<TestTransport::Call> calls = TestTransport::calls();
    QCOMPARE(calls.size(), 2);
    const QByteArray v = value.toUtf8();
    QCOMPARE(calls.at(0).args, (QList<QByteArray>{v, v, v, v, v, v + "_" + v, v}));
    // The second v after "&en=" is the dimension, which is appended with no separator of its own.
    // None of the values contains "&cd", so it is not rewritten. funcStep keeps its default and
    // must not appear.
    const QByteArray expected = "&tid=" + v + "&ep.ts_productname=" + v + "&ep.ts_productversion="
        + v + "&ep.ts_category=" + v + "&ep.ts_action=" + v + "&ep.ts_label1=" + v
        + "&ep.ts_label2=" + v + "&en=" + v + v + "&ep.key_point=" + v + "&ep.core_func_name=" + v;
    QCOMPARE(calls.at(1).args, QList<QByteArray>{expected});
}

// Each id switches its own call on or off, and a null id counts as an empty one.
void tst_GoogleDealer::callsByTrackingId_data()
{
    QTest::addColumn<QString>("ga3Tid");
    QTest::addColumn<QString>("ga4Tid");
    QTest::addColumn<QList<QByteArray>>("operations");

    QTest::newRow("both") << "U"
                          << "T" << QList<QByteArray>{"sendGa3Event", "sendGa4Hit"};
    QTest::newRow("only GA3") << "U"
                              << "" << QList<QByteArray>{"sendGa3Event"};
    QTest::newRow("only GA4") << ""
                              << "T" << QList<QByteArray>{"sendGa4Hit"};
    QTest::newRow("neither") << ""
                             << "" << QList<QByteArray>{};
    QTest::newRow("null ids") << QString() << QString() << QList<QByteArray>{};
}

void tst_GoogleDealer::callsByTrackingId()
{
    QFETCH(QString, ga3Tid);
    QFETCH(QString, ga4Tid);
    QFETCH(QList<QByteArray>, operations);
    // Starts from the full record, so that only the two ids can decide which calls are made.
    KivBag report = SampleRecords::full();
    report.ga3Tid = ga3Tid;
    report.ga4Tid = ga4Tid;

    KivGoogleDealer dealer;
    dealer.setData(report);
    QList<QByteArray> made;
    for (const TestTransport::Call &call : TestTransport::calls())
        made << call.operation;
    QCOMPARE(made, operations);
}

void tst_GoogleDealer::failedCallsAreNotRepeated()
{
    // Both operations now answer with a result other than 0. Four calls are expected from two
    // sends: GA4 is still tried after GA3's result of 1, and neither call is made a second time.
    TestTransport::setDefaultResult("sendGa3Event", 1);
    TestTransport::setDefaultResult("sendGa4Hit", 7);
    KivGoogleDealer dealer;
    dealer.setData(SampleRecords::full());
    dealer.setSyncData(SampleRecords::full());

    QList<QByteArray> made;
    for (const TestTransport::Call &call : TestTransport::calls())
        made << call.operation;
    QCOMPARE(made, (QList<QByteArray>{"sendGa3Event", "sendGa4Hit", "sendGa3Event", "sendGa4Hit"}));
}

void tst_GoogleDealer::noTransportObject()
{
    // Null at construction, then the first send obtains one and delivers.
    TestTransport::failNextCreates(1);
    {
        // The constructor already asks for a transport object and uses up the one planned failure,
        // so the count is still 0 here and becomes 1 with the first send.
        KivGoogleDealer dealer;
        QCOMPARE(TestTransport::createdCount(), 0);
        dealer.setData(SampleRecords::full());
        QCOMPARE(TestTransport::createdCount(), 1);
        QCOMPARE(TestTransport::calls().size(), 2);
    }
    // Checked after the inner scope closes, since the dealer gives its object back when it is
    // destroyed.
    QCOMPARE(TestTransport::destroyedCount(), 1);

    // Null for ever: every report is dropped after one request on either path.
    TestTransport::reset();
    TestTransport::failAllCreates(true);
    {
        KivGoogleDealer dealer;
        for (int i = 0; i < 3; ++i) {
            dealer.setData(SampleRecords::full());
            dealer.setSyncData(SampleRecords::full());
        }
    }
    // One request comes from the constructor and one from each of the six sends, three rounds of
    // two. A dealer without an object thus asks again at each report, but only once.
    QCOMPARE(TestTransport::createRequests(), 1 + 6);
    QCOMPARE(TestTransport::calls().size(), 0);
    // No object was ever obtained, so the dealer's destructor must not ask for one to be
    // destroyed.
    QCOMPARE(TestTransport::destroyedCount(), 0);
}

QTEST_GUILESS_MAIN(tst_GoogleDealer)
#include "tst_googledealer.moc"
