/*
 * Checks which things on disk the transport accepts as its journal, client id, session file and
 * outbox, and which it refuses without touching them. Most tests put something at a path, take a
 * snapshot with tree(), run sends or ClientId::obtain(), and then compare the answers, the modes
 * and a second snapshot. Calls that could block on a FIFO run inside returnsPromptly(), which
 * turns a hang into a failed check. init() gives each test a fresh sandbox, and variables naming a
 * path or URL are set before the createExportObj() they are meant for.
 */
#include "clientid.h"
#include "configlines.h"
#include "ga4session.h"
#include "outbox.h"
#include "resultcode.h"
#include "sendoperation.h"
#include "storepath.h"
#include "transportsandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMap>
#include <QTest>
#include <QUuid>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Ambervane;

// What the transport does with whatever it finds at the paths of its journal and its client id.

namespace {

// The user every file of another user is given to.
const uid_t otherUser = 65534;

// Uses lstat(), so a link answers for itself and not for its target. The mask drops the file type
// and keeps the permission, set-id and sticky bits: a regular file's 0100600 becomes 0600. A
// failure gives mode_t(-1), which no masked value can equal.
mode_t modeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777
                                                                      : mode_t(-1);
}

// A file that cannot be opened gives a marker instead of nothing, so a comparison can tell it from
// an empty file.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// One entry of a folder as lstat() sees it, and the bytes of a regular file or a link's target.
struct Entry
{
    // Filled by tree() with the whole st_mode, type bits included, so a FIFO replaced by a file of
    // equal permissions still counts as a change.
    mode_t mode = 0;
    uid_t owner = 0;
    QByteArray data;

    // QMap's own comparison needs this when QCOMPARE sets one snapshot against another.
    bool operator==(const Entry &other) const
    {
        return mode == other.mode && owner == other.owner && data == other.data;
    }
};

// Everything under the folder, links not followed: equal before and after means that nothing
// at all was written, created, removed or changed.
QMap<QString, Entry> tree(const QString &folder)
{
    QMap<QString, Entry> entries;
    // System is needed to list FIFOs and dangling links, Hidden to list names that begin with a
    // dot. Without both, a leftover of such a kind would be missed.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QByteArray name = QFile::encodeName(path);
        struct stat status;
        // An entry that goes away between the listing and lstat() is left out of the snapshot.
        if (::lstat(name.constData(), &status) != 0)
            continue;
        Entry entry;
        entry.mode = status.st_mode;
        entry.owner = status.st_uid;
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            // readlink() adds no terminating zero, so the length has to come from its answer. A
            // failure, -1, is raised to 0 and gives empty data.
            const ssize_t size = ::readlink(name.constData(), target, sizeof target);
            entry.data = QByteArray(target, int(qMax<ssize_t>(size, 0)));
        } else if (S_ISREG(status.st_mode)) {
            // Only regular files are opened. Reading a FIFO here could block the test itself, so
            // other kinds are compared by mode and owner alone.
            entry.data = contentOf(path);
        }
        entries.insert(path, entry);
    }
    return entries;
}

