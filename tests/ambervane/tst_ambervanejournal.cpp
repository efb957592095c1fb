/*
 * Tests that calls on an export object end as whole JSON lines in a journal file with the right
 * result code, and that a client id is stored once and then shared. Each case works in a fresh
 * sandbox folder: it picks the journal through environment variables, makes the export object,
 * sends, then reads the file back with the helpers at the top and compares. The variables have to
 * be set before the object is made. Failure cases check the file as well as the code: a refused
 * call must leave no partial trace.
 */
#include "applicationname.h"
#include "clientid.h"
#include "journal.h"
#include "resultcode.h"
#include "sendoperation.h"
#include "testenvironment.h"
#include "transportsandbox.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Ambervane;

namespace {

// Splits a file into its lines and insists that the last one is finished. "a\nb\n" splits into
// "a", "b" and an empty tail, and the tail is dropped. An empty file and one that cannot be opened
// both give an empty list, so a count of 0 does not tell them apart.
QByteArrayList lines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    // A cut last line gives this single marker instead of the real lines, so that comparisons of
    // count or content fail instead of passing on a partial write.
    if (!all.isEmpty() && !all.endsWith('\n'))
        return {"<no newline at the end>"};
    QByteArrayList result = all.split('\n');
    result.removeLast();
    return result;
}

// Where the file size limit cuts the first line.
const rlim_t cutAt = 16;

// Lowers the limit on the size of the files this process writes, and ignores the signal that
// going past it would raise, until the end of the scope. No limit when zero.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (bytes == 0)
            return;
        // From here on, active means that each step so far has worked. The destructor restores
        // only what was really changed.
        active = ::getrlimit(RLIMIT_FSIZE, &previous) == 0;
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        // The signal is ignored before the limit goes down: the default action of SIGXFSZ ends the
        // process, whereas with it ignored the write fails with an error the code under test can
        // report.
        active = active && ::sigaction(SIGXFSZ, &ignore, &previousAction) == 0;
        rlimit lowered = previous;
        // Only the soft limit is lowered. The hard one stays as it was, so an unprivileged process
        // may raise the soft limit again in the destructor.
        lowered.rlim_cur = bytes;
        if (active && ::setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
            ::sigaction(SIGXFSZ, &previousAction, nullptr);
            active = false;
        }
    }
    ~FileSizeLimit()
    {
        // The limit is put back before the signal action, the reverse of the constructor, so there
        // is no moment with a low limit and a deadly signal.
        if (!active)
            return;
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::sigaction(SIGXFSZ, &previousAction, nullptr);
    }

private:
    bool active = false;
    rlimit previous = {};
    struct sigaction previousAction = {};
};

// The "json" of each report line of the file, in order.
QStringList reportsIn(const QString &path)
{
    // A line that is not JSON or has no "json" value still adds an empty string, so a stray or
    // damaged line shows up in comparisons instead of being passed over.
    QStringList reports;
    for (const QByteArray &line : lines(path))
        reports << QJsonDocument::fromJson(line).object().value(QLatin1String("json")).toString();
    return reports;
}

// Gives an empty array both for an empty file and for one that cannot be opened.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns the file type together with the permission bits, or 0 when nothing is there. lstat does
// not follow a symbolic link, so a link put in place of a file would show as a different type.
// Callers that want permissions alone mask with 07777.
mode_t modeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : mode_t(0);
}

// Accepts the lower-case form without braces only. The null id of all zeros fits the pattern,
// which is why it is ruled out separately.
bool isUuid(const QByteArray &text)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return uuid.match(QString::fromLatin1(text)).hasMatch() && !QUuid(text).isNull();
}

} // namespace

class tst_AmbervaneJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void operations_data();
    void operations();
    void defaultLocation();
    void concurrentWriters();
    void unwritable_data();
    void unwritable();
    void nullArguments_data();
    void nullArguments();
    void reservedOperations();
    void rotation_data();
    void rotation();
    void rotationAcrossProcesses();
    void lineTooLong_data();
    void lineTooLong();

    void clientIdShared();
    void clientIdDamaged_data();
    void clientIdDamaged();
    void clientIdUnavailable();

private:
    QString journalPath() const { return sandbox->journalPath(); }

    // Lives for one case: made in init() and destroyed in cleanup(), so no journal or id file
    // carries over to the next data row.
    std::unique_ptr<TransportSandbox> sandbox;
};

