#include "clickhousecluster.h"
#include "groupcommitter.h"
#include "keyedhash.h"
#include "questioncatalog.h"
#include "reportintake.h"
#include "scriptedstore.h"
#include "secretfile.h"
#include "sqliteeventstore.h"
#include "testenvironment.h"
#include "utctime.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// Days are counted from 1970-01-01 in UTC: 19675 * 86400 s = 1699920000 s, which is midnight of
// that date. The other days are offsets from it, so D + 30 is 2023-12-14 and D - 40 is 2023-10-05.
constexpr qint64 D = 19675; // 2023-11-14
const QByteArray i1("00000000-0000-4000-8000-000000000001");
const QByteArray i2("00000000-0000-4000-8000-000000000002");
const QByteArray i3("00000000-0000-4000-8000-000000000003");

// What makes one test row differ from another; makeRow() fills in the rest. The members are set by
// position in braces, so a new one belongs at the end, with a default, or the existing lists
// shift.
struct RowPlan
{
    qint64 day;
    const char *product;
    const char *version;
    QByteArray installation;
    const char *category;
    const char *action;
    // A null pointer leaves the row's entry unset. A row with an entry counts as a run in the
    // overview, whatever the entry says: "install", "update" and "icon" make the three runs of day
    // D.
    const char *entry = nullptr;
    // Counts as a first start only together with an entry. On day D eight Atlas rows carry 1, but
    // just two of them have an entry, hence first_starts = 2.
    int isNew = 0;
    const char *coreFunction = nullptr;
    // 0 stands for no step and is not written to the row, so a plan cannot ask for a stored step
    // 0.
    int step = 0;
};

// Turns a plan into a complete row. The serial alone decides the key ("key-7" for 7), so two calls
// with one serial give copies of the same report, whatever else differs, and different serials
// give separate reports.
EventRow makeRow(const RowPlan &definition, int serial)
{
    EventRow row;
    row.key = "key-" + QByteArray::number(serial);
    // One hour after midnight UTC of the planned day, with the receipt a second later, so both
    // times fall on the same day as row.day.
    row.madeAtMs = definition.day * UtcTime::msPerDay + 3600000;
    row.receivedAtMs = *row.madeAtMs + 1000;
    row.day = definition.day;
    row.product = QLatin1String(definition.product);
    row.productVersion = QLatin1String(definition.version);
    row.installation = definition.installation;
    row.eventType = QStringLiteral("event");
    row.category = QLatin1String(definition.category);
    row.action = QLatin1String(definition.action);
    row.labels = "[]";
    if (definition.entry)
        row.entry = QLatin1String(definition.entry);
    row.isNew = definition.isNew;
    if (definition.coreFunction)
        row.coreFuncName = QLatin1String(definition.coreFunction);
    if (definition.step != 0)
        row.funcStep = definition.step;
    return row;
}

// The session every engine answers the same questions about: three installations of Atlas, a
// report without an installation, and one of the installations in Borealis too.
std::vector<EventRow> session()
{
    // The position gives the key: the first row is key-1, the Borealis row is key-15. Fourteen
    // rows are Atlas and one is Borealis. Other tests pick rows by index or rely on Borealis being
    // last, so the order matters as well as the content.
    const RowPlan plans[] = {
        {D, "Atlas", "1.0", i1, "File", "Open", "install", 1},
        {D, "Atlas", "1.0", i1, "File", "Save", nullptr, 1},
        {D, "Atlas", "1.0", i1, "BigdataBasic", "CoreFuncStart", nullptr, 1, "Export"},
        {D, "Atlas", "1.0", i1, "BigdataBasic", "CoreFuncEnd", nullptr, 1, "Export"},
        {D, "Atlas", "1.0", i1, "Wizard", "Next", nullptr, 1, nullptr, 1},
        {D, "Atlas", "1.0", i1, "Wizard", "Next", nullptr, 1, nullptr, 2},
        {D, "Atlas", "1.1", i2, "Wizard", "Next", "update", 0, nullptr, 1},
        {D, "Atlas", "1.1", QByteArray(), "File", "Open", "icon", 1},
        {D + 1, "Atlas", "1.1", i2, "File", "Open", "icon", 1},
        {D + 1, "Atlas", "1.1", i3, "BigdataBasic", "CoreFuncStart", nullptr, 0, "Import"},
        {D + 1, "Atlas", "1.0", i1, "File", "Open"},
        {D + 8, "Atlas", "1.1", i3, "File", "Open"},
        {D + 30, "Atlas", "1.0", i1, "File", "Open"},
        // Not a core function's mark: another category.
        {D, "Atlas", "1.0", i1, "Other", "CoreFuncStart", nullptr, 1, "Export"},
        {D, "Borealis", "3.0", i1, "File", "Open", "install", 1},
    };
    std::vector<EventRow> rows;
    int serial = 0;
    for (const RowPlan &definition : plans)
        rows.push_back(makeRow(definition, ++serial));
    return rows;
}

// Flattens an answer to lines that one QCOMPARE can check and print: the column names first, then
// the rows joined by commas. A null cell becomes the word "null", so it can't pass for an empty
// string.
QString text(const ResultTable &table)
{
    QStringList lines{table.columns.join(',')};
    QStringList rows;
    for (const QVariantList &row : table.rows) {
        QStringList cells;
        for (const QVariant &cell : row)
            cells.append(cell.isNull() ? QStringLiteral("null") : cell.toString());
        rows.append(cells.join(','));
    }
    // The order of the rows is the answer builder's business, not the engine's.
    rows.sort();
    // The header is joined on after the sort, so it stays the first line even where a row would
    // sort before it. An answer without rows is the header alone, with no line break after it.
    return (lines + rows).join('\n');
}

// A name and a way to open an empty store. The questions test carries the name through its data
// table and finds the engine again by it, so the names have to differ from each other.
struct Engine
{
    const char *name;
    std::function<std::unique_ptr<EventStore>(const QString &folder, QString *error)> open;
};

// The ClickHouse servers of this run: one server, and a cluster of two shards (null when
// clickhouse-server is not installed).
std::unique_ptr<ClickHouseCluster> oneServer;
// Both pointers are set in initTestCase() and released in cleanupTestCase(). In between, a null
// one means the engine is left out by engines() or the test skips itself.
std::unique_ptr<ClickHouseCluster> twoShards;

// A database of its own for every store a test opens.
QByteArray freshDatabase()
{
    // Counts up for the whole run, giving store_test_1, store_test_2 and so on. The servers live
    // as long as the run, so a reused name would show one test the rows of another.
    static int serial = 0;
    return "store_test_" + QByteArray::number(++serial);
}

// Each call opens a store in a new database. Tests that open the same database twice, or change
// the options first, call ClickHouseEventStore::open() themselves.
std::unique_ptr<EventStore> openClickHouse(const ClickHouseCluster &cluster, QString *error)
{
    return ClickHouseEventStore::open(cluster.options(freshDatabase()), error);
}

// Every engine the store has; each answers the same table of questions.
QVector<Engine> engines()
{
    // SQLite is there in every run and needs the caller's folder for its file. The ClickHouse
    // entries ignore the folder and reach their cluster through the global pointer at the time of
    // the call, so they may be used only while the cluster still exists.
    QVector<Engine> all{
        {"sqlite", [](const QString &folder, QString *error) -> std::unique_ptr<EventStore> {
             SqliteEventStore::Options options;
             options.path = folder + QStringLiteral("/events.sqlite");
             return SqliteEventStore::open(options, error);
         }}};
    if (oneServer)
        all.append({"clickhouse", [](const QString &, QString *error) {
                        return openClickHouse(*oneServer, error);
                    }});
    if (twoShards)
        all.append({"clickhouse, two shards", [](const QString &, QString *error) {
                        return openClickHouse(*twoShards, error);
                    }});
    return all;
}

