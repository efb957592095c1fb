// Which folders and files may hold the transport's stores: the folder rule, the journal's and
// the outbox's look at a file found at their path.
#include "journal.h"
#include "storepath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Ambervane;

namespace {

// The user every folder of another user is given to.
const uid_t otherUser = 65534;

// Writes the content as the whole of the file, since an older one is truncated. A failed open
// stops the && before write(), and a short write counts as a failure too.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// mkpath() makes missing parents, but the umask cuts the mode of what it makes, so chmod() sets
// the exact bits afterwards. Only the last folder gets them: for data/Ambervane with 0777, data
// itself keeps the mode the umask left.
bool makeFolder(const QString &path, mode_t mode)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool makeDatabase(const QString &path)
{
    sqlite3 *db = nullptr;
    // SQLite puts nothing into a new file until something is stored, so the table is what brings
    // the header onto the disk. After the open alone the file would be empty, and the rows for a
    // database would test an empty file.
    const bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr) == SQLITE_OK;
    // A failed sqlite3_open() usually leaves a handle that must be released as well, and closing a
    // null one does nothing, so both results end here.
    sqlite3_close(db);
    return ok;
}

// The answer of Journal::holdsJournal() for a file of that content.
bool holdsJournal(const QString &path)
{
    // A file that can't be opened gives false, just like one that holds no journal. The test
    // checks that its file was written first, so false speaks of the content.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    const bool holds = Journal::holdsJournal(fd);
    ::close(fd);
    return holds;
}

} // namespace

// Qt Test runs initTestCase() once and then each test once for every row of the function with its
// name and _data. Rows share only root and the XDG_DATA_HOME variable, because each test makes a
// folder of its own below root.
class tst_StorePath : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void folder_data();
    void folder();
    void holdsJournal_data();
    void holdsJournal();
    void journal_data();
    void journal();
    void holdsSqlite_data();
    void holdsSqlite();
    void outbox_data();
    void outbox();

private:
    // Everything the tests make lies below this folder and goes with it when the object is
    // destroyed. QTemporaryDir gives the folder to the current user alone, so a case starts from a
    // place the folder rule accepts.
    QTemporaryDir root;
};

void tst_StorePath::initTestCase()
{
    QVERIFY(root.isValid());
    // Outside the data folder, so that only the ownership and mode rule decides.
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
}

void tst_StorePath::folder_data()
{
    QTest::addColumn<QString>("made"); // the folder made, below the test's own
    // Octal permission bits as chmod() takes them: 01777 is the sticky bit on top of 0777. The row
    // without a made folder has 0 here, which goes unused.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("asked"); // the folder asked about, below the test's own
    QTest::addColumn<bool>("otherOwner"); // the folder made belongs to another user
    QTest::addColumn<bool>("accepted");

    QTest::newRow("own, 0700") << "f" << 0700 << "f" << false << true;
    QTest::newRow("own, 0755") << "f" << 0755 << "f" << false << true;
    QTest::newRow("own, group-writable") << "f" << 0775 << "f" << false << false;
    QTest::newRow("own, writable by all") << "f" << 0777 << "f" << false << false;
    QTest::newRow("own, sticky and writable by all, like /tmp")
        << "f" << 01777 << "f" << false << false;
    // A folder that isn't there is judged by the nearest one that is: for f/a/b neither a nor b
    // exists, so the mode and the owner of f decide.
    QTest::newRow("missing, in an own folder") << "f" << 0700 << "f/a/b" << false << true;
    QTest::newRow("missing, in a folder writable by all")
        << "f" << 01777 << "f/a/b" << false << false;
    // The test points XDG_DATA_HOME at data below its base, so this path lies inside the data
    // folder, and there 0777 doesn't lead to a refusal.
    QTest::newRow("in the data folder, writable by all")
        << "data/Ambervane" << 0777 << "data/Ambervane" << false << true;
    QTest::newRow("missing, in the data folder") << "data" << 0777 << "data/x/y" << false << true;
    QTest::newRow("of another user, 0755") << "f" << 0755 << "f" << true << false;
    QTest::newRow("missing, in a folder of another user")
        << "f" << 0755 << "f/new" << true << false;
    // An empty made tells the test to write a regular file at asked instead of making a folder.
    QTest::newRow("a regular file") << "" << 0 << "file" << false << false;
}

