/*
 * Checks how reports are grouped into sessions and how that grouping is kept in a file between
 * runs. Two table-driven tests exercise the static functions directly: one steps a state through
 * report times, the other reads state text. The remaining tests build session objects on a
 * temporary folder with a hand-set clock, call mark, and compare the returned ids and engagement
 * times with what lies on disk. Objects on one folder share a state and the last one to go writes
 * what is pending, so the scope of each object decides when the file may be read.
 */
#include "ga4session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace Ambervane;

namespace {

// 2023-11-14T22:13:20Z, a whole second.
constexpr qint64 base = Q_INT64_C(1700000000000);
// Session ids count seconds while report times count milliseconds, so a session starting at base
// has the id 1700000000.
constexpr qint64 baseId = base / 1000;
constexpr qint64 minute = 60 * 1000;

// A clock the test sets.
struct ManualClock
{
    qint64 now = base;
    // The lambda captures this and reads now on each call, so changing now moves time for a
    // session that already exists. The clock must outlive that session; the tests declare it
    // first, and locals are destroyed in reverse order.
    Ga4Session::Clock function()
    {
        return [this] {
            return now;
        };
    }
};

// A file that cannot be opened gives the same empty array as an empty file, so a missing file
// shows up as a failed comparison in the caller.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The QFile is closed as the function returns, which flushes its buffer, so the content is on disk
// before a session object is built on the folder.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a slot's _data partner first to
// get its rows. Each test that stores a state makes its own temporary folder, so no session
// carries over from one test or row to the next.
class tst_Ga4Session : public QObject
{
    Q_OBJECT

private slots:
    void advance_data();
    void advance();
    void stateFromText_data();
    void stateFromText();
    void restart_data();
    void restart();
    void objectsShareTheFile();
    void writtenAtMostEveryFewSeconds();
    void stateFileIsPrivate();
    void damagedFileStartsNewSession();
    void linkNotFollowed();
    void withoutStoreKeepsStateInObject_data();
    void withoutStoreKeepsStateInObject();
    void refusedStateFile_data();
    void refusedStateFile();
    void newFolderIsPrivate();
};

// Each row is one sequence of reports: entry i of sessionIds and engagement is what report i must
// yield. A report that starts a session has no earlier one to measure from, so its engagement is 1
// and not 0.
void tst_Ga4Session::advance_data()
{
    QTest::addColumn<QList<qint64>>("times");
    QTest::addColumn<QList<qint64>>("sessionIds");
    QTest::addColumn<QList<qint64>>("engagement");

    QTest::newRow("first report") << QList<qint64>{base} << QList<qint64>{baseId}
                                  << QList<qint64>{1};
    QTest::newRow("10 minutes apart share a session")
        << QList<qint64>{base, base + 10 * minute} << QList<qint64>{baseId, baseId}
        << QList<qint64>{1, 10 * minute};
    QTest::newRow("31 minutes apart do not")
        << QList<qint64>{base, base + 31 * minute} << QList<qint64>{baseId, baseId + 31 * 60}
        << QList<qint64>{1, 1};
    QTest::newRow("just under 30 minutes continues")
        << QList<qint64>{base, base + 30 * minute - 1} << QList<qint64>{baseId, baseId}
        << QList<qint64>{1, 30 * minute - 1};
    // The limit belongs to the new session: a gap of 1799999 ms continues in the row above,
    // 1800000 ms here does not, and the new id is the second of the second report, baseId + 1800.
    QTest::newRow("30 minutes exactly starts anew")
        << QList<qint64>{base, base + 30 * minute} << QList<qint64>{baseId, baseId + 30 * 60}
        << QList<qint64>{1, 1};
    // The last report comes 60 minutes and 7 ms after the first, but no single gap reaches 30
    // minutes, so the id stays. The engagement is the gap alone, 1200007 ms at the end.
    QTest::newRow("the gap counts from the previous report, not the session start")
        << QList<qint64>{base, base + 20 * minute, base + 40 * minute, base + 60 * minute + 7}
        << QList<qint64>{baseId, baseId, baseId, baseId}
        << QList<qint64>{1, 20 * minute, 20 * minute, 20 * minute + 7};
    QTest::newRow("same millisecond: at least 1")
        << QList<qint64>{base, base} << QList<qint64>{baseId, baseId} << QList<qint64>{1, 1};
    // A negative gap counts as 1 ms, yet the earlier time still becomes the last report. The third
    // report is therefore measured from base - 5 minutes and yields one minute; measured from base
    // it would be negative again.
    QTest::newRow("clock set back a little continues")
        << QList<qint64>{base, base - 5 * minute, base - 4 * minute}
        << QList<qint64>{baseId, baseId, baseId} << QList<qint64>{1, 1, minute};
    QTest::newRow("clock set back by more than 30 minutes starts anew")
        << QList<qint64>{base, base - 40 * minute} << QList<qint64>{baseId, baseId - 40 * 60}
        << QList<qint64>{1, 1};
    // Going back from base + 40 minutes to base + 500 ms is a jump of more than 30 minutes, so a
    // new session is due. Its start second would be baseId again, the id just used, so the next
    // number is taken to keep the two sessions apart.
    QTest::newRow("clock set back into the session's first second: another id")
        << QList<qint64>{base, base + 20 * minute, base + 40 * minute, base + 500}
        << QList<qint64>{baseId, baseId, baseId, baseId + 1}
        << QList<qint64>{1, 20 * minute, 20 * minute, 1};
    // The gap is 1860001 - 999 = 1859002 ms, above the limit. The ids come from whole-number
    // division: base + 999 gives baseId, and base + 1860001 gives baseId + 1860.
    QTest::newRow("id is the start second, milliseconds cut off")
        << QList<qint64>{base + 999, base + 31 * minute + 1} << QList<qint64>{baseId, baseId + 1860}
        << QList<qint64>{1, 1};
}

void tst_Ga4Session::advance()
{
    QFETCH(QList<qint64>, times);
    QFETCH(QList<qint64>, sessionIds);
    QFETCH(QList<qint64>, engagement);

    // One state is carried through all reports of the row, starting from the default one that
    // stands for no session yet. The loop checks that advance leaves the id and time it reported
    // in the state, since the next step builds on them.
    Ga4Session::State state;
    QList<qint64> ids;
    QList<qint64> engaged;
    for (const qint64 time : times) {
        const Ga4Session::Mark mark = Ga4Session::advance(state, time);
        QCOMPARE(mark.reportTimeMs, time);
        QCOMPARE(state.sessionId, mark.sessionId);
        QCOMPARE(state.lastReportMs, time);
        ids << mark.sessionId;
        engaged << mark.engagementTimeMs;
    }
    // Whole lists are compared after the loop, so a row whose expected list has the wrong length
    // fails too.
    QCOMPARE(ids, sessionIds);
    QCOMPARE(engaged, engagement);
}

// A state is taken whole or not at all: when either number is missing or unusable, both come back
// as 0, even if the other one was fine, as in the row with id 5 and time -5.
void tst_Ga4Session::stateFromText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("sessionId");
    QTest::addColumn<qint64>("lastReportMs");

