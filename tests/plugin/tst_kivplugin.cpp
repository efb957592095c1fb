/*
 * Drives KivPlugin through its public calls against a fake transport, network and browser, and
 * checks what comes out. init() compares the product's version with the stored one, may open a
 * page and creates two dealers, each with a transport object of its own; reports then reach the
 * transport either on the dealers' threads or directly on the caller's. Track ids given too early
 * wait on a timer until the own dealer exists. The transport's call log and the settings are
 * shared by all tests, so both are cleared before each one.
 */
#include "fakenetwork.h"
#include "kivplugin.h"
#include "processmemory.h"
#include "samplerecords.h"
#include "settingsstore.h"
#include "testenvironment.h"
#include "testtransport.h"

#include <QtTest>

namespace {

const QUrl installPage("https://example.org/install");
const QUrl updatePage("https://example.org/update");

// Opens the store anew, so it sees what the plugin has stored and not a value the plugin merely
// holds. A product without an entry gives an invalid QVariant.
QVariant storedVersion(const QString &product = "Prod")
{
    return KivSettingsStore::open().value(KivSettingsStore::versionKey(product));
}

QList<QByteArray> operations()
{
    QList<QByteArray> list;
    for (const TestTransport::Call &call : TestTransport::calls())
        list << call.operation;
    return list;
}

// Parses the first argument of the latest sendReportJson call. With no such call the result is an
// empty object, so a caller's comparison fails instead of reading past the end of a list.
QJsonObject lastDocument()
{
    const QList<TestTransport::Call> calls = TestTransport::calls("sendReportJson");
    return calls.isEmpty() ? QJsonObject()
                           : QJsonDocument::fromJson(calls.last().args.value(0)).object();
}

// What the plugin said through its categories while one of these lives, turned on for it.
class PluginLines
{
public:
    PluginLines()
    {
        // A Qt message handler is a plain function without an object, so keep() finds its
        // collector through this pointer. Only one collector may therefore live at a time.
        current = this;
        QLoggingCategory::setFilterRules(QStringLiteral("kiv.*=true"));
        previous = qInstallMessageHandler(keep);
    }
    ~PluginLines()
    {
        // The handler goes back first, so that later messages no longer come to keep() when
        // current is cleared.
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        current = nullptr;
    }
    QStringList lines;

private:
    static void keep(QtMsgType, const QMessageLogContext &context, const QString &text)
    {
        // The first four characters decide: "kiv.plugin" would be kept, "qt.network" not. Lines of
        // other categories are swallowed here, not passed on to the previous handler.
        if (current && context.category && qstrncmp(context.category, "kiv.", 4) == 0)
            current->lines << text;
    }
    static PluginLines *current;
    QtMessageHandler previous = nullptr;
};
PluginLines *PluginLines::current = nullptr;

KivBag sample()
{
    return SampleRecords::event("Menu", "Open", {"l1"});
}

// Takes the first QTimer found among the plugin's children. The tests rely on that being the track
// id timer; another timer below the plugin could be returned in its place.
QTimer *trackIdTimer(KivPlugin &plugin)
{
    return plugin.findChild<QTimer *>();
}

// A fresh instance given the ids before init(), the last of them repeats times more, then the
// ids after init(), perhaps a second init(); the report after that carries the id delivered.
void deliverTrackIds(const QStringList &beforeInit, int repeats, const QStringList &afterInit,
                     bool initAgain, const QString &delivered)
{
    // The checks below return from this helper only, so a caller with more to do must look at
    // QTest::currentTestFailed() afterwards.
    KivPlugin plugin;
    QTimer *timer = trackIdTimer(plugin);
    for (const QString &id : beforeInit) {
        plugin.setTrackId(id);
        // Kept, and the timer looks for the own dealer.
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 100);
    }
    // The repeats use the last id of beforeInit, which must not be empty when repeats is above
    // zero.
    if (repeats > 0) {
        const qint64 before = residentBytes();
        for (int i = 0; i < repeats; ++i)
            plugin.setTrackId(beforeInit.last());
        // The limit is 1 MiB. At 200000 repeats even 6 bytes kept per call would exceed it, while
        // a one-off allocation passes.
        const qint64 growth = residentBytes() - before;
        if (KIV_MEMORY_IS_MEASURABLE)
            QVERIFY2(growth < 1024 * 1024, qPrintable(QStringLiteral("%1 bytes more").arg(growth)));
    }
    plugin.init("", "", "Prod", "1.0", QUrl(), QUrl());
    for (const QString &id : afterInit) {
        plugin.setTrackId(id);
        // Straight to the own dealer: nothing to wait for.
        QVERIFY(!timer->isActive());
    }
    // The second init() replaces the dealer that was already given the id, so the plugin has to
    // hand the id to the new one too.
    if (initAgain)
        plugin.init("", "", "Prod", "1.0", QUrl(), QUrl());
    // The next timeout finds the own dealer, hands the id over and stops.
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 1000);
    plugin.dataReport(sample(), false);
    // Expects exactly one document in the log, so the log must be empty when this helper starts.
    QTRY_COMPARE(TestTransport::calls("sendReportJson").size(), 1);
    QCOMPARE(lastDocument().value("cross_end_id").toString(), delivered);
    QVERIFY(!timer->isActive());
}

} // namespace

