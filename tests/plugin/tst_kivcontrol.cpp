// KivControl on the plugin: the user's consent in every report call, across processes and with
// a settings store that cannot take it, flush() with a queue, a stuck transport and no dealers
// at all, and the record of what was sent of a transport that keeps none.

#include "consentmarker.h"
#include "fakenetwork.h"
#include "kivplugin.h"
#include "pluginconfig.h"
#include "samplerecords.h"
#include "settingsstore.h"
#include "testenvironment.h"
#include "testtransport.h"

#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

KivBag sample(const QString &action = QStringLiteral("Open"))
{
    return SampleRecords::event(QStringLiteral("Menu"), action);
}

enum class Call { QueuedReport, SyncReport, CoreFunction, MapReport, TrackId };

// Makes the call; the number of transport calls it leads to with consent granted.
int make(KivPlugin &plugin, Call call)
{
    switch (call) {
    case Call::QueuedReport:
        plugin.dataReport(sample(), false);
        return 3;
    case Call::SyncReport:
        plugin.dataReport(sample(), true);
        return 3;
    case Call::CoreFunction:
        plugin.coreFuncFlag(sample(), true);
        return 3;
    case Call::MapReport:
        plugin.reportSpecial({{KivMapReport::tid, "UA-m*Reveda*G-m"},
                              {KivMapReport::sendGa3, true},
                              {KivMapReport::sendIt, true}});
        return 3;
    case Call::TrackId:
        plugin.setTrackId(QStringLiteral("given-while-denied"));
        return 0;
    }
    return 0;
}

QJsonObject lastDocument()
{
    const QList<TestTransport::Call> calls = TestTransport::calls("sendReportJson");
    return calls.isEmpty() ? QJsonObject()
                           : QJsonDocument::fromJson(calls.last().args.value(0)).object();
}

// What keeps the settings store from taking a choice.
enum class StoreFault {
    FolderAtLock,
    LockOfAnotherHost,
    LockOfALiveProcess,
    ReadOnlyFile, // as a user other than root, whom no mode stops
    FifoAtFile,
};

// What may stand at the marker's name before a denial is kept there.
enum class AtMarker { Nothing, OwnFileOpenToOthers, Fifo, LinkToAFile, Folder };

QString storeFile()
{
    return KivSettingsStore::filePath();
}

// Makes the fault; empty when it is in place, else why it cannot be (a skip).
QString makeFault(StoreFault fault, std::unique_ptr<QLockFile> *held)
{
    const QString lock = storeFile() + QStringLiteral(".lock");
    QDir().mkpath(QFileInfo(storeFile()).absolutePath());
    switch (fault) {
    case StoreFault::FolderAtLock:
        return QDir().mkpath(lock) ? QString() : QStringLiteral("no folder");
    case StoreFault::LockOfAnotherHost:
        return TestEnvironment::lockSettingsFromAnotherHost() ? QString()
                                                              : QStringLiteral("no lock");
    case StoreFault::LockOfALiveProcess:
        *held = std::make_unique<QLockFile>(lock);
        return (*held)->tryLock(0) ? QString() : QStringLiteral("no lock");
    case StoreFault::ReadOnlyFile:
        if (::geteuid() == 0)
            return QStringLiteral("root writes a read-only file anyway");
        KivSettingsStore::setValue(KivSettingsStore::versionKey(QStringLiteral("Other")), "1.0");
        return QFile::setPermissions(storeFile(), QFile::ReadOwner) ? QString()
                                                                    : QStringLiteral("no mode");
    case StoreFault::FifoAtFile:
        QFile::remove(storeFile());
        return ::mkfifo(QFile::encodeName(storeFile()).constData(), 0600) == 0
            ? QString()
            : QStringLiteral("no FIFO");
    }
    return QStringLiteral("unknown");
}

void clearFault(std::unique_ptr<QLockFile> *held)
{
    held->reset();
    for (const QString &path : {storeFile() + QStringLiteral(".lock"), storeFile()}) {
        QDir(path).removeRecursively();
        QFile::remove(path);
    }
}

