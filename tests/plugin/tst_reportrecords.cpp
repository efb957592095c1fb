// The records the plugin makes of what the host hands over. The map reports' keys and the
// separator of the two ids are spelt out here as a host writes them, not taken from
// KivMapReport as the other tests take them, so that a name changed there shows here.
#include "reportrecords.h"
#include "samplerecords.h"

#include <QtTest>

// Lets a whole record be a table cell, as the "given" column of completion_data() needs.
Q_DECLARE_METATYPE(KivBag)

namespace {

// These values differ from the sample record's U1, T1, P and 1.0, so a result shows whether it
// came from the record or from here.
const KivRecords::Defaults defaults{"UA-init", "G-init", "InitProduct", "9.9"};

// The sample record, with an event type that completion never chooses and both flags set, so
// that a completion that replaces the one or loses the other shows.
KivBag hostRecord()
{
    KivBag r = SampleRecords::full();
    r.eventType = "click";
    r.isVip = true;
    return r;
}

// The fields every completion copies unchanged.
void compareCopiedFields(const KivBag &out, const KivBag &in)
{
    // The two ids, the product name and version and the event type are left out, because
    // completion may fill them. A failing QCOMPARE returns from this helper only, so the caller
    // still runs its later checks.
    QCOMPARE(out.pid, in.pid);
    QCOMPARE(out.account, in.account);
    QCOMPARE(out.isLogin, in.isLogin);
    QCOMPARE(out.isVip, in.isVip);
    QCOMPARE(out.category, in.category);
    QCOMPARE(out.action, in.action);
    QCOMPARE(out.labels, in.labels);
    QCOMPARE(out.dimension, in.dimension);
    QCOMPARE(out.keyPoint, in.keyPoint);
    QCOMPARE(out.funcStep, in.funcStep);
    QCOMPARE(out.coreFuncName, in.coreFuncName);
}

} // namespace

// Covers the three ways a record is made: completed() fills gaps in a host's record,
// coreFunction() builds a start or end event from one, and fromMap() reads a map report. The slots
// share only the constants and helpers above.
class tst_ReportRecords : public QObject
{
    Q_OBJECT
private slots:
    void completion_data();
    void completion();
    void coreFunction_data();
    void coreFunction();

    void mapTrackingIds_data();
    void mapTrackingIds();
    void mapFields();
};

void tst_ReportRecords::completion_data()
{
    QTest::addColumn<KivBag>("given");
    QTest::addColumn<QStringList>("identity"); // ga3Tid, ga4Tid, productName, productVersion
    QTest::addColumn<QString>("eventType");

    const QStringList fromInit{"UA-init", "G-init", "InitProduct", "9.9"};
    // One record is emptied step by step, and each row copies it as it stands at that point. The
    // order of the clearing lines therefore decides what every later row tests.
    KivBag r = hostRecord();
    QTest::newRow("everything set") << r << QStringList{"U1", "T1", "P", "1.0"} << "click";
    r.ga3Tid.clear();
    r.ga4Tid = QString();
    r.productName.clear();
    r.productVersion.clear();
    QTest::newRow("identity from init") << r << fromInit << "click";
    // With no event type, the core function name decides: while it is set the result is
    // CoreFuncEvent, and once it is cleared too, the next row gets event.
    r.eventType.clear();
    QTest::newRow("core function event") << r << fromInit << "CoreFuncEvent";
    r.coreFuncName.clear();
    QTest::newRow("plain event") << r << fromInit << "event";
    // Starts again from a full record with only one id missing. U1, P and 1.0 must survive next to
    // G-init, which shows that gaps are filled field by field, not as a group.
    r = hostRecord();
    r.ga4Tid.clear();
    r.eventType = QString();
    r.coreFuncName = QString();
    QTest::newRow("one id missing") << r << QStringList{"U1", "G-init", "P", "1.0"} << "event";
}