// Opens a SQLite store for a test, or prints the reason and returns null, which the caller has to
// check before use. The caller owns the store, and its temporary folder should be declared before
// it, so that the file is closed before the folder is removed.
std::unique_ptr<SqliteEventStore> openStore(const QString &path, bool readOnly = false)
{
    SqliteEventStore::Options options;
    options.path = path;
    options.readOnly = readOnly;
    // Short on purpose for lockedStore(), where another connection keeps the write lock: the store
    // gives up after about 200 ms and the test need not sit through a long wait.
    options.busyTimeoutMs = 200;
    QString error;
    std::unique_ptr<SqliteEventStore> store = SqliteEventStore::open(options, &error);
    if (!store)
        qWarning("%s", qPrintable(error));
    return store;
}

// A column of every stored row, by key, read with SQLite itself.
QMap<QByteArray, QVariant> column(const QString &path, const char *name)
{
    QMap<QByteArray, QVariant> values;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The store or its writer may be busy with the file at this moment; up to ten seconds of
    // waiting keeps that from ending the read with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *statement = nullptr;
    // SQL can't bind a column name as a parameter, so it is pasted into the statement. It has to
    // be a literal from the test, not data.
    const QByteArray sql = QByteArray("SELECT key, ") + name + " FROM events";
    sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const QByteArray key(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        // The type is asked for each value, since a SQLite column may hold different types from
        // row to row. NULL stays apart from an empty text here, which the personal-field checks
        // depend on.
        switch (sqlite3_column_type(statement, 1)) {
        case SQLITE_NULL:
            values.insert(key, QVariant());
            break;
        case SQLITE_INTEGER:
            values.insert(key, qint64(sqlite3_column_int64(statement, 1)));
            break;
        default:
            values.insert(key,
                          QString::fromUtf8(
                              reinterpret_cast<const char *>(sqlite3_column_text(statement, 1))));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return values;
}

// The permission bits alone, without the file type, so they compare directly with 0600 or 0700.
// lstat() looks at a symbolic link itself and not at its target, and a missing path gives -1,
// which equals no mode.
int modeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 0777)
                                                                      : -1;
}

// The raw bytes of the database and its write-ahead log together. Rows just committed may be in
// the log alone, so a search of the main file would miss them. A log that doesn't exist is passed
// over.
QByteArray bytesOnDisk(const QString &path)
{
    QByteArray all;
    for (const QString &name : {path, path + "-wal"}) {
        QFile file(name);
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}

// Counts that arrive without a row are flushed after 20 ms, so a test that polls for them sees
// them soon. Tests that need other limits change the returned copy.
GroupCommitter::Settings quickSettings()
{
    GroupCommitter::Settings settings;
    settings.flushCountsMs = 20;
    return settings;
}

// Gives the writer day 0, 1970-01-01, as the first day to keep. No test row is older, so the
// writer's retention deletes nothing in tests about other things.
std::function<qint64(qint64)> keepAll()
{
    return [](qint64) {
        return qint64(0);
    };
}

std::function<qint64()> wallClock()
{
    return [] {
        return QDateTime::currentMSecsSinceEpoch();
    };
}

} // namespace

// Lets a Question travel through the test data table, for addColumn() and QFETCH. It has to stand
// in the global namespace and before the first use of the type there.
Q_DECLARE_METATYPE(Question)

// The store and its one writer: rows stored once by key, the counts kept with them, the
// personal-field rules and the retention on disk, the table of questions each engine answers
// alike, group commit, and what a locked or failing store does to the requests waiting.
class tst_CollectorStore : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these slots by name: initTestCase() runs first, cleanupTestCase() last, and a
    // slot ending in _data fills the table for the test it is named after. The others run in the
    // order of declaration. A test left out of this list isn't run.
    void initTestCase();
    void cleanupTestCase();
    void storesOnceByKey();
    void countsPersist();
    void personalFieldsOnDisk_data();
    void personalFieldsOnDisk();
    void retention_data();
    void retention();
    void retentionRunsAtStart();
    void questions_data();
    void questions();
    void groupCommit();
    void copiesInFlight();
    void lockedStore();
    void failingStore();
    void overloadedAndTimedOut();
    void stopCommitsWhatIsQueued();
    void secretFile();
    void openRefuses_data();
    void openRefuses();
    void privateFiles();
    void clickHouseCopies_data();
    void clickHouseCopies();
    void clickHouseRetention_data();
    void clickHouseRetention();
    void clickHouseDown();
    void clickHouseOpenRefuses_data();
    void clickHouseOpenRefuses();

private:
    // Holds the folders of both clusters, so it has to exist for as long as their servers run.
    QTemporaryDir servers;
};

// Runs before any _data function, so questions_data() already knows which engines there are.
// Without clickhouse-server the run goes on with SQLite alone, unless the environment demands
// ClickHouse; then it fails here, and a machine set up for it can't pass by leaving those tests
// out.
void tst_CollectorStore::initTestCase()
{
    if (!ClickHouseCluster::installed()) {
        if (ClickHouseCluster::required())
            QFAIL("clickhouse-server is not installed, and KIV_REQUIRE_CLICKHOUSE=1 asks for the "
                  "ClickHouse engine's tests: apt-get install clickhouse-server");
        qWarning("clickhouse-server is not installed: the ClickHouse engine's rows are left out");
        return;
    }
    QString error;
    oneServer = std::make_unique<ClickHouseCluster>(servers.filePath("one"), 1);
    // A failed check in initTestCase() makes Qt Test skip the remaining tests, so no test goes on
    // with a cluster that didn't start.
    QVERIFY2(oneServer->start(&error), qPrintable(error));
    twoShards = std::make_unique<ClickHouseCluster>(servers.filePath("two"), 2);
    QVERIFY2(twoShards->start(&error), qPrintable(error));
}

// The cluster pointers are globals and would outlive the test object, and with it the folder the
// servers work in. Releasing them here keeps the order: clusters first, folder afterwards.
void tst_CollectorStore::cleanupTestCase()
{
    oneServer.reset();
    twoShards.reset();
}

void tst_CollectorStore::storesOnceByKey()
{
    QTemporaryDir dir;
    const std::unique_ptr<SqliteEventStore> store = openStore(dir.filePath("events.sqlite"));
    QVERIFY(store);
    std::vector<EventRow> rows = session();
    // The repeated row sits within a single write, so the store has to notice a copy of a row that
    // isn't committed yet. The inserted flags answer in the order of the rows: true, true, false.
    std::vector<EventRow> first{rows[0], rows[1], rows[0]};
    std::vector<bool> inserted;
    QVERIFY(!store->write(first, {}, &inserted).failed());
    QCOMPARE(inserted, (std::vector<bool>{true, true, false}));
    // The same key with other content is still the same report.
    EventRow changed = rows[1];
    changed.action = QStringLiteral("Changed");
    QVERIFY(!store->write({changed, rows[2]}, {}, &inserted).failed());
    QCOMPARE(inserted, (std::vector<bool>{false, true}));
    // "Save" is what the first write stored under key-2. The row with the action "Changed" was
    // counted as a duplicate and didn't overwrite it.
    QCOMPARE(column(store->path(), "action").value("key-2").toString(), QString("Save"));
    HealthCounts counts;
    QVERIFY(!store->counts(&counts).failed());
    // Two rows from the first write and one from the second make 3 accepted; the repeated rows[0]
    // and the changed rows[1] make 2 duplicates.
    QCOMPARE(counts.accepted, qint64(3));
    QCOMPARE(counts.duplicates, qint64(2));
    QCOMPARE(column(store->path(), "product").size(), 3);
}