// Qt Test calls init() before every test function and again before each data row, so each row
// starts from an empty log and cleared settings.
class tst_KivPlugin : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void detection_data();
    void detection();
    void productsKeepTheirOwnVersion();
    void secondInit();

    void teardownOrder();
    void queuedPath();
    void syncPath_data();
    void syncPath();
    void beforeInit();
    void coreFuncFlagIsQueued();

    void reportSpecial_data();
    void reportSpecial();

    void trackIdDelivered_data();
    void trackIdDelivered();
    void trackIdWithoutInit();
};

void tst_KivPlugin::init()
{
    TestTransport::reset();
    TestEnvironment::clearSettings();
}

void tst_KivPlugin::detection_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QUrl>("install");
    // What init() must return: 1 for a first start, 2 for an update, 0 for neither.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QList<QUrl>>("pages");
    // An update or first start stores the current version; with result 0 the stored text stays as
    // it was.
    QTest::addColumn<QVariant>("storedAfter");

    const QVariant none;
    QTest::newRow("first start") << none << "1.0" << installPage << 1 << QList<QUrl>{installPage}
                                 << QVariant("1.0");
    QTest::newRow("empty stored") << QVariant("") << "1.0" << installPage << 1
                                  << QList<QUrl>{installPage} << QVariant("1.0");
    QTest::newRow("update") << QVariant("1.2.3.4") << "1.2.3.5" << installPage << 2
                            << QList<QUrl>{updatePage} << QVariant("1.2.3.5");
    // Parts compare as numbers: 10 is more than 9, so this is an update. Compared as text, "1.10"
    // would sort before "1.9".
    QTest::newRow("numeric parts") << QVariant("1.9") << "1.10" << installPage << 2
                                   << QList<QUrl>{updatePage} << QVariant("1.10");
    // Missing parts count as zero, so 1.2 equals 1.2.0.0. The stored text keeps its short form
    // because nothing is written.
    QTest::newRow("padded equal") << QVariant("1.2") << "1.2.0.0" << installPage << 0
                                  << QList<QUrl>{} << QVariant("1.2");
    // Starting an older version leaves 2.0 stored, so going back to 2.0 later is not taken for an
    // update.
    QTest::newRow("older") << QVariant("2.0") << "1.9.9.9" << installPage << 0 << QList<QUrl>{}
                           << QVariant("2.0");
    QTest::newRow("fifth part") << QVariant("1.2.3.4.9") << "1.2.3.4.1" << installPage << 0
                                << QList<QUrl>{} << QVariant("1.2.3.4.9");
    // The result fits a part that is no number counting as 0: 1.0 is below 1.1.
    QTest::newRow("non-numeric stored") << QVariant("1.x") << "1.1" << installPage << 2
                                        << QList<QUrl>{updatePage} << QVariant("1.1");
    // The empty part keeps its place as 0: 1.0.2 is below 1.0.3, an update. Were it skipped, 1.2
    // would be above 1.0.3 and the result 0.
    QTest::newRow("two dots") << QVariant("1..2") << "1.0.3" << installPage << 2
                              << QList<QUrl>{updatePage} << QVariant("1.0.3");
    QTest::newRow("empty current")
        << QVariant("1.0") << "" << installPage << 0 << QList<QUrl>{} << QVariant("1.0");
    // An empty page is the host's way to open none: nothing reaches the browser.
    QTest::newRow("empty install page")
        << none << "3.0" << QUrl() << 1 << QList<QUrl>{} << QVariant("3.0");
    // Unlike an empty URL, a malformed one is still handed on as a page to open.
    QTest::newRow("invalid install page") << none << "3.0" << QUrl("http://[::1") << 1
                                          << QList<QUrl>{QUrl("http://[::1")} << QVariant("3.0");
}