void tst_ReportRecords::completion()
{
    QFETCH(KivBag, given);
    QFETCH(QStringList, identity);
    QFETCH(QString, eventType);
    const KivBag out = KivRecords::completed(given, defaults);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments.
    QCOMPARE((QStringList{out.ga3Tid, out.ga4Tid, out.productName, out.productVersion}), identity);
    QCOMPARE(out.eventType, eventType);
    compareCopiedFields(out, given);

    // An empty default leaves the field empty.
    const KivBag bare = KivRecords::completed(KivBag(), KivRecords::Defaults());
    QVERIFY(bare.ga3Tid.isEmpty() && bare.ga4Tid.isEmpty() && bare.productName.isEmpty()
            && bare.productVersion.isEmpty());
    // The event type does not come from the defaults, so even an empty record with empty defaults
    // gets one.
    QCOMPARE(bare.eventType, QString("event"));
}

void tst_ReportRecords::coreFunction_data()
{
    QTest::addColumn<bool>("start");
    QTest::addColumn<QString>("action");
    QTest::newRow("start") << true << "CoreFuncStart";
    QTest::newRow("end") << false << "CoreFuncEnd";
}

void tst_ReportRecords::coreFunction()
{
    QFETCH(bool, start);
    QFETCH(QString, action);
    const KivBag given = hostRecord();
    const KivBag out = KivRecords::coreFunction(given, start, defaults);
    // The given record has its own identity, yet the init values win: U1 becomes UA-init here,
    // where completed() would keep U1.
    QCOMPARE(out.ga3Tid, QString("UA-init"));
    QCOMPARE(out.ga4Tid, QString("G-init"));
    QCOMPARE(out.productName, QString("InitProduct"));
    QCOMPARE(out.productVersion, QString("9.9"));
    QCOMPARE(out.eventType, QString("CoreFuncEvent"));
    QCOMPARE(out.category, QString("BigdataBasic"));
    QCOMPARE(out.action, action);
    // The event describes only the function itself, so the details of the given record are
    // blanked, while the user fields and function name checked below carry over.
    QVERIFY(out.labels.isEmpty());
    QVERIFY(out.dimension.isEmpty());
    QVERIFY(out.keyPoint.isEmpty());
    QCOMPARE(out.funcStep, 0);
    QCOMPARE(out.pid, given.pid);
    QCOMPARE(out.account, given.account);
    QCOMPARE(out.isLogin, true);
    QCOMPARE(out.isVip, true);
    QCOMPARE(out.coreFuncName, given.coreFuncName);
    // Completing it afterwards changes nothing.
    const KivBag completed = KivRecords::completed(out, defaults);
    // Holds because completion fills only what is empty, and coreFunction() has already set the
    // event type and the ids.
    QCOMPARE(completed.eventType, out.eventType);
    QCOMPARE(completed.ga3Tid, out.ga3Tid);
}