void tst_CollectorStore::countsPersist()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("events.sqlite");
    {
        const std::unique_ptr<SqliteEventStore> store = openStore(path);
        HealthCounts refusals;
        refusals.rejected.insert("not_json", 2);
        refusals.rejected.insert("rate_limited", 1);
        std::vector<bool> inserted;
        QVERIFY(!store->write({session()[0]}, refusals, &inserted).failed());
        // insert() replaces the value for not_json, while rate_limited is still 1 from before. The
        // two writes therefore hand over 2 + 1 = 3 and 1 + 1 = 2, and the store has to add them up
        // rather than keep the last.
        refusals.rejected.insert("not_json", 1);
        // A write without rows is valid and still stores its counts; that is how refusals reach
        // the disk when no report comes in.
        QVERIFY(!store->write({}, refusals, &inserted).failed());
    }
    // The first store was closed at the end of its scope, so the numbers checked below come from
    // the file and not from memory.
    const std::unique_ptr<SqliteEventStore> again = openStore(path, true);
    QVERIFY(again);
    HealthCounts counts;
    QVERIFY(!again->counts(&counts).failed());
    QCOMPARE(counts.accepted, qint64(1));
    QCOMPARE(counts.duplicates, qint64(0));
    QCOMPARE(counts.rejected.value("not_json"), qint64(3));
    QCOMPARE(counts.rejected.value("rate_limited"), qint64(2));
    QCOMPARE(counts.rejected.size(), 2);
    // A store open for questions only writes nothing.
    std::vector<bool> inserted;
    QCOMPARE(again->write({session()[1]}, {}, &inserted).kind, StoreError::ReadOnly);
}

void tst_CollectorStore::personalFieldsOnDisk_data()
{
    // The first five columns are the policy and what a client sends; the last three are what has
    // to be found in the database. Sent but empty fields show the difference between "" and NULL:
    // with personal fields kept, an empty e-mail is stored as "", while an empty cross-end id is
    // stored as NULL under either policy.
    QTest::addColumn<bool>("keepPersonal");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("crossEndId");
    QTest::addColumn<qint64>("hasAccount");
    QTest::addColumn<QString>("storedEmail"); // "<null>" for NULL
    QTest::addColumn<QString>("storedPhone");
    QTest::addColumn<QString>("storedCrossEndId"); // "<hash>": the keyed hash

    QTest::newRow("e-mail not stored, id hashed") << false << "someone@example.org"
                                                  << ""
                                                  << "cross-7" << qint64(1) << "<null>"
                                                  << "<null>"
                                                  << "<hash>";
    QTest::newRow("phone not stored") << false << ""
                                      << "+49 170 5550100"
                                      << "cross-7" << qint64(1) << "<null>"
                                      << "<null>"
                                      << "<hash>";
    QTest::newRow("no account") << false << ""
                                << ""
                                << "cross-7" << qint64(0) << "<null>"
                                << "<null>"
                                << "<hash>";
    QTest::newRow("no cross-end id: none stored") << false << "someone@example.org"
                                                  << ""
                                                  << "" << qint64(1) << "<null>"
                                                  << "<null>"
                                                  << "<null>";
    QTest::newRow("--keep-personal") << true << "someone@example.org"
                                     << ""
                                     << "cross-7" << qint64(1) << "someone@example.org"
                                     << ""
                                     << "cross-7";
    QTest::newRow("--keep-personal, phone") << true << ""
                                            << "+49 170 5550100"
                                            << "" << qint64(1) << ""
                                            << "+49 170 5550100"
                                            << "<null>";
}

void tst_CollectorStore::personalFieldsOnDisk()
{
    QFETCH(bool, keepPersonal);
    QFETCH(QString, email);
    QFETCH(QString, phone);
    QFETCH(QString, crossEndId);
    QFETCH(qint64, hasAccount);
    QFETCH(QString, storedEmail);
    QFETCH(QString, storedPhone);
    QFETCH(QString, storedCrossEndId);
    QTemporaryDir dir;
    const std::unique_ptr<SqliteEventStore> store = openStore(dir.filePath("events.sqlite"));
    IntakePolicy policy;
    policy.keepPersonal = keepPersonal;
    // A fixed key, so the test can work out the same hash itself with KeyedHash and compare it
    // with the stored one.
    policy.secret = QByteArray(32, 'x');
    const QJsonObject document{{"actions", QJsonObject{{"event_category", "File"}}},
                               {"product", "Atlas"},
                               {"product_version", "1.0"},
                               {"email", email},
                               {"phone", phone},
                               {"cross_end_id", crossEndId},
                               {"pid", "pid-4711"}};
    IncomingReport report;
    report.body = QJsonDocument(document).toJson(QJsonDocument::Compact);
    // This becomes the row's key, by which the stored values are looked up below.
    report.idempotencyKey = "the-key";
    report.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
    // The peer's address never reaches the intake; it is not in the row either.
    EventRow row;
    Rejection why;
    QVERIFY(ReportIntake(policy).take(report, &row, &why));
    std::vector<bool> inserted;
    QVERIFY(!store->write({row}, {}, &inserted).failed());

    const auto shown = [&](const char *name) {
        const QVariant value = column(store->path(), name).value("the-key");
        return value.isNull() ? QStringLiteral("<null>") : value.toString();
    };
    // Whether there is an account survives even where the e-mail and phone don't: it is 1 when
    // either was sent and 0 when both are empty.
    QCOMPARE(column(store->path(), "has_account").value("the-key").toLongLong(), hasAccount);
    QCOMPARE(shown("email"), storedEmail);
    QCOMPARE(shown("phone"), storedPhone);
    if (storedCrossEndId == "<hash>")
        QCOMPARE(shown("cross_end_id"), KeyedHash(policy.secret).of(crossEndId));
    else
        QCOMPARE(shown("cross_end_id"), storedCrossEndId);
    // What is not kept is nowhere in the files, nor is the pid, which no column holds.
    const QByteArray disk = bytesOnDisk(store->path());
    // Shows that stored text can be found in these bytes at all. Without it the searches for
    // absent values would also pass on an empty or unreadable file.
    QVERIFY(disk.contains("Atlas"));
    QVERIFY(!disk.contains("pid-4711"));
    if (!keepPersonal) {
        for (const QString &value : {email, phone, crossEndId}) {
            // Empty values are left out because contains() is true for an empty needle, which
            // would fail the check for a field that wasn't sent.
            if (!value.isEmpty())
                QVERIFY2(!disk.contains(value.toUtf8()), qPrintable(value));
        }
    }
}