// QtTest calls this before each test function and again before each data row. If a check fails
// here, the test itself is not run.
void tst_AmbervaneJournal::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
}

// Runs after a failed case too. The reset destroys the old sandbox before the next init() builds
// one; assigning over it there would have the two overlap.
void tst_AmbervaneJournal::cleanup()
{
    sandbox.reset();
}

// Keys and values are paired by index, in the order in which the operation takes its arguments.
// The values hold what a JSON writer must escape or keep: quotes, a backslash, a tab, newlines, an
// empty string, and UTF-8 characters of two, three and four bytes.
void tst_AmbervaneJournal::operations_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QByteArrayList>("values");

    QTest::newRow("ga3")
        << int(Ga3) << QStringLiteral("sendGa3Event")
        << QStringList{QStringLiteral("trackingId"),     QStringLiteral("productName"),
                       QStringLiteral("productVersion"), QStringLiteral("category"),
                       QStringLiteral("action"),         QStringLiteral("label"),
                       QStringLiteral("dimension")}
        << QByteArrayList{"UA-1-2", "Kiv \"Demo\"",  "1.1\n", "caf\xc3\xa9", "a\\b\tc",
                          "",       "&cd1=x y&cd2=%"};
    QTest::newRow("report") << int(Report) << QStringLiteral("sendReportJson")
                            << QStringList{QStringLiteral("json")}
                            << QByteArrayList{"{\"actions\":{\"label1\":\"a\\\"b\"},\n"
                                              " \"name\":\"\xe4\xb8\xad\"}"};
    QTest::newRow("ga4") << int(Ga4) << QStringLiteral("sendGa4Hit")
                         << QStringList{QStringLiteral("query")}
                         << QByteArrayList{"&tid=G-1&ep.ts_label1=a b&en=\xf0\x9f\x98\x80"};
}

void tst_AmbervaneJournal::operations()
{
    QFETCH(int, operation);
    QFETCH(QString, name);
    QFETCH(QStringList, keys);
    QFETCH(QByteArrayList, values);

    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    QCOMPARE(sendOperation(object.get(), operation, values), int(Ok));
    // The second identical send shows that the journal is appended to: two lines are expected, not
    // one overwritten.
    QCOMPARE(sendOperation(object.get(), operation, values), int(Ok));
    const QDateTime after = QDateTime::currentDateTimeUtc();

    const QByteArrayList written = lines(journalPath());
    QCOMPARE(written.size(), 2);
    for (const QByteArray &line : written) {
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QStringList expectedKeys = keys;
        expectedKeys << QStringLiteral("operation") << QStringLiteral("time");
        // QJsonObject returns its keys sorted, so the expected list must be sorted too. The
        // comparison is of the whole list, so an extra field fails as well as a missing one.
        expectedKeys.sort();
        QCOMPARE(record.keys(), expectedKeys);
        QCOMPARE(record.value(QLatin1String("operation")).toString(), name);
        for (int i = 0; i < keys.size(); ++i)
            QCOMPARE(record.value(keys.at(i)).toString(), QString::fromUtf8(values.at(i)));

        const QString timeText = record.value(QLatin1String("time")).toString();
        QVERIFY2(timeText.endsWith(QLatin1Char('Z')) && timeText.contains(QLatin1Char('.')),
                 qPrintable(timeText));
        const QDateTime time = QDateTime::fromString(timeText, Qt::ISODateWithMs);
        QVERIFY(time.isValid());
        // Both bounds are inclusive, because all three times have millisecond precision and may
        // well fall in the same millisecond.
        QVERIFY(time >= before && time <= after);
    }
}

void tst_AmbervaneJournal::defaultLocation()
{
    // Without the variable the journal goes to a folder for the application below the data home,
    // which the sandbox supplies.
    qunsetenv("AMBERVANE_JOURNAL");
    const QString defaultPath = sandbox->dataHome() + QLatin1String("/Ambervane/")
        + Ambervane::ApplicationName::folder() + QLatin1String("/journal.jsonl");
    const QString laterPath = sandbox->filePath(QStringLiteral("later.jsonl"));

    ExportObjPtr first = createExportObj();
    QVERIFY(first);
    // Read when the object was made: a later change goes to later objects only.
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(laterPath));
    QCOMPARE(first->sendReportJson("{}"), int(Ok));
    QCOMPARE(lines(defaultPath).size(), 1);
    QVERIFY(!QFile::exists(laterPath));

    ExportObjPtr second = createExportObj();
    QVERIFY(second);
    QCOMPARE(second->sendGa4Hit("&tid=G-1"), int(Ok));
    // The default journal still has the one line from the first object, so the second object wrote
    // only to the later path.
    QCOMPARE(lines(defaultPath).size(), 1);
    QCOMPARE(lines(laterPath).size(), 1);
}

