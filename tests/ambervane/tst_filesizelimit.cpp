// The transport's writes under a file size limit (`ulimit -f`): the signal the kernel raises
// past it never ends the host, and each write fails as on a full disk.
#include "filesizesignal.h"
#include "journal.h"
#include "resultcode.h"
#include "testenvironment.h"
#include "transportsandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QUuid>

#include <memory>

#include <csignal>
#include <pthread.h>
#include <sqlite3.h>

using namespace Ambervane;

namespace {

bool fileSizeSignalPending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
}

bool fileSizeSignalBlocked()
{
    sigset_t mask;
    return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGXFSZ) == 1;
}

} // namespace

class tst_FileSizeLimit : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void guardTakesItsSignal();
    void guardsNest();
    void guardKeepsABlockedMask();

    void processLives_data();
    void processLives();
    void journalAfterTheLimit();

private:
    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_FileSizeLimit::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
}

void tst_FileSizeLimit::cleanup()
{
    sandbox.reset();
}

void tst_FileSizeLimit::guardTakesItsSignal()
{
    // The signal a write past the limit raises, sent to this thread as the kernel does: with
    // its default action it would end this test.
    {
        const FileSizeSignalGuard guard;
        QVERIFY(fileSizeSignalBlocked());
        QVERIFY(!guard.raised());
        QCOMPARE(pthread_kill(pthread_self(), SIGXFSZ), 0);
        QVERIFY(guard.raised());
    }
    QVERIFY(!fileSizeSignalPending());
    QVERIFY(!fileSizeSignalBlocked());
}

void tst_FileSizeLimit::guardsNest()
{
    const FileSizeSignalGuard outer;
    {
        const FileSizeSignalGuard inner;
        QCOMPARE(pthread_kill(pthread_self(), SIGXFSZ), 0);
        QVERIFY(inner.raised());
        QVERIFY(outer.raised());
    }
    // The inner guard took it; the outer one still blocks.
    QVERIFY(!outer.raised());
    QVERIFY(fileSizeSignalBlocked());
}

void tst_FileSizeLimit::guardKeepsABlockedMask()
{
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGXFSZ);
    sigset_t before;
    QCOMPARE(pthread_sigmask(SIG_BLOCK, &only, &before), 0);
    {
        const FileSizeSignalGuard guard;
        QCOMPARE(pthread_kill(pthread_self(), SIGXFSZ), 0);
    }
    // Blocked as the thread had it, and nothing left pending to hit it once unblocked.
    QVERIFY(fileSizeSignalBlocked());
    QVERIFY(!fileSizeSignalPending());
    QCOMPARE(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

void tst_FileSizeLimit::processLives_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("limit");
    QTest::addColumn<bool>("lives");
    QTest::addColumn<QByteArray>("printed"); // a prefix of the output; empty: not looked at

    // Journal mode, the default: 4 KB lines, the first cut at the limit, the rest refused.
    QTest::newRow("journal, limit 1 KiB") << "journal"
                                          << "1024" << true << QByteArray("2 2 2\n");
    QTest::newRow("journal, limit 0") << "journal"
                                      << "0" << true << QByteArray("2 2 2\n");
    QTest::newRow("client id, limit 0") << "clientid"
                                        << "0" << true << QByteArray("none\n");
    QTest::newRow("GA4 session, limit 0") << "session"
                                          << "0" << true << QByteArray();
    // A transaction in the guard, as the outbox makes them.
    QTest::newRow("SQLite insert past 16 KiB") << "sqlite"
                                               << "16384" << true << QByteArray();
    // Without the guard the limit ends the process: what the rows above are guarded from.
    QTest::newRow("plain write, no guard") << "unguarded"
                                           << "1024" << false << QByteArray();
}

void tst_FileSizeLimit::processLives()
{
    QFETCH(QString, what);
    QFETCH(QString, limit);
    QFETCH(bool, lives);
    QFETCH(QByteArray, printed);

    QString path = sandbox->journalPath();
    if (what == QLatin1String("clientid") || what == QLatin1String("session"))
        path = sandbox->filePath(QStringLiteral("state"));
    else if (what == QLatin1String("sqlite"))
        path = sandbox->filePath(QStringLiteral("limited.sqlite"));
    else if (what == QLatin1String("unguarded"))
        path = sandbox->filePath(QStringLiteral("plain"));

    QProcess child;
    child.start(QStringLiteral(FILESIZECHILD_FILE), {limit, what, path});
    QVERIFY(child.waitForFinished(10000 * TestEnvironment::timeScale()));
    const QByteArray out = child.readAllStandardOutput();
    QCOMPARE(child.exitStatus(), lives ? QProcess::NormalExit : QProcess::CrashExit);
    if (!lives)
        return;
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(out.startsWith(printed), out.constData());

    if (what == QLatin1String("journal")) {
        // Nothing past the limit, and no file of the state (a journal needs none).
        QVERIFY(QFileInfo(path).size() <= limit.toLongLong());
        QVERIFY(!QFile::exists(sandbox->filePath(QStringLiteral("client_id"))));
    } else if (what == QLatin1String("session")) {
        // The session goes on in memory: the mark has an id, no state file was stored.
        QVERIFY2(out.trimmed().toLongLong() > 0, out.constData());
        QCOMPARE(QDir(path).entryList(QDir::Files | QDir::Hidden), QStringList());
    } else if (what == QLatin1String("clientid")) {
        QCOMPARE(QDir(path).entryList(QDir::Files | QDir::Hidden), QStringList());
    } else if (what == QLatin1String("sqlite")) {
        const int code = out.trimmed().toInt();
        QVERIFY2(code == SQLITE_FULL || code == SQLITE_IOERR, out.constData());
    }
}

void tst_FileSizeLimit::journalAfterTheLimit()
{
    // The line the limit cut is ended by the next send once there is room again.
    QProcess child;
    child.start(QStringLiteral(FILESIZECHILD_FILE),
                {QStringLiteral("100"), QStringLiteral("journal"), sandbox->journalPath()});
    QVERIFY(child.waitForFinished(10000 * TestEnvironment::timeScale()));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.readAllStandardOutput(), QByteArray("2 2 2\n"));
    QCOMPARE(QFileInfo(sandbox->journalPath()).size(), qint64(100));

    const Journal journal(sandbox->journalPath());
    const QByteArray line =
        Journal::line(QDateTime::currentDateTimeUtc(), QStringLiteral("sendReportJson"),
                      {{QStringLiteral("json"), QStringLiteral("{}")}});
    QCOMPARE(journal.append(line), int(Ok));
    QFile file(sandbox->journalPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0).size(), 100);
    QCOMPARE(lines.at(1) + '\n', line);
}

QTEST_GUILESS_MAIN(tst_FileSizeLimit)

#include "tst_filesizelimit.moc"