void tst_CollectorStore::retention_data()
{
    QTest::addColumn<int>("retainDays");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QStringList>("kept"); // "<product>@<days before today>"

    // Rows of two products made 400, 396, 395, 30, 1 and 0 days ago.
    QTest::newRow("395 days") << 395 << 5000
                              << QStringList{"A@395", "A@30", "A@1", "A@0", "B@395", "B@0"};
    QTest::newRow("30 days") << 30 << 5000 << QStringList{"A@30", "A@1", "A@0", "B@0"};
    QTest::newRow("one day, deleted a row at a time") << 1 << 1 << QStringList{"A@1", "A@0", "B@0"};
}

void tst_CollectorStore::retention()
{
    QFETCH(int, retainDays);
    QFETCH(int, chunk);
    QFETCH(QStringList, kept);
    QTemporaryDir dir;
    const std::unique_ptr<SqliteEventStore> store = openStore(dir.filePath("events.sqlite"));
    // The rows are made relative to the real date because firstKeptDay() is asked with the current
    // time too.
    const qint64 today = UtcTime::dayOf(QDateTime::currentMSecsSinceEpoch());
    std::vector<EventRow> rows;
    int serial = 0;
    const QPair<const char *, int> made[] = {{"A", 400}, {"A", 396}, {"A", 395},
                                             {"A", 30},  {"A", 1},   {"A", 0},
                                             {"B", 400}, {"B", 395}, {"B", 0}};
    for (const auto &one : made) {
        EventRow row = makeRow({today - one.second, one.first, "1", i1, "File", "Open"}, ++serial);
        // Replaces the serial key by one such as "A@395", so the rows left over can be compared
        // with the expected list by name.
        row.key = QByteArray(one.first) + '@' + QByteArray::number(one.second);
        rows.push_back(row);
    }
    std::vector<bool> inserted;
    QVERIFY(!store->write(rows, {}, &inserted).failed());

    IntakePolicy policy;
    policy.retainDays = retainDays;
    const qint64 firstKept = ReportIntake(policy).firstKeptDay(QDateTime::currentMSecsSinceEpoch());
    QCOMPARE(firstKept, today - retainDays);
    int rounds = 0;
    int deleted = 0;
    // deleteBefore() removes at most chunk rows a call, so the caller repeats it until it reports
    // 0. In the last data row, with a chunk of 1, six of the nine rows are too old: six calls
    // delete one each and the seventh finds nothing. The limit of 20 rounds ends the test if the
    // count never reaches 0.
    do {
        QVERIFY(!store->deleteBefore(firstKept, chunk, &deleted).failed());
        QVERIFY(deleted <= chunk);
        QVERIFY(++rounds < 20);
    } while (deleted > 0);
    QStringList left;
    for (const QByteArray &key : column(store->path(), "day").keys())
        left.append(QString::fromLatin1(key));
    left.sort();
    // The expected list is written from oldest to newest, while the keys compare as text ("A@0"
    // before "A@395"). Both are sorted so that only the content counts.
    kept.sort();
    QCOMPARE(left, kept);
}

void tst_CollectorStore::retentionRunsAtStart()
{
    QTemporaryDir dir;
    const std::unique_ptr<SqliteEventStore> store = openStore(dir.filePath("events.sqlite"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 today = UtcTime::dayOf(now);
    std::vector<bool> inserted;
    QVERIFY(!store
                 ->write({makeRow({today - 10, "A", "1", i1, "File", "Open"}, 1),
                          makeRow({today - 2, "A", "1", i1, "File", "Open"}, 2)},
                         {}, &inserted)
                 .failed());
    GroupCommitter::Settings settings = quickSettings();
    // One row is too old, ten days against a limit of five, so a single chunk of one is enough to
    // remove it; the row of two days ago stays.
    settings.retentionChunk = 1;
    GroupCommitter writer(
        *store, settings, [today](qint64) { return today - 5; }, wallClock());
    StoreError error;
    QVERIFY(writer.start(&error));
    // The deletion happens on the writer's side after start(), with no row submitted, so the test
    // polls the database until key-1 is gone.
    QTRY_COMPARE(column(store->path(), "day").keys(), QList<QByteArray>{"key-2"});
}

void tst_CollectorStore::questions_data()
{
    // The table holds the engine's name and not an open store, so each row of data gets a new
    // store in questions() and no answer depends on an earlier one.
    QTest::addColumn<QByteArray>("engine");
    QTest::addColumn<Question>("question");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("product");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<QString>("expected"); // the rows as text, sorted (see text())

    const QString d = QString::number(D);
    const QString d1 = QString::number(D + 1);
    const QString d30 = QString::number(D + 30);
    for (const Engine &engine : engines()) {
        // Adds one question for the engine at hand. The defaults suit most questions: product
        // Atlas and no category; only the steps name a category and one overview another product.
        const auto row = [&](const char *name, Question question, qint64 from, qint64 to,
                             const QString &expected, const QString &category = QString(),
                             const QString &product = QStringLiteral("Atlas")) {
            QTest::addRow("%s: %s", engine.name, name)
                << QByteArray(engine.name) << question << category << product << from << to
                << expected;
        };
        // On day D Atlas has nine events. The one without an installation counts as an event, a
        // run and a first start, but not as an active installation, which leaves i1 and i2. Three
        // rows have an entry: "install", "update" and "icon", hence 3 runs, 1 install and 1
        // update.
        row("overview", Question::Overview, D, D + 1,
            "day,active_installations,runs,first_starts,installs,updates,events\n" + d
                + ",2,3,2,1,1,9\n" + d1 + ",3,1,1,0,0,3");
        // The range runs from D - 5 to D + 40, yet one line is expected: days without events get
        // no row, not a row of zeros. That i1 also uses Atlas must not add to the numbers of
        // Borealis.
        row("overview of another product", Question::Overview, D - 5, D + 40,
            "day,active_installations,runs,first_starts,installs,updates,events\n" + d
                + ",1,1,1,1,0,1",
            QString(), "Borealis");
        // Both ends of a range belong to it, so from = to asks about that one day. The single
        // event there has no entry and so makes no run.
        row("overview of one day", Question::Overview, D + 30, D + 30,
            "day,active_installations,runs,first_starts,installs,updates,events\n" + d30
                + ",1,0,0,0,0,1");
        row("overview of days without events", Question::Overview, D + 2, D + 7,
            "day,active_installations,runs,first_starts,installs,updates,events");
        row("versions", Question::Versions, D, D + 1,
            "day,version,active_installations,events\n" + d + ",1.0,1,7\n" + d + ",1.1,1,2\n" + d1
                + ",1.0,1,1\n" + d1 + ",1.1,2,2");
        // File/Open has four events in the two days but 2 installations: i1 twice, i2 once, and
        // one report without an installation, which adds to the events only.
        row("actions", Question::Actions, D, D + 1,
            "category,action,events,installations\nBigdataBasic,CoreFuncEnd,1,1\n"
            "BigdataBasic,CoreFuncStart,2,2\nFile,Open,4,2\nFile,Save,1,1\n"
            "Other,CoreFuncStart,1,1\nWizard,Next,3,2");
        // Starts and ends are paired by name, and Import has a start without an end. The
        // CoreFuncStart in the category "Other" also names Export and must not raise its starts to
        // 2.
        row("core functions", Question::CoreFunctions, D, D + 1,
            "name,starts,ends,installations\nExport,1,1,1\nImport,1,0,1");
        row("core functions, one day", Question::CoreFunctions, D + 1, D + 1,
            "name,starts,ends,installations\nImport,1,0,1");
        // Step 1 comes from i1 and i2, step 2 from i1 alone. Rows without a step are left out,
        // which is why the category File gives the header and nothing more.
        row("steps", Question::Steps, D, D + 1, "step,installations,events\n1,2,2\n2,1,1",
            QStringLiteral("Wizard"));
        row("steps of a category without any", Question::Steps, D, D + 1,
            "step,installations,events", QStringLiteral("File"));
        // An installation belongs to the day it was first seen. On D these are i1 and i2: both
        // return on D + 1, neither on D + 7, and i1 on D + 30, giving 2,2,0,1. On D + 1 it is i3,
        // which returns seven days later, on D + 8. A return is an event on exactly that day.
        row("retention", Question::Retention, D, D + 1,
            "day,installations,returned_1,returned_7,returned_30\n" + d + ",2,2,0,1\n" + d1
                + ",1,0,1,0");
        // The range starts at D + 1, where i1 and i2 also have events, but both were first seen on
        // D. Taking the first day from within the range would count 3 installations here instead
        // of 1.
        row("retention: first seen in the whole store", Question::Retention, D + 1, D + 30,
            "day,installations,returned_1,returned_7,returned_30\n" + d1 + ",1,0,1,0");
        // This question covers the whole store: the days 0 to 0 and the product Atlas are handed
        // over, and still both products come back with all their days.
        row("products", Question::Products, 0, 0,
            "product,events,first_day,last_day\nAtlas,14," + d + "," + d30 + "\nBorealis,1," + d
                + "," + d);
    }
}

void tst_CollectorStore::questions()
{
    QFETCH(QByteArray, engine);
    QFETCH(Question, question);
    QFETCH(QString, category);
    QFETCH(QString, product);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    std::unique_ptr<EventStore> store;
    // Only the engine named in the data row is opened. If none matches or it fails to open, the
    // pointer stays null and the check below stops the test.
    for (const Engine &one : engines()) {
        QString error;
        if (engine == one.name)
            store = one.open(dir.path(), &error);
    }
    QVERIFY(store);
    std::vector<bool> inserted;
    QVERIFY(!store->write(session(), {}, &inserted).failed());
    QuestionQuery query{question, product, from, to, category, 10};
    ResultTable table;
    QVERIFY(!store->ask(query, &table).failed());
    // The column names have to be the catalogue's own, and each row as wide as they are, so that
    // whoever reads the answer can go by the catalogue whichever engine gave it.
    QCOMPARE(table.columns, QuestionCatalog::of(question).columns);
    for (const QVariantList &row : qAsConst(table.rows))
        QCOMPARE(row.size(), table.columns.size());
    QCOMPARE(text(table), expected);
}

void tst_CollectorStore::groupCommit()
{
    QTemporaryDir dir;
    const std::unique_ptr<SqliteEventStore> store = openStore(dir.filePath("events.sqlite"));
    GroupCommitter writer(*store, quickSettings(), keepAll(), wallClock());
    StoreError error;
    QVERIFY(writer.start(&error));
    constexpr int threads = 32;
    constexpr int each = 20;
    std::atomic<int> stored{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                // Thread t uses the serials t * 1000 to t * 1000 + 19, for example 3007 for t = 3
                // and i = 7. With each below 1000 the ranges don't overlap, so all 640 rows are
                // separate reports.
                EventRow row = makeRow({D, "Atlas", "1", i1, "File", "Open"}, t * 1000 + i);
                GroupCommitter::Arrival arrival(writer);
                if (writer.submit(row, &arrival).outcome == GroupCommitter::Outcome::Stored)
                    ++stored;
            }
        });
    }
    // Every thread is joined before the first check. QCOMPARE leaves the function when it fails,
    // and destroying a std::thread that is still joinable ends the whole process.
    for (std::thread &sender : senders)
        sender.join();
    QCOMPARE(stored.load(), threads * each);
    QCOMPARE(column(store->path(), "key").size(), threads * each);
    // Reports that arrived together shared transactions.
    QVERIFY2(writer.transactions() < threads * each,
             qPrintable(QString::number(writer.transactions())));
    QCOMPARE(writer.counts().accepted, qint64(threads * each));
}