void tst_KivPlugin::detection()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, current);
    QFETCH(QUrl, install);
    QFETCH(int, kind);
    QFETCH(QList<QUrl>, pages);
    QFETCH(QVariant, storedAfter);
    // An invalid QVariant stands for no entry at all, so the store is left untouched for the
    // first-start rows.
    if (stored.isValid())
        KivSettingsStore::open().setValue(KivSettingsStore::versionKey("Prod"), stored);

    // Must exist before init() is called, since init() itself opens the page.
    PageCatcher browser;
    KivPlugin plugin;
    // Created after the plugin and just before init(), so the lines collected are those said
    // during detection.
    PluginLines said;
    QCOMPARE(plugin.init("UA", "G", "Prod", current, install, updatePage), kind);
    QCOMPARE(browser.pages, pages);
    QCOMPARE(storedVersion(), storedAfter);
    // A page opened, or none asked for (an empty URL), is nothing to warn about.
    QCOMPARE(said.lines, QStringList());
}

// Each block is one start of a product. Beta's start lies between Alpha's two, so a version shared
// by both would make Alpha 1.1 look older than 5.0 and return 0 instead of 2.
void tst_KivPlugin::productsKeepTheirOwnVersion()
{
    PageCatcher browser;
    {
        KivPlugin plugin;
        QCOMPARE(plugin.init("", "", "Alpha", "1.0", installPage, updatePage), 1);
    }
    {
        KivPlugin plugin;
        QCOMPARE(plugin.init("", "", "Beta", "5.0", installPage, updatePage), 1);
    }
    {
        KivPlugin plugin;
        QCOMPARE(plugin.init("", "", "Alpha", "1.1", installPage, updatePage), 2);
    }
    QCOMPARE(storedVersion("Alpha"), QVariant("1.1"));
    QCOMPARE(storedVersion("Beta"), QVariant("5.0"));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(browser.pages, (QList<QUrl>{installPage, installPage, updatePage}));
}

void tst_KivPlugin::secondInit()
{
    PageCatcher browser;
    {
        KivPlugin plugin;
        QCOMPARE(plugin.init("UA", "G", "Prod", "1.0", installPage, updatePage), 1);
        // One transport object for each of the two dealers.
        QCOMPARE(TestTransport::createdCount(), 2);
        // The second call runs the detection again and replaces the first pair of dealers,
        // which goes down first.
        QCOMPARE(plugin.init("UA", "G", "Prod", "1.0", installPage, updatePage), 0);
        // The first init() stored 1.0, so the second finds an equal version and opens no further
        // page.
        QCOMPARE(browser.pages.size(), 1);
        QCOMPARE(TestTransport::createdCount(), 4);
        QCOMPARE(TestTransport::destroyedCount(), 2);

        plugin.dataReport(sample(), false);
        // One report makes three transport calls: a GA3 event and a GA4 hit from the Google
        // dealer, and a JSON document from the own dealer.
        QTRY_COMPARE(TestTransport::calls().size(), 3);
        // The new own dealer knows the second result: its first report says "icon".
        QCOMPARE(lastDocument().value("entry").toString(), QString("icon"));
    }
    QCOMPARE(TestTransport::destroyedCount(), 4);
    QVERIFY(TestTransport::balanced());
}