void tst_ReportRecords::mapTrackingIds_data()
{
    QTest::addColumn<QVariant>("tid");
    QTest::addColumn<QVariant>("sendGa3");
    QTest::addColumn<QString>("ga3Tid");
    QTest::addColumn<QString>("ga4Tid");

    // An invalid QVariant marks a key that mapTrackingIds() leaves out of the map altogether.
    const QVariant absent;
    QTest::newRow("two parts, sendGa3 true")
        << QVariant("UA-1*Reveda*G-1") << QVariant(true) << "UA-1"
        << "G-1";
    // Without sendGa3 the first part is dropped, not moved: ga4Tid is still G-1 alone, not the
    // whole text.
    QTest::newRow("two parts, sendGa3 false")
        << QVariant("UA-1*Reveda*G-1") << QVariant(false) << ""
        << "G-1";
    QTest::newRow("two parts, sendGa3 absent") << QVariant("UA-1*Reveda*G-1") << absent << ""
                                               << "G-1";
    // The text "true" counts the same as the boolean, so a host may send either.
    QTest::newRow("two parts, sendGa3 as text")
        << QVariant("UA-1*Reveda*G-1") << QVariant("true") << "UA-1"
        << "G-1";
    QTest::newRow("no separator") << QVariant("G-only") << QVariant(true) << ""
                                  << "G-only";
    // Only exactly two parts are split. Three parts, a, b and c, leave ga3Tid empty and put the
    // whole text in ga4Tid.
    QTest::newRow("separator twice") << QVariant("a*Reveda*b*Reveda*c") << QVariant(true) << ""
                                     << "a*Reveda*b*Reveda*c";
    // Empty parts count: this splits into "" and G-1. If they were skipped, one part would remain
    // and the whole text, separator included, would end up in ga4Tid.
    QTest::newRow("leading separator") << QVariant("*Reveda*G-1") << QVariant(true) << ""
                                       << "G-1";
    QTest::newRow("trailing separator") << QVariant("UA-1*Reveda*") << QVariant(true) << "UA-1"
                                        << "";
    // The separator is matched by exact case, so this text has one part and stays whole.
    QTest::newRow("other letter case") << QVariant("UA-1*reveda*G-1") << QVariant(true) << ""
                                       << "UA-1*reveda*G-1";
    QTest::newRow("tid absent") << absent << QVariant(true) << ""
                                << "";
    QTest::newRow("tid a number") << QVariant(42) << QVariant(true) << ""
                                  << "42";
}

void tst_ReportRecords::mapTrackingIds()
{
    QFETCH(QVariant, tid);
    QFETCH(QVariant, sendGa3);
    QFETCH(QString, ga3Tid);
    QFETCH(QString, ga4Tid);
    QVariantMap map;
    if (tid.isValid())
        map.insert("tid", tid);
    if (sendGa3.isValid())
        map.insert("sendGa3", sendGa3);
    const KivBag out = KivRecords::fromMap(map);
    QCOMPARE(out.ga3Tid, ga3Tid);
    QCOMPARE(out.ga4Tid, ga4Tid);
}

void tst_ReportRecords::mapFields()
{
    // Keys are matched by exact case: "Name" must not replace the N given under "name". The keys
    // sendIt and eventType are there to show that they fill nothing.
    const QVariantMap full{{"tid", "G-1"},   {"name", "N"},           {"version", "2.0"},
                           {"pid", "p"},     {"category", "cat"},     {"action", "act"},
                           {"label", "lab"}, {"dimension", "&cd1=d"}, {"account", "a@b"},
                           {"sendIt", true}, {"Name", "ignored"},     {"eventType", "ignored"}};
    const KivBag out = KivRecords::fromMap(full);
    QCOMPARE(out.productName, QString("N"));
    QCOMPARE(out.productVersion, QString("2.0"));
    QCOMPARE(out.pid, QString("p"));
    QCOMPARE(out.category, QString("cat"));
    QCOMPARE(out.action, QString("act"));
    // The map has a single label, while the record holds a list, so the text becomes its only
    // element.
    QCOMPARE(out.labels, QStringList{"lab"});
    QCOMPARE(out.dimension, QString("&cd1=d"));
    QCOMPARE(out.account, QString("a@b"));
    // Nothing else is filled, whatever the map holds.
    QVERIFY(out.eventType.isEmpty());
    QVERIFY(!out.isLogin && !out.isVip);
    QVERIFY(out.keyPoint.isEmpty() && out.coreFuncName.isEmpty());
    QCOMPARE(out.funcStep, 0);

    const KivBag empty = KivRecords::fromMap(QVariantMap());
    // A missing label still gives a list of one empty string, so labels.isEmpty() is false for a
    // record made from an empty map.
    QCOMPARE(empty.labels, QStringList{QString()});
    QVERIFY(empty.productName.isEmpty() && empty.productVersion.isEmpty());
}

QTEST_GUILESS_MAIN(tst_ReportRecords)
#include "tst_reportrecords.moc"
