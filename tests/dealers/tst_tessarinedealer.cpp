/*
 * Checks the reports a KivTessarineDealer builds and sends, down to the bytes of the JSON. The
 * document tests call getReportData() directly; the others drive a dealer through init(),
 * setData() and setSyncData() and then read back what TestTransport recorded and which day the
 * settings store holds. Both records outlive a single dealer, so init() of the test class empties
 * them before each run. Tests with a worker call enableThread() after the dealer's init() and
 * stopThread() before they judge the final state.
 */
#include "kivtessarinedealer.h"
#include "referencedocument.h"
#include "samplerecords.h"
#include "settingsstore.h"
#include "testenvironment.h"
#include "testtransport.h"

#include <QLockFile>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <thread>

// QFETCH and the data columns carry these two types inside a QVariant, which needs them declared
// as metatypes.
Q_DECLARE_METATYPE(KivBag)
Q_DECLARE_METATYPE(KivTessarineDealer::ReportState)

namespace {

const QString product = QStringLiteral("Prod");
// Must stay below product: constants of one file are initialised from top to bottom, and this key
// is computed from the product name at start-up.
const QString dateKey = KivSettingsStore::dateKey(product);

// The sample state behind most document rows: a first start of the day (is_new 1), "PC" as brand
// and model, and "X9" as cross-end id. The values are given by position, so they depend on the
// member order of ReportState.
KivTessarineDealer::ReportState state(KivEntryKind entryKind = KivEntryInstall)
{
    return {true, "PC", "PC", "X9", entryKind};
}

QJsonObject parse(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Text that does not parse gives a warning and an empty object, so the caller's comparisons
    // fail on missing members and the log shows the raw text.
    if (error.error != QJsonParseError::NoError)
        qWarning("not JSON: %s", json.constData());
    return document.object();
}

// One entry per transport call, not per report: a report that fails twice before it is delivered
// appears three times. The tests of retries count on this.
QList<QJsonObject> sentDocuments()
{
    QList<QJsonObject> documents;
    for (const TestTransport::Call &call : TestTransport::calls("sendReportJson"))
        documents.append(parse(call.args.value(0)));
    return documents;
}

// Opens the store anew for each look, so a test sees what was written and not a value kept by a
// dealer. An invalid QVariant means that no day is stored.
QVariant storedDate()
{
    return KivSettingsStore::open().value(dateKey);
}

// The store's lock, as another process holding it would; null when it cannot be had.
std::unique_ptr<QLockFile> holdStoreLock()
{
    const QString settingsFile = KivSettingsStore::filePath();
    // QLockFile creates its file but not the directory around it, so in a fresh environment the
    // lock could not be taken without this.
    QDir().mkpath(QFileInfo(settingsFile).absolutePath());
    auto held = std::make_unique<QLockFile>(settingsFile + QLatin1String(".lock"));
    // A timeout of 0 makes a single attempt without waiting. The lock lasts as long as the
    // returned pointer, so callers free it with reset().
    return held->tryLock(0) ? std::move(held) : nullptr;
}

// Two documents went out, the first of the run with "entry", the next as after a first report.
bool twoDocumentsFirstWithEntry()
{
    const QList<QJsonObject> documents = sentDocuments();
    // The size is checked first because at() must not be called with an index outside the list.
    return documents.size() == 2 && documents.at(0).contains("entry")
        && !documents.at(1).contains("entry");
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and feeds each test from the
// slot of the same name ending in _data, if there is one.
class tst_TessarineDealer : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void fullDocument();
    void document_data();
    void document();
    void twelveLabelsSortAsText();

    void firstStartOfDay_data();
    void firstStartOfDay();

    void dateWaitsForTheStoreLock();
    void synchronousReportNeverWaitsForTheStoreLock();
    void synchronousReportTakesItsTurn();
    void synchronousReportLeavesTheDayToTheWorker();
    void entryUntilFirstDelivery();
    void retries_data();
    void retries();
    void pathsCountApart();
    void noTransportObject_data();
    void noTransportObject();
    void crossEndId();
    void documentsOfOneDealerMatchFreshOnes();
};

// Qt Test calls this before each test function and again before each data row, so call counts
// start from zero and no stored day is carried from one row to the next.
void tst_TessarineDealer::init()
{
    TestTransport::reset();
    TestEnvironment::clearSettings();
}

void tst_TessarineDealer::fullDocument()
{
    // Compares the whole text, which also fixes what a parsed comparison cannot see: members
    // sorted by name at both levels, no white space, and flags written as 1 and 0.
    QCOMPARE(KivTessarineDealer::getReportData(SampleRecords::full(), state(), true),
             QByteArray("{\"actions\":{\"core_func_name\":\"F\",\"event_action\":\"A\","
                        "\"event_category\":\"C\",\"event_label1\":\"x\",\"event_label2\":\"y\","
                        "\"event_type\":\"event\",\"func_step\":3,\"key_point\":\"K\"},"
                        "\"brand\":\"PC\",\"cross_end_id\":\"X9\",\"email\":\"a@b.c\","
                        "\"entry\":\"install\",\"is_login\":1,\"is_new\":1,\"is_vip\":0,"
                        "\"model\":\"PC\",\"phone\":\"\",\"pid\":\"42\",\"product\":\"P\","
                        "\"product_version\":\"1.0\",\"source_type\":\"product\"}"));
}

void tst_TessarineDealer::document_data()
{
    QTest::addColumn<KivBag>("record");
    QTest::addColumn<KivTessarineDealer::ReportState>("dealerState");
    QTest::addColumn<bool>("includeEntry");
    // Members that must hold these values; a null QJsonValue in "absent" stands for a member
    // that must not be there.
    QTest::addColumn<QVariantMap>("top");
    QTest::addColumn<QVariantMap>("actions");
    // Names in this column refer to the top level, or to the "actions" object when they start with
    // "actions/".
    QTest::addColumn<QStringList>("absent");

    const QJsonValue null(QJsonValue::Null);
    // One record is altered from row to row. Each row stores its own copy, so later changes don't
    // reach earlier rows, but a change stays in force until the record is set back to full().
    KivBag r = SampleRecords::full();

    // An "@" at any position, even the first, makes the account an email; without one it is a
    // phone number. The member that is not filled stays in the document as an empty string.
    r.account = "@first";
    QTest::newRow("account with @ first")
        << r << state() << true << QVariantMap{{"email", "@first"}, {"phone", ""}} << QVariantMap{}
        << QStringList{};
    r.account = "name@host";
    QTest::newRow("account with @")
        << r << state() << true << QVariantMap{{"email", "name@host"}, {"phone", ""}}
        << QVariantMap{} << QStringList{};
    r.account = "+4930123456";
    QTest::newRow("phone") << r << state() << true
                           << QVariantMap{{"email", ""}, {"phone", "+4930123456"}} << QVariantMap{}
                           << QStringList{};
    r.account.clear();
    QTest::newRow("no account") << r << state() << true << QVariantMap{{"email", ""}, {"phone", ""}}
                                << QVariantMap{} << QStringList{};

    r = SampleRecords::full();
    for (int kind : {0, 1, 2}) {
        static const char *names[] = {"icon", "install", "update"};
        QTest::addRow("entry kind %d", kind)
            << r << state(KivEntryKind(kind)) << true << QVariantMap{{"entry", names[kind]}}
            << QVariantMap{} << QStringList{};
    }
    // Kinds outside 0 to 2 have no name, so the member is left out altogether, neither null nor
    // empty. The next row checks the same below the range.
    QTest::newRow("entry kind 3") << r << state(KivEntryKind(3)) << true << QVariantMap{}
                                  << QVariantMap{} << QStringList{"entry"};
    QTest::newRow("entry kind -1") << r << state(KivEntryKind(-1)) << true << QVariantMap{}
                                   << QVariantMap{} << QStringList{"entry"};
    // The kind is valid here, so it is includeEntry being false that removes the member.
    QTest::newRow("no entry once delivered")
        << r << state(KivEntryInstall) << false << QVariantMap{} << QVariantMap{}
        << QStringList{"entry"};

    // is_new comes from the dealer's state, the other two flags from the record. The expected
    // values are numbers, and a JSON true or false would not compare equal to them.
    KivTessarineDealer::ReportState flags = state();
    flags.isNew = false;
    r.isVip = true;
    r.isLogin = false;
    QTest::newRow("flags as numbers")
        << r << flags << false << QVariantMap{{"is_new", 0}, {"is_vip", 1}, {"is_login", 0}}
        << QVariantMap{} << QStringList{};

    // An empty string and a step of 0 are written as null. A member that was missing would read as
    // undefined, which differs from null, so this row also proves that the three are present.
    r = SampleRecords::full();
    r.keyPoint.clear();
    r.coreFuncName = QString();
    r.funcStep = 0;
    QTest::newRow("empties are null")
        << r << state() << true << QVariantMap{}
        << QVariantMap{{"key_point", QVariant::fromValue(nullptr)},
                       {"core_func_name", QVariant::fromValue(nullptr)},
                       {"func_step", QVariant::fromValue(nullptr)}}
        << QStringList{};
    r = SampleRecords::full();
    // Only 0 counts as no step; a negative one is written as it is.
    r.funcStep = -2;
    QTest::newRow("negative step")
        << r << state() << true << QVariantMap{} << QVariantMap{{"func_step", -2}} << QStringList{};
    // An empty label keeps its place and its number, so "b" stays event_label3 and does not move
    // up to 2. Unlike key_point, it is written as "" and not as null.
    r.labels = QStringList{"a", "", "b"};
    QTest::newRow("empty label kept")
        << r << state() << true << QVariantMap{}
        << QVariantMap{{"event_label1", "a"}, {"event_label2", ""}, {"event_label3", "b"}}
        << QStringList{"actions/event_label4"};
    r.labels.clear();
    QTest::newRow("no labels") << r << state() << true << QVariantMap{} << QVariantMap{}
                               << QStringList{"actions/event_label1"};

    KivTessarineDealer::ReportState noId = state();
    noId.crossEndId.clear();
    r = SampleRecords::full();
    // These two fields don't belong in this document. Their text holds the word "unused", which
    // document() then looks for in the whole JSON.
    r.ga3Tid = "unused";
    r.dimension = "&cd9=unused";
    QTest::newRow("no cross-end id")
        << r << noId << true << QVariantMap{{"cross_end_id", ""}, {"source_type", "product"}}
        << QVariantMap{} << QStringList{};
}

void tst_TessarineDealer::document()
{
    QFETCH(KivBag, record);
    QFETCH(KivTessarineDealer::ReportState, dealerState);
    QFETCH(bool, includeEntry);
    QFETCH(QVariantMap, top);
    QFETCH(QVariantMap, actions);
    QFETCH(QStringList, absent);

    const QByteArray json = KivTessarineDealer::getReportData(record, dealerState, includeEntry);
    // Shows that the JSON is compact. This works only while no record in the rows has a space or a
    // line break in its values.
    QVERIFY2(!json.contains('\n') && !json.contains(' '), json.constData());
    const QJsonObject document = parse(json);
    // A missing member reads as undefined and so fails the comparison like a wrong value.
    for (auto it = top.cbegin(); it != top.cend(); ++it)
        QCOMPARE(document.value(it.key()), QJsonValue::fromVariant(it.value()));
    const QJsonObject actionMembers = document.value("actions").toObject();
    for (auto it = actions.cbegin(); it != actions.cend(); ++it)
        QCOMPARE(actionMembers.value(it.key()), QJsonValue::fromVariant(it.value()));
    for (const QString &member : absent) {
        // The prefix "actions/" has 8 characters, so mid(8) turns "actions/event_label4" into
        // "event_label4".
        if (member.startsWith("actions/"))
            QVERIFY2(!actionMembers.contains(member.mid(8)), qPrintable(member));
        else
            QVERIFY2(!document.contains(member), qPrintable(member));
    }
    // Each of the two contact members is there once, whichever is filled.
    QCOMPARE(json.count("\"email\""), 1);
    // Counted in the raw text, since parsing would fold a repeated member into one.
    QCOMPARE(json.count("\"phone\""), 1);
    QVERIFY(!document.contains("ga3Tid") && !json.contains("unused"));
}

// Twelve labels are enough to reach two-digit numbers, where order by text and order by number
// part: event_label10 comes before event_label2.
void tst_TessarineDealer::twelveLabelsSortAsText()
{
    KivBag r = SampleRecords::full();
    r.labels.clear();
    for (int i = 1; i <= 12; ++i)
        r.labels << QStringLiteral("L%1").arg(i);
    const QByteArray json = KivTessarineDealer::getReportData(r, state(), false);
    const QJsonObject actions = parse(json).value("actions").toObject();
    for (int i = 1; i <= 12; ++i)
        QCOMPARE(actions.value(QStringLiteral("event_label%1").arg(i)).toString(),
                 QStringLiteral("L%1").arg(i));
    // The parsed object finds members by name and says nothing of their order, so the order is
    // checked in the raw text.
    QVERIFY(json.contains("\"event_label1\":\"L1\",\"event_label10\":\"L10\","
                          "\"event_label11\":\"L11\",\"event_label12\":\"L12\","
                          "\"event_label2\":\"L2\""));
}

void tst_TessarineDealer::firstStartOfDay_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("isNew");
    QTest::addColumn<bool>("written");