void tst_KivPlugin::teardownOrder()
{
    {
        KivPlugin plugin;
        plugin.init("UA", "G", "Prod", "1.0", QUrl(), QUrl());
        // The Google dealer is created first: its transport object is the first one.
    }
    // The addresses serve only as identities and are never followed, as the objects are gone by
    // now. Both lived at the same time, so their addresses differ.
    QList<const void *> created, destroyed;
    for (const TestTransport::Event &event : TestTransport::events()) {
        if (event.kind == TestTransport::Event::Created)
            created << event.object;
        else if (event.kind == TestTransport::Event::Destroyed)
            destroyed << event.object;
    }
    QCOMPARE(created.size(), 2);
    // The own dealer goes down first.
    QCOMPARE(destroyed, (QList<const void *>{created.at(1), created.at(0)}));
    QVERIFY(TestTransport::balanced());
}

void tst_KivPlugin::queuedPath()
{
    FakeNetwork network(true, true);
    // Set before the report is made, so that both dealers are caught in their first call and
    // dataReport() can be seen to return without them.
    TestTransport::setBlocking("", true);
    KivPlugin plugin;
    plugin.init("UA-init", "G-init", "Prod", "1.0", QUrl(), QUrl());

    KivBag record = sample();
    // The record names its own GA4 id, which wins over the one from init(): the hit below carries
    // G-own, while the GA3 event still carries UA-init.
    record.ga4Tid = "G-own";
    plugin.dataReport(record, false);
    // Returned while both dealers are held inside the transport.
    QVERIFY(TestTransport::waitUntilBlocked(2, 5000));
    // A queued report does not ask about the network. Neither count can be negative, so a sum of
    // zero means that both are zero.
    QCOMPARE(FakeNetwork::adapterQueries() + FakeNetwork::onlineQueries(), 0);
    // Blocking is turned off before the release; otherwise the dealers' next calls, such as the
    // GA4 hit after the GA3 event, could be held again.
    TestTransport::setBlocking("", false);
    TestTransport::releaseBlocked();
    QTRY_COMPARE(TestTransport::calls().size(), 3);

    const QList<TestTransport::Call> ga3 = TestTransport::calls("sendGa3Event");
    QCOMPARE(ga3.size(), 1);
    QCOMPARE(ga3.at(0).args.mid(0, 3), (QList<QByteArray>{"UA-init", "Prod", "1.0"}));
    QVERIFY(ga3.at(0).thread != QThread::currentThreadId());
    QVERIFY(TestTransport::calls("sendGa4Hit").at(0).args.at(0).startsWith("&tid=G-own&"));
    QCOMPARE(lastDocument().value("actions").toObject().value("event_type").toString(),
             QString("event"));
    // Each dealer on a thread of its own.
    QVERIFY(TestTransport::calls("sendReportJson").at(0).thread != ga3.at(0).thread);
}

void tst_KivPlugin::syncPath_data()
{
    QTest::addColumn<bool>("adapterUp");
    QTest::addColumn<bool>("online");
    // Whether the report is sent on the caller's thread: only when an adapter is up and the
    // machine is online.
    QTest::addColumn<bool>("direct");
    QTest::newRow("usable network") << true << true << true;
    QTest::newRow("no usable adapter") << false << true << false;
    QTest::newRow("offline") << true << false << false;
    QTest::newRow("neither") << false << false << false;
}

void tst_KivPlugin::syncPath()
{
    QFETCH(bool, adapterUp);
    QFETCH(bool, online);
    QFETCH(bool, direct);
    FakeNetwork network(adapterUp, online);
    KivPlugin plugin;
    plugin.init("UA", "G", "Prod", "1.0", QUrl(), QUrl());

    plugin.dataReport(sample(), true);
    // Both queries always run.
    QCOMPARE(FakeNetwork::adapterQueries(), 1);
    QCOMPARE(FakeNetwork::onlineQueries(), 1);
    // The log is read without waiting here, since a direct report must be complete once
    // dataReport() has returned.
    if (direct) {
        // Done before dataReport returned, on this thread, the Google dealer first.
        QCOMPARE(operations(), (QList<QByteArray>{"sendGa3Event", "sendGa4Hit", "sendReportJson"}));
        for (const TestTransport::Call &call : TestTransport::calls())
            QCOMPARE(call.thread, QThread::currentThreadId());
    } else {
        // Without a usable network the synchronous request falls back to the queues: the same
        // three calls, but later and on the dealers' threads.
        QTRY_COMPARE(TestTransport::calls().size(), 3);
        for (const TestTransport::Call &call : TestTransport::calls())
            QVERIFY(call.thread != QThread::currentThreadId());
    }
}