// Three reports of a fresh start of the product; the transport calls they led to.
int callsOfAStart(const QString &product, KivConsent *read)
{
    TestTransport::reset();
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", product, "1.0", QUrl(), QUrl());
    *read = plugin.consent();
    for (int i = 0; i < 3; ++i)
        plugin.dataReport(sample(QString::number(i)), false);
    plugin.flush(5000);
    return TestTransport::calls().size();
}

} // namespace

Q_DECLARE_METATYPE(Call)
Q_DECLARE_METATYPE(StoreFault)
Q_DECLARE_METATYPE(KivConsent)
Q_DECLARE_METATYPE(AtMarker)

class tst_KivControl : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void deniedSendsNothing_data();
    void deniedSendsNothing();
    void notAskedYet_data();
    void notAskedYet();
    void notAskedYetIsBounded();
    void notAskedYetIsKept();
    void consentDefault_data();
    void consentDefault();
    void revokingDropsWhatWaits();
    void choiceIsKeptPerProduct();
    void choiceSurvivesTheProcess();
    void choiceBeforeInit();
    void denialWithoutAStore_data();
    void denialWithoutAStore();
    void denialKeptNowhere();
    void markerAmongOtherThings_data();
    void markerAmongOtherThings();
    void flushWaitsForTheQueue();
    void flushGivesUpOnAStuckTransport();
    void flushBeforeInit();
    void sentRecordOfATransportWithoutOne();
};

void tst_KivControl::init()
{
    TestTransport::reset();
    TestEnvironment::clearSettings();
    QDir(QFileInfo(KivConsentMarker::path(QStringLiteral("Any"))).path()).removeRecursively();
}

void tst_KivControl::deniedSendsNothing_data()
{
    QTest::addColumn<Call>("call");
    QTest::newRow("dataReport, queued") << Call::QueuedReport;
    QTest::newRow("dataReport, synchronous") << Call::SyncReport;
    QTest::newRow("coreFuncFlag") << Call::CoreFunction;
    QTest::newRow("reportSpecial") << Call::MapReport;
    QTest::newRow("setTrackId") << Call::TrackId;
}

void tst_KivControl::deniedSendsNothing()
{
    QFETCH(Call, call);
    FakeNetwork network(true);
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", "Consent", "1.0", QUrl(), QUrl());
    plugin.setConsent(KivConsent::Denied);
    QCOMPARE(plugin.consent(), KivConsent::Denied);
    for (int i = 0; i < 5; ++i)
        make(plugin, call);
    QVERIFY(plugin.flush(5000));
    QCoreApplication::processEvents();
    QCOMPARE(TestTransport::calls().size(), 0);

    // Granted again: the next report goes, without any report made while denied; a track id
    // given meanwhile is the user's id, not a report, and goes with it.
    plugin.setConsent(KivConsent::Granted);
    const int expected = call == Call::TrackId ? 0 : make(plugin, call);
    plugin.dataReport(sample("after"), false);
    QVERIFY(plugin.flush(5000));
    QCOMPARE(TestTransport::calls().size(), expected + 3);
    QCOMPARE(lastDocument().value("cross_end_id").toString(),
             call == Call::TrackId ? QStringLiteral("given-while-denied") : QString());
}

void tst_KivControl::notAskedYet_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<KivConsent>("answer");
    for (const KivConsent answer : {KivConsent::Granted, KivConsent::Denied}) {
        const char *said = answer == KivConsent::Granted ? "granted" : "denied";
        QTest::addRow("dataReport, queued, then %s", said) << Call::QueuedReport << answer;
        QTest::addRow("dataReport, synchronous, then %s", said) << Call::SyncReport << answer;
        QTest::addRow("coreFuncFlag, then %s", said) << Call::CoreFunction << answer;
        QTest::addRow("reportSpecial, then %s", said) << Call::MapReport << answer;
        QTest::addRow("setTrackId, then %s", said) << Call::TrackId << answer;
    }
}

