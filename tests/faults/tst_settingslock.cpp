// The settings store's lock when it cannot be had at once, and a settings file of a few MB:
// init() does not wait for the lock, the session runs, the teardown keeps its bound and the
// process exits normally. Each run is a process of its own, as a crash or a hang there must
// not take this test down.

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

namespace {

enum class Lock {
    FolderAtLockPath, // never taken by anyone
    OtherHost, // left by a session on another machine sharing the home folder
    LiveProcess, // held by a process that is still running (this test)
    LargeFile, // no lock, but a file of a few MB
};

QString settingsFile()
{
    return KivSettingsStore::open().fileName();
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
    settings.setValue(QStringLiteral("Probe_version"), QStringLiteral("1.0"));
    settings.sync();
    return timer.elapsed();
}

// A lock of the same user's session on another machine sharing the home folder.
void writeForeignLock()
{
    QFile file(lockPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("4242\nanother-app\nanother-host.example.org\nanother-machine-id\n");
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

Q_DECLARE_METATYPE(Lock)

class tst_SettingsLock : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lockedStore_data();
    void lockedStore();
};

void tst_SettingsLock::init()
{
    TestEnvironment::clearSettings();
}

void tst_SettingsLock::cleanup()
{
    QDir(lockPath()).removeRecursively();
    QFile::remove(lockPath());
    TestEnvironment::clearSettings();
}

void tst_SettingsLock::lockedStore_data()
{
    QTest::addColumn<Lock>("lock");
    // Only a store whose lock could be had keeps the version, so only there may the page open.
    QTest::addColumn<bool>("pageOpens");
    QTest::newRow("folder at the lock path") << Lock::FolderAtLockPath << false;
    QTest::newRow("lock of another host") << Lock::OtherHost << false;
    QTest::newRow("lock of a live process") << Lock::LiveProcess << false;
    QTest::newRow("settings file of a few MB") << Lock::LargeFile << true;
}

void tst_SettingsLock::lockedStore()
{
    QFETCH(Lock, lock);
    QFETCH(bool, pageOpens);
    QVERIFY(QDir().mkpath(QFileInfo(settingsFile()).absolutePath()));
    std::unique_ptr<QLockFile> held;
    // init() may take one lock wait and a few reads: two waits would exceed the bound. With
    // the large file its one write of that file comes on top, which Qt itself may take
    // hundreds of milliseconds for (Qt 6's writer takes about twice Qt 5's time): measured
    // here, on the same file, before the runs.
    qint64 initBoundMs = 300 * TestEnvironment::timeScale();
    switch (lock) {
    case Lock::FolderAtLockPath:
        QVERIFY(QDir().mkpath(lockPath()));
        break;
    case Lock::OtherHost:
        writeForeignLock();
        break;
    case Lock::LiveProcess:
        held = std::make_unique<QLockFile>(lockPath());
        QVERIFY(held->tryLock(0));
        break;
    case Lock::LargeFile: {
        QSettings settings = KivSettingsStore::open();
        for (int i = 0; i < 30000; ++i)
            settings.setValue(QStringLiteral("Other%1_version").arg(i),
                              QString(100, QLatin1Char('v')));
        settings.sync();
        QVERIFY(QFileInfo(settingsFile()).size() > 3 * 1000 * 1000);
        initBoundMs += storeWriteMs();
        break;
    }
    }

    const int runs = runCount();
    for (int run = 0; run < runs; ++run) {
        // Whose process is alive cannot be told on another host, so QLockFile, and QSettings
        // with it, takes such a lock over once it is 30 s old: the lock stays a fresh one.
        if (lock == Lock::OtherHost)
            writeForeignLock();
        const QString product = QStringLiteral("Locked%1").arg(run);
        QProcess host;
        host.start(QStringLiteral(KIV_SESSION_HOST), {product});
        QVERIFY2(host.waitForFinished(30000), qPrintable(QStringLiteral("run %1 hung").arg(run)));
        const QByteArray output = host.readAllStandardOutput();
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QVERIFY2(host.exitCode() == 0, output + host.readAllStandardError());

        const QJsonObject result = QJsonDocument::fromJson(output).object();
        const QString where = QStringLiteral("run %1: %2").arg(run).arg(QString::fromUtf8(output));
        QVERIFY2(result.value("initMs").toInt() < initBoundMs, qPrintable(where));
        QVERIFY2(result.value("teardownMs").toInt() < 2100, qPrintable(where));
        QCOMPARE(result.value("kind").toInt(), 1);
        QCOMPARE(result.value("reports").toInt(), 5);
        // The first start is still reported as one.
        QCOMPARE(result.value("entry").toString(), QString("install"));
        QCOMPARE(result.value("pages").toArray().size(), pageOpens ? 1 : 0);
    }
}

QTEST_GUILESS_MAIN(tst_SettingsLock)
#include "tst_settingslock.moc"