    const QDate today = QDate::currentDate();
    QTest::newRow("today") << QVariant(today) << 0 << false;
    // Read as a date, but only a write would turn it into one.
    QTest::newRow("today as text") << QVariant(today.toString(Qt::ISODate)) << 0 << false;
    QTest::newRow("yesterday") << QVariant(today.addDays(-1)) << 1 << true;
    // A later day gives 1 as well: what counts is whether the stored day is today, not whether it
    // lies in the past.
    QTest::newRow("tomorrow") << QVariant(today.addDays(1)) << 1 << true;
    QTest::newRow("absent") << QVariant() << 1 << true;
    QTest::newRow("not a date") << QVariant("garbage") << 1 << true;
}

void tst_TessarineDealer::firstStartOfDay()
{
    QFETCH(QVariant, stored);
    QFETCH(int, isNew);
    QFETCH(bool, written);
    // The "absent" row holds an invalid QVariant, and the key is then left out of the store.
    if (stored.isValid())
        KivSettingsStore::open().setValue(dateKey, stored);

    KivTessarineDealer dealer;
    dealer.init(product, "1.0", KivEntryIcon);
    // The first report may store today's date, yet the two after it must carry the same is_new.
    // The answer is settled once per dealer and does not drop from 1 to 0 during the run.
    dealer.setData(SampleRecords::full());
    dealer.setSyncData(SampleRecords::full());
    dealer.setData(SampleRecords::full());

    const QList<QJsonObject> documents = sentDocuments();
    QCOMPARE(documents.size(), 3);
    for (const QJsonObject &document : documents)
        QCOMPARE(document.value("is_new"), QJsonValue(isNew));
    const QVariant expected = written ? QVariant(QDate::currentDate()) : stored;
    // The type is compared on its own because comparing variants may convert between text and
    // date. Without it, the row with today as text would not notice that the entry had been
    // rewritten.
    QCOMPARE(storedDate().userType(), expected.userType());
    QCOMPARE(storedDate(), expected);
}