void tst_KivControl::notAskedYet()
{
    // An application that must ask first: while the user has not answered, the reports wait
    // and nothing reaches the transport; the answer delivers them or drops them.
    QFETCH(Call, call);
    QFETCH(KivConsent, answer);
    qputenv(KivPluginConfig::consentDefaultVariable, "unknown");
    FakeNetwork network(true);
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", "Asking", "1.0", QUrl(), QUrl());
    qunsetenv(KivPluginConfig::consentDefaultVariable);
    QCOMPARE(plugin.consent(), KivConsent::Unknown);
    int expected = 0;
    for (int i = 0; i < 4; ++i)
        expected += make(plugin, call);
    QVERIFY(plugin.flush(5000));
    QCoreApplication::processEvents();
    QCOMPARE(TestTransport::calls().size(), 0);

    plugin.setConsent(answer);
    QCOMPARE(plugin.consent(), answer);
    plugin.dataReport(sample("after"), false);
    QVERIFY(plugin.flush(5000));
    QCoreApplication::processEvents();
    if (answer == KivConsent::Denied) {
        QCOMPARE(TestTransport::calls().size(), 0);
        return;
    }
    QCOMPARE(TestTransport::calls().size(), expected + 3);
    // The id given before the answer goes with the first reports after it.
    QCOMPARE(TestTransport::calls("sendReportJson").size(), expected / 3 + 1);
    const QString id =
        QJsonDocument::fromJson(TestTransport::calls("sendReportJson").first().args.value(0))
            .object()
            .value("cross_end_id")
            .toString();
    QCOMPARE(id, call == Call::TrackId ? QStringLiteral("given-while-denied") : QString());
}

void tst_KivControl::notAskedYetIsBounded()
{
    // As many wait as a dealer's queue holds; the rest are dropped, never grown without end.
    qputenv(KivPluginConfig::consentDefaultVariable, "unknown");
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", "Asking", "1.0", QUrl(), QUrl());
    qunsetenv(KivPluginConfig::consentDefaultVariable);
    for (size_t i = 0; i < KivConsentGate::mostWaiting + 5; ++i)
        plugin.coreFuncFlag(sample(), true);
    plugin.setConsent(KivConsent::Granted);
    QVERIFY(plugin.flush(20000));
    QCOMPARE(TestTransport::calls("sendReportJson").size(), int(KivConsentGate::mostWaiting));
}

void tst_KivControl::notAskedYetIsKept()
{
    // "Ask me later" is a choice too: kept, it holds at the next start whatever the default.
    {
        KivPlugin plugin;
        plugin.init("UA-c", "G-c", "Later", "1.0", QUrl(), QUrl());
        QCOMPARE(plugin.consent(), KivConsent::Granted);
        QVERIFY(plugin.setConsent(KivConsent::Unknown));
    }
    KivPlugin next;
    next.init("UA-c", "G-c", "Later", "1.0", QUrl(), QUrl());
    QCOMPARE(next.consent(), KivConsent::Unknown);
    next.dataReport(sample(), false);
    QVERIFY(next.flush(5000));
    QCOMPARE(TestTransport::calls().size(), 0);
}

void tst_KivControl::consentDefault_data()
{
    QTest::addColumn<QByteArray>("file"); // kiv.conf's text; empty: no file
    QTest::addColumn<int>("mode");
    QTest::addColumn<KivConsent>("expected");

    QTest::newRow("no file: granted, as before") << QByteArray() << 0600 << KivConsent::Granted;
    QTest::newRow("unknown") << QByteArray("consent_default = unknown\n") << 0644
                             << KivConsent::Unknown;
    QTest::newRow("granted") << QByteArray("consent_default = Granted\n") << 0600
                             << KivConsent::Granted;
    QTest::newRow("anything else: granted")
        << QByteArray("consent_default = ask\n") << 0600 << KivConsent::Granted;
    QTest::newRow("a file others may write: ignored")
        << QByteArray("consent_default = unknown\n") << 0666 << KivConsent::Granted;
}

void tst_KivControl::consentDefault()
{
    QFETCH(QByteArray, file);
    QFETCH(int, mode);
    QFETCH(KivConsent, expected);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QLatin1String(KivPluginConfig::fileName));
    if (!file.isEmpty()) {
        QFile written(path);
        QVERIFY(written.open(QIODevice::WriteOnly));
        written.write(file);
        written.close();
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    }
    QCOMPARE(KivPluginConfig::consentDefaultFrom(path), expected);
}

