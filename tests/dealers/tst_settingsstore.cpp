// The settings store against whatever may stand at its file or its lock path: each access
// returns at once with the behaviour of a store that cannot be read or written, never opening
// a FIFO, a device, a socket or a folder, nor another user's or an oversized file.

#include "plantedfiles.h"
#include "settingsstore.h"
#include "testenvironment.h"

#include <QDir>
#include <QtTest>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

enum class Thing {
    Nothing,
    OwnFile, // a regular file of the user, with the probe value
    FileAtLimit, // the same, exactly maxFileBytes (or maxLockBytes) long
    FileOverLimit, // one byte longer, sparse
    HugeFile, // 100 MB, sparse
    Fifo,
    Folder,
    Socket,
    Device, // /dev/null's character device (needs root)
    Link, // a link to a regular file of the user
    OtherUsersFile, // a regular file of user 65534 (needs root)
};

QString storeFile()
{
    return KivSettingsStore::filePath();
}

QString lockFile()
{
    return storeFile() + QStringLiteral(".lock");
}

const QString probeKey = KivSettingsStore::versionKey(QStringLiteral("Probe"));

// Puts the thing at the path; an empty answer when it is there, else why not (a skip).
QString place(Thing thing, const QString &path, qint64 limit)
{
    const QByteArray name = QFile::encodeName(path);
    switch (thing) {
    case Thing::Nothing:
        return QString();
    case Thing::OwnFile: {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return QStringLiteral("cannot write");
        return QString();
    }
    case Thing::FileAtLimit:
        return PlantedFiles::makeSparse(path, limit) ? QString() : QStringLiteral("cannot resize");
    case Thing::FileOverLimit:
        return PlantedFiles::makeSparse(path, limit + 1) ? QString()
                                                         : QStringLiteral("cannot resize");
    case Thing::HugeFile:
        return PlantedFiles::makeSparse(path, 100 * 1000 * 1000) ? QString()
                                                                 : QStringLiteral("cannot resize");
    case Thing::Fifo:
        return ::mkfifo(name.constData(), 0600) == 0 ? QString() : QStringLiteral("no FIFO");
    case Thing::Folder:
        return QDir().mkpath(path) ? QString() : QStringLiteral("no folder");
    case Thing::Socket:
        return PlantedFiles::makeSocket(path) ? QString() : QStringLiteral("no socket");
    case Thing::Device:
        return ::mknod(name.constData(), S_IFCHR | 0600, makedev(1, 3)) == 0
            ? QString()
            : QStringLiteral("a device needs root");
    case Thing::Link: {
        const QString target = path + QStringLiteral(".target");
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write");
        file.close();
        return QFile::link(target, path) ? QString() : QStringLiteral("no link");
    }
    case Thing::OtherUsersFile: {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return QStringLiteral("cannot write");
        file.close();
        return ::chown(name.constData(), 65534, 65534) == 0
            ? QString()
            : QStringLiteral("giving a file away needs root");
    }
    }
    return QStringLiteral("unknown");
}

struct Outcome
{
    KivSettingsStore::Access access = KivSettingsStore::Access::None;
    QVariant read;
    bool writable = false;
    bool written = false;
};

// Runs the store's calls on a thread of their own, so that a call that blocks fails the test
// instead of hanging it: a reader stuck in a FIFO is let go by opening the FIFO's other end.
bool runBounded(Outcome *outcome, int boundMs)
{
    auto result = std::make_shared<Outcome>();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([result, done] {
        result->access = KivSettingsStore::access();
        result->read = KivSettingsStore::value(probeKey, QStringLiteral("fallback"));
        result->writable = KivSettingsStore::writable();
        result->written = KivSettingsStore::setValue(
            KivSettingsStore::versionKey(QStringLiteral("Other")), "2.0");
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::milliseconds(boundMs)) == std::future_status::ready) {
        *outcome = *result;
        return true;
    }
    for (const QString &path : {storeFile(), lockFile()}) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    finished.wait_for(std::chrono::seconds(2));
    return false;
}

} // namespace

Q_DECLARE_METATYPE(Thing)
Q_DECLARE_METATYPE(KivSettingsStore::Access)

class tst_SettingsStore : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void fileIsTheOneQtNames();
    void keysOfAProduct();
    void whatStandsThere_data();
    void whatStandsThere();
};

void tst_SettingsStore::init()
{
    TestEnvironment::clearSettings();
}

void tst_SettingsStore::cleanup()
{
    for (const QString &path : {storeFile(), lockFile()}) {
        QDir(path).removeRecursively();
        QFile::remove(path);
        QFile::remove(path + QStringLiteral(".target"));
    }
}

void tst_SettingsStore::fileIsTheOneQtNames()
{
    // Found without QSettings, which would read it: the file QSettings itself names for the
    // organisation and application.
    const QString expected =
        QSettings(KivSettingsStore::organisation(), KivSettingsStore::application()).fileName();
    QCOMPARE(storeFile(), expected);
    QVERIFY(storeFile().startsWith(TestEnvironment::userFolder()));
    QCOMPARE(KivSettingsStore::open().fileName(), expected);
}