void tst_TessarineDealer::dateWaitsForTheStoreLock()
{
    // Another process holds the store's lock while the first report goes out.
    std::unique_ptr<QLockFile> held = holdStoreLock();
    QVERIFY(held);

    KivTessarineDealer dealer;
    dealer.init(product, "1.0", KivEntryInstall);
    dealer.setData(SampleRecords::full());
    // The held lock delays only the storing of the day; the report itself still goes out.
    QCOMPARE(sentDocuments().size(), 1);
    QVERIFY(!storedDate().isValid());

    // Free again: the next report stores the day, and the documents go on as after a first
    // report (no second "entry").
    held.reset();
    dealer.setData(SampleRecords::full());
    QCOMPARE(storedDate(), QVariant(QDate::currentDate()));
    QVERIFY(twoDocumentsFirstWithEntry());
}

void tst_TessarineDealer::synchronousReportNeverWaitsForTheStoreLock()
{
    // Another process holds the store's lock when the first report goes out synchronously:
    // the caller does not wait for the lock, and the day is stored with a later report.
    std::unique_ptr<QLockFile> held = holdStoreLock();
    QVERIFY(held);

    KivTessarineDealer dealer;
    dealer.init(product, "1.0", KivEntryInstall);
    QElapsedTimer timer;
    timer.start();
    dealer.setSyncData(SampleRecords::full());
    // Taken before any check, so that only the report is timed. The limit below is the smaller of
    // two: with a time scale of 4 and a lock wait of 200 ms it would be min(200, 150) = 150 ms,
    // still short of a full wait.
    const qint64 elapsed = timer.elapsed();
    // A wait for the lock takes lockWaitMs; a slow build stretches the send, never up to that.
    QVERIFY2(elapsed < qMin<qint64>(50 * TestEnvironment::timeScale(),
                                    KivSettingsStore::lockWaitMs * 3 / 4),
             qPrintable(QString::number(elapsed)));
    QVERIFY(!storedDate().isValid());

    // Destroying the lock object releases the lock, so the next report can store the day.
    held.reset();
    dealer.setSyncData(SampleRecords::full());
    QCOMPARE(storedDate(), QVariant(QDate::currentDate()));
    QVERIFY(twoDocumentsFirstWithEntry());
}