    Ga4Session::State written;
    written.sessionId = baseId;
    written.lastReportMs = base + 123;
    QTest::newRow("written state") << Ga4Session::stateText(written) << baseId << base + 123;
    QTest::newRow("missing time") << QByteArray("{\"session_id\":5}") << qint64(0) << qint64(0);
    QTest::newRow("zero id") << QByteArray("{\"session_id\":0,\"last_report_ms\":5}") << qint64(0)
                             << qint64(0);
    QTest::newRow("negative") << QByteArray("{\"session_id\":5,\"last_report_ms\":-5}") << qint64(0)
                              << qint64(0);
    QTest::newRow("fraction") << QByteArray("{\"session_id\":5.5,\"last_report_ms\":5}")
                              << qint64(0) << qint64(0);
    QTest::newRow("text numbers") << QByteArray("{\"session_id\":\"5\",\"last_report_ms\":\"5\"}")
                                  << qint64(0) << qint64(0);
    QTest::newRow("beyond exact doubles")
        << QByteArray("{\"session_id\":5,\"last_report_ms\":1e300}") << qint64(0) << qint64(0);
    QTest::newRow("not json") << QByteArray("garbage") << qint64(0) << qint64(0);
    QTest::newRow("array") << QByteArray("[1,2]") << qint64(0) << qint64(0);
    // The first 20 bytes end inside the JSON object, as after a write that was broken off, and no
    // number may be salvaged from them.
    QTest::newRow("cut short") << Ga4Session::stateText(written).left(20) << qint64(0) << qint64(0);
}