void tst_KivPlugin::beforeInit()
{
    FakeNetwork network(true, true);
    KivPlugin plugin;
    plugin.dataReport(sample(), true);
    plugin.dataReport(sample(), false);
    plugin.coreFuncFlag(sample(), true);
    plugin.reportSpecial({{KivMapReport::tid, "G"}, {KivMapReport::sendIt, true}});
    // The single query of each kind comes from the synchronous dataReport(), which asks before it
    // matters that no dealer exists. The other three calls add none.
    QCOMPARE(FakeNetwork::adapterQueries(), 1);
    QCOMPARE(FakeNetwork::onlineQueries(), 1);
    // Gives a report wrongly kept or queued time to show up before the checks that nothing
    // happened.
    QTest::qWait(50);
    QCOMPARE(TestTransport::createRequests(), 0);
    QVERIFY(TestTransport::calls().isEmpty());
}

void tst_KivPlugin::coreFuncFlagIsQueued()
{
    FakeNetwork network(true, true);
    KivPlugin plugin;
    plugin.init("UA", "G", "Prod", "1.0", QUrl(), QUrl());
    KivBag record = sample();
    record.coreFuncName = "Export";
    record.pid = "p1";
    // The flag false marks the end of the function, which arrives as CoreFuncEnd. The sample's own
    // action, "Open", is not what is sent.
    plugin.coreFuncFlag(record, false);
    QTRY_COMPARE(TestTransport::calls().size(), 3);
    QCOMPARE(FakeNetwork::adapterQueries() + FakeNetwork::onlineQueries(), 0);
    const QJsonObject actions = lastDocument().value("actions").toObject();
    QCOMPARE(actions.value("event_action").toString(), QString("CoreFuncEnd"));
    QCOMPARE(actions.value("event_category").toString(), QString("BigdataBasic"));
    QCOMPARE(actions.value("core_func_name").toString(), QString("Export"));
    QCOMPARE(lastDocument().value("pid").toString(), QString("p1"));
    // Index 5 comes right after the category at 3 and the action at 4.
    QCOMPARE(TestTransport::calls("sendGa3Event").at(0).args.at(5), QByteArray(""));
}

void tst_KivPlugin::reportSpecial_data()
{
    QTest::addColumn<QVariant>("sendIt");
    QTest::addColumn<bool>("toOwnDealer");
    QTest::newRow("sendIt true") << QVariant(true) << true;
    QTest::newRow("sendIt false") << QVariant(false) << false;
    // The invalid QVariant is never put into the map, so this row tests a missing key, which must
    // act like false.
    QTest::newRow("sendIt absent") << QVariant() << false;
}