// Replaces what the file held. The mode is set by chmod() after the write, because the mode given
// at creation is narrowed by the umask: asking for 0666 under umask 022 would leave 0644.
bool write(const QString &path, const QByteArray &content, mode_t mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush()
        && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Skipped means that this process may not make such a thing, and leads to QSKIP. Failed means a
// broken setup or an unknown kind, and fails the test when compared with Done.
enum Planted { Done, Skipped, Failed };

// Puts a thing of the given kind at the path. A link points to "target" beside it, a file
// holding the content; a file of another user holds the content itself.
Planted plant(const QString &kind, const QString &path, const QByteArray &content)
{
    const QByteArray name = QFile::encodeName(path);
    // The target lies in the same folder as the link, so a snapshot of that folder also shows a
    // write through the link, or a file created at the missing end of a dangling one.
    const QString target = QFileInfo(path).dir().filePath(QStringLiteral("target"));
    if (kind == QLatin1String("link"))
        return write(target, content, 0644) && QFile::link(target, path) ? Done : Failed;
    if (kind == QLatin1String("dangling link"))
        return QFile::link(target, path) ? Done : Failed;
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(name.constData(), 0600) == 0 ? Done : Failed;
    if (kind == QLatin1String("folder"))
        return QDir().mkdir(path) ? Done : Failed;
    if (kind == QLatin1String("other user")) {
        // Asked before anything is written, since only a privileged process can give a file away.
        if (::geteuid() != 0)
            return Skipped;
        if (!write(path, content, 0644))
            return Failed;
        // Even root can be denied chown(), for instance in a restricted container. That too is
        // counted as Skipped and not as a broken setup.
        return ::chown(name.constData(), otherUser, otherUser) == 0 ? Done : Skipped;
    }
    // A misspelt kind in a data row ends here and fails the test, instead of letting it run with
    // nothing planted.
    return Failed;
}

// Runs the call on a thread of its own. One that is still waiting after five seconds, as on a
// FIFO, counts as hanging; it is released by opening the FIFO at both ends, again and again,
// since it may open it once more.
bool returnsPromptly(const std::function<void()> &call, const QString &fifo)
{
    // The launch policy matters: a deferred call would not start until someone waited for it
    // without a limit, and wait_for() would never report it as ready.
    std::future<void> done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return true;
    const QByteArray name = QFile::encodeName(fifo);
    // At most 100 rounds of 50 ms, so about five seconds of releasing. The zero wait only asks
    // whether the call has ended.
    for (int i = 0;
         i < 100 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        // On Linux, opening a FIFO for both reading and writing does not block and supplies the
        // missing peer for a call stuck opening either end. The descriptor is kept for up to 50
        // ms, so that the call has time to get past its open.
        const int fd = ::open(name.constData(), O_RDWR | O_NONBLOCK);
        done.wait_for(std::chrono::milliseconds(50));
        if (fd >= 0)
            ::close(fd);
    }
    // The call writes to locals of the test through references, so it has to be over before this
    // function returns.
    done.wait();
    return false;
}

// Restores the umask however the test ends.
class UmaskGuard
{
public:
    // umask() sets the new mask and hands back the old one in a single call. The mask belongs to
    // the whole process, so the guard should live just around the call under test.
    explicit UmaskGuard(mode_t mask)
        : previous(::umask(mask))
    { }
    ~UmaskGuard() { ::umask(previous); }

private:
    const mode_t previous;
};

// Gives an empty object for text that is not exactly one JSON object, so a later value() is
// undefined and the comparison fails. The line's own newline is harmless white space, but a second
// record after it is a parse error.
QJsonObject record(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
    return error.error == QJsonParseError::NoError ? object : QJsonObject();
}

} // namespace

// Qt Test runs a slot once per row of its _data function, with init() and cleanup() around every
// row, so rows share no files.
class tst_AmbervaneFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void refusedJournal_data();
    void refusedJournal();
    void newFolders_data();
    void newFolders();
    void existingJournal_data();
    void existingJournal();

    void refusedClientId_data();
    void refusedClientId();
    void privateClientId_data();
    void privateClientId();

    void fifoAtSessionFile();
    void configuredJournal_data();
    void configuredJournal();
    void configuredOutbox_data();
    void configuredOutbox();

private:
    QString journalPath() const { return sandbox->journalPath(); }

    // Made by init() and destroyed by cleanup(), so it is valid only while a test runs.
    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_AmbervaneFiles::initTestCase()
{
    // A send released from a FIFO by the test may write after its reader has gone.
    std::signal(SIGPIPE, SIG_IGN);
    ConfigLines::capture();
}

void tst_AmbervaneFiles::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
}

void tst_AmbervaneFiles::cleanup()
{
    // Takes back the rules set by configuredJournal() and configuredOutbox(), also when a failed
    // check has ended them early.
    QLoggingCategory::setFilterRules(QString());
    sandbox.reset();
}