void tst_TessarineDealer::synchronousReportLeavesTheDayToTheWorker()
{
    // With a worker, the caller of a synchronous report does not wait for the store's sync:
    // the worker writes the day, and a teardown right after the report still finds it written.
    KivTessarineDealer dealer;
    dealer.init(product, "1.0", KivEntryInstall);
    dealer.enableThread();
    dealer.setSyncData(SampleRecords::full());
    // The worker has to be finished before the store is read; until then the day may not be
    // written yet.
    QVERIFY(dealer.stopThread());
    QCOMPARE(storedDate(), QVariant(QDate::currentDate()));
    QCOMPARE(sentDocuments().size(), 1);
    QVERIFY(sentDocuments().at(0).contains("entry"));
}

void tst_TessarineDealer::synchronousReportTakesItsTurn()
{
    // Every attempt fails, and each is followed by the next at once. A synchronous report that
    // asked for the dealer while the worker's first attempt was in the transport goes next:
    // it waits for that one call, not for the worker's whole report.
    qRegisterMetaType<KivBag>("KivBag");
    TestTransport::setDefaultResult("sendReportJson", 1);
    TestTransport::setBlocking("sendReportJson", true);
    KivTessarineDealer dealer;
    dealer.init(product, "1.0", KivEntryInstall);
    dealer.enableThread();
    QMetaObject::invokeMethod(&dealer, "setData", Q_ARG(KivBag, SampleRecords::full()));
    QVERIFY(TestTransport::waitUntilBlocked(1, 5000));
    // Lets later calls pass, while the one already parked stays in the transport until
    // releaseBlocked(). In the other order, the next attempt could be parked too.
    TestTransport::setBlocking("sendReportJson", false);

    Qt::HANDLE caller = nullptr;
    std::thread host([&] {
        // Written on the host thread and read here only after join(), so the two accesses cannot
        // overlap.
        caller = QThread::currentThreadId();
        dealer.setSyncData(SampleRecords::full());
    });
    // Long enough for the caller to be waiting for the dealer.
    QThread::msleep(100 * TestEnvironment::timeScale());
    TestTransport::releaseBlocked();
    host.join();
    // Two reports with three failing attempts each make six calls.
    QTRY_COMPARE(TestTransport::calls("sendReportJson").size(), 6);
    QVERIFY(dealer.stopThread());

    // The caller, waiting when the worker's first attempt ended, went next; then each made its
    // three attempts (who goes after that depends on who asks first).
    const QList<TestTransport::Call> calls = TestTransport::calls("sendReportJson");
    QCOMPARE(calls.at(0).thread == caller, false);
    QCOMPARE(calls.at(1).thread == caller, true);
    const auto byCaller =
        std::count_if(calls.cbegin(), calls.cend(),
                      [&](const TestTransport::Call &c) { return c.thread == caller; });
    QCOMPARE(int(byCaller), 3);
}

