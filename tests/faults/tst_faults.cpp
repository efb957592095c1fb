// What the host's environment can do to the plugin besides a stuck transport: a transport
// library that hands out no object, a settings store that cannot be read or written, and a
// host that never calls init().

#include "fakenetwork.h"
#include "kivplugin.h"
#include "samplerecords.h"
#include "settingsstore.h"
#include "testenvironment.h"
#include "testtransport.h"
#include "threadcount.h"

#include <QDir>
#include <QtTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const QUrl installPage("https://example.org/install");
const QUrl updatePage("https://example.org/update");

KivBag report(const QString &action)
{
    return SampleRecords::event(QStringLiteral("Fault"), action);
}

QString settingsFile()
{
    return KivSettingsStore::open().fileName();
}

QString settingsFolder()
{
    return QFileInfo(settingsFile()).absolutePath();
}

bool canCreateIn(const QString &folder)
{
    QFile probe(folder + QStringLiteral("/probe"));
    if (!probe.open(QIODevice::WriteOnly))
        return false;
    probe.remove();
    return true;
}

// Sets or clears the immutable attribute, which holds against root too; false where the file
// system or the process's capabilities do not allow it.
bool setImmutable(const QString &path, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

enum class Store {
    Garbage, // the file holds bytes that are no settings at all
    FolderInPlace, // a folder where the file should be: nothing can be read or written
    NoReadPermission, // mode 000 (not for root, who reads it anyway)
    ReadOnlyFolder, // no file yet, and none can be created
    FolderIsAFile, // the settings folder is a plain file
};

} // namespace

Q_DECLARE_METATYPE(Store)

class tst_Faults : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void noTransportObject_data();
    void noTransportObject();

    void hostileSettings_data();
    void hostileSettings();

    void neverInitialised();

private:
    void restoreSettingsStore();
};

void tst_Faults::init()
{
    TestTransport::reset();
    restoreSettingsStore();
    TestEnvironment::clearSettings();
}

void tst_Faults::cleanup()
{
    restoreSettingsStore();
}