void tst_KivPlugin::reportSpecial()
{
    QFETCH(QVariant, sendIt);
    QFETCH(bool, toOwnDealer);
    FakeNetwork network(true, true);
    KivPlugin plugin;
    plugin.init("UA-init", "G-init", "InitProduct", "1.0", QUrl(), QUrl());

    // The one tid text holds both ids: the part before the separator goes out as the GA3 id UA-1,
    // the part after it as the GA4 id G-1.
    QVariantMap map{{KivMapReport::tid, "UA-1*Reveda*G-1"},
                    {KivMapReport::sendGa3, true},
                    {KivMapReport::category, "Cat"},
                    {KivMapReport::action, "Act"}};
    if (sendIt.isValid())
        map.insert(KivMapReport::sendIt, sendIt);
    plugin.reportSpecial(map);
    QTRY_COMPARE(TestTransport::calls().size(), toOwnDealer ? 3 : 2);
    // The wait above ends as soon as the count is right. This pause catches a surplus call, such
    // as a document sent although sendIt was false.
    QTest::qWait(20);
    QCOMPARE(TestTransport::calls().size(), toOwnDealer ? 3 : 2);
    QCOMPARE(FakeNetwork::adapterQueries() + FakeNetwork::onlineQueries(), 0);

    // Nothing comes from init: the product's name and version arrive empty.
    const QList<TestTransport::Call> ga3 = TestTransport::calls("sendGa3Event");
    QCOMPARE(ga3.at(0).args, (QList<QByteArray>{"UA-1", "", "", "Cat", "Act", "", ""}));
    QCOMPARE(TestTransport::calls("sendGa4Hit").at(0).args.at(0),
             QByteArray("&tid=G-1&ep.ts_productname=&ep.ts_productversion=&ep.ts_category=Cat"
                        "&ep.ts_action=Act&ep.ts_label1=&en=Cat"));
    if (toOwnDealer) {
        const QJsonObject document = lastDocument();
        QCOMPARE(document.value("product").toString(), QString());
        QCOMPARE(document.value("actions").toObject().value("event_type").toString(), QString());
        QCOMPARE(document.value("actions").toObject().value("event_label1").toString(), QString());
    }
}

void tst_KivPlugin::trackIdDelivered_data()
{
    QTest::addColumn<bool>("earlierInstance");
    QTest::addColumn<QStringList>("beforeInit");
    // How many more times the last id of beforeInit is given before init().
    QTest::addColumn<int>("repeats");
    QTest::addColumn<QStringList>("afterInit");
    QTest::addColumn<bool>("initAgain");
    QTest::addColumn<QString>("delivered");

    const QStringList none;
    QTest::newRow("after init") << false << none << 0 << QStringList{"cross-1"} << false
                                << "cross-1";
    // Only one id is kept while waiting: "second" replaces "first" and is the one delivered.
    QTest::newRow("before init, the last one")
        << false << QStringList{"first", "second"} << 0 << none << false << "second";
    // Every instance waits for its own dealer, whatever an earlier one did.
    QTest::newRow("on a new instance") << true << QStringList{"two"} << 0 << none << false << "two";
    QTest::newRow("through a second init") << false << none << 0 << QStringList{"A"} << true << "A";
    // The placeholder id once connected the timer again at every call (140 bytes a call).
    QTest::newRow("the placeholder, given again and again")
        << false << QStringList{"Reveda"} << 200000 << none << false << "Reveda";
}

void tst_KivPlugin::trackIdDelivered()
{
    QFETCH(bool, earlierInstance);
    QFETCH(QStringList, beforeInit);
    QFETCH(int, repeats);
    QFETCH(QStringList, afterInit);
    QFETCH(bool, initAgain);
    QFETCH(QString, delivered);
    if (earlierInstance) {
        deliverTrackIds({"one"}, 0, {}, false, "one");
        // A failed check inside the helper ends only the helper, so without this the second
        // delivery would run on after a failure.
        if (QTest::currentTestFailed())
            return;
        // The helper waits for exactly one document, so the earlier instance's report must leave
        // the log first.
        TestTransport::reset();
    }
    deliverTrackIds(beforeInit, repeats, afterInit, initAgain, delivered);
}

void tst_KivPlugin::trackIdWithoutInit()
{
    KivPlugin plugin;
    plugin.setTrackId("waiting");
    QSignalSpy timeouts(trackIdTimer(plugin), &QTimer::timeout);
    // At 100 ms an interval three timeouts take about 0.3 s, and the 2 s limit leaves room for a
    // slow machine. Several are awaited to show that the timer repeats instead of giving up after
    // one look.
    QTRY_VERIFY_WITH_TIMEOUT(timeouts.size() >= 3, 2000);
    QVERIFY(trackIdTimer(plugin)->isActive());
    // Waiting for the own dealer must not create one: that is left to init().
    QCOMPARE(TestTransport::createRequests(), 0);
}

// Provides the application object and event loop that the track id timer and the QTRY checks
// depend on.
QTEST_MAIN(tst_KivPlugin)
#include "tst_kivplugin.moc"