void tst_AmbervaneJournal::concurrentWriters()
{
    // Two objects, each called from several threads at once, with lines far longer than any
    // buffer a writer might split them at.
    const int threadCount = 8;
    const int sendsPerThread = 150;
    // 6005 bytes: 6000 plain ones, then a quote, a backslash, a newline and a two-byte character.
    // Writes that got mixed up would break the JSON, and the newline must come out escaped or it
    // would split the line.
    const QByteArray filler = QByteArray(6000, 'x') + "\"\\\n\xc3\xa9";

    ExportObjPtr objects[2] = {createExportObj(), createExportObj()};
    QVERIFY(objects[0] && objects[1]);

    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // t is captured by value since the loop goes on changing it; the rest is shared by
        // reference and outlives the threads, which are joined below. Even threads use the first
        // object and odd ones the second, so writes compete both within an object and between the
        // two.
        threads.emplace_back([&, t] {
            ExportObj *object = objects[t % 2].get();
            // The threads wait until all of them exist, otherwise the first could be done before
            // the last has started and the writes would hardly overlap.
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < sendsPerThread; ++i) {
                // Names the thread and the send, such as "m3-7", so that each line can be traced
                // to the one call that wrote it.
                const QByteArray marker = "m" + QByteArray::number(t) + "-" + QByteArray::number(i);
                int result = Ok;
                switch (i % 3) {
                case Ga3:
                    result = object->sendGa3Event("UA-1", "Kiv", "1", filler.constData(), "a",
                                                  marker.constData(), "&cd1=1");
                    break;
                case Report:
                    result = object->sendReportJson(marker.constData());
                    break;
                default:
                    result = object->sendGa4Hit(QByteArray(marker + filler).constData());
                }
                // Failures are counted here and compared after the joins. A failing QCOMPARE
                // returns from the function it stands in, which would be just this lambda.
                if (result != Ok)
                    ++failures;
            }
        });
    }
    go = true;
    // Joined before any check that could return early: destroying a std::thread that is still
    // joinable ends the program.
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);

    const QByteArrayList written = lines(journalPath());
    // 8 threads with 150 sends each make 1200 lines. Together with the set comparison at the end
    // this proves that each marker was written exactly once: a duplicate would leave another one
    // missing.
    QCOMPARE(written.size(), threadCount * sendsPerThread);
    QSet<QString> markers;
    for (const QByteArray &line : written) {
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QString operation = record.value(QLatin1String("operation")).toString();
        if (operation == QLatin1String("sendGa3Event")) {
            QCOMPARE(record.value(QLatin1String("category")).toString(), QString::fromUtf8(filler));
            markers.insert(record.value(QLatin1String("label")).toString());
        } else if (operation == QLatin1String("sendReportJson")) {
            markers.insert(record.value(QLatin1String("json")).toString());
        } else {
            QCOMPARE(operation, QStringLiteral("sendGa4Hit"));
            const QString query = record.value(QLatin1String("query")).toString();
            QVERIFY(query.endsWith(QString::fromUtf8(filler)));
            // The length is taken from the decoded text, not from the bytes: the filler has 6005
            // bytes but 6004 characters, as its last two bytes are one character. Subtracting 6005
            // would cut the end off the marker.
            markers.insert(query.left(query.size() - QString::fromUtf8(filler).size()));
        }
    }
    QSet<QString> expected;
    for (int t = 0; t < threadCount; ++t) {
        for (int i = 0; i < sendsPerThread; ++i)
            expected.insert(QStringLiteral("m%1-%2").arg(t).arg(i));
    }
    QCOMPARE(markers, expected);
}

// Each row names a way to make the journal impossible to write; unwritable() turns the name into a
// path and the state of the file system that goes with it.
void tst_AmbervaneJournal::unwritable_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("parent is a regular file") << QStringLiteral("parentFile");
    QTest::newRow("file size limit reached") << QStringLiteral("sizeLimit");
    QTest::newRow("read-only file") << QStringLiteral("readOnlyFile");
    QTest::newRow("read-only folder") << QStringLiteral("readOnlyFolder");
}