void tst_KivControl::revokingDropsWhatWaits()
{
    TestTransport::setBlocking(QByteArray(), true);
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", "Consent", "1.0", QUrl(), QUrl());
    plugin.dataReport(sample("in the transport"), false);
    QVERIFY(TestTransport::waitUntilBlocked(2, 5000));
    for (int i = 0; i < 10; ++i)
        plugin.dataReport(sample(QString::number(i)), false);

    // Granted again before the waiting reports' turn: they were made before the revocation.
    plugin.setConsent(KivConsent::Denied);
    plugin.setConsent(KivConsent::Granted);
    TestTransport::setBlocking(QByteArray(), false);
    TestTransport::releaseBlocked();
    QVERIFY(plugin.flush(5000));
    // Only the report already inside the transport: a GA3 event, its GA4 hit, the document.
    QCOMPARE(TestTransport::calls().size(), 3);

    plugin.dataReport(sample("after"), false);
    QVERIFY(plugin.flush(5000));
    QCOMPARE(TestTransport::calls().size(), 6);
    QCOMPARE(lastDocument().value("actions").toObject().value("event_action").toString(),
             QString("after"));
}

void tst_KivControl::choiceIsKeptPerProduct()
{
    {
        KivPlugin plugin;
        plugin.init("", "", "Denying", "1.0", QUrl(), QUrl());
        plugin.setConsent(KivConsent::Denied);
    }
    QCOMPARE(KivSettingsStore::value(KivSettingsStore::consentKey("Denying")).toString(),
             QString("denied"));
    KivPlugin again;
    again.init("", "", "Denying", "1.0", QUrl(), QUrl());
    QCOMPARE(again.consent(), KivConsent::Denied);
    // Another product of the same user knows nothing of it.
    KivPlugin other;
    other.init("", "", "Other", "1.0", QUrl(), QUrl());
    QCOMPARE(other.consent(), KivConsent::Granted);
}

void tst_KivControl::choiceSurvivesTheProcess()
{
    {
        KivPlugin plugin;
        plugin.init("UA-c", "G-c", "Remembered", "1.0", QUrl(), QUrl());
        plugin.setConsent(KivConsent::Denied);
    }
    // A new instance in a new process reads the choice back and sends nothing.
    QProcess host;
    host.start(QStringLiteral(KIV_SESSION_HOST), {QStringLiteral("Remembered")});
    QVERIFY(host.waitForFinished(30000));
    QCOMPARE(host.exitCode(), 0);
    const QJsonObject result = QJsonDocument::fromJson(host.readAllStandardOutput()).object();
    QCOMPARE(result.value("consent").toString(), QString("denied"));
    QCOMPARE(result.value("calls").toInt(), 0);
}

void tst_KivControl::choiceBeforeInit()
{
    KivPlugin plugin;
    plugin.setConsent(KivConsent::Denied);
    // Stored for the product init() names, not read over by what that product had stored.
    QVERIFY(KivSettingsStore::setValue(KivSettingsStore::consentKey("Early"), "granted"));
    plugin.init("UA-c", "G-c", "Early", "1.0", QUrl(), QUrl());
    QCOMPARE(plugin.consent(), KivConsent::Denied);
    QCOMPARE(KivSettingsStore::value(KivSettingsStore::consentKey("Early")).toString(),
             QString("denied"));
    plugin.dataReport(sample(), false);
    QVERIFY(plugin.flush(5000));
    QCOMPARE(TestTransport::calls().size(), 0);
}

void tst_KivControl::denialWithoutAStore_data()
{
    QTest::addColumn<StoreFault>("fault");
    QTest::newRow("folder at the lock path") << StoreFault::FolderAtLock;
    QTest::newRow("fresh lock of another host") << StoreFault::LockOfAnotherHost;
    QTest::newRow("lock of a live process") << StoreFault::LockOfALiveProcess;
    QTest::newRow("read-only settings file") << StoreFault::ReadOnlyFile;
    QTest::newRow("FIFO at the settings file") << StoreFault::FifoAtFile;
}