void tst_AmbervaneFiles::refusedJournal_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("link to another file") << QStringLiteral("link");
    QTest::newRow("link to a missing file") << QStringLiteral("dangling link");
    QTest::newRow("fifo") << QStringLiteral("fifo");
    QTest::newRow("folder") << QStringLiteral("folder");
    QTest::newRow("file of another user") << QStringLiteral("other user");
    // plant() does not know this kind; refusedJournal() handles it by pointing the variable at an
    // existing device.
    QTest::newRow("device") << QStringLiteral("device");
}

// Runs the three kinds of send against one unsuitable path. Each has to answer JournalFailed
// without hanging, and the sandbox has to look as it did before.
void tst_AmbervaneFiles::refusedJournal()
{
    QFETCH(QString, kind);

    QString path = journalPath();
    if (kind == QLatin1String("device")) {
        // Writing there would answer success and keep nothing.
        path = QStringLiteral("/dev/null");
        qputenv("AMBERVANE_JOURNAL", QFile::encodeName(path));
    } else {
        const Planted planted = plant(kind, path, "{\"precious\":1}\n");
        if (planted == Skipped)
            QSKIP("only root can make a file of another user here");
        QCOMPARE(planted, Done);
    }
    // Taken after planting but before the object exists, so a file made during its construction
    // would show as well.
    const QMap<QString, Entry> before = tree(sandbox->path());

    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    // Filled on the worker thread and checked on this one: a failing QCOMPARE inside the lambda
    // would return from the lambda only, and the test would go on.
    int results[3] = {-1, -1, -1};
    QVERIFY(returnsPromptly(
        [&] {
            results[0] = object->sendGa3Event("UA-1", "Kiv", "1", "c", "a", "l", "&cd1=1");
            results[1] = object->sendReportJson("{}");
            results[2] = object->sendGa4Hit("&tid=G-1");
        },
        path));
    for (const int result : results)
        QCOMPARE(result, int(JournalFailed));
    QCOMPARE(tree(sandbox->path()), before);
}

void tst_AmbervaneFiles::newFolders_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<QString>("parent"); // what is at dir/a before: nothing, a folder, a link

    QTest::newRow("umask 022") << 022 << QString();
    QTest::newRow("umask 0") << 0 << QString();
    // The umask takes even the owner's write bit: 0700 would become 0500 and 0600 would become
    // 0400. The expected modes are still 0700 and 0600, so it is not enough to pass the mode at
    // creation.
    QTest::newRow("umask 0277 narrowing") << 0277 << QString();
    QTest::newRow("existing folder of mode 0755") << 022 << QStringLiteral("folder");
    QTest::newRow("link to a folder of mode 0755") << 022 << QStringLiteral("link");
}

// Checks that missing folders and the journal are made private whatever the umask is, while a
// folder that was there before keeps its mode.
void tst_AmbervaneFiles::newFolders()
{
    QFETCH(int, mask);
    QFETCH(QString, parent);

    const QString a = sandbox->filePath(QStringLiteral("a"));
    // The folder that really holds the files. modeOf() does not follow links, so in the link row
    // asking about a itself would give the link's mode.
    QString realA = a;
    if (parent == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(a));
        QVERIFY(QFile::setPermissions(a,
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther));
    } else if (parent == QLatin1String("link")) {
        // Home folders are often links: a link among the folders is followed.
        realA = sandbox->filePath(QStringLiteral("real"));
        QVERIFY(QDir().mkdir(realA));
        QCOMPARE(::chmod(QFile::encodeName(realA).constData(), 0755), 0);
        QVERIFY(QFile::link(realA, a));
    }
    const QString path = a + QLatin1String("/b/journal.jsonl");
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(path));

    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    int result = -1;
    {
        // Limited to the send, so that the folders prepared above and the reading below are not
        // affected by the mask.
        const UmaskGuard guard{mode_t(mask)};
        result = object->sendReportJson("{}");
    }
    QCOMPARE(result, int(Ok));

    // With no parent planted the transport made the folder, hence 0700. A folder that already
    // existed has to come out with its 0755 unchanged.
    QCOMPARE(modeOf(realA), parent.isEmpty() ? mode_t(0700) : mode_t(0755));
    QCOMPARE(modeOf(realA + QLatin1String("/b")), mode_t(0700));
    QCOMPARE(modeOf(realA + QLatin1String("/b/journal.jsonl")), mode_t(0600));
    if (parent == QLatin1String("link"))
        QVERIFY(QFileInfo(a).isSymLink());
    const QByteArray content = contentOf(path);
    QVERIFY(content.endsWith('\n'));
    // record() gets the whole file, so this also shows that the send left exactly one record. The
    // report is kept as a string under "json", not as a nested object.
    QCOMPARE(record(content).value(QLatin1String("json")).toString(), QStringLiteral("{}"));
}