void tst_AmbervaneJournal::unwritable()
{
    QFETCH(QString, kind);

    // Root may write despite the permission bits, so the two read-only rows would not fail as
    // expected and are skipped.
    const bool root = ::geteuid() == 0;
    QString path;
    if (kind == QLatin1String("parentFile")) {
        QFile file(sandbox->filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Uses a regular file as if it were a folder, so neither the folder nor the journal in it
        // can be created, whoever runs the test.
        path = file.fileName() + QLatin1String("/journal.jsonl");
    } else if (kind == QLatin1String("sizeLimit")) {
        path = journalPath();
    } else if (kind == QLatin1String("readOnlyFile")) {
        if (root)
            QSKIP("permissions do not bind root");
        path = journalPath();
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner));
    } else {
        if (root)
            QSKIP("permissions do not bind root");
        const QString folder = sandbox->filePath(QStringLiteral("readonly"));
        QVERIFY(QDir().mkpath(folder));
        // The right to search the folder is kept and only writing is withheld, so what fails is
        // the creation of "sub" inside it.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        path = folder + QLatin1String("/sub/journal.jsonl");
    }
    // Must come before createExportObj(), as the object reads its path when it is made.
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(path));

    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    // Collected under the limit but compared after it has ended, because the limit holds for any
    // file this process writes, including a log of the test output.
    int results[3];
    {
        // A full disk, as far as this process goes: the first write stops short, the others
        // fail at once.
        const FileSizeLimit limit(kind == QLatin1String("sizeLimit") ? cutAt : 0);
        results[0] = object->sendGa3Event("UA-1", "Kiv", "1", "c", "a", "l", "&cd1=1");
        results[1] = object->sendReportJson("{}");
        results[2] = object->sendGa4Hit("&tid=G-1");
    }
    for (const int result : results)
        QCOMPARE(result, int(JournalFailed));
    // The empty file made above has stayed empty.
    if (kind == QLatin1String("readOnlyFile"))
        QCOMPARE(QFileInfo(path).size(), 0);

    if (kind == QLatin1String("sizeLimit")) {
        // With room again, the next line starts on a line of its own.
        QCOMPARE(QFileInfo(path).size(), qint64(cutAt));
        QCOMPARE(object->sendReportJson("{}"), int(Ok));
        const QByteArrayList written = lines(path);
        QCOMPARE(written.size(), 2);
        // The 16 bytes left by the first send are still there, now closed by a newline. That
        // fragment is the price of the cut; the line after it has to be complete and readable.
        QCOMPARE(written.at(0).size(), int(cutAt));
        QCOMPARE(QJsonDocument::fromJson(written.at(1)).object().value(QLatin1String("json")),
                 QJsonValue(QStringLiteral("{}")));
    }
}

// One row for each of the seven GA3 arguments, named from 1 but indexed from 0. The other two
// operations take a single argument, so only index 0 applies.
void tst_AmbervaneJournal::nullArguments_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("nullAt");

    for (int i = 0; i < 7; ++i)
        QTest::addRow("ga3 argument %d", i + 1) << int(Ga3) << i;
    QTest::newRow("report") << int(Report) << 0;
    QTest::newRow("ga4") << int(Ga4) << 0;
}

void tst_AmbervaneJournal::nullArguments()
{
    QFETCH(int, operation);
    QFETCH(int, nullAt);

    const char *values[7] = {"UA-1", "Kiv", "1", "c", "a", "l", "&cd1=1"};
    // Just one argument is null in each row, so a missing check on that argument cannot be hidden
    // by a check on another.
    values[nullAt] = nullptr;
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    int result = Ok;
    if (operation == Ga3)
        result = object->sendGa3Event(values[0], values[1], values[2], values[3], values[4],
                                      values[5], values[6]);
    else if (operation == Report)
        result = object->sendReportJson(values[0]);
    else
        result = object->sendGa4Hit(values[0]);
    QCOMPARE(result, int(InvalidArgument));
    // The call is refused before the journal is touched, so not even an empty file appears.
    QVERIFY(!QFile::exists(journalPath()));
}