void tst_KivControl::denialWithoutAStore()
{
    // The store cannot take the denial: it is kept beside it, the host is told it was kept,
    // and every later start denies, until the store holds the denial and the marker has gone.
    QFETCH(StoreFault, fault);
    const QString product = QStringLiteral("Stubborn");
    std::unique_ptr<QLockFile> held;
    const QString skipped = makeFault(fault, &held);
    if (!skipped.isEmpty())
        QSKIP(qPrintable(skipped));
    {
        KivPlugin plugin;
        plugin.init("UA-c", "G-c", product, "1.0", QUrl(), QUrl());
        QCOMPARE(plugin.consent(), KivConsent::Granted);
        QVERIFY(plugin.setConsent(KivConsent::Denied));
        QCOMPARE(plugin.consent(), KivConsent::Denied);
    }
    QVERIFY(KivConsentMarker::present(product));
    struct stat marker = {};
    QCOMPARE(::lstat(QFile::encodeName(KivConsentMarker::path(product)).constData(), &marker), 0);
    QCOMPARE(marker.st_mode & 07777, mode_t(0600));

    // The next start, with the store as it was: denied, nothing sent.
    KivConsent read = KivConsent::Granted;
    QCOMPARE(callsOfAStart(product, &read), 0);
    QCOMPARE(read, KivConsent::Denied);
    QVERIFY(KivConsentMarker::present(product));

    // The store mended: the next start writes the denial into it and drops the marker.
    clearFault(&held);
    QCOMPARE(callsOfAStart(product, &read), 0);
    QCOMPARE(read, KivConsent::Denied);
    QCOMPARE(KivSettingsStore::value(KivSettingsStore::consentKey(product)).toString(),
             QString("denied"));
    QVERIFY(!KivConsentMarker::present(product));

    // Granted again, and kept: the start after that reports.
    {
        KivPlugin plugin;
        plugin.init("UA-c", "G-c", product, "1.0", QUrl(), QUrl());
        QVERIFY(plugin.setConsent(KivConsent::Granted));
    }
    QCOMPARE(callsOfAStart(product, &read), 9);
    QCOMPARE(read, KivConsent::Granted);
}

void tst_KivControl::denialKeptNowhere()
{
    // Neither the store nor the data folder can take it: the host hears so, the denial holds
    // for the run, and the next start reports as before.
    const QString product = QStringLiteral("Forgetful");
    std::unique_ptr<QLockFile> held;
    QCOMPARE(makeFault(StoreFault::FolderAtLock, &held), QString());
    const QString markerFolder = QFileInfo(KivConsentMarker::path(product)).path();
    QFile blocker(markerFolder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    {
        KivPlugin plugin;
        plugin.init("UA-c", "G-c", product, "1.0", QUrl(), QUrl());
        QVERIFY(!plugin.setConsent(KivConsent::Denied));
        QCOMPARE(plugin.consent(), KivConsent::Denied);
        plugin.dataReport(sample(), false);
        QVERIFY(plugin.flush(5000));
        QCOMPARE(TestTransport::calls().size(), 0);
        // Granting cannot be kept either while the store refuses it.
        QVERIFY(!plugin.setConsent(KivConsent::Granted));
    }
    KivConsent read = KivConsent::Denied;
    QCOMPARE(callsOfAStart(product, &read), 9);
    QCOMPARE(read, KivConsent::Granted);
    QVERIFY(QFile::remove(markerFolder));
    clearFault(&held);
}

void tst_KivControl::markerAmongOtherThings_data()
{
    QTest::addColumn<AtMarker>("atMarker");
    QTest::addColumn<bool>("placed");

    QTest::newRow("nothing") << AtMarker::Nothing << true;
    QTest::newRow("the user's file, mode 0644") << AtMarker::OwnFileOpenToOthers << true;
    // Never waited for: no writer ever opens it.
    QTest::newRow("a FIFO") << AtMarker::Fifo << false;
    QTest::newRow("a link to a file") << AtMarker::LinkToAFile << false;
    QTest::newRow("a folder") << AtMarker::Folder << false;
}

void tst_KivControl::markerAmongOtherThings()
{
    QFETCH(AtMarker, atMarker);
    QFETCH(bool, placed);
    const QString product = QStringLiteral("Marked");
    const QString marker = KivConsentMarker::path(product);
    QVERIFY(QDir().mkpath(QFileInfo(marker).path()));
    const QByteArray name = QFile::encodeName(marker);
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    switch (atMarker) {
    case AtMarker::Nothing:
        break;
    case AtMarker::OwnFileOpenToOthers: {
        QFile file(marker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                    | QFile::ReadOther));
        break;
    }
    case AtMarker::Fifo:
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        break;
    case AtMarker::LinkToAFile: {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(QFile::link(target, marker));
        break;
    }
    case AtMarker::Folder:
        QVERIFY(QDir().mkpath(marker));
        break;
    }

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(KivConsentMarker::place(product), placed);
    QVERIFY(timer.elapsed() < 1000 * TestEnvironment::timeScale());
    QCOMPARE(KivConsentMarker::present(product), placed);
    struct stat status = {};
    QCOMPARE(::lstat(name.constData(), &status), 0);
    if (placed) {
        QVERIFY(S_ISREG(status.st_mode));
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
        QVERIFY(KivConsentMarker::remove(product));
        QVERIFY(!QFileInfo::exists(marker));
    } else {
        // Whatever stood there is no marker: left as it was, and nothing written through it.
        QVERIFY(KivConsentMarker::remove(product));
        QCOMPARE(::lstat(name.constData(), &status), 0);
        if (atMarker == AtMarker::LinkToAFile)
            QCOMPARE(QFileInfo(target).size(), qint64(0));
    }
}