void tst_AmbervaneFiles::existingJournal_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("kept"); // what comes before the new lines

    const QByteArray line = "{\"operation\":\"old\",\"time\":\"2024-02-29T23:59:58.007Z\"}\n";
    QTest::newRow("mode 0666") << line << 0666 << line;
    QTest::newRow("empty, mode 0644") << QByteArray() << 0644 << QByteArray();
    // The cut line stays as it is and only gets the newline it lacks. Otherwise the next record
    // would be glued to it and both would be unreadable.
    QTest::newRow("line cut short")
        << QByteArray("{\"json\":\"ab") << 0600 << QByteArray("{\"json\":\"ab\n");
    // 6 * 1024 * 1024 filler bytes and no newline at all, so the missing line end has to be
    // noticed however far back the last line begins.
    const QByteArray large = "{\"json\":\"" + QByteArray(6 * 1024 * 1024, 'x');
    QTest::newRow("line of 6 MB cut short") << large << 0600 << large + '\n';
    // Only the cut part is closed; the complete line before it has to survive byte for byte.
    QTest::newRow("complete line, then a cut one") << line + "{\"js" << 0640 << line + "{\"js\n";
}

void tst_AmbervaneFiles::existingJournal()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QByteArray, kept);

    QVERIFY(write(journalPath(), content, mode_t(mode)));
    QCOMPARE(modeOf(journalPath()), mode_t(mode));

    // Each object stands for a later process, writing after the one that left the file so.
    for (const char *json : {"first", "second"}) {
        ExportObjPtr object = createExportObj();
        QVERIFY(object);
        QCOMPARE(object->sendReportJson(json), int(Ok));
    }

    // Rows that start at 0666, 0644 or 0640 are expected to be narrowed to 0600 by the sends.
    QCOMPARE(modeOf(journalPath()), mode_t(0600));
    const QByteArray all = contentOf(journalPath());
    QVERIFY(all.startsWith(kept));
    // Two records, each ending with a newline, split into three parts, the last one empty. A blank
    // line or a second closing newline from the later object would make it four.
    QList<QByteArray> added = all.mid(kept.size()).split('\n');
    QCOMPARE(added.size(), 3);
    QCOMPARE(added.takeLast(), QByteArray()); // the file ends with a newline
    QCOMPARE(record(added.at(0)).value(QLatin1String("json")).toString(), QStringLiteral("first"));
    QCOMPARE(record(added.at(1)).value(QLatin1String("json")).toString(), QStringLiteral("second"));
}

void tst_AmbervaneFiles::refusedClientId_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("link to another id") << QStringLiteral("link");
    QTest::newRow("link to a missing file") << QStringLiteral("dangling link");
    QTest::newRow("fifo") << QStringLiteral("fifo");
    QTest::newRow("folder") << QStringLiteral("folder");
    QTest::newRow("id of another user") << QStringLiteral("other user");
}

// Asks for the id twice, so that a first refusal cannot leave something behind that makes the
// second call succeed.
void tst_AmbervaneFiles::refusedClientId()
{
    QFETCH(QString, kind);

    const QString folder = sandbox->path();
    const QString path = ClientId::filePath(folder);
    // A well-formed id, so for the link and for the other user's file the refusal has to come from
    // what the file is and not from its content.
    const QByteArray planted = QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '\n';
    const Planted outcome = plant(kind, path, planted);
    if (outcome == Skipped)
        QSKIP("only root can make a file of another user here");
    QCOMPARE(outcome, Done);
    const QMap<QString, Entry> before = tree(folder);

    // Preset to a text, so that an empty result proves that obtain() returned it.
    QByteArray ids[2] = {"unset", "unset"};
    QVERIFY(returnsPromptly(
        [&] {
            ids[0] = ClientId::obtain(folder);
            ids[1] = ClientId::obtain(folder);
        },
        path));
    QCOMPARE(ids[0], QByteArray());
    QCOMPARE(ids[1], QByteArray());
    // Neither replaced nor written to, and no new file left behind.
    QCOMPARE(tree(folder), before);
}