void tst_TessarineDealer::entryUntilFirstDelivery()
{
    KivTessarineDealer dealer;
    dealer.init(product, "1.0", KivEntryUpdate);
    dealer.setData(SampleRecords::full());
    // Both paths share the knowledge that a report was delivered: the first went through
    // setData(), and already this synchronous one leaves "entry" out.
    dealer.setSyncData(SampleRecords::full());
    dealer.setData(SampleRecords::full());
    const QList<QJsonObject> documents = sentDocuments();
    QCOMPARE(documents.size(), 3);
    QCOMPARE(documents.at(0).value("entry").toString(), QString("update"));
    QVERIFY(!documents.at(1).contains("entry"));
    QVERIFY(!documents.at(2).contains("entry"));
}

void tst_TessarineDealer::retries_data()
{
    // The results the transport gives, in order (0 afterwards), and for each report made in
    // turn: how many calls it got and whether its calls carried "entry".
    QTest::addColumn<QList<int>>("results");
    QTest::addColumn<QList<int>>("callsPerReport");
    QTest::addColumn<QList<bool>>("entryPerReport");
    QTest::addColumn<bool>("dateStored");

    QTest::newRow("delivered at once")
        << QList<int>{} << QList<int>{1, 1} << QList<bool>{true, false} << true;
    // The calls return 1, -5 and then 0, so the third attempt delivers. A negative result is a
    // failure like a positive one.
    QTest::newRow("fails twice, then delivered")
        << QList<int>{1, -5} << QList<int>{3, 1} << QList<bool>{true, false} << true;
    // All three attempts of the first report fail and it is given up. The second gets 0 at once
    // and still carries "entry", as nothing was delivered before it; only then is the day stored.
    QTest::newRow("dropped, the next one carries entry")
        << QList<int>{1, 2, 3} << QList<int>{3, 1} << QList<bool>{true, true} << true;
    // Nine failures cover three reports of three attempts each. Without a delivery the day stays
    // unstored, so dateStored is false.
    QTest::newRow("always failing") << QList<int>{1, 1, 1, 1, 1, 1, 1, 1, 1} << QList<int>{3, 3, 3}
                                    << QList<bool>{true, true, true} << false;
}