void tst_Ga4Session::stateFromText()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, sessionId);
    QFETCH(qint64, lastReportMs);
    const Ga4Session::State state = Ga4Session::stateFromText(text);
    QCOMPARE(state.sessionId, sessionId);
    QCOMPARE(state.lastReportMs, lastReportMs);
}

void tst_Ga4Session::restart_data()
{
    QTest::addColumn<qint64>("pause");
    QTest::addColumn<bool>("continues");

    QTest::newRow("restart within 30 minutes continues") << 10 * minute << true;
    QTest::newRow("restart after 31 minutes starts anew") << 31 * minute << false;
}

void tst_Ga4Session::restart()
{
    QFETCH(qint64, pause);
    QFETCH(bool, continues);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    // The folder the client id lives in, not there yet.
    const QString folder = data.path() + QLatin1String("/Ambervane");
    ManualClock clock;
    // The mark is declared outside the block because the session must be destroyed at its end.
    // While that object lived, a second one would get its state from memory, and the test would
    // say nothing about the file.
    Ga4Session::Mark before;
    {
        Ga4Session session(folder, clock.function());
        session.mark();
        clock.now += minute;
        before = session.mark();
    }
    QCOMPARE(before.sessionId, baseId);
    QCOMPARE(before.engagementTimeMs, minute);

    clock.now += pause;
    Ga4Session restarted(folder, clock.function());
    const Ga4Session::Mark after = restarted.mark();
    QCOMPARE(after.sessionId == before.sessionId, continues);
    // A continued session counts the time the program was not running as engagement, 600000 ms in
    // the first row; a new one begins at 1.
    QCOMPARE(after.engagementTimeMs, continues ? pause : 1);
}

void tst_Ga4Session::objectsShareTheFile()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    ManualClock clock;
    Ga4Session first(data.path(), clock.function());
    Ga4Session second(data.path(), clock.function());

    QCOMPARE(first.mark().sessionId, baseId);
    clock.now += 3 * minute;
    const Ga4Session::Mark fromSecond = second.mark();
    QCOMPARE(fromSecond.sessionId, baseId);
    QCOMPARE(fromSecond.engagementTimeMs, 3 * minute);
    // The objects of one process share one state.
    clock.now += 29 * minute;
    // This report comes 32 minutes after the object's own last one but 29 after the other
    // object's. With a state of its own it would start a session with the id baseId + 1920.
    const Ga4Session::Mark fromFirst = first.mark();
    QCOMPARE(fromFirst.sessionId, baseId);
    QCOMPARE(fromFirst.engagementTimeMs, 29 * minute);
}

void tst_Ga4Session::writtenAtMostEveryFewSeconds()
{
    // A report costs no rewrite of the file: it is written once the state has waited
    // persistIntervalMs since the first report or the last write, and by the last object of the
    // folder.
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString path = Ga4Session::filePath(data.path());
    ManualClock clock;
    {
        Ga4Session session(data.path(), clock.function());
        // Reports at 0, 1, 2, 3 and 4 s must leave no file. The clock is moved after each check,
        // so it stands at base + 5000 when the loop ends.
        for (int i = 0; i < 5; ++i) {
            session.mark();
            QVERIFY(!QFileInfo::exists(path));
            clock.now += 1000;
        }
        // Now 5 s after the first report.
        session.mark();
        QCOMPARE(Ga4Session::stateFromText(readFile(path)).lastReportMs, base + 5000);
        clock.now += 700;
        session.mark();
        QCOMPARE(Ga4Session::stateFromText(readFile(path)).lastReportMs, base + 5000);
    }
    // What was not written yet, written as the last object goes.
    QCOMPARE(Ga4Session::stateFromText(readFile(path)).lastReportMs, base + 5700);
}