void tst_AmbervaneFiles::privateClientId_data()
{
    QTest::addColumn<QByteArray>("stored"); // empty: none yet
    QTest::addColumn<int>("mode");

    // The mode is not used in this row, since no file is written beforehand.
    QTest::newRow("new id") << QByteArray() << 0;
    QTest::newRow("stored id of mode 0644")
        << QUuid::createUuid().toByteArray(QUuid::WithoutBraces) << 0644;
}

void tst_AmbervaneFiles::privateClientId()
{
    QFETCH(QByteArray, stored);
    QFETCH(int, mode);

    // Two levels, neither of which exists yet, so in the new id row obtain() has to create both
    // and make both private.
    const QString folder = sandbox->filePath(QStringLiteral("new/ids"));
    if (!stored.isEmpty()) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(write(ClientId::filePath(folder), stored + '\n', mode_t(mode)));
    }

    QByteArray id;
    {
        // With no umask to narrow anything, a folder made with 0777 or a file made with 0666 would
        // keep those modes and fail the checks below.
        const UmaskGuard guard(0);
        id = ClientId::obtain(folder);
    }
    // QUuid gives the null id for empty or malformed text, so this covers a failed obtain() too.
    QVERIFY(!QUuid(id).isNull());
    if (stored.isEmpty()) {
        QCOMPARE(modeOf(sandbox->filePath(QStringLiteral("new"))), mode_t(0700));
        QCOMPARE(modeOf(folder), mode_t(0700));
    } else {
        QCOMPARE(id, stored);
    }
    QCOMPARE(modeOf(ClientId::filePath(folder)), mode_t(0600));
    // The file holds the returned id and one newline, 36 + 1 bytes, and nothing else.
    QCOMPARE(contentOf(ClientId::filePath(folder)), id + '\n');
    // Hidden files are listed as well, so a temporary file left from storing the id would be
    // noticed.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("client_id")});
}

void tst_AmbervaneFiles::fifoAtSessionFile()
{
    // GA4 over the Measurement Protocol, its session state blocked by a FIFO: the hits are
    // stored at once, in a session kept in memory. No server listens.
    qputenv("AMBERVANE_GA4_URL", "http://127.0.0.1:1/mp/collect");
    qputenv("AMBERVANE_GA4_API_SECRET", "secret-1");
    qputenv("AMBERVANE_FLUSH_MS", "0");
    const QString fifo = Ga4Session::filePath(sandbox->path());
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    int results[2] = {-1, -1};
    {
        // Destroyed at the end of this block, so the object is gone before the outbox is opened
        // and counted below.
        ExportObjPtr object = createExportObj();
        QVERIFY(object);
        QVERIFY(returnsPromptly(
            [&] {
                results[0] = object->sendGa4Hit("&tid=G-1&en=Open");
                results[1] = object->sendGa4Hit("&tid=G-1&en=Save");
            },
            fifo));
    }
    QCOMPARE(results[0], int(Ok));
    QCOMPARE(results[1], int(Ok));
    Outbox outbox;
    QVERIFY(outbox.open(sandbox->filePath(QStringLiteral("outbox.sqlite")), Outbox::Purpose::Read));
    Outbox::Totals totals;
    QVERIFY(outbox.totals(&totals));
    QCOMPARE(totals.stored, qint64(2));
    // lstat() does not open the FIFO, so this cannot block. It shows that the FIFO was not
    // replaced by a regular session file.
    struct stat status;
    QCOMPARE(::lstat(QFile::encodeName(fifo).constData(), &status), 0);
    QVERIFY(S_ISFIFO(status.st_mode));
}