void tst_CollectorStore::copiesInFlight()
{
    // A retry that arrives while its first copy still waits: one stored, the others duplicates.
    QTemporaryDir dir;
    const std::unique_ptr<SqliteEventStore> store = openStore(dir.filePath("events.sqlite"));
    GroupCommitter writer(*store, quickSettings(), keepAll(), wallClock());
    StoreError error;
    QVERIFY(writer.start(&error));
    std::atomic<int> stored{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&] {
            const GroupCommitter::Result result =
                writer.submit(makeRow({D, "Atlas", "1", i1, "File", "Open"}, 7));
            if (result.outcome == GroupCommitter::Outcome::Stored)
                ++stored;
            else if (result.outcome == GroupCommitter::Outcome::Duplicate)
                ++duplicates;
        });
    }
    for (std::thread &sender : senders)
        sender.join();
    QCOMPARE(stored.load(), 1);
    QCOMPARE(duplicates.load(), 7);
    QCOMPARE(writer.counts().duplicates, qint64(7));
}

void tst_CollectorStore::lockedStore()
{
    QTemporaryDir dir;
    const std::unique_ptr<SqliteEventStore> store = openStore(dir.filePath("events.sqlite"));
    GroupCommitter writer(*store, quickSettings(), keepAll(), wallClock());
    StoreError error;
    QVERIFY(writer.start(&error));
    // Counted before the lock is taken, so it may reach the store at once or have to wait out the
    // lock. Both ways end at exactly 1 below.
    writer.countRejection(RejectReason::NotJson);

    // Another program holds the write lock for longer than the store's busy wait.
    sqlite3 *other = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(store->path()).constData(), &other), SQLITE_OK);
    // The writer may be storing the refusal at this moment.
    sqlite3_busy_timeout(other, 10000);
    // BEGIN IMMEDIATE takes SQLite's write lock right away, without changing anything. A plain
    // BEGIN would take no lock until the first statement, and the writer would get through.
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    QElapsedTimer clock;
    clock.start();
    const GroupCommitter::Result refused = writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, 1));
    // The sender learns of the failure with a kind and a time to retry after: 1 second for a busy
    // store, against 60 for a full one in failingStore().
    QCOMPARE(refused.outcome, GroupCommitter::Outcome::StoreFailed);
    QCOMPARE(refused.error.kind, StoreError::Busy);
    QCOMPARE(refused.error.retryAfterSeconds(), 1);
    QVERIFY(clock.elapsed() < 5000 * TestEnvironment::timeScale());
    QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // The retry goes through, and the refusal counted meanwhile reaches the store.
    QCOMPARE(writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, 1)).outcome,
             GroupCommitter::Outcome::Stored);
    // The counts may be written a little later than the row, so the database is asked again until
    // both are there. Exactly 1 is expected: the failed write must neither lose the refusal nor
    // count it twice.
    QTRY_VERIFY([&] {
        HealthCounts counts;
        store->counts(&counts);
        return counts.rejected.value("not_json") == 1 && counts.accepted == 1;
    }());
    QCOMPARE(writer.counts().rejected.value("not_json"), qint64(1));
}