void tst_TessarineDealer::retries()
{
    QFETCH(QList<int>, results);
    QFETCH(QList<int>, callsPerReport);
    QFETCH(QList<bool>, entryPerReport);
    QFETCH(bool, dateStored);
    TestTransport::queueResults("sendReportJson", results);

    KivTessarineDealer dealer;
    dealer.init(product, "1.0", KivEntryInstall);
    // The recorded calls add up over all reports. This is the number already judged, so the calls
    // of the current report are those from here to the end of the list.
    int seen = 0;
    for (int i = 0; i < callsPerReport.size(); ++i) {
        // Both paths follow the same rule.
        if (i % 2)
            dealer.setSyncData(SampleRecords::full());
        else
            dealer.setData(SampleRecords::full());
        const QList<QJsonObject> documents = sentDocuments();
        QCOMPARE(documents.size() - seen, callsPerReport.at(i));
        for (int call = seen; call < documents.size(); ++call)
            QCOMPARE(documents.at(call).contains("entry"), entryPerReport.at(i));
        seen = documents.size();
    }
    QCOMPARE(storedDate().isValid(), dateStored);
}

void tst_TessarineDealer::pathsCountApart()
{
    // Every call fails; the worker's calls are slow, so that the synchronous report arrives
    // while the queued one is still being tried.
    const Qt::HANDLE mainThread = QThread::currentThreadId();
    // The thread is captured by value, as the hook runs on other threads as well. Its result of 1
    // makes each attempt fail.
    TestTransport::setResultHook([mainThread](const TestTransport::Call &call) {
        if (call.thread != mainThread)
            QThread::msleep(20);
        return 1;
    });
    qRegisterMetaType<KivBag>("KivBag");
    KivTessarineDealer dealer;
    dealer.init(product, "1.0", KivEntryInstall);
    dealer.enableThread();
    QMetaObject::invokeMethod(&dealer, "setData", Qt::AutoConnection,
                              Q_ARG(KivBag, SampleRecords::full()));
    // Waits until the worker has made a call, so that the queued report is under way before the
    // synchronous one starts.
    QTRY_VERIFY(!TestTransport::calls().isEmpty());
    dealer.setSyncData(SampleRecords::full());
    // Six calls show that each path has three attempts of its own; with a shared count, one report
    // would use up the other's.
    QTRY_COMPARE(TestTransport::calls().size(), 6);
    QVERIFY(dealer.stopThread());

    int onMain = 0;
    for (const TestTransport::Call &call : TestTransport::calls())
        onMain += call.thread == mainThread;
    QCOMPARE(onMain, 3);
    TestTransport::setResultHook({});
}