void tst_Faults::restoreSettingsStore()
{
    setImmutable(settingsFolder(), false);
    const QFileInfo folder(settingsFolder());
    if (folder.exists() && !folder.isDir())
        QFile::remove(settingsFolder());
    QFile::setPermissions(settingsFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (QFileInfo(settingsFile()).isDir())
        QDir(settingsFile()).removeRecursively();
    QFile::setPermissions(settingsFile(), QFile::ReadOwner | QFile::WriteOwner);
    QDir().mkpath(settingsFolder());
}

void tst_Faults::noTransportObject_data()
{
    QTest::addColumn<bool>("networkUp");
    QTest::newRow("queued reports") << false;
    QTest::newRow("synchronous reports") << true;
}

void tst_Faults::noTransportObject()
{
    QFETCH(bool, networkUp);
    FakeNetwork network(networkUp);
    TestTransport::failAllCreates(true);
    KivPlugin plugin;
    plugin.init("UA-n", "G-n", "Faults", "1.0", QUrl(), QUrl());
    // One request by each dealer's constructor.
    QCOMPARE(TestTransport::createRequests(), 2);

    const int rounds = 50;
    for (int i = 0; i < rounds; ++i) {
        plugin.dataReport(report(QString::number(i)), true);
        plugin.coreFuncFlag(report(QString::number(i)), i % 2 == 0);
        plugin.reportSpecial({{KivMapReport::tid, "UA-m*Reveda*G-m"},
                              {KivMapReport::sendGa3, true},
                              {KivMapReport::sendIt, i % 2}});
        plugin.setTrackId(QString::number(i));
    }
    // The Google dealer asks once per report and drops it; the own dealer asks once per
    // attempt, three attempts per report.
    const int googleReports = 3 * rounds;
    const int ownReports = 2 * rounds + rounds / 2;
    const int expected = 2 + googleReports + 3 * ownReports;
    QTRY_COMPARE(TestTransport::createRequests(), expected);
    QTest::qWait(50);
    QCOMPARE(TestTransport::createRequests(), expected);
    QVERIFY(TestTransport::calls().isEmpty());

    // The library recovers: the next report of each dealer gets an object and is delivered.
    TestTransport::failAllCreates(false);
    plugin.dataReport(report("recovered"), true);
    QTRY_COMPARE(TestTransport::calls().size(), 3);
    QCOMPARE(TestTransport::createRequests(), expected + 2);
    QCOMPARE(TestTransport::createdCount(), 2);
    // The first delivery of the run still carries the entry kind.
    QVERIFY(TestTransport::calls("sendReportJson").value(0).args.value(0).contains("\"entry\""));
}

void tst_Faults::hostileSettings_data()
{
    QTest::addColumn<Store>("store");
    // Whether what the first run stores is there for the second.
    QTest::addColumn<bool>("keepsVersion");
    QTest::newRow("garbage") << Store::Garbage << true;
    QTest::newRow("folder in place of the file") << Store::FolderInPlace << false;
    QTest::newRow("no read permission") << Store::NoReadPermission << false;
    QTest::newRow("read-only folder") << Store::ReadOnlyFolder << false;
    QTest::newRow("folder is a file") << Store::FolderIsAFile << false;
}

void tst_Faults::hostileSettings()
{
    QFETCH(Store, store);
    QFETCH(bool, keepsVersion);
    QByteArray garbage;
    for (int i = 0; i < 4096; ++i)
        garbage.append(char((i * 131 + 7) % 256));
    garbage.replace('=', '#');

    switch (store) {
    case Store::Garbage: {
        QFile file(settingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General\n\xff\xfe\x00\x01" + garbage + "\n[Faults\n");
        break;
    }
    case Store::FolderInPlace:
        QFile::remove(settingsFile());
        QVERIFY(QDir().mkpath(settingsFile() + QStringLiteral("/inside")));
        break;
    case Store::NoReadPermission: {
        QFile file(settingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\n" + KivSettingsStore::versionKey(QStringLiteral("Faults")).toUtf8()
                   + "=1.0\n");
        file.close();
        QVERIFY(file.setPermissions({}));
        if (file.open(QIODevice::ReadOnly))
            QSKIP("this user reads a file of mode 000");
        break;
    }
    case Store::ReadOnlyFolder:
        QFile::setPermissions(settingsFolder(), QFile::ReadOwner | QFile::ExeOwner);
        if (canCreateIn(settingsFolder()))
            setImmutable(settingsFolder(), true);
        if (canCreateIn(settingsFolder()))
            QSKIP("no way to make a folder read-only for this user here");
        break;
    case Store::FolderIsAFile: {
        QVERIFY(QDir(settingsFolder()).removeRecursively());
        QFile file(settingsFolder());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
        break;
    }
    }

    PageCatcher browser;
    for (int run = 0; run < 2; ++run) {
        TestTransport::reset();
        KivPlugin plugin;
        const int expectedKind = run == 0 || !keepsVersion ? KivEntryInstall : KivEntryIcon;
        // A store that cannot be read counts as a first start.
        QCOMPARE(plugin.init("UA-s", "G-s", "Faults", "1.0", installPage, updatePage),
                 expectedKind);
        plugin.dataReport(report("stored?"), false);
        QTRY_COMPARE(TestTransport::calls("sendReportJson").size(), 1);
        const QJsonObject document =
            QJsonDocument::fromJson(TestTransport::calls("sendReportJson").at(0).args.value(0))
                .object();
        QCOMPARE(document.value("entry").toString(),
                 QString(expectedKind == KivEntryInstall ? "install" : "icon"));
        // No date could be read on a first run, nor on any run whose store keeps nothing.
        if (run == 0 || !keepsVersion)
            QCOMPARE(document.value("is_new").toInt(), 1);
    }
    // A store that keeps nothing would bring the page back at every start: it is not opened.
    if (keepsVersion) {
        QCOMPARE(browser.pages, QList<QUrl>{installPage});
    } else {
        QCOMPARE(browser.pages, QList<QUrl>());
    }
}

void tst_Faults::neverInitialised()
{
    FakeNetwork network;
    const int baseline = settledThreadCount();
    {
        KivPlugin plugin;
        for (int i = 0; i < 2000; ++i) {
            const QString text = QString::number(i);
            network.setUp(i % 2 == 0);
            plugin.dataReport(report(text), i % 3 == 0);
            plugin.coreFuncFlag(report(text), i % 2 == 0);
            plugin.reportSpecial({{KivMapReport::tid, "G-x"},
                                  {KivMapReport::sendIt, true},
                                  {KivMapReport::action, text}});
            if (i % 100 == 0) {
                plugin.setTrackId(text);
                // The id waits for a dealer that never comes, polled by the timer.
                QTest::qWait(150);
            }
        }
        QCOMPARE(threadCount(), baseline);
    }
    QCOMPARE(TestTransport::createRequests(), 0);
    QVERIFY(TestTransport::calls().isEmpty());
    QCOMPARE(threadCount(), baseline);
}

QTEST_MAIN(tst_Faults)
#include "tst_faults.moc"