// The reserved calls must answer Unsupported and leave no journal behind.
void tst_AmbervaneJournal::reservedOperations()
{
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    ExportObj *o = object.get();
    const int results[] = {o->reserved0(), o->reserved1(), o->reserved2(), o->reserved3(),
                           o->reserved4(), o->reserved5(), o->reserved6(), o->reserved7(),
                           o->reserved8(), o->reserved9()};
    for (const int result : results)
        QCOMPARE(result, int(Unsupported));
    QVERIFY(!QFile::exists(journalPath()));
}

void tst_AmbervaneJournal::rotation_data()
{
    QTest::addColumn<QString>("previous"); // what is at journal.jsonl.1 before
    QTest::addColumn<bool>("rotates");

    QTest::newRow("no previous journal") << "none" << true;
    QTest::newRow("an older journal, replaced") << "journal" << true;
    QTest::newRow("an empty file") << "empty" << true;
    // Never a file that is not ours: the journal stops rather than replace it.
    QTest::newRow("a text of the user") << "text" << false;
    QTest::newRow("a FIFO") << "fifo" << false;
    QTest::newRow("a folder") << "folder" << false;
}

// Fills a journal up to its cap with something already at the name it would be moved to. Either
// the full journal takes that name and a new one is started, or the send fails and both stay as
// they were.
void tst_AmbervaneJournal::rotation()
{
    QFETCH(QString, previous);
    QFETCH(bool, rotates);

    const QString old = Journal::previousPath(journalPath());
    QCOMPARE(old, journalPath() + QLatin1String(".1"));
    // The older journal is one well-formed report line, while the text is not JSON: this is the
    // difference between a file that may be replaced and one that may not. For the other kinds the
    // content is empty.
    const QByteArray planted = previous == QLatin1String("journal")
        ? QByteArray("{\"json\":\"older\",\"operation\":\"sendReportJson\",\"time\":\"x\"}\n")
        : previous == QLatin1String("text") ? QByteArray("My thesis\n")
                                            : QByteArray();
    if (previous == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(old).constData(), 0600), 0);
    } else if (previous == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(old));
    } else if (previous != QLatin1String("none")) {
        QFile file(old);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(planted), planted.size());
        file.close();
        // Mode 0640, deliberately not the 0600 expected after the rotation, so the check below
        // would notice if the mode of the planted file lived on.
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                    | QFileDevice::ReadGroup));
    }
    // Holds the type bits too, so the later comparison also shows that a FIFO is still a FIFO and
    // a folder still a folder.
    const mode_t plantedMode = modeOf(old);

    // The least cap, 1 MiB: three lines of 300 kB fit, a fourth does not.
    qputenv("AMBERVANE_JOURNAL_MAX_BYTES", "1048576");
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    const QString filler(300 * 1000, QLatin1Char('x'));
    // The number in front, as in "r2 xxx", tells the lines apart, so the comparisons check the
    // order as well as the count.
    const auto report = [&](int n) {
        return QStringLiteral("r%1 ").arg(n) + filler;
    };
    const auto send = [&](int n) {
        // Bounded: a FIFO at the old name is never opened.
        std::future<int> result = std::async(std::launch::async, [&] {
            return object->sendReportJson(report(n).toUtf8().constData());
        });
        return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? result.get()
                                                                                     : -1;
    };
    for (int n = 0; n < 3; ++n)
        QCOMPARE(send(n), int(Ok));
    const QStringList firstThree{report(0), report(1), report(2)};
    QCOMPARE(reportsIn(journalPath()), firstThree);

    // This is the fourth line: about 900 kB are in use, and 300 kB more would pass 1048576 bytes.
    QCOMPARE(send(3), rotates ? int(Ok) : int(JournalFailed));
    if (!rotates) {
        QCOMPARE(reportsIn(journalPath()), firstThree);
        QCOMPARE(modeOf(old), plantedMode);
        // Only the text is read back. Opening a FIFO for reading would wait for a writer, and a
        // folder has no content to read.
        if (previous == QLatin1String("text"))
            QCOMPARE(contentOf(old), planted);
        return;
    }
    // The journal moved as a whole, and the line that did not fit became the first of the new one.
    // No line is split between the two files or written twice.
    QCOMPARE(reportsIn(old), firstThree);
    QCOMPARE(reportsIn(journalPath()), QStringList{report(3)});
    QCOMPARE(modeOf(old) & 07777, mode_t(0600));
    QCOMPARE(modeOf(journalPath()) & 07777, mode_t(0600));

    // The next time it is full, the previous journal gives way.
    for (int n = 4; n < 7; ++n)
        QCOMPARE(send(n), int(Ok));
    QCOMPARE(reportsIn(old), (QStringList{report(3), report(4), report(5)}));
    QCOMPARE(reportsIn(journalPath()), QStringList{report(6)});
    for (const QString &path : {old, journalPath()})
        QVERIFY(QFileInfo(path).size() <= 1048576);
    // One previous journal is kept at most: there is no ".2", and no temporary or lock file with a
    // name of this kind stays behind.
    QCOMPARE(QDir(sandbox->path()).entryList({QStringLiteral("journal*")}, QDir::Files),
             (QStringList{QStringLiteral("journal.jsonl"), QStringLiteral("journal.jsonl.1")}));
}