void tst_TessarineDealer::noTransportObject_data()
{
    QTest::addColumn<bool>("sync");
    QTest::newRow("queued path") << false;
    QTest::newRow("synchronous path") << true;
}

void tst_TessarineDealer::noTransportObject()
{
    QFETCH(bool, sync);
    const auto report = [sync](KivTessarineDealer &dealer) {
        if (sync)
            dealer.setSyncData(SampleRecords::full());
        else
            dealer.setData(SampleRecords::full());
    };

    // Null at construction: the first send obtains one and delivers.
    TestTransport::failNextCreates(1);
    {
        KivTessarineDealer dealer;
        dealer.init(product, "1.0", KivEntryInstall);
        report(dealer);
        // One request at construction, answered with null, and one from the send, which succeeds.
        QCOMPARE(TestTransport::createRequests(), 2);
        QCOMPARE(sentDocuments().size(), 1);
        QCOMPARE(sentDocuments().at(0).value("entry").toString(), QString("install"));
    }
    QCOMPARE(TestTransport::destroyedCount(), 1);

    // Null for ever: three requests per report, then it is dropped; a later report asks again.
    TestTransport::reset();
    TestEnvironment::clearSettings();
    TestTransport::failAllCreates(true);
    {
        KivTessarineDealer dealer;
        dealer.init(product, "1.0", KivEntryInstall);
        report(dealer);
        // The constructor asks once and each of the three attempts once more. After the second
        // report the count is 1 + 6 = 7.
        QCOMPARE(TestTransport::createRequests(), 1 + 3);
        report(dealer);
        QCOMPARE(TestTransport::createRequests(), 1 + 6);
        // Once the library gives one again, the report is delivered, still with "entry".
        TestTransport::failAllCreates(false);
        report(dealer);
        QCOMPARE(sentDocuments().size(), 1);
        QVERIFY(sentDocuments().at(0).contains("entry"));
    }
    QVERIFY(storedDate().isValid());
    // Just one transport was ever handed out in this half, and the null answers leave nothing to
    // destroy.
    QCOMPARE(TestTransport::destroyedCount(), 1);
}