void tst_KivControl::flushWaitsForTheQueue()
{
    // 100 us a call, so that the queue is still long when flush() starts.
    TestTransport::setResultHook([](const TestTransport::Call &) {
        QThread::usleep(100);
        return 0;
    });
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", "Flush", "1.0", QUrl(), QUrl());
    for (int i = 0; i < 1000; ++i)
        plugin.dataReport(sample(QString::number(i)), false);
    QVERIFY(TestTransport::calls().size() < 3000);
    QVERIFY(plugin.flush(30000));
    QCOMPARE(TestTransport::calls().size(), 3000);
    TestTransport::setResultHook({});
}

void tst_KivControl::flushGivesUpOnAStuckTransport()
{
    TestTransport::setBlocking("sendReportJson", true);
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", "Flush", "1.0", QUrl(), QUrl());
    plugin.dataReport(sample(), false);
    QVERIFY(TestTransport::waitUntilBlocked(1, 5000));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!plugin.flush(300));
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= 290 && elapsed < 2000, qPrintable(QString::number(elapsed)));
    // The Google dealer's share went meanwhile: flush() held no dealer up.
    QCOMPARE(TestTransport::calls("sendGa4Hit").size(), 1);
    TestTransport::setBlocking("sendReportJson", false);
    TestTransport::releaseBlocked();
    QVERIFY(plugin.flush(5000));
}

void tst_KivControl::flushBeforeInit()
{
    KivPlugin plugin;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(plugin.flush(5000));
    // Nothing to wait for: well short of the 5 s it was allowed, in a slow build too.
    QVERIFY(timer.elapsed() < qMin(100 * TestEnvironment::timeScale(), 2500));
}

void tst_KivControl::sentRecordOfATransportWithoutOne()
{
    // The test transport exports no record: the plugin says so, before init() and after, and
    // stays the revision that has the calls.
    KivPlugin plugin;
    QCOMPARE(kivControlRevision(&plugin), 2);
    QCOMPARE(kivControlRevision(nullptr), 0);
    QObject plain;
    QCOMPARE(kivControlRevision(&plain), 0);
    QVERIFY(!plugin.sentRecord().kept);
    QVERIFY(!plugin.eraseSentRecord());
    plugin.init("UA-1", "G-1", "Record", "1.0", QUrl(), QUrl());
    plugin.dataReport(sample());
    QVERIFY(plugin.flush(5000));
    const KivSentRecord record = plugin.sentRecord();
    QVERIFY(!record.kept);
    QVERIFY(record.payloads.isEmpty());
    QVERIFY(!plugin.eraseSentRecord());
}

QTEST_MAIN(tst_KivControl)
#include "tst_kivcontrol.moc"