void tst_StorePath::folder()
{
    QFETCH(QString, made);
    QFETCH(int, mode);
    QFETCH(QString, asked);
    QFETCH(bool, otherOwner);
    QFETCH(bool, accepted);

    // The rows reuse the same names with other modes and owners, f above all, so each gets a fresh
    // base. XDG_DATA_HOME has to move along with it, or the rows below data would lie outside the
    // data folder.
    QTemporaryDir base(root.filePath(QStringLiteral("case-XXXXXX")));
    QVERIFY(base.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(base.filePath(QStringLiteral("data"))));
    if (!made.isEmpty())
        QVERIFY(makeFolder(base.filePath(made), mode_t(mode)));
    else
        QVERIFY(writeFile(base.filePath(asked), "x"));
    // Giving a folder away takes root's rights, so without them the rows for another user are
    // skipped rather than failed. The owner changes after makeFolder() has set the mode, and the
    // folder keeps its 0755.
    if (otherOwner) {
        if (::geteuid() != 0)
            QSKIP("only root can make a folder of another user here");
        QCOMPARE(::chown(QFile::encodeName(base.filePath(made)).constData(), otherUser, otherUser),
                 0);
    }

    const StorePath::Verdict verdict = StorePath::folder(base.filePath(asked));
    QCOMPARE(verdict.accepted, accepted);
    // A reason must be there exactly when the answer is no: both sides are true for an accepted
    // folder and false for a refused one.
    QCOMPARE(verdict.reason.isEmpty(), accepted);
    // The reason names the folder that decided, never a file's content.
    if (!accepted && !made.isEmpty())
        QVERIFY2(verdict.reason.contains(base.filePath(made)), qPrintable(verdict.reason));
    // Back to the folder set by initTestCase(), as base and all below it vanish when this function
    // returns.
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
}

void tst_StorePath::holdsJournal_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("holds");

    // A whole journal line: one JSON object with text for operation and time, ended by a newline.
    // The rows below cut it, put something around it or break one of these points.
    const QByteArray line = "{\"json\":\"{}\",\"operation\":\"sendReportJson\",\"time\":\"2024-02-"
                            "29T23:59:58.007Z\"}\n";
    QTest::newRow("a journal line") << line << true;
    QTest::newRow("a journal line, then anything") << line + "garbage\n" << true;
    QTest::newRow("a journal line without its newline") << line.left(line.size() - 1) << true;
    // A beginning that was cut short doesn't spoil the file: the first line stops inside a key,
    // and the answer is still yes.
    QTest::newRow("a cut line, ended, then a journal line")
        << "{\"action\":\"a\",\"c\n" + line << true;
    QTest::newRow("a cut line, alone") << QByteArray("{\"json\":\"ab") << true;
    QTest::newRow("cut after one byte") << QByteArray("{") << true;
    // The text before the filler has 9 bytes, so this content is maxLineBytes + 19 bytes long,
    // with neither a closing brace nor a newline, and still counts as a journal.
    QTest::newRow("a first line longer than any journal line")
        << "{\"json\":\"" + QByteArray(int(Journal::maxLineBytes) + 10, 'x') << true;
    QTest::newRow("JSON without time") << QByteArray("{\"operation\":\"old\"}\n") << false;
    QTest::newRow("JSON without operation") << QByteArray("{\"time\":\"x\"}\n") << false;
    // The first line is complete JSON and decides: its time is the number 5 and not text, and the
    // good line after it doesn't make up for that.
    QTest::newRow("time as a number")
        << QByteArray("{\"operation\":\"x\",\"time\":5}\n" + line) << false;
    QTest::newRow("a JSON array") << QByteArray("[{\"operation\":\"x\",\"time\":\"y\"}]\n")
                                  << false;
    // Both keys are there with text values, but the first line is a lone brace ended by a newline.
    // In the row cut after one byte the same brace, without a newline, is accepted.
    QTest::newRow("pretty-printed JSON")
        << QByteArray("{\n    \"operation\": \"x\",\n    \"time\": \"y\"\n}\n") << false;
    QTest::newRow("a shell script") << QByteArray("# ~/.bashrc\nexport A=1\n") << false;
    QTest::newRow("a text whose second line is a journal line") << "My thesis\n" + line << false;
    QTest::newRow("an empty first line") << "\n" + line << false;
}