void tst_AmbervaneJournal::rotationAcrossProcesses()
{
    // Three processes append 6 lines of 100 kB each to a journal capped at 1 MiB, which holds
    // 10 of them: it is started afresh once, whoever finds it full first, and no line is lost
    // or cut, which a second rotation would do.
    qputenv("AMBERVANE_JOURNAL_MAX_BYTES", "1048576");
    const int processCount = 3;
    const int linesEach = 6;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < processCount; ++i) {
        processes.push_back(std::make_unique<QProcess>());
        // start() does not wait for the process to end, so the three run side by side; they are
        // waited for only in the next loop.
        processes.back()->start(
            QStringLiteral(FILESIZECHILD_FILE),
            {QString::number(linesEach), QStringLiteral("rotate"), journalPath()});
    }
    QSet<QString> seen;
    for (const auto &process : processes) {
        QVERIFY(process->waitForFinished(20000 * TestEnvironment::timeScale()));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->readAllStandardOutput(), QByteArray::number(linesEach) + '\n');
        seen.insert(QString::number(process->processId()));
    }
    const QString old = Journal::previousPath(journalPath());
    // Read only after all the processes have ended. Of the 18 lines, 10 should be in the old file
    // and 8 in the current one, but the checks rely on the sum alone.
    QStringList all = reportsIn(old) + reportsIn(journalPath());
    QCOMPARE(all.size(), processCount * linesEach);
    QSet<QString> markers;
    for (const QString &json : qAsConst(all)) {
        // A report reads as two fields and a filler, joined by hyphens. With "12-3-xxx" the second
        // hyphen is at index 4, so size - 4 - 1 is the length of the filler, which must be the
        // full 100000 characters.
        QCOMPARE(json.size() - json.indexOf(QLatin1Char('-'), json.indexOf(QLatin1Char('-')) + 1)
                     - 1,
                 100 * 1000);
        // Keeps the first two fields, such as "12-3". All 18 must differ, so a line written twice
        // cannot stand in for a lost one.
        markers.insert(json.section(QLatin1Char('-'), 0, 1));
    }
    QCOMPARE(markers.size(), processCount * linesEach);
    // Shows that a rotation did take place; the checks above would also pass if all the lines had
    // stayed in one file.
    QVERIFY(!lines(old).isEmpty());
}

void tst_AmbervaneJournal::lineTooLong_data()
{
    QTest::addColumn<int>("operation"); // -1: a line of extra bytes over the limit, directly
    QTest::addColumn<int>("extra");
    QTest::addColumn<int>("result");

    QTest::newRow("a line at the limit") << -1 << 0 << int(Ok);
    QTest::newRow("a line one byte over") << -1 << 1 << int(EntryTooLarge);
    const int tenMegabytes = 10 * 1000 * 1000;
    QTest::newRow("a GA3 event with a 10 MB label")
        << int(Ga3) << tenMegabytes << int(EntryTooLarge);
    QTest::newRow("a report of 10 MB") << int(Report) << tenMegabytes << int(EntryTooLarge);
    QTest::newRow("a GA4 hit of 10 MB") << int(Ga4) << tenMegabytes << int(EntryTooLarge);
}