void tst_TessarineDealer::crossEndId()
{
    KivTessarineDealer dealer;
    dealer.init(product, "1.0", KivEntryIcon);
    dealer.setData(SampleRecords::full());
    // A new id applies from the next report on, on either path. Before the first one the member is
    // there with an empty string.
    dealer.setTrackId("cross-1");
    dealer.setSyncData(SampleRecords::full());
    dealer.setTrackId("cross-2");
    dealer.setData(SampleRecords::full());

    const QList<QJsonObject> documents = sentDocuments();
    QCOMPARE(documents.size(), 3);
    QCOMPARE(documents.at(0).value("cross_end_id"), QJsonValue(""));
    QCOMPARE(documents.at(1).value("cross_end_id"), QJsonValue("cross-1"));
    QCOMPARE(documents.at(2).value("cross_end_id"), QJsonValue("cross-2"));
}

void tst_TessarineDealer::documentsOfOneDealerMatchFreshOnes()
{
    // A dealer reuses what stays the same from one document to the next: whatever changes
    // between reports, one thing at a time, each document is the one built from scratch.
    struct Step
    {
        // Works on the record left by the steps before it, so the changes add up until the last
        // step puts the full record back.
        std::function<void(KivBag &)> change;
        QString trackId;
    };
    // An empty trackId means that setTrackId() is not called, while the expected document still
    // takes the id from the step. Once a step has set an id, each later one must therefore name it
    // too. The change to the last label relies on the step before it having filled the list.
    const QList<Step> steps{
        {[](KivBag &) {}, QString()},
        {[](KivBag &r) { r.keyPoint.clear(), r.coreFuncName.clear(), r.funcStep = 0; }, {}},
        {[](KivBag &r) { r.labels = QStringList{"only"}, r.keyPoint = "back"; }, {}},
        {[](KivBag &r) { r.account = "0123"; }, {}},
        {[](KivBag &r) { r.isVip = true; }, {}},
        {[](KivBag &r) { r.isLogin = false; }, {}},
        {[](KivBag &) {}, "id-1"},
        {[](KivBag &r) { r.productName = QString(); }, "id-1"},
        {[](KivBag &r) { r.productVersion = "2.0"; }, "id-1"},
        {[](KivBag &r) { r.pid = "other"; }, "id-1"},
        {[](KivBag &r) { r.labels = QVector<QString>(12, "x").toList(), r.funcStep = -1; }, "id-1"},
        {[](KivBag &r) { r.labels = QVector<QString>(40, "many").toList(); }, "id-1"},
        {[](KivBag &r) { r.labels.last() = "last"; }, "id-1"},
        {[](KivBag &r) { r.labels.clear(), r.eventType.clear(); }, "id-2"},
        {[](KivBag &r) { r = SampleRecords::full(); }, "id-2"},
    };

    KivTessarineDealer dealer;
    dealer.init(product, "1.0", KivEntryUpdate);
    KivBag report = SampleRecords::full();
    QList<QByteArray> expected;
    for (int i = 0; i < steps.size(); ++i) {
        steps.at(i).change(report);
        if (!steps.at(i).trackId.isEmpty())
            dealer.setTrackId(steps.at(i).trackId);
        // Alternates the two paths, so whatever is reused has to hold across both.
        if (i % 2)
            dealer.setSyncData(report);
        else
            dealer.setData(report);
        // Built from the same record without the dealer. Only the first document has "entry",
        // since that report is delivered at once, and is_new stays true for the whole run.
        expected << ReferenceDocument::json(
            report, {true, "PC", "PC", steps.at(i).trackId, KivEntryUpdate}, i == 0);
    }
    const QList<TestTransport::Call> calls = TestTransport::calls("sendReportJson");
    // Equal counts mean one call per report, which is what lets call i be compared with step i.
    QCOMPARE(calls.size(), steps.size());
    for (int i = 0; i < calls.size(); ++i)
        QCOMPARE(calls.at(i).args.at(0), expected.at(i));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_TessarineDealer)
#include "tst_tessarinedealer.moc"