void tst_StorePath::holdsJournal()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, holds);

    // A file of its own for each row: the answer for a file found to be a journal is kept.
    QTemporaryDir base(root.filePath(QStringLiteral("holds-XXXXXX")));
    QVERIFY(base.isValid());
    const QString path = base.filePath(QStringLiteral("holds.jsonl"));
    QVERIFY(writeFile(path, content));
    // The leading :: picks the helper at the top. Inside this class the bare name means the test
    // slot, which takes no argument.
    QCOMPARE(::holdsJournal(path), holds);
}

void tst_StorePath::journal_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("accepted");

    // No branch of the test makes a file for this kind, so the path stays free and only its folder
    // is left to judge.
    QTest::newRow("nothing there") << "none" << true;
    QTest::newRow("an empty file") << "empty" << true;
    QTest::newRow("a journal") << "journal" << true;
    QTest::newRow("a text of the user") << "text" << false;
    QTest::newRow("a FIFO") << "fifo" << false;
    QTest::newRow("a link to a journal") << "link" << false;
    QTest::newRow("in a folder writable by all") << "open folder" << false;
}

void tst_StorePath::journal()
{
    QFETCH(QString, kind);
    QFETCH(bool, accepted);

    QTemporaryDir base(root.filePath(QStringLiteral("journal-XXXXXX")));
    QVERIFY(base.isValid());
    QString path = base.filePath(QStringLiteral("journal.jsonl"));
    const QByteArray line = "{\"operation\":\"x\",\"time\":\"y\"}\n";
    if (kind == QLatin1String("empty"))
        QVERIFY(writeFile(path, {}));
    else if (kind == QLatin1String("journal"))
        QVERIFY(writeFile(path, line));
    else if (kind == QLatin1String("text"))
        QVERIFY(writeFile(path, "Chapter 1\n"));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("link")) {
        // The target has the same content as the accepted journal, so the refusal has to come from
        // the link.
        QVERIFY(writeFile(base.filePath(QStringLiteral("target")), line));
        QVERIFY(QFile::link(base.filePath(QStringLiteral("target")), path));
    } else if (kind == QLatin1String("open folder")) {
        // No file is written here, so the mode of the folder alone must bring the refusal.
        QVERIFY(makeFolder(base.filePath(QStringLiteral("open")), 0777));
        path = base.filePath(QStringLiteral("open/journal.jsonl"));
    }

    // A FIFO is looked at, never opened for reading: the answer comes at once.
    std::future<StorePath::Verdict> verdict =
        std::async(std::launch::async, [&path] { return StorePath::journal(path); });
    // Opening a FIFO for reading waits for a writer, and none comes here, so the look runs in a
    // thread of its own and gets 5 seconds. std::launch::async matters: a deferred call would
    // report deferred and not ready.
    QVERIFY(verdict.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    QCOMPARE(verdict.get().accepted, accepted);
}