// Tests the limit in two ways: to the byte with a line built by hand and given to the journal
// directly, and through the public calls with arguments far too large.
void tst_AmbervaneJournal::lineTooLong()
{
    QFETCH(int, operation);
    QFETCH(int, extra);
    QFETCH(int, result);

    int answer = -1;
    if (operation < 0) {
        const QDateTime time = QDateTime::currentDateTimeUtc();
        // The time is fixed outside, so all lines made here have the same fixed part. The letter
        // needs no escaping, so each one adds exactly one byte.
        const auto lineOf = [&](int size) {
            return Journal::line(time, QStringLiteral("sendReportJson"),
                                 {{QStringLiteral("json"), QString(size, QLatin1Char('j'))}});
        };
        const int overhead = lineOf(0).size();
        // The length of a line with an empty value is taken off the maximum to find how long the
        // value must be. With extra 1 the line comes out at maxLineBytes + 1.
        const QByteArray line = lineOf(int(Journal::maxLineBytes) - overhead + extra);
        QCOMPARE(line.size(), int(Journal::maxLineBytes) + extra);
        answer = Journal(journalPath()).append(line);
        QCOMPARE(answer, result);
        // A line that is accepted is written whole and with nothing added. For a refused one the
        // size is 0, which QFileInfo also gives for a file that does not exist.
        QCOMPARE(QFileInfo(journalPath()).size(), result == Ok ? qint64(line.size()) : qint64(0));
        return;
    }

    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    const QByteArray big(extra, 'l');
    QByteArrayList values;
    if (operation == Ga3)
        values = {"UA-1", "Kiv", "1", "c", "a", big, "&cd1=1"};
    else
        values = {operation == Ga4 ? "&tid=G-1&ep.x=" + big : big};
    QCOMPARE(sendOperation(object.get(), operation, values), result);
    // Nothing at all was written, not even an empty file.
    QVERIFY(!QFile::exists(journalPath()));
    // The refusal does not put the object out of use: the next small report succeeds and is the
    // only line in the file.
    QCOMPARE(object->sendReportJson("{}"), int(Ok));
    QCOMPARE(lines(journalPath()).size(), 1);
}

// Eight threads ask for the id at once in a folder this test has not made. They must agree on one
// id, whichever of them gets to store it.
void tst_AmbervaneJournal::clientIdShared()
{
    const QString folder = sandbox->filePath(QStringLiteral("ids"));
    const int threadCount = 8;
    QByteArray ids[threadCount];
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            // Each thread writes to its own element, so no lock is needed, and the joins below
            // make the results visible to this thread.
            ids[t] = ClientId::obtain(folder);
        });
    }
    go = true;
    for (std::thread &thread : threads)
        thread.join();

    QVERIFY2(isUuid(ids[0]), ids[0].constData());
    for (const QByteArray &id : ids)
        QCOMPARE(id, ids[0]);
    QFile file(ClientId::filePath(folder));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().trimmed(), ids[0]);
    // Hidden files are listed too, so a temporary or lock file left over from the race would be
    // noticed.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("client_id")});
    QCOMPARE(ClientId::obtain(folder), ids[0]);
}

// The last row has the shape of an id, so a check of the pattern alone would let it through.
void tst_AmbervaneJournal::clientIdDamaged_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not an id") << QByteArray("garbage\n");
    QTest::newRow("null id") << QByteArray("00000000-0000-0000-0000-000000000000\n");
}

void tst_AmbervaneJournal::clientIdDamaged()
{
    QFETCH(QByteArray, content);

    const QString folder = sandbox->path();
    QFile file(ClientId::filePath(folder));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    file.close();

    const QByteArray id = ClientId::obtain(folder);
    QVERIFY2(isUuid(id), id.constData());
    // Opened again by name, so it reads what is at the path now, whether the file was rewritten or
    // replaced.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().trimmed(), id);
    // A second call gives the same id, so the damaged one was replaced for good and not just for
    // one answer.
    QCOMPARE(ClientId::obtain(folder), id);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("client_id")});
}

// When the id cannot be stored, here because a regular file is in the way or because no folder is
// given, the answer is empty instead of an id that would change with each call.
void tst_AmbervaneJournal::clientIdUnavailable()
{
    QFile file(sandbox->filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(ClientId::obtain(file.fileName() + QLatin1String("/ids")).isEmpty());
    QVERIFY(ClientId::obtain(QString()).isEmpty());
}

// Runs the tests with a QCoreApplication, so no display is needed. The class with Q_OBJECT is
// declared in this source file, so the output of moc has to be included after it.
QTEST_GUILESS_MAIN(tst_AmbervaneJournal)

#include "tst_ambervanejournal.moc"