void tst_SettingsStore::keysOfAProduct()
{
    // The names every user's store already holds a product's state by: spelt differently, an
    // update would open the install page again, count a first start of the day again and ask
    // for consent again. The one place the tests spell them.
    const QString product = QStringLiteral("Notes & Co");
    QCOMPARE(KivSettingsStore::versionKey(product), QStringLiteral("Notes & Co_version"));
    QCOMPARE(KivSettingsStore::dateKey(product), QStringLiteral("Notes & Co_date"));
    QCOMPARE(KivSettingsStore::consentKey(product), QStringLiteral("Notes & Co_consent"));
}

void tst_SettingsStore::whatStandsThere_data()
{
    using Access = KivSettingsStore::Access;
    QTest::addColumn<Thing>("atFile");
    QTest::addColumn<Thing>("atLock");
    QTest::addColumn<Access>("access");

    QTest::newRow("nothing") << Thing::Nothing << Thing::Nothing << Access::ReadWrite;
    QTest::newRow("the user's file") << Thing::OwnFile << Thing::Nothing << Access::ReadWrite;
    QTest::newRow("a file at the limit")
        << Thing::FileAtLimit << Thing::Nothing << Access::ReadWrite;
    QTest::newRow("a file over the limit")
        << Thing::FileOverLimit << Thing::Nothing << Access::None;
    QTest::newRow("a file of 100 MB") << Thing::HugeFile << Thing::Nothing << Access::None;
    QTest::newRow("FIFO at the file") << Thing::Fifo << Thing::Nothing << Access::None;
    QTest::newRow("folder at the file") << Thing::Folder << Thing::Nothing << Access::None;
    QTest::newRow("socket at the file") << Thing::Socket << Thing::Nothing << Access::None;
    QTest::newRow("device at the file") << Thing::Device << Thing::Nothing << Access::None;
    QTest::newRow("link at the file") << Thing::Link << Thing::Nothing << Access::None;
    QTest::newRow("another user's file") << Thing::OtherUsersFile << Thing::Nothing << Access::None;
    QTest::newRow("the user's stale lock") << Thing::OwnFile << Thing::OwnFile << Access::ReadWrite;
    QTest::newRow("a stale lock at the limit")
        << Thing::OwnFile << Thing::FileAtLimit << Access::ReadWrite;
    QTest::newRow("a lock over the limit")
        << Thing::OwnFile << Thing::FileOverLimit << Access::Read;
    QTest::newRow("FIFO at the lock") << Thing::OwnFile << Thing::Fifo << Access::Read;
    QTest::newRow("folder at the lock") << Thing::OwnFile << Thing::Folder << Access::Read;
    QTest::newRow("socket at the lock") << Thing::OwnFile << Thing::Socket << Access::Read;
    QTest::newRow("device at the lock") << Thing::OwnFile << Thing::Device << Access::Read;
    QTest::newRow("another user's lock") << Thing::OwnFile << Thing::OtherUsersFile << Access::Read;
    QTest::newRow("FIFO at both") << Thing::Fifo << Thing::Fifo << Access::None;
}

void tst_SettingsStore::whatStandsThere()
{
    using Access = KivSettingsStore::Access;
    QFETCH(Thing, atFile);
    QFETCH(Thing, atLock);
    QFETCH(Access, access);
    QVERIFY(QDir().mkpath(QFileInfo(storeFile()).absolutePath()));
    // What a readable store holds: the probe value, written before anything else is placed.
    const bool holdsProbe = atFile == Thing::OwnFile;
    if (holdsProbe) {
        QSettings settings = KivSettingsStore::open();
        settings.setValue(probeKey, QStringLiteral("1.0"));
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }
    for (const auto &thing : {qMakePair(atFile, storeFile()), qMakePair(atLock, lockFile())}) {
        const qint64 limit = thing.second == storeFile() ? KivSettingsStore::maxFileBytes
                                                         : KivSettingsStore::maxLockBytes;
        const QString skipped = thing.first == Thing::OwnFile && thing.second == storeFile()
            ? QString()
            : place(thing.first, thing.second, limit);
        if (!skipped.isEmpty())
            QSKIP(qPrintable(skipped));
    }
    // A lock file of the user is one left long ago, which QLockFile takes over.
    if (atLock == Thing::OwnFile || atLock == Thing::FileAtLimit) {
        QFile lock(lockFile());
        QVERIFY(lock.open(QIODevice::ReadWrite));
        QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                 QFileDevice::FileModificationTime));
    }

    // Each call looks at the paths and returns: well within a second in any build.
    Outcome outcome;
    QVERIFY2(runBounded(&outcome, 5000), "a call of the store blocked");
    QCOMPARE(outcome.access, access);
    const bool reads = access != Access::None;
    const QVariant expectedRead = holdsProbe && reads ? QVariant(QStringLiteral("1.0"))
                                                      : QVariant(QStringLiteral("fallback"));
    QCOMPARE(outcome.read.toString(), expectedRead.toString());
    QCOMPARE(outcome.writable, access == Access::ReadWrite);
    QCOMPARE(outcome.written, access == Access::ReadWrite);
    if (outcome.written)
        QCOMPARE(KivSettingsStore::value(KivSettingsStore::versionKey(QStringLiteral("Other")))
                     .toString(),
                 QString("2.0"));
}

QTEST_GUILESS_MAIN(tst_SettingsStore)
#include "tst_settingsstore.moc"