void tst_Ga4Session::stateFileIsPrivate()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    ManualClock clock;
    clock.now = base + 321;
    // The temporary object is destroyed at the end of this statement, which writes the pending
    // state. Kept in a variable, it would leave no file yet for the checks below.
    Ga4Session(data.path(), clock.function()).mark();

    const QString path = Ga4Session::filePath(data.path());
    QCOMPARE(path, data.path() + QLatin1String("/ga4_session"));
    struct stat status;
    // lstat describes the name itself, so a link to a regular file would not pass the next check.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
    QVERIFY(S_ISREG(status.st_mode));
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    const Ga4Session::State state = Ga4Session::stateFromText(readFile(path));
    QCOMPARE(state.sessionId, baseId);
    QCOMPARE(state.lastReportMs, base + 321);
    // Nothing is left beside it.
    QCOMPARE(QDir(data.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("ga4_session")});
}

void tst_Ga4Session::damagedFileStartsNewSession()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString path = Ga4Session::filePath(data.path());
    // Text that is no state must neither stop the report nor stay: the file holds a usable state
    // once the temporary object below is gone.
    QVERIFY(writeFile(path, QByteArray(4096, 'x')));

    ManualClock clock;
    const Ga4Session::Mark mark = Ga4Session(data.path(), clock.function()).mark();
    QCOMPARE(mark.sessionId, baseId);
    QCOMPARE(mark.engagementTimeMs, 1);
    QCOMPARE(Ga4Session::stateFromText(readFile(path)).sessionId, baseId);
}

void tst_Ga4Session::linkNotFollowed()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    // A state elsewhere that would continue a session if the link were followed.
    Ga4Session::State elsewhere;
    elsewhere.sessionId = 42;
    // One minute before the report is well inside the limit, so reading this state would give the
    // id 42 and an engagement of 60000 instead of baseId and 1.
    elsewhere.lastReportMs = base - minute;
    const QString target = data.path() + QLatin1String("/elsewhere");
    QVERIFY(writeFile(target, Ga4Session::stateText(elsewhere)));
    const QString path = Ga4Session::filePath(data.path());
    QVERIFY(QFile::link(target, path));

    ManualClock clock;
    Ga4Session session(data.path(), clock.function());
    const Ga4Session::Mark mark = session.mark();
    QCOMPARE(mark.sessionId, baseId);
    QCOMPARE(readFile(target), Ga4Session::stateText(elsewhere));
    // Neither followed nor replaced, like the client id: the session goes on in memory.
    QCOMPARE(QFileInfo(path).symLinkTarget(), target);
    // A minute is longer than the 5 s after which a state is written, so the next report would
    // reach the target if writing followed the link.
    clock.now += minute;
    const Ga4Session::Mark next = session.mark();
    QCOMPARE(next.sessionId, baseId);
    QCOMPARE(next.engagementTimeMs, minute);
    QCOMPARE(readFile(target), Ga4Session::stateText(elsewhere));
}

void tst_Ga4Session::withoutStoreKeepsStateInObject_data()
{
    QTest::addColumn<bool>("emptyFolder");

    QTest::newRow("no folder") << true;
    QTest::newRow("folder cannot be made") << false;
}

void tst_Ga4Session::withoutStoreKeepsStateInObject()
{
    QFETCH(bool, emptyFolder);
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString blocker = data.path() + QLatin1String("/file");
    QVERIFY(writeFile(blocker, "x"));
    // A path that runs through a regular file cannot be created, not even by root, so the second
    // row fails for whoever runs the test.
    const QString folder = emptyFolder ? QString() : blocker + QLatin1String("/Ambervane");

    ManualClock clock;
    Ga4Session session(folder, clock.function());
    QCOMPARE(session.mark().sessionId, baseId);
    clock.now += 10 * minute;
    const Ga4Session::Mark mark = session.mark();
    QCOMPARE(mark.sessionId, baseId);
    QCOMPARE(mark.engagementTimeMs, 10 * minute);
    QCOMPARE(readFile(blocker), QByteArray("x"));
}

