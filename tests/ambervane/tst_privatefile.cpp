// Opening a file only to read it: what is planted at its path is refused before it can block
// or redirect the read, and links are followed only when asked.
#include "plantedfiles.h"
#include "privatefile.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Ambervane;

class tst_PrivateFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void openToRead_data();
    void openToRead();

private:
    // Puts a thing of the kind at the path; false when it could not be made.
    bool plant(const QString &kind, const QString &path);

    QTemporaryDir root;
};

void tst_PrivateFile::initTestCase()
{
    QVERIFY(root.isValid());
}

bool tst_PrivateFile::plant(const QString &kind, const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const QString target = root.filePath(QStringLiteral("target-") + QFileInfo(path).fileName());
    const QByteArray targetName = QFile::encodeName(target);
    if (kind == QLatin1String("file")) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("text") == 4;
    }
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(name.constData(), 0600) == 0;
    if (kind == QLatin1String("folder"))
        return ::mkdir(name.constData(), 0700) == 0;
    if (kind == QLatin1String("socket"))
        return PlantedFiles::makeSocket(path);
    if (kind == QLatin1String("link to a file")) {
        QFile file(target);
        return file.open(QIODevice::WriteOnly) && file.write("text") == 4
            && ::symlink(targetName.constData(), name.constData()) == 0;
    }
    if (kind == QLatin1String("link to a fifo"))
        return ::mkfifo(targetName.constData(), 0600) == 0
            && ::symlink(targetName.constData(), name.constData()) == 0;
    return kind == QLatin1String("nothing");
}

void tst_PrivateFile::openToRead_data()
{
    QTest::addColumn<QString>("kind"); // what is at the path
    QTest::addColumn<bool>("follow");
    QTest::addColumn<int>("error"); // 0: opened

    QTest::newRow("a file") << QStringLiteral("file") << false << 0;
    QTest::newRow("a file, links followed") << QStringLiteral("file") << true << 0;
    QTest::newRow("a link to a file") << QStringLiteral("link to a file") << false << EPERM;
    QTest::newRow("a link to a file, followed") << QStringLiteral("link to a file") << true << 0;
    QTest::newRow("a fifo") << QStringLiteral("fifo") << false << EPERM;
    QTest::newRow("a link to a fifo, followed")
        << QStringLiteral("link to a fifo") << true << EPERM;
    QTest::newRow("a folder") << QStringLiteral("folder") << true << EPERM;
    QTest::newRow("a socket") << QStringLiteral("socket") << true << EPERM;
    QTest::newRow("nothing") << QStringLiteral("nothing") << false << ENOENT;
}

void tst_PrivateFile::openToRead()
{
    QFETCH(QString, kind);
    QFETCH(bool, follow);
    QFETCH(int, error);
    const QString path =
        root.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(plant(kind, path));

    struct stat status;
    errno = 0;
    const int fd = PrivateFile::openToRead(
        path, follow ? PrivateFile::Links::Followed : PrivateFile::Links::Refused, &status);
    const int said = errno;
    if (error != 0) {
        QCOMPARE(fd, -1);
        QCOMPARE(said, error);
        return;
    }
    QVERIFY(fd >= 0);
    QVERIFY(S_ISREG(status.st_mode));
    QCOMPARE(status.st_size, off_t(4));
    // Opened to be read, never written, and not handed to a child process.
    QCOMPARE(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    QVERIFY(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    char text[8] = {};
    QCOMPARE(::read(fd, text, sizeof text), ssize_t(4));
    QCOMPARE(QByteArray(text), QByteArray("text"));
    ::close(fd);
}

QTEST_GUILESS_MAIN(tst_PrivateFile)
#include "tst_privatefile.moc"