void tst_CollectorStore::failingStore()
{
    ScriptedStore store;
    // The first two writes fail as if the disk were full, and the third succeeds.
    store.failures = 2;
    store.failure.kind = StoreError::Full;
    // Refusals go only with the rows here, not on their own.
    GroupCommitter::Settings settings = quickSettings();
    // Ten minutes is far longer than the test, so no write of counts alone comes between the rows
    // and the number of writes below is exact.
    settings.flushCountsMs = 600000;
    GroupCommitter writer(store, settings, keepAll(), wallClock());
    StoreError error;
    QVERIFY(writer.start(&error));
    // The counts the store had at start come first.
    QCOMPARE(writer.counts().accepted, qint64(100));
    writer.countRejection(RejectReason::RateLimited);
    const GroupCommitter::Result first = writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, 1));
    QCOMPARE(first.outcome, GroupCommitter::Outcome::StoreFailed);
    QCOMPARE(first.error.retryAfterSeconds(), 60);
    QCOMPARE(writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, 1)).outcome,
             GroupCommitter::Outcome::StoreFailed);
    QCOMPARE(writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, 1)).outcome,
             GroupCommitter::Outcome::Stored);
    // The 100 from the start plus the one row stored; the two failed tries add nothing.
    QCOMPARE(writer.counts().accepted, qint64(101));
    writer.stop();
    // The refusal went along with every try until one was stored, then never again.
    std::lock_guard<std::mutex> locker(store.lock);
    // Each submit() waits for its outcome, so the three rows make three writes. stop() adds no
    // fourth, since the third write took the refusal and nothing was left over.
    QCOMPARE(int(store.writes.size()), 3);
    for (const HealthCounts &counts : store.writes)
        QCOMPARE(counts.rejected.value("rate_limited"), qint64(1));
    QCOMPARE(store.stored, 1);
}

void tst_CollectorStore::overloadedAndTimedOut()
{
    ScriptedStore store;
    // Keeps the store inside its write until hold(false), so the queue behind it can be filled
    // without a race.
    store.hold(true);
    GroupCommitter::Settings settings = quickSettings();
    // With one row in the held write and room for two in the queue, the fourth row finds it full.
    // A waiting sender gives up after 100 ms, but its row keeps its place, which is why the fourth
    // is refused although the senders of the second and third have gone.
    settings.maxQueued = 2;
    settings.maxBatch = 1;
    settings.waitMs = 100;
    GroupCommitter writer(store, settings, keepAll(), wallClock());
    StoreError error;
    QVERIFY(writer.start(&error));
    // The first is taken into the held write; two more wait in the queue, and time out.
    std::thread first([&] { writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, 1)); });
    // Waits until the write has begun. Before that the first row could still be in the queue and
    // take one of its two places, and the third row would be refused instead of timing out.
    QTRY_VERIFY([&] {
        std::lock_guard<std::mutex> locker(store.lock);
        return !store.writes.empty();
    }());
    QCOMPARE(writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, 2)).outcome,
             GroupCommitter::Outcome::TimedOut);
    QCOMPARE(writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, 3)).outcome,
             GroupCommitter::Outcome::TimedOut);
    QCOMPARE(writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, 4)).outcome,
             GroupCommitter::Outcome::Overloaded);
    store.hold(false);
    first.join();
    writer.stop();
    // The ones that timed out were still stored: their retries would be duplicates.
    QCOMPARE(store.stored, 3);
    QCOMPARE(writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, 5)).outcome,
             GroupCommitter::Outcome::Stopped);
}

void tst_CollectorStore::stopCommitsWhatIsQueued()
{
    ScriptedStore store;
    store.hold(true);
    GroupCommitter writer(store, quickSettings(), keepAll(), wallClock());
    StoreError error;
    QVERIFY(writer.start(&error));
    std::vector<std::thread> senders;
    std::atomic<int> stored{0};
    for (int i = 0; i < 5; ++i) {
        senders.emplace_back([&, i] {
            if (writer.submit(makeRow({D, "A", "1", i1, "F", "O"}, i)).outcome
                == GroupCommitter::Outcome::Stored)
                ++stored;
        });
    }
    // All five handed over: in the held write or queued behind it.
    QTRY_VERIFY([&] {
        std::lock_guard<std::mutex> locker(store.lock);
        return store.taken + writer.waiting() == 5;
    }());
    writer.countRejection(RejectReason::Timeout);
    // Stopped on a second thread, so this one is free to end the hold even if stop() is already
    // waiting for the held write. Either may come first; the result has to be the same.
    std::thread stopper([&] { writer.stop(); });
    store.hold(false);
    stopper.join();
    for (std::thread &sender : senders)
        sender.join();
    QCOMPARE(stored.load(), 5);
    // Which write takes the refusal along depends on timing, so it is summed over all of them:
    // once in total, neither lost in the stop nor repeated.
    qint64 timeouts = 0;
    for (const HealthCounts &counts : store.writes)
        timeouts += counts.rejected.value("timeout");
    QCOMPARE(timeouts, qint64(1));
}

void tst_CollectorStore::secretFile()
{
    QTemporaryDir dir;
    // The folder "keys" doesn't exist yet, so loadOrCreate() has to make it along with the file.
    const QString path = dir.filePath("keys/kivcollect.key");
    QByteArray secret;
    QString error;
    QVERIFY2(SecretFile::loadOrCreate(path, &secret, &error), qPrintable(error));
    QCOMPARE(secret.size(), 32);
    QCOMPARE(modeOf(path), 0600);
    QByteArray again;
    QVERIFY(SecretFile::loadOrCreate(path, &again, &error));
    // The second call reads the key back and doesn't make a new one. Ids hashed with another key
    // would no longer match those already stored.
    QCOMPARE(again, secret);
    // A file another made readable is taken back to the owner.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    QVERIFY(SecretFile::loadOrCreate(path, &again, &error));
    QCOMPARE(modeOf(path), 0600);
    // Two fresh keys differ.
    QByteArray other;
    QVERIFY(SecretFile::loadOrCreate(dir.filePath("other.key"), &other, &error));
    QVERIFY(other != secret);

    QFile damaged(dir.filePath("damaged.key"));
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write("not a key\n");
    damaged.close();
    // A file that holds something else is refused with an error instead of being taken as a key.
    QVERIFY(!SecretFile::loadOrCreate(damaged.fileName(), &again, &error));
    QVERIFY2(error.contains("does not hold a key"), qPrintable(error));
    // The link points to a valid key, and still it is refused: what counts is the name itself, not
    // the file behind it.
    QVERIFY(QFile::link(path, dir.filePath("link.key")));
    QVERIFY(!SecretFile::loadOrCreate(dir.filePath("link.key"), &again, &error));
    QVERIFY2(error.contains("not a regular file of this user"), qPrintable(error));
}

void tst_CollectorStore::openRefuses_data()
{
    // Says how to prepare the path: "text", "newer" and "folder" are cases of their own in
    // openRefuses(), an empty value leaves nothing there, and any other is run as SQL on a new
    // database. The error column holds a part of the message, not all of it.
    QTest::addColumn<QByteArray>("setup");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("error");

    QTest::newRow("not a database") << QByteArray("text") << false << "is not an SQLite database";
    QTest::newRow("another program's database")
        << QByteArray("CREATE TABLE t (x);") << false << "a database of another program";
    QTest::newRow("a newer store")
        << QByteArray("newer") << false << "a store of another kivcollect version";
    QTest::newRow("no store to read") << QByteArray() << true << "there is no store at";
    QTest::newRow("a folder at its name")
        << QByteArray("folder") << false << "as a regular file of this user";
}