void tst_AmbervaneFiles::configuredJournal_data()
{
    QTest::addColumn<QString>("place"); // where the journal is named
    QTest::addColumn<bool>("byKey"); // by the configuration file rather than the variable
    QTest::addColumn<bool>("accepted");

    // A file of the user that is not a journal: never appended to, its mode kept.
    QTest::newRow("a text of the user") << "text" << false << false;
    QTest::newRow("a text of the user, by the file's key") << "text" << true << false;
    QTest::newRow("an existing journal") << "journal" << false << true;
    QTest::newRow("in a folder writable by all") << "open folder" << false << false;
    // The sticky bit keeps others from removing the user's files, but not from creating one under
    // the journal's name first.
    QTest::newRow("in a sticky folder writable by all, like /tmp")
        << "sticky folder" << false << false;
    QTest::newRow("in a folder of another user") << "other user" << false << false;
    // Writable by all like the refused folder above, but below the data folder, and there it is
    // accepted.
    QTest::newRow("in the data folder, writable by all") << "data folder" << false << true;
}

void tst_AmbervaneFiles::configuredJournal()
{
    QFETCH(QString, place);
    QFETCH(bool, byKey);
    QFETCH(bool, accepted);

    // The user's files, in a folder that is not the transport's.
    const QString documents = sandbox->filePath(QStringLiteral("Documents"));
    QVERIFY(QDir().mkdir(documents));
    QCOMPARE(::chmod(QFile::encodeName(documents).constData(), 0755), 0);
    QString path = documents + QLatin1String("/thesis.txt");
    // The word "stormy" is looked up in the log at the end, to show that no content of the user's
    // file was quoted.
    const QByteArray text = "Chapter 1\nIt was a dark and stormy night.\n";
    const QByteArray old = "{\"json\":\"{}\",\"operation\":\"sendReportJson\",\"time\":\"2024-02-"
                           "29T23:59:58.007Z\"}\n";
    if (place == QLatin1String("text")) {
        QVERIFY(write(path, text, 0644));
    } else if (place == QLatin1String("journal")) {
        path = documents + QLatin1String("/journal.jsonl");
        QVERIFY(write(path, old, 0600));
    } else if (place == QLatin1String("data folder")) {
        const QString folder = sandbox->dataHome() + QLatin1String("/shared");
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        path = folder + QLatin1String("/journal.jsonl");
    } else {
        // These rows differ in the folder alone. No file exists at the path, so a refusal can only
        // be about where the journal would lie.
        const bool otherUserRow = place == QLatin1String("other user");
        const mode_t mode = otherUserRow              ? 0755
            : place == QLatin1String("sticky folder") ? 01777
                                                      : 0777;
        QCOMPARE(::chmod(QFile::encodeName(documents).constData(), mode), 0);
        if (otherUserRow) {
            if (::geteuid() != 0)
                QSKIP("only root can make a folder of another user here");
            QCOMPARE(::chown(QFile::encodeName(documents).constData(), otherUser, otherUser), 0);
        }
        path = documents + QLatin1String("/journal.jsonl");
    }
    if (byKey) {
        // Removed so that only the key in the configuration file names the journal.
        qunsetenv("AMBERVANE_JOURNAL");
        const QString config = sandbox->filePath(QStringLiteral("ambervane.conf"));
        QVERIFY(write(config, "journal = " + QFile::encodeName(path) + '\n', 0600));
        qputenv("AMBERVANE_CONFIG", QFile::encodeName(config));
    } else {
        qputenv("AMBERVANE_JOURNAL", QFile::encodeName(path));
    }
    const QMap<QString, Entry> before = tree(documents);
    // tree() lists what is under the folder but not the folder itself, so its own mode is kept
    // separately.
    const mode_t documentsMode = modeOf(documents);
    QLoggingCategory::setFilterRules(QStringLiteral("ambervane.*=true"));
    ConfigLines::take();

    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    const int results[] = {
        object->sendGa3Event("UA-1", "Kiv", "1", "c", "a", "l", "&cd1=1"),
        object->sendReportJson("{}"),
        object->sendGa4Hit("&tid=G-1"),
    };
    // Destroyed before the lines are taken, so that messages from its end are among them.
    object.reset();
    const QStringList lines = ConfigLines::take();
    for (const int result : results)
        QCOMPARE(result, accepted ? int(Ok) : int(JournalFailed));
    QCOMPARE(modeOf(documents), documentsMode);
    if (accepted) {
        const QByteArray content = contentOf(path);
        // Three sends add three lines; the row that starts with one old record ends with four.
        QCOMPARE(content.count('\n'), place == QLatin1String("journal") ? 4 : 3);
        QVERIFY(content.startsWith(place == QLatin1String("journal") ? old : QByteArray("{")));
        QVERIFY2(lines.filter(QStringLiteral("refused")).isEmpty(), qPrintable(lines.join('\n')));
        return;
    }
    // Nothing of the user's written, made or changed, and the setting's journal said to be
    // refused, once.
    QCOMPARE(tree(documents), before);
    QVERIFY(!QFile::exists(sandbox->filePath(QStringLiteral("outbox.sqlite"))));
    // Three sends were refused, but the message that names the path may appear only once.
    const QStringList refused = lines.filter(QStringLiteral("journal %1 is refused").arg(path));
    QVERIFY2(refused.size() == 1, qPrintable(lines.join('\n')));
    QVERIFY(!refused.first().contains(QLatin1String("stormy")));
}