void tst_StorePath::holdsSqlite_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("holds");

    QTest::newRow("a database") << "database" << true;
    // The header alone decides: 100 bytes that are no database follow it, and the answer is yes.
    QTest::newRow("the header, then anything") << "header" << true;
    QTest::newRow("the header without its zero") << "short header" << false;
    QTest::newRow("an empty file") << "empty" << false;
    QTest::newRow("a text") << "text" << false;
    QTest::newRow("nothing there") << "none" << false;
    QTest::newRow("a link to a database") << "link" << false;
    QTest::newRow("a FIFO") << "fifo" << false;
    QTest::newRow("a folder") << "folder" << false;
}

void tst_StorePath::holdsSqlite()
{
    QFETCH(QString, kind);
    QFETCH(bool, holds);

    QTemporaryDir base(root.filePath(QStringLiteral("sqlite-XXXXXX")));
    QVERIFY(base.isValid());
    const QString path = base.filePath(QStringLiteral("outbox.sqlite"));
    const QByteArray header(StorePath::sqliteHeader, StorePath::sqliteHeaderSize);
    // The 16th byte of the header is a zero. Both arrays are built with a size, since a QByteArray
    // made from the bare text would end before that zero and have 15 bytes, like the file of the
    // short header row.
    QCOMPARE(header, QByteArray("SQLite format 3\0", 16));
    if (kind == QLatin1String("database"))
        QVERIFY(makeDatabase(path));
    else if (kind == QLatin1String("header"))
        QVERIFY(writeFile(path, header + QByteArray(100, '\x01')));
    else if (kind == QLatin1String("short header"))
        QVERIFY(writeFile(path, "SQLite format 3"));
    else if (kind == QLatin1String("empty"))
        QVERIFY(writeFile(path, {}));
    else if (kind == QLatin1String("text"))
        QVERIFY(writeFile(path, "Chapter 1\nIt was a dark night. It was a dark night."));
    else if (kind == QLatin1String("link")) {
        QVERIFY(makeDatabase(base.filePath(QStringLiteral("target"))));
        QVERIFY(QFile::link(base.filePath(QStringLiteral("target")), path));
    } else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path));

    // A FIFO must not hold up this look either, hence the same thread and time limit as in
    // journal().
    std::future<bool> answer =
        std::async(std::launch::async, [&path] { return StorePath::holdsSqlite(path); });
    QVERIFY(answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    QCOMPARE(answer.get(), holds);
}

void tst_StorePath::outbox_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("nothing there") << "none" << true;
    QTest::newRow("an empty file") << "empty" << true;
    QTest::newRow("a database") << "database" << true;
    QTest::newRow("a text of the user") << "text" << false;
    // Refused by the outbox itself when it is opened.
    QTest::newRow("a folder, left to the outbox") << "folder" << true;
    QTest::newRow("in a folder writable by all") << "open folder" << false;
}

void tst_StorePath::outbox()
{
    QFETCH(QString, kind);
    QFETCH(bool, accepted);

    QTemporaryDir base(root.filePath(QStringLiteral("outbox-XXXXXX")));
    QVERIFY(base.isValid());
    QString path = base.filePath(QStringLiteral("outbox.sqlite"));
    if (kind == QLatin1String("empty"))
        QVERIFY(writeFile(path, {}));
    else if (kind == QLatin1String("database"))
        QVERIFY(makeDatabase(path));
    else if (kind == QLatin1String("text"))
        QVERIFY(writeFile(path, "Chapter 1\n"));
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path));
    else if (kind == QLatin1String("open folder")) {
        QVERIFY(makeFolder(base.filePath(QStringLiteral("open")), 0777));
        path = base.filePath(QStringLiteral("open/outbox.sqlite"));
    }
    // Called directly, without a thread and a time limit, as no row here puts a FIFO at the path.
    const StorePath::Verdict verdict = StorePath::outbox(path);
    QCOMPARE(verdict.accepted, accepted);
    QCOMPARE(verdict.reason.isEmpty(), accepted);
}

// Makes a main() with a QCoreApplication, so the tests need no display. The moc file is included
// below because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_StorePath)

#include "tst_storepath.moc"
