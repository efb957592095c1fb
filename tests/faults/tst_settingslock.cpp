// The settings store's file and lock when they are not what they should be (a lock that cannot
// be had at once, a FIFO, a folder, a socket or another user's file at either path, a file of
// a few MB or of 100 MB): init() neither blocks nor waits for the lock, the session runs, a
// denial of consent is kept and read back by the next start, the teardown keeps its bound and
// the process exits normally. Each run is a process of its own, as a crash or a hang there must
// not take this test down.

#include "consentmarker.h"
#include "plantedfiles.h"
#include "settingsstore.h"
#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <algorithm>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Obstacle {
    FolderAtLockPath, // never taken by anyone
    OtherHost, // left by a session on another machine sharing the home folder
    LiveProcess, // held by a process that is still running (this test)
    FifoAtLockPath,
    FifoAtFile,
    FolderAtFile,
    SocketAtFile,
    OtherUsersFile, // needs root to make
    FileOfAFewMB, // over the store's limit
    FileOf100MB, // sparse
    FileUnderTheLimit, // no obstacle: a large store that is still read
};

// Where the store is: never asked of QSettings, which would read what is there.
QString settingsFile()
{
    return KivSettingsStore::filePath();
}

QString lockPath()
{
    return settingsFile() + QStringLiteral(".lock");
}

// One write of the store as the plugin makes it: a fresh QSettings, one value, synced.
qint64 storeWriteMs()
{
    QElapsedTimer timer;
    timer.start();
    QSettings settings = KivSettingsStore::open();
    settings.setValue(KivSettingsStore::versionKey(QStringLiteral("Probe")), QStringLiteral("1.0"));
    settings.sync();
    return timer.elapsed();
}

// A store file of about the size given, of many products' versions.
void fillStore(qint64 bytes)
{
    QSettings settings = KivSettingsStore::open();
    const QString value(100, QLatin1Char('v'));
    for (int i = 0; i < bytes / 120; ++i)
        settings.setValue(KivSettingsStore::versionKey(QStringLiteral("Other%1").arg(i)), value);
    settings.sync();
}

// Runs one session of the product, denying consent at its end when asked; its line of results.
QJsonObject runSession(const QString &product, bool deny, QByteArray *output)
{
    QProcess host;
    QStringList arguments{product};
    if (deny)
        arguments << QStringLiteral("deny");
    host.start(QStringLiteral(KIV_SESSION_HOST), arguments);
    if (!host.waitForFinished(30000)) {
        *output = "the session hung";
        return QJsonObject();
    }
    *output = host.readAllStandardOutput();
    if (host.exitStatus() != QProcess::NormalExit || host.exitCode() != 0) {
        *output += host.readAllStandardError();
        return QJsonObject();
    }
    return QJsonDocument::fromJson(*output).object();
}

int runCount()
{
    bool ok = false;
    const int given = qEnvironmentVariableIntValue("KIV_SESSION_RUNS", &ok);
    // Twenty runs each; a sanitizer build, many times slower, looks for its kind of fault in a
    // few.
    return ok && given > 0 ? given : std::max(2, 20 / TestEnvironment::timeScale());
}

} // namespace

Q_DECLARE_METATYPE(Obstacle)

class tst_SettingsLock : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void hostileStore_data();
    void hostileStore();
};

void tst_SettingsLock::init()
{
    TestEnvironment::clearSettings();
}

void tst_SettingsLock::cleanup()
{
    for (const QString &path : {lockPath(), settingsFile()}) {
        QDir(path).removeRecursively();
        QFile::remove(path);
    }
    TestEnvironment::clearSettings();
    QDir(QFileInfo(KivConsentMarker::path(QStringLiteral("Any"))).path()).removeRecursively();
}

void tst_SettingsLock::hostileStore_data()
{
    QTest::addColumn<Obstacle>("obstacle");
    // Only a store whose lock could be had keeps the version, so only there may the page open.
    QTest::addColumn<bool>("pageOpens");
    // Run again and again: the lock cases, which a race could make pass now and then.
    QTest::addColumn<bool>("repeated");
    QTest::newRow("folder at the lock path") << Obstacle::FolderAtLockPath << false << true;
    QTest::newRow("lock of another host") << Obstacle::OtherHost << false << true;
    QTest::newRow("lock of a live process") << Obstacle::LiveProcess << false << true;
    QTest::newRow("FIFO at the lock path") << Obstacle::FifoAtLockPath << false << false;
    QTest::newRow("FIFO at the settings file") << Obstacle::FifoAtFile << false << false;
    QTest::newRow("folder at the settings file") << Obstacle::FolderAtFile << false << false;
    QTest::newRow("socket at the settings file") << Obstacle::SocketAtFile << false << false;
    QTest::newRow("another user's settings file") << Obstacle::OtherUsersFile << false << false;
    QTest::newRow("settings file of a few MB") << Obstacle::FileOfAFewMB << false << false;
    QTest::newRow("settings file of 100 MB") << Obstacle::FileOf100MB << false << false;
    QTest::newRow("settings file just under the limit")
        << Obstacle::FileUnderTheLimit << true << false;
}