void tst_AmbervaneFiles::configuredOutbox_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<int>("result"); // of a report, no server listening

    // Not an outbox: left as it is, and the report posted at once.
    QTest::newRow("a text of the user") << "text" << int(ConnectFailed);
    QTest::newRow("in a folder writable by all") << "open folder" << int(ConnectFailed);
    QTest::newRow("an outbox already") << "database" << int(Ok);
    QTest::newRow("an empty file") << "empty" << int(Ok);
}

// The code tells the two routes apart: nothing listens at the URL, so Ok means that the report was
// stored in the outbox, and ConnectFailed that it was posted at once.
void tst_AmbervaneFiles::configuredOutbox()
{
    QFETCH(QString, place);
    QFETCH(int, result);

    const QString documents = sandbox->filePath(QStringLiteral("Documents"));
    QVERIFY(QDir().mkdir(documents));
    QCOMPARE(::chmod(QFile::encodeName(documents).constData(),
                     place == QLatin1String("open folder") ? 0777 : 0755),
             0);
    // The same name in all rows, so its ending cannot be what decides. For the "open folder" row
    // nothing is at the path.
    const QString path = documents + QLatin1String("/thesis.txt");
    if (place == QLatin1String("text")) {
        QVERIFY(write(path, "Chapter 1\n", 0644));
    } else if (place == QLatin1String("database")) {
        // Leaves a real outbox at the path and goes out of scope before the transport's object is
        // made.
        Outbox made;
        QVERIFY(made.open(path, Outbox::Purpose::Store));
    } else if (place == QLatin1String("empty")) {
        QVERIFY(write(path, QByteArray(), 0600));
    }
    qputenv("AMBERVANE_OUTBOX", QFile::encodeName(path));
    qputenv("AMBERVANE_REPORT_URL", "http://127.0.0.1:1/report");
    qputenv("AMBERVANE_FLUSH_MS", "0");
    const QMap<QString, Entry> before = tree(documents);
    QLoggingCategory::setFilterRules(QStringLiteral("ambervane.*=true"));
    ConfigLines::take();

    int answer = -1;
    {
        ExportObjPtr object = createExportObj();
        QVERIFY(object);
        answer = object->sendReportJson("{\"seq\":1}");
    }
    const QStringList lines = ConfigLines::take();
    QCOMPARE(answer, result);
    if (result == Ok) {
        // For the empty file this shows that it was turned into a database. The snapshot is not
        // compared here, since storing has to change the file.
        QVERIFY(StorePath::holdsSqlite(path));
        return;
    }
    QCOMPARE(tree(documents), before);
    QVERIFY2(lines.filter(QStringLiteral("outbox %1 is refused").arg(path)).size() == 1,
             qPrintable(lines.join('\n')));
}

QTEST_GUILESS_MAIN(tst_AmbervaneFiles)

#include "tst_ambervanefiles.moc"