void tst_CollectorStore::openRefuses()
{
    QFETCH(QByteArray, setup);
    QFETCH(bool, readOnly);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath("events.sqlite");
    if (setup == "text") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    } else if (setup == "newer") {
        // Creates a proper store and closes it at once, as the returned pointer isn't kept. Its
        // user_version is then raised to 99, so the version is the one thing that differs from a
        // store that would open.
        QVERIFY(openStore(path));
        sqlite3 *db = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &db);
        sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    } else if (setup == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (!setup.isEmpty()) {
        sqlite3 *db = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &db);
        sqlite3_exec(db, setup.constData(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    SqliteEventStore::Options options;
    options.path = path;
    options.readOnly = readOnly;
    QString message;
    QVERIFY(!SqliteEventStore::open(options, &message));
    QVERIFY2(message.contains(error), qPrintable(message));
    // Whatever the reason, the message has to name the file, so the reader knows which path to
    // look at.
    QVERIFY(message.contains(path));
}

void tst_CollectorStore::privateFiles()
{
    QTemporaryDir dir;
    // Neither "new" nor "folder" exists, so opening the store has to create them. The folder needs
    // 0700, since SQLite puts further files next to the database.
    const QString path = dir.filePath("new/folder/events.sqlite");
    const std::unique_ptr<SqliteEventStore> store = openStore(path);
    QVERIFY(store);
    std::vector<bool> inserted;
    QVERIFY(!store->write(session(), {}, &inserted).failed());
    QCOMPARE(modeOf(path), 0600);
    // Checked while the store is still open: SQLite removes the log when the last connection
    // closes properly, and modeOf() would then give -1.
    QCOMPARE(modeOf(path + "-wal"), 0600);
    QCOMPARE(modeOf(dir.filePath("new/folder")), 0700);
    QVERIFY(store->sizeBytes() >= QFileInfo(path).size());
    QVERIFY(store->sizeBytes() > 4096);
}

namespace {

// Null when ClickHouse isn't installed; the callers check for it and skip. Any number other than 1
// gives the cluster of two shards.
ClickHouseCluster *clusterOf(int shards)
{
    return shards == 1 ? oneServer.get() : twoShards.get();
}

// Shared by the tests that run once on each cluster. The rows are added even without a server, so
// the tests show up as skipped instead of going missing.
void addClickHouseRows()
{
    QTest::addColumn<int>("shards");
    QTest::newRow("one server") << 1;
    QTest::newRow("two shards") << 2;
}

// Rows posted to the store as a client would, past every check of the collector.
bool insertDirectly(const ClickHouseCluster &cluster, const QByteArray &database,
                    const std::vector<EventRow> &rows)
{
    QByteArray lines;
    for (const EventRow &row : rows)
        ClickHouseSchema::appendRow(row, &lines);
    ClickHouseHttp http({"kiv", QByteArray()});
    const ClickHouseEventStore::Options options = cluster.options(database);
    ClickHouseHttp with(options.credentials);
    ClickHouseHttp::Request request;
    request.server = options.server;
    ClickHouseSchema::Tables tables{database, options.cluster};
    request.query = ClickHouseSchema::insertEvents(tables);
    request.body = lines;
    request.settings = ClickHouseSchema::settings(tables);
    QByteArray answer;
    return !with.post(request, &answer).failed();
}

} // namespace

void tst_CollectorStore::clickHouseCopies_data()
{
    addClickHouseRows();
}

void tst_CollectorStore::clickHouseCopies()
{
    QFETCH(int, shards);
    ClickHouseCluster *cluster = clusterOf(shards);
    if (!cluster)
        QSKIP("clickhouse-server is not installed");
    // The name is kept, because two stores have to open the same database here.
    const QByteArray database = freshDatabase();
    QString error;
    std::unique_ptr<ClickHouseEventStore> first =
        ClickHouseEventStore::open(cluster->options(database), &error);
    QVERIFY2(first, qPrintable(error));
    const std::vector<EventRow> rows = session();
    std::vector<bool> inserted;
    QVERIFY(!first->write(rows, {}, &inserted).failed());
    QCOMPARE(inserted, std::vector<bool>(rows.size(), true));
    // Retries soon after: the writer's recent keys know them.
    QVERIFY(!first->write({rows[0], rows[0]}, {}, &inserted).failed());
    QCOMPARE(inserted, (std::vector<bool>{false, false}));
    // Another collector of the same store (or this one after a kill) asks the store.
    const std::unique_ptr<ClickHouseEventStore> second =
        ClickHouseEventStore::open(cluster->options(database), &error);
    QVERIFY2(second, qPrintable(error));
    EventRow another = rows.back();
    another.key = "key-another";
    QVERIFY(!second->write({rows[3], another}, {}, &inserted).failed());
    QCOMPARE(inserted, (std::vector<bool>{false, true}));
    // Copies that get in all the same (two collectors racing with one key) count once.
    QVERIFY(insertDirectly(*cluster, database, rows));
    const QByteArray events = database + ".events";
    // 15 rows from the first store, 1 from the second and 15 copies sent directly make 31. FINAL
    // has ClickHouse merge rows of one key while reading, which leaves 16.
    QCOMPARE(cluster->number("SELECT count() FROM " + events), qint64(2 * rows.size() + 1));
    QCOMPARE(cluster->number("SELECT count() FROM " + events + " FINAL"), qint64(rows.size() + 1));
    ResultTable table;
    QVERIFY(!second->ask({Question::Overview, "Atlas", D, D + 1, QString(), 10}, &table).failed());
    QCOMPARE(text(table),
             "day,active_installations,runs,first_starts,installs,updates,events\n"
                 + QString::number(D) + ",2,3,2,1,1,9\n" + QString::number(D + 1) + ",3,1,1,0,0,3");
    QVERIFY(!second->ask({Question::Products, QString(), 0, 0, QString(), 10}, &table).failed());
    // Skips the header and the Atlas line, which sorts before Borealis. Borealis has 2 events: its
    // row of the session and the one stored as key-another.
    QCOMPARE(text(table).section('\n', 2),
             "Borealis,2," + QString::number(D) + "," + QString::number(D));
    // The counts of the last second go in when a store closes.
    first.reset();
    HealthCounts counts;
    QVERIFY(!second->counts(&counts).failed());
    // 15 + 1 rows were accepted. The duplicates are rows[0] twice at the first store and rows[3]
    // at the second; the copies sent directly passed no store and aren't counted.
    QCOMPARE(counts.accepted, qint64(rows.size() + 1));
    QCOMPARE(counts.duplicates, qint64(3));
    if (shards > 1) {
        // Sharded by installation: each one's events on one shard only.
        const QByteArray perShard =
            "SELECT uniqExact(installation) FROM " + database + ".events_local";
        // If an installation had events on both shards, it would be counted once on each, and the
        // sum would exceed the number of the whole cluster.
        QCOMPARE(cluster->number(perShard, 1) + cluster->number(perShard, 2),
                 cluster->number("SELECT uniqExact(installation) FROM " + events));
        QVERIFY(cluster->number(perShard, 1) > 0 || cluster->number(perShard, 2) > 0);
    }
}

void tst_CollectorStore::clickHouseRetention_data()
{
    addClickHouseRows();
}

void tst_CollectorStore::clickHouseRetention()
{
    QFETCH(int, shards);
    ClickHouseCluster *cluster = clusterOf(shards);
    if (!cluster)
        QSKIP("clickhouse-server is not installed");
    const QByteArray database = freshDatabase();
    ClickHouseEventStore::Options options = cluster->options(database);
    // D is 2023-11-14: October goes whole; 2023-11-02 stays on disk with its month, uncounted.
    options.firstKeptDay = [] {
        return D;
    };
    QString error;
    const std::unique_ptr<ClickHouseEventStore> store = ClickHouseEventStore::open(options, &error);
    QVERIFY2(store, qPrintable(error));
    std::vector<bool> inserted;
    QVERIFY(!store
                 ->write({makeRow({D - 40, "Atlas", "1", i1, "File", "Open", "install", 1}, 1),
                          makeRow({D - 12, "Atlas", "1", i2, "File", "Open", "install", 1}, 2),
                          makeRow({D + 6, "Atlas", "1", i3, "File", "Open", "install", 1}, 3)},
                         {}, &inserted)
                 .failed());
    // Starts at -1, so a call that left it untouched couldn't pass for one that deleted 1 or 0.
    int deleted = -1;
    QVERIFY(!store->deleteBefore(D, 5000, &deleted).failed());
    QCOMPARE(deleted, 1);
    QVERIFY(!store->deleteBefore(D, 5000, &deleted).failed());
    QCOMPARE(deleted, 0);
    // Asked of the server directly, past the store's limit: the rows of 2 and 20 November are both
    // still on disk, while the question below counts just the later one.
    QCOMPARE(cluster->number("SELECT count() FROM " + database + ".events"), qint64(2));
    ResultTable table;
    QVERIFY(!store->ask({Question::Products, QString(), 0, 0, QString(), 10}, &table).failed());
    QCOMPARE(text(table),
             "product,events,first_day,last_day\nAtlas,1," + QString::number(D + 6) + ","
                 + QString::number(D + 6));
    // The range reaches back to D - 40, but i2 must not appear as first seen on 2 November, before
    // the limit. Only i3 is left, with no later events.
    QVERIFY(
        !store->ask({Question::Retention, "Atlas", D - 40, D + 6, QString(), 10}, &table).failed());
    QCOMPARE(text(table),
             "day,installations,returned_1,returned_7,returned_30\n" + QString::number(D + 6)
                 + ",1,0,0,0");
}

void tst_CollectorStore::clickHouseDown()
{
    // On the single server the one shard goes down and nothing answers. On two shards the second
    // goes down, so an insert can succeed on one part and fail on the other.
    for (ClickHouseCluster *cluster : {oneServer.get(), twoShards.get()}) {
        if (!cluster)
            QSKIP("clickhouse-server is not installed");
        const QByteArray database = freshDatabase();
        QString error;
        const std::unique_ptr<ClickHouseEventStore> store =
            ClickHouseEventStore::open(cluster->options(database), &error);
        QVERIFY2(store, qPrintable(error));
        // Installations enough that some land on every shard.
        std::vector<EventRow> rows;
        for (int i = 0; i < 16; ++i)
            rows.push_back(makeRow(
                {D, "Atlas", "1", "installation-" + QByteArray::number(i), "File", "Open"}, i));
        const int down = cluster->shards();
        QVERIFY(cluster->killShard(down));
        QElapsedTimer clock;
        clock.start();
        std::vector<bool> inserted;
        // A failure on one shard has to fail the whole write, so that the sender tries again.
        // Success would lose the rows meant for the dead shard.
        const StoreError failed = store->write(rows, {}, &inserted);
        QCOMPARE(failed.kind, StoreError::Unavailable);
        QCOMPARE(failed.retryAfterSeconds(), 1);
        QVERIFY2(clock.elapsed() < 5000 * TestEnvironment::timeScale(),
                 qPrintable(QString::number(clock.elapsed())));
        ResultTable table;
        // With a shard missing the answer would be too small, so the question fails instead of
        // giving part of the numbers.
        QVERIFY(store->ask({Question::Products, QString(), 0, 0, QString(), 10}, &table).failed());
        QVERIFY2(cluster->startShard(down, &error), qPrintable(error));
        // The retry goes in; a part the failed insert left on a live shard is not counted twice.
        QVERIFY(!store->write(rows, {}, &inserted).failed());
        const QByteArray events = database + ".events";
        QCOMPARE(cluster->number("SELECT count() FROM " + events + " FINAL"), qint64(16));
        QCOMPARE(cluster->number("SELECT uniqExact(key) FROM " + events), qint64(16));
    }
}

void tst_CollectorStore::clickHouseOpenRefuses_data()
{
    QTest::addColumn<QByteArray>("setup");
    QTest::addColumn<QString>("error");

    QTest::newRow("wrong password") << QByteArray("password") << "user or password";
    QTest::newRow("a cluster the servers do not know")
        << QByteArray("cluster") << "knows no cluster \"nowhere\"";
    QTest::newRow("not every shard named") << QByteArray("shards") << "has 2 shards";
    QTest::newRow("another program's table")
        << QByteArray("table") << "not a kivcollect store of this version";
    QTest::newRow("no store to read") << QByteArray("read") << "there is no store at";
    QTest::newRow("no server") << QByteArray("server") << "cannot be reached";
}

void tst_CollectorStore::clickHouseOpenRefuses()
{
    QFETCH(QByteArray, setup);
    QFETCH(QString, error);
    // All cases use the cluster of two, since leaving out a shard and spoiling only the second
    // need more than one.
    if (!twoShards)
        QSKIP("clickhouse-server is not installed");
    const QByteArray database = freshDatabase();
    ClickHouseEventStore::Options options = twoShards->options(database);
    if (setup == "password") {
        options.credentials.password = "not-the-password";
    } else if (setup == "cluster") {
        options.cluster = "nowhere";
    } else if (setup == "shards") {
        // One of the two shards is left unnamed, while the servers know the cluster with both; the
        // message has to give their number.
        options.shards.removeLast();
    } else if (setup == "table") {
        twoShards->query("CREATE DATABASE " + database, 2);
        // A table with the store's name but other columns, made on the second shard alone. A check
        // that looked no further than the first shard would miss it.
        twoShards->query("CREATE TABLE " + database
                             + ".events_local (id UInt64) ENGINE = MergeTree ORDER BY id",
                         2);
    } else if (setup == "read") {
        // Nothing has created this database yet, and opening it for reading must not do so.
        options.readOnly = true;
    } else if (setup == "server") {
        // A port no server listens on: the one a listener just gave back.
        QTcpServer free;
        // Without a port number the system picks a free one. It is closed again before the store
        // tries it, so the connection is refused at once. Both the server and the first shard have
        // to point there, or the store could still find a live address.
        free.listen(QHostAddress::LocalHost);
        options.server = "http://127.0.0.1:" + QByteArray::number(free.serverPort());
        free.close();
        options.shards.first() = options.server;
    }
    QString message;
    QVERIFY(!ClickHouseEventStore::open(options, &message));
    QVERIFY2(message.contains(error), qPrintable(message));
    // Error texts end up in logs, so the password must not be repeated in them. The check runs in
    // every row, though only the "wrong password" case sets this one.
    QVERIFY2(!message.contains("not-the-password"), qPrintable(message));
}

// Uses QCoreApplication instead of a GUI application, so the tests run without a display.
QTEST_GUILESS_MAIN(tst_CollectorStore)
#include "tst_collectorstore.moc"