void tst_Ga4Session::refusedStateFile_data()
{
    QTest::addColumn<QString>("kind"); // what is at ga4_session, or the folder's state

    QTest::newRow("fifo") << QStringLiteral("fifo");
    QTest::newRow("folder") << QStringLiteral("folder");
    QTest::newRow("file of another user") << QStringLiteral("other user");
    QTest::newRow("device") << QStringLiteral("device");
    QTest::newRow("folder writable by all") << QStringLiteral("open folder");
}

void tst_Ga4Session::refusedStateFile()
{
    // Nothing at the name is opened blocking, read or replaced: the session goes on in the
    // object, and the next report still gets its mark.
    QFETCH(QString, kind);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString path = Ga4Session::filePath(data.path());
    const QByteArray name = QFile::encodeName(path);
    Ga4Session::State planted;
    planted.sessionId = 42;
    planted.lastReportMs = base - minute;
    const QByteArray plantedText = Ga4Session::stateText(planted);
    const bool root = ::geteuid() == 0;
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("other user")) {
        if (!root)
            QSKIP("only root can make a file of another user here");
        QVERIFY(writeFile(path, plantedText));
        // Root can normally read a file whoever owns it, so only a look at the owner can lead to
        // the refusal expected here.
        QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
    } else if (kind == QLatin1String("device")) {
        if (!root)
            QSKIP("only root can make a device node here");
        // The null device: reading it would give an empty state, writing would be lost.
        if (::mknod(name.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP("device nodes cannot be made here");
    } else {
        // The file itself is a valid state of the test's own user, which leaves the mode of the
        // folder as the only ground for refusing it.
        QCOMPARE(::chmod(QFile::encodeName(data.path()).constData(), 0777), 0);
        QVERIFY(writeFile(path, plantedText));
    }
    struct stat before;
    QCOMPARE(::lstat(name.constData(), &before), 0);

    ManualClock clock;
    Ga4Session session(data.path(), clock.function());
    // Runs mark in another thread so that a blocking open is noticed after 5 s. The future made by
    // std::async waits for its task when destroyed, so a stuck mark would hang the test; opening
    // the FIFO for reading and writing lets the waiting open go on, and the descriptor stays open
    // until the task has ended.
    const auto markPromptly = [&session, &name](Ga4Session::Mark *mark) {
        std::future<Ga4Session::Mark> done =
            std::async(std::launch::async, [&session] { return session.mark(); });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Released from a FIFO so that the test can end.
            const int fd = ::open(name.constData(), O_RDWR | O_NONBLOCK);
            done.wait();
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        *mark = done.get();
        return true;
    };
    Ga4Session::Mark first;
    QVERIFY(markPromptly(&first));
    QCOMPARE(first.sessionId, baseId);
    clock.now += 5 * minute;
    Ga4Session::Mark second;
    QVERIFY(markPromptly(&second));
    QCOMPARE(second.sessionId, baseId);
    QCOMPARE(second.engagementTimeMs, 5 * minute);

    struct stat after;
    QCOMPARE(::lstat(name.constData(), &after), 0);
    // A file renamed over the name would have another inode number even with the same content,
    // mode and owner.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_uid, before.st_uid);
    // Only a regular file is read back: opening the FIFO for reading would block the test itself.
    if (S_ISREG(after.st_mode))
        QCOMPARE(readFile(path), plantedText);
    // No state left beside it either.
    QCOMPARE(QDir(data.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             S_ISDIR(after.st_mode) ? QStringList() : QStringList{QStringLiteral("ga4_session")});
}

void tst_Ga4Session::newFolderIsPrivate()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString folder = data.path() + QLatin1String("/a/Ambervane");
    // With a mask of 022 a folder made with default permissions would get 0755, so 0700 below
    // shows the mode was asked for. The mask belongs to the whole process and is put back before
    // the checks, because a failing QCOMPARE returns at once.
    const mode_t previous = ::umask(022);
    ManualClock clock;
    Ga4Session(folder, clock.function()).mark();
    ::umask(previous);

    // The folder in between was missing as well and has to be just as private as the last one.
    for (const QString &made : {data.path() + QLatin1String("/a"), folder}) {
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(made).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0700));
    }
    QCOMPARE(Ga4Session::stateFromText(readFile(Ga4Session::filePath(folder))).sessionId, baseId);
}

// Supplies main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(tst_Ga4Session)

#include "tst_ga4session.moc"