void tst_SettingsLock::hostileStore()
{
    QFETCH(Obstacle, obstacle);
    QFETCH(bool, pageOpens);
    QFETCH(bool, repeated);
    QVERIFY(QDir().mkpath(QFileInfo(settingsFile()).absolutePath()));
    std::unique_ptr<QLockFile> held;
    // init() may take one lock wait and a few reads: two waits would exceed the bound. With
    // the large file its one write of that file comes on top, which Qt itself may take
    // hundreds of milliseconds for (Qt 6's writer takes about twice Qt 5's time): measured
    // here, on the same file, before the runs. The denial at the end waits for the lock once,
    // then keeps the denial beside the store, or writes the store.
    qint64 initBoundMs = 300 * TestEnvironment::timeScale();
    qint64 consentBoundMs = 300 * TestEnvironment::timeScale();
    const QByteArray file = QFile::encodeName(settingsFile());
    switch (obstacle) {
    case Obstacle::FolderAtLockPath:
        QVERIFY(QDir().mkpath(lockPath()));
        break;
    case Obstacle::OtherHost:
        QVERIFY(TestEnvironment::lockSettingsFromAnotherHost());
        break;
    case Obstacle::LiveProcess:
        held = std::make_unique<QLockFile>(lockPath());
        QVERIFY(held->tryLock(0));
        break;
    case Obstacle::FifoAtLockPath:
        QCOMPARE(::mkfifo(QFile::encodeName(lockPath()).constData(), 0600), 0);
        break;
    case Obstacle::FifoAtFile:
        QFile::remove(settingsFile());
        QCOMPARE(::mkfifo(file.constData(), 0600), 0);
        break;
    case Obstacle::FolderAtFile:
        QFile::remove(settingsFile());
        QVERIFY(QDir().mkpath(settingsFile()));
        break;
    case Obstacle::SocketAtFile:
        QFile::remove(settingsFile());
        if (!PlantedFiles::makeSocket(settingsFile()))
            QSKIP("no socket at the path: it is too long for one");
        break;
    case Obstacle::OtherUsersFile:
        storeWriteMs();
        if (::chown(file.constData(), 65534, 65534) != 0)
            QSKIP("giving a file away needs root");
        break;
    case Obstacle::FileOfAFewMB:
        fillStore(3 * 1000 * 1000);
        QVERIFY(QFileInfo(settingsFile()).size() > KivSettingsStore::maxFileBytes);
        break;
    case Obstacle::FileOf100MB:
        QVERIFY(PlantedFiles::makeSparse(settingsFile(), 100 * 1000 * 1000));
        break;
    case Obstacle::FileUnderTheLimit: {
        // Room left for what the runs add.
        fillStore(KivSettingsStore::maxFileBytes - 64 * 1024);
        const qint64 size = QFileInfo(settingsFile()).size();
        QVERIFY2(size > KivSettingsStore::maxFileBytes / 2 && size < KivSettingsStore::maxFileBytes,
                 qPrintable(QString::number(size)));
        const qint64 writeMs = storeWriteMs();
        initBoundMs += writeMs;
        consentBoundMs += writeMs;
        break;
    }
    }

    const int runs = repeated ? runCount() : 2;
    for (int run = 0; run < runs; ++run) {
        // Whose process is alive cannot be told on another host, so QLockFile, and QSettings
        // with it, takes such a lock over once it is 30 s old: the lock stays a fresh one.
        if (obstacle == Obstacle::OtherHost)
            QVERIFY(TestEnvironment::lockSettingsFromAnotherHost());
        const QString product = QStringLiteral("Locked%1").arg(run);
        QByteArray output;
        const QJsonObject result = runSession(product, true, &output);
        const QString where = QStringLiteral("run %1: %2").arg(run).arg(QString::fromUtf8(output));
        QVERIFY2(!result.isEmpty(), qPrintable(where));
        QVERIFY2(result.value("initMs").toInt() < initBoundMs, qPrintable(where));
        QVERIFY2(result.value("consentMs").toInt() < consentBoundMs, qPrintable(where));
        QVERIFY2(result.value("teardownMs").toInt() < 2100, qPrintable(where));
        QCOMPARE(result.value("kind").toInt(), 1);
        QCOMPARE(result.value("reports").toInt(), 5);
        // The first start is still reported as one.
        QCOMPARE(result.value("entry").toString(), QString("install"));
        QCOMPARE(result.value("pages").toArray().size(), pageOpens ? 1 : 0);
        // The denial is kept: in the store, or beside it.
        QVERIFY2(result.value("consentKept").toBool(), qPrintable(where));
    }

    // The next start of a product that was denied reads the denial back and sends nothing.
    QByteArray output;
    const QJsonObject next = runSession(QStringLiteral("Locked0"), false, &output);
    QVERIFY2(!next.isEmpty(), output.constData());
    QCOMPARE(next.value("consent").toString(), QString("denied"));
    QCOMPARE(next.value("calls").toInt(), 0);
    QVERIFY2(next.value("initMs").toInt() < initBoundMs, output.constData());
}

QTEST_GUILESS_MAIN(tst_SettingsLock)
#include "tst_settingslock.moc"
