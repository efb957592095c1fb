/*
 * Puts an Outbox, the SQLite file that holds requests until they are delivered, through storing,
 * claiming, settling, evicting, expiring and the handling of files it cannot use. Each test starts
 * with a fresh temporary folder, an outbox opened for delivery and one fixed time, now; waits and
 * ages are made by adding to or subtracting from that time, not by sleeping. Entries go in through
 * put() or store(), are leased to an owner by claim() within a transaction, and are let go by
 * settle() or releaseLeases(). Results are read back as the bodies a claim returns, in order, and
 * as totals whose counters have to add up. Old, foreign and damaged files are made with plain
 * SQLite or QFile calls and then opened through Outbox.
 */
#include "deliveryrules.h"
#include "outbox.h"
#include "outboxclock.h"
#include "outboxfile.h"
#include "wallclock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Ambervane;

namespace {

const QByteArray report("sendReportJson");
const QByteArray ga4("sendGa4Hit");
const QByteArray ga3("sendGa3Event");
const QByteArray app("Molvera/Notes");
// Owner names under which claims take their leases. Two are needed to show what one sender may
// take while the other holds an entry; the settle() helper below always acts as me.
const QByteArray me("100-mine");
const QByteArray other("200-other");
// Times passed to the outbox are in microseconds, so 5 * second is 5,000,000.
constexpr qint64 second = 1000 * 1000;

// Each operation gets a URL of its own, so two operations differ in both parts of their lanes. The
// outbox only stores the URL; nothing in these tests connects to it.
QByteArray urlOf(const QByteArray &operation)
{
    return "http://127.0.0.1:9/" + operation;
}

// An empty url stands for the operation's default one. laneOf() fills in the same default, and the
// two must agree: a lane is matched by application, operation and URL, and an entry stored under
// another URL would not be found by the claim.
OutboxEntry entry(const QByteArray &operation, const QByteArray &body,
                  const QByteArray &url = QByteArray())
{
    OutboxEntry made = OutboxEntry::make(operation, url.isEmpty() ? urlOf(operation) : url,
                                         "application/json", body);
    // make() is not given the application, so it is set afterwards; tests that need another one,
    // or none, overwrite it before storing.
    made.application = app;
    return made;
}

OutboxLane laneOf(const QByteArray &operation, const QByteArray &url = QByteArray())
{
    return {app, operation, url.isEmpty() ? urlOf(operation) : url};
}

// Keeps the order of the entries, so comparing the result checks the order of a claim as well as
// its content.
QByteArrayList bodies(const QVector<OutboxEntry> &entries)
{
    QByteArrayList result;
    for (const OutboxEntry &e : entries)
        result.append(e.body);
    return result;
}

// Claims in a transaction of its own, as the sender does.
QVector<OutboxEntry> claim(Outbox &outbox, const OutboxLane &lane, const QByteArray &owner,
                           qint64 nowUs, qint64 dueByUs, int most = 16)
{
    // Callers in this file pass the same value for nowUs and dueByUs, so an entry counts as due
    // only when its next try lies at or before the moment of the claim.
    if (!outbox.begin())
        return {};
    QVector<OutboxEntry> claimed = outbox.claim(lane, owner, nowUs, dueByUs, most);
    // Entries are handed back only once the commit has succeeded, since the leases taken on them
    // do not hold before that.
    return outbox.commit() ? claimed : QVector<OutboxEntry>();
}

// Settles one claimed entry as me in a transaction of its own. The entry is named by both its seq
// and its id, taken from the claimed copy; the copy made before storing is not used for this.
bool settle(Outbox &outbox, const OutboxEntry &entry, Outbox::Settlement::Kind kind,
            qint64 nextAttemptUs = 0)
{
    Outbox::Settlement settlement;
    settlement.kind = kind;
    settlement.seq = entry.seq;
    settlement.id = entry.id;
    settlement.nextAttemptUs = nextAttemptUs;
    // The same error text goes along with each kind of settlement, so settlements() can tell which
    // kinds note it: Rejected and Retry do, the others leave the last error empty.
    settlement.error = "sendReportJson: HTTP 503";
    // The steps run left to right and stop at the first that fails, so nothing is committed after
    // a failed settle.
    return outbox.begin() && outbox.settle(settlement, me) && outbox.commit();
}

Outbox::Totals totalsOf(Outbox &outbox)
{
    Outbox::Totals totals;
    outbox.totals(&totals);
    return totals;
}

// The rule the counters keep: each entry ever stored is either still held or counted once under
// the reason it left. In countsAcrossEmptying() the last state is 6 stored = 2 delivered + 1
// rejected + 1 evicted + 2 held, with nothing expired or orphaned.
bool countersBalance(const Outbox::Totals &t)
{
    return t.stored == t.delivered + t.rejected + t.expired + t.evicted + t.orphaned + t.entries;
}

// A file that cannot be opened reads as empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The tables of the first version of the outbox, as its files hold them.
const char *const firstVersion = R"(
CREATE TABLE entries (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, operation TEXT NOT NULL,
    url TEXT NOT NULL, content_type TEXT NOT NULL, body BLOB NOT NULL, size INTEGER NOT NULL,
    created_us INTEGER NOT NULL, stored_total INTEGER NOT NULL, bytes_total INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0, next_attempt_us INTEGER NOT NULL DEFAULT 0,
    lease_owner TEXT, lease_until_us INTEGER NOT NULL DEFAULT 0);
CREATE INDEX entries_by_operation ON entries (operation, seq);
CREATE TABLE totals (only INTEGER PRIMARY KEY CHECK (only = 1),
    removed INTEGER NOT NULL DEFAULT 0, removed_bytes INTEGER NOT NULL DEFAULT 0,
    stored_floor INTEGER NOT NULL DEFAULT 0, bytes_floor INTEGER NOT NULL DEFAULT 0,
    delivered INTEGER NOT NULL DEFAULT 0, rejected INTEGER NOT NULL DEFAULT 0,
    expired INTEGER NOT NULL DEFAULT 0, evicted INTEGER NOT NULL DEFAULT 0, last_error TEXT,
    last_error_us INTEGER, last_delivery_us INTEGER);
INSERT INTO totals (only, delivered, removed) VALUES (1, 5, 5);
CREATE TRIGGER entries_removed AFTER DELETE ON entries BEGIN
    UPDATE totals SET removed = removed + 1, removed_bytes = removed_bytes + OLD.size,
        stored_floor = max(stored_floor, OLD.stored_total),
        bytes_floor = max(bytes_floor, OLD.bytes_total) WHERE only = 1;
END;
INSERT INTO entries (id, operation, url, content_type, body, size, created_us, stored_total,
    bytes_total) VALUES ('0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b', 'sendReportJson',
    'http://127.0.0.1:9/sendReportJson', 'application/json', '{"old":1}', 50, %1, 6, 50);
PRAGMA user_version = 1;
)";

// What the ambervane categories said while a Listening lived.
struct Said
{
    QByteArray category;
    QtMsgType type;
    QString text;
};
// Kept at namespace level because a Qt message handler is a plain function and has no object to
// keep its lines in. Each new Listening empties it.
QList<Said> said;

// Only the ambervane categories are kept. Messages of other categories are dropped while this
// handler is installed; they are not passed on to the one before it.
void keepSaid(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QByteArray(context.category).startsWith("ambervane"))
        said.append({QByteArray(context.category), type, text});
}

// Keeps what the ambervane categories say under the logging rules given (empty: the defaults),
// while it lives.
class Listening
{
public:
    // The handler goes in first, in the initialiser, then the old lines are dropped and the rules
    // set, so the list holds only what is said from here on.
    explicit Listening(const QString &rules)
        : previous(qInstallMessageHandler(keepSaid))
    {
        said.clear();
        QLoggingCategory::setFilterRules(rules);
    }
    // Being an object on the stack, it also puts things back when a failed check leaves the test
    // early, so the next test starts with Qt's own handler and rules. The rules are cleared, not
    // set to what an earlier call gave.
    ~Listening()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous);
    }
    // A copy would put the previous handler back twice, the first time while the other object
    // still listens.
    Listening(const Listening &) = delete;
    Listening &operator=(const Listening &) = delete;

    // The debug lines of ambervane.outbox, and everything said at all.
    QStringList outboxDebug() const
    {
        QStringList lines;
        for (const Said &line : said) {
            if (line.category == "ambervane.outbox" && line.type == QtDebugMsg)
                lines.append(line.text);
        }
        return lines;
    }
    // Each line carries its category, so a failure message shows who spoke.
    QStringList all() const
    {
        QStringList lines;
        for (const Said &line : said)
            lines.append(QString::fromLatin1(line.category) + QLatin1String(": ") + line.text);
        return lines;
    }

private:
    QtMessageHandler previous;
};

// A file SQLite's header says is a database that SQLite cannot read: the page size in the
// header is not one SQLite knows.
QByteArray notADatabase()
{
    QByteArray file(4096, '\0');
    // The length of 16 is given because the header's text ends in a NUL that belongs to it.
    file.replace(0, 16, QByteArray("SQLite format 3\0", 16));
    // The page size is a big-endian pair of bytes at 16 and 17, here 0x0003, that is 3. SQLite
    // takes only powers of two from 512 up.
    file[16] = 0;
    file[17] = 3;
    // Setting the lowest of the four bytes gives version 2, the one this outbox writes, so the
    // check of the header finds nothing wrong and the file goes on to SQLite.
    file[63] = 2; // user_version, big-endian at 60
    file[100] = 0x0d;
    return file;
}

// A database of this outbox's version whose first page, the schema's b-tree, is overwritten.
QByteArray damagedSchema(const QString &scratch)
{
    // SQLite makes the file itself, so its header is in order and names version 2; only what
    // follows the header is spoiled afterwards.
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(scratch).constData(), &db);
    sqlite3_exec(db, "CREATE TABLE entries (x); PRAGMA user_version = 2;", nullptr, nullptr,
                 nullptr);
    // Closed before the file is read, so that the bytes read are the finished database.
    sqlite3_close(db);
    QByteArray file = readAll(scratch);
    // The file header takes the first 100 bytes of page one and is kept; the other 3996 bytes of
    // the page become 0xff. A shorter file is left alone, as the replacement would otherwise make
    // it longer.
    if (file.size() >= 4096)
        file.replace(100, 4096 - 100, QByteArray(4096 - 100, '\xff'));
    return file;
}

} // namespace

// The outbox file on its own: what is stored, claimed, settled, evicted and expired, its
// lanes and batches, its time, and what happens to a file that holds no outbox or a damaged one.
class tst_Outbox : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each test function and around each row of one with
    // data, so no row sees what another stored.
    void init();
    void cleanup();

    void storeAndClaim();
    void countsAcrossEmptying();
    void leases_data();
    void leases();
    void failedHeadHoldsItsLaneOnly();
    void settlements_data();
    void settlements();
    void releaseGoneOwners();
    void eviction_data();
    void eviction();
    void fairEviction_data();
    void fairEviction();
    void evictionVictim_data();
    void evictionVictim();
    void expiry_data();
    void expiry();
    void batches();
    void lanesOfAnApplication();
    void clockAcrossRuns();
    void resumedClock_data();
    void resumedClock();
    void notAnOutbox_data();
    void notAnOutbox();
    void upgradeFromFirstVersion();
    void damagedInTheMiddle();
    void unreadableModeReset();
    void fileSettings();
    void privateFiles_data();
    void privateFiles();
    void asideName();
    void failureSaysSqliteReason_data();
    void failureSaysSqliteReason();
    void debugLines_data();
    void debugLines();

private:
    // The box folder is not made by the tests: opening the outbox for storing has to make it.
    QString path() const { return dir->filePath(QStringLiteral("box/outbox.sqlite")); }
    // Stores one entry at the fixed time now, through the connection opened for delivery. Returns
    // what store() says, so calls are wrapped in QVERIFY.
    bool put(const OutboxEntry &e, const OutboxLimits &limits = OutboxLimits())
    {
        return outbox.store({e}, limits, now);
    }
    // Stores with a time of storing other than now, which is how expiry() gets an old entry
    // without waiting.
    bool putAt(const OutboxEntry &e, qint64 atUs)
    {
        return outbox.store({e}, OutboxLimits(), atUs);
    }

    // Declared before the outbox and therefore destroyed after it, so the folder outlives the
    // connection to the file in it.
    std::unique_ptr<QTemporaryDir> dir;
    Outbox outbox;
    // Read once in init() and then left as it is, so that sums such as now + 5 * second are exact
    // within a test.
    qint64 now = 0;
};

void tst_Outbox::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    {
        // Made by a store: a sender never makes the file.
        Outbox maker;
        // Opening for delivery fails when there is no file and leaves none behind. The same object
        // is then opened for storing, so a failed open must leave it fit for another try.
        QVERIFY(!maker.open(path(), Outbox::Purpose::Deliver));
        QVERIFY(!QFile::exists(path()));
        QVERIFY(maker.open(path(), Outbox::Purpose::Store));
    }
    // Opened again only after the maker has gone out of scope, so each test begins with one
    // connection.
    QVERIFY(outbox.open(path(), Outbox::Purpose::Deliver));
    now = WallClock::nowUs();
}

void tst_Outbox::cleanup()
{
    // The connection is closed before the folder goes, so SQLite does not hold files that are
    // being deleted.
    outbox.close();
    dir.reset();
}

void tst_Outbox::storeAndClaim()
{
    // Bodies are bytes: a NUL and invalid UTF-8 come back as they went in.
    const QByteArray binary("{\"a\":\"\0\xff\"}", 11);
    // The four entries lie in the order report, GA4, report, report, so a claim of the report lane
    // has to step over the GA4 hit between them.
    const OutboxEntry first = entry(report, binary);
    const QVector<OutboxEntry> made{first, entry(ga4, "g1"), entry(report, "r2"),
                                    entry(report, "r3")};
    qint64 bytes = 0;
    for (const OutboxEntry &e : made) {
        QVERIFY(put(e));
        // The expected total is the sum of OutboxEntry::size(), the measure the outbox counts by,
        // and not of the body lengths.
        bytes += e.size();
    }

    // Room for two, so the third report stays free and can show below that another sender gets
    // just what is left.
    const QVector<OutboxEntry> claimed = claim(outbox, laneOf(report), me, now, now, 2);
    QCOMPARE(bodies(claimed), (QByteArrayList{binary, "r2"}));
    const OutboxEntry &back = claimed.first();
    QCOMPARE(back.id, first.id);
    QCOMPARE(back.application, app);
    QCOMPARE(back.operation, report);
    QCOMPARE(back.url, first.url);
    QCOMPARE(back.contentType, QByteArray("application/json"));
    QCOMPARE(back.createdUs, first.createdUs);
    // storedUs is the time handed to store(), while createdUs comes from the entry itself; they
    // are checked apart because ages count from the storing.
    QCOMPARE(back.storedUs, now);
    QCOMPARE(back.attempts, 0);
    QVERIFY(back.batch.isEmpty());
    // seq grows with each entry stored and gives the order in which a lane is claimed.
    QVERIFY(back.seq < claimed.at(1).seq);

    // Another sender gets the rest, and nothing of the other operation.
    QCOMPARE(bodies(claim(outbox, laneOf(report), other, now, now)), QByteArrayList{"r3"});
    QCOMPARE(bodies(claim(outbox, laneOf(ga4), other, now, now)), QByteArrayList{"g1"});

    // All four entries are leased by now and still count as held: a claim only lends them, and
    // only a settlement, an eviction or an expiry takes them out.
    const Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(4));
    QCOMPARE(totals.stored, qint64(4));
    QCOMPARE(totals.bytes, bytes);
    QVERIFY(countersBalance(totals));

    // Several entries stored in one transaction count alike.
    QVERIFY(outbox.store({entry(ga3, "x"), entry(ga3, "y")}, OutboxLimits(), now));
    QCOMPARE(totalsOf(outbox).stored, qint64(6));
    QCOMPARE(bodies(claim(outbox, laneOf(ga3), me, now, now)), (QByteArrayList{"x", "y"}));
}

void tst_Outbox::countsAcrossEmptying()
{
    // What is held and what was ever stored stay right when the newest entry goes first, when
    // the outbox is emptied, and when it fills again: stores write only the entry itself.
    QVector<OutboxEntry> made;
    for (const char *body : {"a", "bb", "ccc"}) {
        made.append(entry(report, body));
        QVERIFY(put(made.last()));
    }
    const QVector<OutboxEntry> claimed = claim(outbox, laneOf(report), me, now, now);
    QCOMPARE(claimed.size(), 3);
    // The newest of the three goes first. The number ever stored must stay 3 although the entry
    // with the highest seq is no longer there to tell it.
    QVERIFY(settle(outbox, claimed.at(2), Outbox::Settlement::Delivered));
    Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(2));
    QCOMPARE(totals.bytes, made.at(0).size() + made.at(1).size());
    QCOMPARE(totals.stored, qint64(3));

    QVERIFY(settle(outbox, claimed.at(0), Outbox::Settlement::Delivered));
    QVERIFY(settle(outbox, claimed.at(1), Outbox::Settlement::Rejected));
    totals = totalsOf(outbox);
    // With no entry left, the count of 3 stored has to come from what the file keeps beside its
    // entries.
    QCOMPARE(totals.entries, qint64(0));
    QCOMPARE(totals.bytes, qint64(0));
    QCOMPARE(totals.stored, qint64(3));

    const OutboxEntry later = entry(ga4, "dddd");
    QVERIFY(put(later));
    totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(1));
    QCOMPARE(totals.bytes, later.size());
    QCOMPARE(totals.stored, qint64(4));
    QCOMPARE(totals.delivered, qint64(2));
    QCOMPARE(totals.rejected, qint64(1));
    QVERIFY(countersBalance(totals));
    // The bounds see the same counts.
    OutboxLimits two;
    // One entry is held here. Storing "e" makes two, which is within the bound; storing "f" would
    // make three, so the oldest, "dddd", is evicted. Four stored before and two now make six.
    two.maxEntries = 2;
    QVERIFY(put(entry(ga4, "e"), two));
    QVERIFY(put(entry(ga4, "f"), two));
    totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(2));
    QCOMPARE(totals.evicted, qint64(1));
    QCOMPARE(totals.stored, qint64(6));
    QVERIFY(countersBalance(totals));
}

void tst_Outbox::leases_data()
{
    QTest::addColumn<QByteArray>("holder"); // who claimed the first entry
    QTest::addColumn<qint64>("laterUs"); // when the second claim comes
    QTest::addColumn<QByteArrayList>("mine");

    // The rule is given in milliseconds and the test counts in microseconds.
    const qint64 lease = DeliveryRules::leaseMs * 1000;
    // An entry leased by another sender is passed over and the one behind it is handed out, unlike
    // an entry waiting for its next try, which holds up its whole lane.
    QTest::newRow("leased by another") << other << second << QByteArrayList{"b"};
    // The second claim comes one second after the lease has ended, so the first entry is free
    // again and comes back in its old place, before "b".
    QTest::newRow("another's lease ran out") << other << lease + second << QByteArrayList{"a", "b"};
    // A sender's own lease is no bar to itself: it gets the entry again along with the rest.
    QTest::newRow("leased by this sender") << me << second << QByteArrayList{"a", "b"};
}

void tst_Outbox::leases()
{
    QFETCH(QByteArray, holder);
    QFETCH(qint64, laterUs);
    QFETCH(QByteArrayList, mine);

    QVERIFY(put(entry(report, "a")));
    QVERIFY(put(entry(report, "b")));
    // Room for one leaves "b" without a lease, so the second claim depends only on the lease on
    // "a".
    QCOMPARE(bodies(claim(outbox, laneOf(report), holder, now, now, 1)), QByteArrayList{"a"});
    QCOMPARE(bodies(claim(outbox, laneOf(report), me, now + laterUs, now + laterUs)), mine);
}

void tst_Outbox::failedHeadHoldsItsLaneOnly()
{
    // Nothing of a lane passes its oldest entry while that waits for its next try, so the order
    // holds and a failing server gets one request per wait; the same operation's entries for
    // another URL go on.
    const QByteArray live = "http://127.0.0.1:10/live";
    QVERIFY(put(entry(report, "a")));
    QVERIFY(put(entry(report, "b")));
    QVERIFY(put(entry(report, "elsewhere", live)));
    QVERIFY(put(entry(ga4, "g")));
    // Only "a" is claimed, so "b" is free all the time. When the claims below come back empty, it
    // is the wait of "a" that holds "b" back and not a lease.
    const QVector<OutboxEntry> first = claim(outbox, laneOf(report), me, now, now, 1);
    QCOMPARE(first.size(), 1);
    QVERIFY(settle(outbox, first.first(), Outbox::Settlement::Retry, now + 5 * second));

    QVERIFY(claim(outbox, laneOf(report), me, now + second, now + second).isEmpty());
    QVERIFY(claim(outbox, laneOf(report), other, now + second, now + second).isEmpty());
    // The head is asked for as another sender, which learns the same time of the next try: the
    // wait belongs to the entry, not to the sender that failed.
    const Outbox::Head head = outbox.head(laneOf(report), other, now + second);
    QVERIFY(head.exists);
    QCOMPARE(head.nextAttemptUs, now + 5 * second);
    QCOMPARE(bodies(claim(outbox, laneOf(ga4), me, now + second, now + second)),
             QByteArrayList{"g"});
    QCOMPARE(bodies(claim(outbox, laneOf(report, live), me, now + second, now + second)),
             QByteArrayList{"elsewhere"});

    // Due, or a sender that starts afresh: the same order, with the failure counted.
    const QVector<OutboxEntry> again =
        claim(outbox, laneOf(report), me, now + 6 * second, now + 6 * second);
    // The claim comes at 6 seconds, past the next try at 5, so "a" is due and "b" follows it.
    QCOMPARE(bodies(again), (QByteArrayList{"a", "b"}));
    QCOMPARE(again.first().attempts, 1);
    QCOMPARE(again.first().id, first.first().id);

    // Once the entry that failed is gone, its backoff is gone with it.
    QVERIFY(settle(outbox, again.at(0), Outbox::Settlement::Retry, now + 60 * second));
    QVERIFY(settle(outbox, again.at(1), Outbox::Settlement::Release));
    QVERIFY(outbox.begin());
    Outbox::Settlement delivered;
    delivered.kind = Outbox::Settlement::Delivered;
    delivered.seq = again.at(0).seq;
    delivered.id = again.at(0).id;
    // Settled by hand because the helper always acts as me. A sender whose lease has gone can
    // still report a delivery: "a" leaves the outbox although it was waiting for another try.
    QVERIFY(outbox.settle(delivered, other));
    QVERIFY(outbox.commit());
    const Outbox::Head next = outbox.head(laneOf(report), me, now + 7 * second);
    QVERIFY(next.exists);
    // At 7 seconds "b" is the head. It has no wait of its own, so the 60 seconds set for "a" must
    // not show here.
    QCOMPARE(next.nextAttemptUs, qint64(0));
}

void tst_Outbox::settlements_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<qint64>("delivered");
    QTest::addColumn<qint64>("rejected");
    QTest::addColumn<qint64>("orphaned");
    QTest::addColumn<int>("attempts"); // when kept
    QTest::addColumn<bool>("error"); // the last error noted

    QTest::newRow("delivered") << int(Outbox::Settlement::Delivered) << false << qint64(1)
                               << qint64(0) << qint64(0) << 0 << false;
    QTest::newRow("rejected") << int(Outbox::Settlement::Rejected) << false << qint64(0)
                              << qint64(1) << qint64(0) << 0 << true;
    // A retry keeps the entry, counts one attempt and notes the error; a release below keeps it
    // too but counts no attempt, since nothing was tried.
    QTest::newRow("retry") << int(Outbox::Settlement::Retry) << true << qint64(0) << qint64(0)
                           << qint64(0) << 1 << true;
    QTest::newRow("released") << int(Outbox::Settlement::Release) << true << qint64(0) << qint64(0)
                              << qint64(0) << 0 << false;
    // An orphaned entry leaves under a counter of its own, apart from the rejected ones, and notes
    // no error.
    QTest::newRow("orphaned") << int(Outbox::Settlement::Orphaned) << false << qint64(0)
                              << qint64(0) << qint64(1) << 0 << false;
}

void tst_Outbox::settlements()
{
    QFETCH(int, kind);
    QFETCH(bool, kept);
    QFETCH(qint64, delivered);
    QFETCH(qint64, rejected);
    QFETCH(qint64, orphaned);
    QFETCH(int, attempts);
    QFETCH(bool, error);

    QVERIFY(put(entry(report, "a")));
    const QVector<OutboxEntry> claimed = claim(outbox, laneOf(report), me, now, now);
    QCOMPARE(claimed.size(), 1);
    // Taken afresh, not from now: lastDeliveryUs is read from the wall clock at the settlement,
    // and only a time taken just before can be its lower bound.
    const qint64 before = WallClock::nowUs();
    // The next try is set to now, so a retried entry is due at once and the claim below gets it
    // without moving the time.
    QVERIFY(settle(outbox, claimed.first(), Outbox::Settlement::Kind(kind), now));

    const Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(kept ? 1 : 0));
    QCOMPARE(totals.delivered, delivered);
    QCOMPARE(totals.rejected, rejected);
    QCOMPARE(totals.orphaned, orphaned);
    QCOMPARE(totals.lastError, error ? QByteArray("sendReportJson: HTTP 503") : QByteArray());
    // When it was delivered, on the wall clock, for the reports.
    QVERIFY(delivered ? totals.lastDeliveryUs >= before : totals.lastDeliveryUs == 0);
    QVERIFY(countersBalance(totals));
    if (kept) {
        // Free for any sender again.
        const QVector<OutboxEntry> again = claim(outbox, laneOf(report), other, now, now);
        QCOMPARE(again.size(), 1);
        QCOMPARE(again.first().attempts, attempts);
    }
}

void tst_Outbox::releaseGoneOwners()
{
    QVERIFY(put(entry(report, "a")));
    QVERIFY(put(entry(report, "b")));
    QVERIFY(put(entry(report, "c")));
    const QByteArray gone("300-gone");
    // "a" goes to the owner that is gone. The next claim steps over it and takes "b", and "c"
    // stays free.
    QCOMPARE(claim(outbox, laneOf(report), gone, now, now, 1).size(), 1);
    QCOMPARE(claim(outbox, laneOf(report), other, now, now, 1).size(), 1);

    QByteArrayList asked;
    // The function is asked about each owner that holds a lease and says whether it is gone. The
    // leases of those it names end at once, without waiting for them to run out.
    QVERIFY(outbox.releaseLeasesOf(
        [&](const QByteArray &owner) {
            asked.append(owner);
            return owner == gone;
        },
        now));
    // The order in which owners are asked is not promised, so the names are sorted. The list also
    // shows that each was asked just once.
    std::sort(asked.begin(), asked.end());
    QCOMPARE(asked, (QByteArrayList{other, gone}));
    // "b" is missing because its owner is still there and its lease holds.
    QCOMPARE(bodies(claim(outbox, laneOf(report), me, now, now)), (QByteArrayList{"a", "c"}));
}

void tst_Outbox::eviction_data()
{
    QTest::addColumn<qint64>("maxEntries");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QList<int>>("sizes"); // body sizes, stored in this order
    QTest::addColumn<QList<int>>("kept"); // indexes into sizes

    const qint64 mib = 1024 * 1024;
    // 307,200 bytes: three of them fit in a MiB of 1,048,576 bytes, a fourth does not.
    const int big = 300 * 1024;
    QTest::newRow("under both bounds")
        << qint64(5) << mib << QList<int>{10, 10, 10} << QList<int>{0, 1, 2};
    QTest::newRow("by count, oldest first")
        << qint64(3) << 16 * mib << QList<int>{10, 10, 10, 10, 10} << QList<int>{2, 3, 4};
    // The fourth big body would bring the total to at least 1,228,800 bytes, so index 0 goes. The
    // last, small one then fits without another eviction.
    QTest::newRow("by bytes, oldest first")
        << qint64(100) << mib << QList<int>{big, big, big, big, 10} << QList<int>{1, 2, 3, 4};
    // The last body takes all but about 2000 bytes of the bound. The three big ones have to go one
    // after the other, and the two small ones fit in what is left beside it.
    QTest::newRow("a large one pushes out the oldest until it fits")
        << qint64(100) << mib << QList<int>{big, big, big, 10, 10, mib - 2000}
        << QList<int>{3, 4, 5};
}

void tst_Outbox::eviction()
{
    QFETCH(qint64, maxEntries);
    QFETCH(qint64, maxBytes);
    QFETCH(QList<int>, sizes);
    QFETCH(QList<int>, kept);

    OutboxLimits limits;
    limits.maxEntries = maxEntries;
    limits.maxBytes = maxBytes;
    QByteArrayList stored;
    for (int i = 0; i < sizes.size(); ++i) {
        // The index in front makes bodies of equal size tell apart, so the claim at the end shows
        // which entries were kept.
        const QByteArray body = QByteArray::number(i) + ':' + QByteArray(sizes.at(i), 'x');
        stored.append(body);
        QVERIFY(put(entry(report, body), limits));
        // Checked after each store and not only at the end: the bounds hold as soon as store()
        // returns.
        QVERIFY(totalsOf(outbox).entries <= maxEntries);
        QVERIFY(totalsOf(outbox).bytes <= maxBytes);
    }

    QByteArrayList expected;
    for (const int index : kept)
        expected.append(stored.at(index));
    // The room for 100 is more than any row keeps, so the claim shows the whole content.
    QCOMPARE(bodies(claim(outbox, laneOf(report), me, now, now, 100)), expected);
    const Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.evicted, qint64(sizes.size() - kept.size()));
    QVERIFY(countersBalance(totals));
}

void tst_Outbox::fairEviction_data()
{
    QTest::addColumn<QByteArray>("flooding"); // stored many times after one of each
    QTest::addColumn<bool>("otherStoreBetween"); // another connection stores meanwhile

    QTest::newRow("GA4 floods") << ga4 << false;
    QTest::newRow("the own report floods") << report << false;
    QTest::newRow("GA4 floods, another process stores too") << ga4 << true;
}

void tst_Outbox::fairEviction()
{
    // When full, the operation holding the most gives up its oldest first: one backend's flood
    // never empties another's queue.
    QFETCH(QByteArray, flooding);
    QFETCH(bool, otherStoreBetween);
    OutboxLimits limits;
    // The flood of 300 is ten times the bound, so eviction goes on for nearly all of the loop.
    limits.maxEntries = 30;
    Outbox store;
    QVERIFY(store.open(path(), Outbox::Purpose::Store));
    // One entry of each operation goes in first. These are the oldest of all, and plain
    // oldest-first eviction would remove them at once.
    QVERIFY(
        store.store({entry(ga3, ga3 + "-0"), entry(ga4, ga4 + "-0"), entry(report, report + "-0")},
                    limits, now));
    for (int i = 1; i <= 300; ++i) {
        QVERIFY(
            store.store({entry(flooding, flooding + '-' + QByteArray::number(i))}, limits, now));
        // At each fiftieth step the test's own connection stores as well, six times in all, so the
        // counts by which the first connection picks its victim must take in entries it did not
        // store. The end state is 7 GA3 events, 1 report and 22 GA4 hits, which makes 30.
        if (otherStoreBetween && i % 50 == 0)
            QVERIFY(put(entry(ga3, ga3 + "-" + QByteArray::number(i)), limits));
    }
    const Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(30));
    QVERIFY(countersBalance(totals));
    for (const QByteArray &operation : {ga3, ga4, report}) {
        const QVector<OutboxEntry> kept = claim(outbox, laneOf(operation), me, now, now, 100);
        // An empty lane has to fail here, before first() or last() is called on it.
        QVERIFY2(!kept.isEmpty(), operation.constData());
        // An operation that did not flood still has its very first entry, so nothing of it was
        // evicted.
        if (operation != flooding)
            QCOMPARE(kept.first().body, operation + "-0");
        else
            QCOMPARE(kept.last().body, flooding + "-300"); // the newest of the flood is kept
    }
}

void tst_Outbox::evictionVictim_data()
{
    using Counts = QHash<QByteArray, QPair<qint64, qint64>>;
    QTest::addColumn<Counts>("counts");
    QTest::addColumn<QByteArray>("victim");

    // Each pair holds the number of entries and the position of the oldest. GA4 has nine entries
    // against five and three.
    QTest::newRow("the one holding the most")
        << Counts{{ga3, {3, 1}}, {ga4, {9, 2}}, {report, {5, 3}}} << ga4;
    // GA3 and GA4 both hold five. The oldest of GA4 is at 2 and that of GA3 at 7, so GA4 gives
    // way; the report at 1 is older still but holds only one entry.
    QTest::newRow("a tie: the older oldest")
        << Counts{{ga3, {5, 7}}, {ga4, {5, 2}}, {report, {1, 1}}} << ga4;
    QTest::newRow("one operation only") << Counts{{report, {2, 8}}} << report;
    // An operation with a count of zero has nothing to give up and is never named, whatever its
    // position says.
    QTest::newRow("none left") << Counts{{report, {0, 8}}} << QByteArray();
    QTest::newRow("nothing") << Counts{} << QByteArray();
}

void tst_Outbox::evictionVictim()
{
    using Counts = QHash<QByteArray, QPair<qint64, qint64>>;
    // QFETCH is a macro, and the comma inside the QPair type would split it into too many
    // arguments, hence the alias.
    QFETCH(Counts, counts);
    QFETCH(QByteArray, victim);
    QCOMPARE(Outbox::evictionVictim(counts), victim);
}

void tst_Outbox::expiry_data()
{
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<qint64>("ageHours");
    QTest::addColumn<bool>("expired");

    // The limit for GA3 events lies between the two rows, 71 and 73 hours; for reports it lies
    // between 29 and 31 days.
    QTest::newRow("GA3 event, 71 h") << ga3 << qint64(71) << false;
    QTest::newRow("GA3 event, 73 h") << ga3 << qint64(73) << true;
    QTest::newRow("GA4 hit, 73 h") << ga4 << qint64(73) << true;
    QTest::newRow("report, 73 h") << report << qint64(73) << false;
    QTest::newRow("report, 29 days") << report << qint64(29 * 24) << false;
    QTest::newRow("report, 31 days") << report << qint64(31 * 24) << true;
    // An operation unknown to this code still expires, so its entries do not stay in the file for
    // good.
    QTest::newRow("unknown operation, 31 days")
        << QByteArray("laterOperation") << qint64(31 * 24) << true;
}

void tst_Outbox::expiry()
{
    // Ages count in outbox time, from the storing.
    QFETCH(QByteArray, operation);
    QFETCH(qint64, ageHours);
    QFETCH(bool, expired);

    // The age is put into the time of storing: 73 hours are 262,800 seconds, taken off now. The
    // entry's own creation time stays recent, so it is the storing that counts.
    QVERIFY(putAt(entry(operation, "old"), now - ageHours * 3600 * second));
    QVERIFY(put(entry(operation, "new")));
    // Never claimed once past its age, even before it is swept away.
    const QByteArrayList expected = expired ? QByteArrayList{"new"} : QByteArrayList{"old", "new"};
    if (operation != "laterOperation") {
        QCOMPARE(bodies(claim(outbox, laneOf(operation), me, now, now)), expected);
        // The claim has leased what it found. The leases are given back, so that expire() meets
        // entries no sender is holding.
        QVERIFY(outbox.releaseLeases(me));
    }

    QVERIFY(outbox.expire(now));
    const Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.expired, qint64(expired ? 1 : 0));
    // Two were stored, and only the old one may go.
    QCOMPARE(totals.entries, qint64(expired ? 1 : 2));
    QVERIFY(countersBalance(totals));
}

void tst_Outbox::batches()
{
    // A batch, once fixed, is claimed whole and only whole, whatever the claim's size; the
    // entries of no batch are claimed as before.
    QVector<OutboxEntry> stored;
    for (int i = 0; i < 5; ++i) {
        stored.append(entry(ga4, "e" + QByteArray::number(i)));
        QVERIFY(put(stored.last()));
    }
    QVector<OutboxEntry> first = claim(outbox, laneOf(ga4), me, now, now, 3);
    QCOMPARE(bodies(first), (QByteArrayList{"e0", "e1", "e2"}));
    QVERIFY(outbox.begin());
    // Only the first two of the three claimed entries go into the batch; "e2" stays outside it
    // although the same claim took it.
    QVERIFY(outbox.fixBatch(first.mid(0, 2), "key-1"));
    QVERIFY(outbox.commit());
    // The leases end here so that another sender can claim the batch. The key is stored with the
    // entries and outlives the lease.
    QVERIFY(outbox.releaseLeases(me));

    // Claimed with room for one only, the batch still comes whole, with its key.
    const QVector<OutboxEntry> again = claim(outbox, laneOf(ga4), other, now, now, 1);
    QCOMPARE(bodies(again), (QByteArrayList{"e0", "e1"}));
    QCOMPARE(again.at(0).batch, QByteArray("key-1"));
    QCOMPARE(again.at(1).batch, QByteArray("key-1"));
    // The next claim takes entries of no batch.
    QCOMPARE(bodies(claim(outbox, laneOf(ga4), me, now, now, 10)),
             (QByteArrayList{"e2", "e3", "e4"}));

    // Tried again as a whole: both keep the key.
    QVERIFY(settle(outbox, again.at(0), Outbox::Settlement::Retry, now + second));
    QVERIFY(settle(outbox, again.at(1), Outbox::Settlement::Retry, now + second));
    // me still holds "e2" to "e4" from the claim above. They are given back, so they are free when
    // the batch is claimed again.
    QVERIFY(outbox.releaseLeases(me));
    // There is room for all five and the wait of one second is over, yet only the batch comes: a
    // claim never mixes it with entries outside it, or its key would stand for a different
    // content.
    const QVector<OutboxEntry> retried =
        claim(outbox, laneOf(ga4), me, now + 2 * second, now + 2 * second, 25);
    QCOMPARE(bodies(retried), (QByteArrayList{"e0", "e1"}));
    QCOMPARE(retried.at(1).attempts, 1);
}

void tst_Outbox::lanesOfAnApplication()
{
    // A sender sees its application's lanes and those of entries that name none.
    QVERIFY(put(entry(report, "mine")));
    QVERIFY(put(entry(report, "mine elsewhere", "http://127.0.0.1:11/x")));
    OutboxEntry foreign = entry(report, "theirs");
    foreign.application = "Other/App";
    QVERIFY(put(foreign));
    OutboxEntry older = entry(ga3, "older");
    // An entry without an application is taken up by whichever application asks, as entries from
    // an older outbox are.
    older.application.clear();
    QVERIFY(put(older));

    QVector<OutboxLane> found = outbox.lanes(app);
    // lanes() promises no order, so the lanes are sorted by their own comparison: the empty
    // application comes first, and the URLs compare as text, which puts port 11 before port 9.
    std::sort(found.begin(), found.end());
    QCOMPARE(found.size(), 3);
    QCOMPARE(found.at(0), (OutboxLane{QByteArray(), ga3, urlOf(ga3)}));
    QCOMPARE(found.at(1), laneOf(report, "http://127.0.0.1:11/x"));
    QCOMPARE(found.at(2), laneOf(report));
    // Another application's entries are not in this application's lanes.
    QCOMPARE(bodies(claim(outbox, laneOf(report), me, now, now)), QByteArrayList{"mine"});
}

void tst_Outbox::clockAcrossRuns()
{
    // The pair saved last is where the next run's time starts from; it never goes back.
    const qint64 wall = WallClock::nowUs();
    QVERIFY(outbox.saveClock(wall, wall + 10 * second));
    // The second pair is seven seconds behind the first. It must not replace it, or time would
    // step back for entries already stored.
    QVERIFY(outbox.saveClock(wall, wall + 3 * second));
    const qint64 resumed = outbox.clock().nowUs();
    // The two seconds above the expected value leave room for the time the test itself takes
    // between reading the wall clock and asking for the outbox's.
    QVERIFY2(resumed >= wall + 10 * second && resumed < wall + 12 * second,
             QByteArray::number(resumed - wall).constData());
}

void tst_Outbox::resumedClock_data()
{
    QTest::addColumn<qint64>("savedWall");
    QTest::addColumn<qint64>("savedOutbox");
    QTest::addColumn<qint64>("wallNow");
    QTest::addColumn<qint64>("resumed");

    const qint64 day = 24 * 3600 * second;
    const qint64 t = 1700000000 * second;
    const qint64 gap = OutboxClock::largestGapUs;
    QTest::newRow("never saved: the wall clock") << qint64(0) << qint64(0) << t << t;
    // The wall clock moved on by 30 seconds since the pair was saved, and outbox time moves on by
    // as much.
    QTest::newRow("a short pause counts") << t << t << t + 30 * second << t + 30 * second;
    // A longer pause adds only the largest gap, so a wall clock set far ahead cannot make the
    // entries expire all at once.
    QTest::newRow("a long pause counts up to the gap") << t << t << t + 3 * day << t + gap;
    QTest::newRow("the wall clock four days ahead") << t << t << t + 4 * day << t + gap;
    // A wall clock set back adds nothing: outbox time stays at the saved value.
    QTest::newRow("the wall clock a day back") << t << t << t - day << t;
    // Only the difference between the two wall times counts. Ten seconds are added to the saved
    // outbox time, which stays a day ahead of the wall clock.
    QTest::newRow("outbox time ahead of the wall clock")
        << t << t + day << t + 10 * second << t + day + 10 * second;
}

void tst_Outbox::resumedClock()
{
    QFETCH(qint64, savedWall);
    QFETCH(qint64, savedOutbox);
    QFETCH(qint64, wallNow);
    QFETCH(qint64, resumed);
    QCOMPARE(OutboxClock::resumed(savedWall, savedOutbox, wallNow), resumed);
}

void tst_Outbox::notAnOutbox_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("usable"); // opened for the store
    QTest::addColumn<int>("problem"); // when not

    QTest::newRow("garbage, the user's document")
        << QStringLiteral("garbage") << false << int(Outbox::Problem::NotOurs);
    QTest::newRow("someone else's database")
        << QStringLiteral("foreign") << false << int(Outbox::Problem::NotOurs);
    // A file without any bytes has nothing to lose and is taken as a new outbox.
    QTest::newRow("empty file") << QStringLiteral("empty") << true << 0;
    // A later version is told apart from a foreign file: it is an outbox, but one whose tables
    // this code may not touch.
    QTest::newRow("an outbox of a later version")
        << QStringLiteral("later") << false << int(Outbox::Problem::Newer);
}

void tst_Outbox::notAnOutbox()
{
    // Nothing that is not an outbox is ever changed, renamed or written to.
    QFETCH(QString, kind);
    QFETCH(bool, usable);
    QFETCH(int, problem);
    outbox.close();
    const QString file = dir->filePath(QStringLiteral("other/outbox.sqlite"));
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));

    if (kind == QLatin1String("garbage") || kind == QLatin1String("empty")) {
        QFile garbage(file);
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        if (kind == QLatin1String("garbage"))
            garbage.write(QByteArray(8192, '\x5a') + "not a database");
    } else {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
        const char *sql = kind == QLatin1String("foreign")
            ? "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine');"
            : "PRAGMA user_version = 7; CREATE TABLE entries (x);";
        QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // The content and the mode are taken before the first open, so that the comparison at the end
    // covers the opens of both kinds.
    const QByteArray content = readAll(file);
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &before), 0);

    // A report never changes a file it cannot read.
    Outbox reader;
    // This holds for the empty file too: a reader does not make the tables that are missing.
    QVERIFY(!reader.open(file, Outbox::Purpose::Read));
    reader.close();

    Outbox store;
    QCOMPARE(store.open(file, Outbox::Purpose::Store), usable);
    if (usable) {
        QVERIFY(store.store({entry(report, "a")}, OutboxLimits(), now));
        QCOMPARE(totalsOf(store).entries, qint64(1));
    } else {
        QCOMPARE(int(store.problem()), problem);
    }
    store.close();

    // Setting aside is for damaged outboxes only, so no file that was never an outbox may turn up
    // under such a name.
    QCOMPARE(QDir(QFileInfo(file).absolutePath())
                 .entryList({QStringLiteral("outbox.sqlite.corrupt-*")}, QDir::Files)
                 .size(),
             0);
    if (!usable) {
        QCOMPARE(readAll(file), content);
        struct stat after;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &after), 0);
        // An outbox that is opened gets mode 0600; a file that is refused must keep the mode it
        // had.
        QCOMPARE(after.st_mode, before.st_mode);
    }
}

void tst_Outbox::upgradeFromFirstVersion()
{
    // An outbox of the first version keeps its entries and counts, which belong to no
    // application in particular and count their age from when they were made.
    outbox.close();
    const QString file = dir->filePath(QStringLiteral("old/outbox.sqlite"));
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
    // The one placeholder in the script is the entry's creation time, set to an hour ago.
    const QByteArray made = QString::fromLatin1(firstVersion).arg(now - 3600 * second).toUtf8();
    QCOMPARE(sqlite3_exec(db, made.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    Outbox upgraded;
    QVERIFY(upgraded.open(file, Outbox::Purpose::Deliver));
    Outbox::Totals totals = totalsOf(upgraded);
    QCOMPARE(totals.entries, qint64(1));
    // The five come from the script's totals row, so the counters were carried over and not
    // started again.
    QCOMPARE(totals.delivered, qint64(5));
    const QVector<OutboxLane> lanes = upgraded.lanes(app);
    QCOMPARE(lanes.size(), 1);
    // The old table has no application column, so the lane has an empty one; it is still listed
    // for app.
    QCOMPARE(lanes.first(), (OutboxLane{QByteArray(), report, urlOf(report)}));
    QVERIFY(upgraded.begin());
    const QVector<OutboxEntry> claimed = upgraded.claim(lanes.first(), me, now, now, 10);
    QVERIFY(upgraded.commit());
    QCOMPARE(bodies(claimed), QByteArrayList{"{\"old\":1}"});
    // The old table has no time of storing either, so the creation time stands in for it and the
    // entry keeps its age of one hour.
    QCOMPARE(claimed.first().storedUs, now - 3600 * second);
    // And it is now of this version, for every connection.
    Outbox reader;
    QVERIFY(reader.open(file, Outbox::Purpose::Read));
}

void tst_Outbox::damagedInTheMiddle()
{
    // Random bytes in the middle of the file: SQLite says so on some statement, the check
    // confirms it, and the file is set aside whole for a fresh one that notes it.
    OutboxLimits limits;
    // About 80 KB of bodies, so that the middle of the file falls among the entries and not in the
    // schema. The number at the end tells apart the bodies that share a letter.
    for (int i = 0; i < 400; ++i)
        QVERIFY(put(entry(report, QByteArray(200, char('a' + i % 26)) + QByteArray::number(i)),
                    limits));
    outbox.close();
    {
        // Everything in the file itself, the log emptied: the damage is in what SQLite reads.
        sqlite3 *db = nullptr;
        // With a write-ahead log, the latest pages may still be in the -wal file, and noise
        // written into the main file could then be hidden by them.
        QCOMPARE(sqlite3_open(QFile::encodeName(path()).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
    }
    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Past the schema's pages, inside the entries.
        QVERIFY(file.seek(file.size() / 2));
        QByteArray noise(4096, '\0');
        for (char &c : noise)
            c = char(QRandomGenerator::global()->generate());
        QCOMPARE(file.write(noise), qint64(noise.size()));
    }
    const QByteArray damaged = readAll(path());

    QVERIFY(outbox.open(path(), Outbox::Purpose::Deliver));
    // Opening succeeds because the header and the schema are whole. Only the check, which reads
    // through the pages, finds the damage.
    QVERIFY(!outbox.quickCheck());
    QCOMPARE(outbox.problem(), Outbox::Problem::Damaged);
    // The inode number tells the damaged file apart from another one that later stands at the same
    // path. It is read before the connection is closed.
    const ino_t identity = outbox.identity();
    outbox.close();

    // A process whose connection is to a file replaced meanwhile does not set the fresh one
    // aside.
    QCOMPARE(Outbox::replaceDamaged(path(), identity + 1), QString());
    Outbox writer;
    // This connection is opened on the damaged file and stays open across the replacement, to show
    // that it notices.
    QVERIFY(writer.open(path(), Outbox::Purpose::Store));
    QVERIFY(!writer.setAsideSinceOpen());
    int salvaged = -1;
    const QString aside = Outbox::replaceDamaged(path(), identity, &salvaged);
    QVERIFY(!aside.isEmpty());
    // A connection of this process opened before knows its file may be the one set aside.
    QVERIFY(writer.setAsideSinceOpen());
    // The damaged file keeps all its bytes under the new name, so more can still be got out of it
    // by hand.
    QCOMPARE(readAll(aside), damaged);
    // The path now leads to the fresh file, whose inode differs, so a second call with the old
    // number does nothing.
    QCOMPARE(Outbox::replaceDamaged(path(), identity), QString());

    // What could still be read went over, the newest first: the last entries stored are in it.
    QVERIFY(outbox.open(path(), Outbox::Purpose::Deliver));
    QVERIFY(outbox.quickCheck());
    const Outbox::Totals totals = totalsOf(outbox);
    // The noise is random and the pages it hits vary in what they hold, so the number of entries
    // saved is only bounded and then used for the checks below.
    QVERIFY2(salvaged > 0 && salvaged <= 400, QByteArray::number(salvaged).constData());
    QCOMPARE(totals.entries, qint64(salvaged));
    QCOMPARE(totals.damaged, qint64(1));
    // Only the file name is noted, not the folder it lies in.
    QCOMPARE(totals.damagedAside, QFileInfo(aside).fileName().toUtf8());
    QVERIFY(totals.damagedUs > 0);
    QVERIFY(outbox.begin());
    const QVector<OutboxEntry> kept = outbox.claim(laneOf(report), me, now, now, 400);
    QVERIFY(outbox.commit());
    QCOMPARE(kept.size(), salvaged);
    // The last entry has index 399, and 399 % 26 is 9, the letter "j". It comes last in the claim,
    // so the entries kept their order although they were copied newest first.
    QCOMPARE(kept.constLast().body, QByteArray(200, char('a' + 399 % 26)) + "399");
    // The time of storing is copied too, so the saved entries do not start their age again.
    QCOMPARE(kept.constLast().storedUs, now);
    QVERIFY(put(entry(report, "after")));
}

void tst_Outbox::unreadableModeReset()
{
    // The user's own outbox at mode 000 is set back to 0600 and used.
    if (::geteuid() == 0)
        QSKIP("root reads a file of mode 000 anyway");
    QVERIFY(put(entry(report, "a")));
    outbox.close();
    QVERIFY(::chmod(QFile::encodeName(path()).constData(), 0) == 0);
    QVERIFY(outbox.open(path(), Outbox::Purpose::Deliver));
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(path()).constData(), &status), 0);
    // The mask drops the bits for the type of the file and keeps the permissions with the special
    // bits.
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QCOMPARE(totalsOf(outbox).entries, qint64(1));
}

void tst_Outbox::fileSettings()
{
    // WAL with SQLite's pages, as made; the file and its -wal and -shm for this user alone.
    QVERIFY(put(entry(report, "a")));
    // The connection of the fixture is still open here. SQLite normally removes the -wal and the
    // -shm when the last connection closes, so they have to be looked at now.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(path() + QLatin1String(suffix)).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
    }
    sqlite3 *db = nullptr;
    QCOMPARE(
        sqlite3_open_v2(QFile::encodeName(path()).constData(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    // Gives the first column of the first row as text, or an empty array when the statement fails
    // or has no row. The text belongs to the statement, so it is copied before sqlite3_finalize,
    // which also accepts the null left by a failed prepare.
    auto value = [db](const char *sql) {
        sqlite3_stmt *statement = nullptr;
        QByteArray result;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            result = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return result;
    };
    QCOMPARE(value("PRAGMA page_size"), QByteArray("4096"));
    QCOMPARE(value("PRAGMA journal_mode"), QByteArray("wal"));
    QCOMPARE(value("PRAGMA user_version"), QByteArray("2"));
    QCOMPARE(value("SELECT count(*) FROM entries"), QByteArray("1"));
    sqlite3_close(db);
}

void tst_Outbox::privateFiles_data()
{
    QTest::addColumn<QString>("planted"); // what stands at the name before the open
    QTest::addColumn<QString>("suffix"); // of the name: the outbox, its -wal or its -shm
    QTest::addColumn<bool>("usable");

    QTest::newRow("a file of mode 0644") << QStringLiteral("file") << QString() << true;
    QTest::newRow("a link as the outbox") << QStringLiteral("link") << QString() << false;
    QTest::newRow("a link as its -wal")
        << QStringLiteral("link") << QStringLiteral("-wal") << false;
    QTest::newRow("a link as its -shm")
        << QStringLiteral("link") << QStringLiteral("-shm") << false;
    QTest::newRow("a folder as its -wal")
        << QStringLiteral("folder") << QStringLiteral("-wal") << false;
    // Opening a FIFO normally waits for the other end. If the outbox did so, this row would hang
    // instead of failing.
    QTest::newRow("a FIFO as the outbox") << QStringLiteral("fifo") << QString() << false;
    QTest::newRow("a FIFO as its -wal")
        << QStringLiteral("fifo") << QStringLiteral("-wal") << false;
}

void tst_Outbox::privateFiles()
{
    // Nothing planted at the outbox's names is followed, written through or waited on; a file
    // of this user is taken, with mode 0600.
    QFETCH(QString, planted);
    QFETCH(QString, suffix);
    QFETCH(bool, usable);
    outbox.close();
    const QString file = dir->filePath(QStringLiteral("planted/outbox.sqlite"));
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    // The outbox is always opened by its own name; only the planted thing moves to the -wal or
    // -shm beside it.
    const QString name = file + suffix;
    const QString target = dir->filePath(QStringLiteral("target"));
    // The links lead to this empty file. Its size is checked at the end, and any byte in it would
    // have been written through a link.
    QFile aim(target);
    QVERIFY(aim.open(QIODevice::WriteOnly));
    aim.close();
    if (planted == QLatin1String("file")) {
        QFile made(name);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.close();
        // Sets mode 0644 explicitly, so the row does not depend on the umask.
        QVERIFY(QFile::setPermissions(name,
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    } else if (planted == QLatin1String("link")) {
        QVERIFY(QFile::link(target, name));
    } else if (planted == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    } else {
        QVERIFY(QDir().mkpath(name));
    }

    Outbox store;
    QCOMPARE(store.open(file, Outbox::Purpose::Store), usable);
    if (usable) {
        QVERIFY(store.store({entry(report, "a")}, OutboxLimits(), now));
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
    } else {
        // Refused is a problem of its own, so a planted name is not taken for damage, which would
        // lead to the file being replaced.
        QCOMPARE(store.problem(), Outbox::Problem::Refused);
    }
    store.close();
    QCOMPARE(QFileInfo(target).size(), 0);
}

void tst_Outbox::asideName()
{
    const QDateTime time(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC);
    const QString base = dir->filePath(QStringLiteral("outbox.sqlite"));
    const QString first = OutboxFile::asideName(base, time);
    // The time is written as date and time without separators inside each, so 23:59:58 on 29
    // February 2024 gives 20240229-235958.
    QCOMPARE(first, base + QLatin1String(".corrupt-20240229-235958"));
    QFile taken(first);
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.close();
    // With a file already at the first name, the same second gives a name ending in -2, so an
    // earlier damaged file is not overwritten.
    QCOMPARE(OutboxFile::asideName(base, time), first + QLatin1String("-2"));
}

void tst_Outbox::failureSaysSqliteReason_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("purpose");
    QTest::addColumn<QByteArray>("reason");

    // The number in brackets is SQLite's result code, 26 for SQLITE_NOTADB and 11 for
    // SQLITE_CORRUPT.
    const QByteArray notADb = "file is not a database (26)";
    const QByteArray malformed = "database disk image is malformed (11)";
    QTest::newRow("not a database, store")
        << "not a database" << int(Outbox::Purpose::Store) << notADb;
    QTest::newRow("not a database, report")
        << "not a database" << int(Outbox::Purpose::Read) << notADb;
    QTest::newRow("damaged schema, sender")
        << "damaged schema" << int(Outbox::Purpose::Deliver) << malformed;
}

void tst_Outbox::failureSaysSqliteReason()
{
    // A file that passes the header check but that SQLite cannot read: the failure says what
    // SQLite said and its code, in problemText() and in ambervane.outbox; the file stays as it
    // was.
    QFETCH(QString, kind);
    QFETCH(int, purpose);
    QFETCH(QByteArray, reason);
    const QString file = dir->filePath(QStringLiteral("bad/outbox.sqlite"));
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    const QByteArray content = kind == QLatin1String("not a database")
        ? notADatabase()
        : damagedSchema(dir->filePath(QStringLiteral("scratch.sqlite")));
    {
        QFile made(file);
        QVERIFY(made.open(QIODevice::WriteOnly));
        QCOMPARE(made.write(content), qint64(content.size()));
        // The file gets the mode an outbox has, so the open fails for its content and not for its
        // permissions.
        QVERIFY(made.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    }
    // Proves that the check of the header lets the file through, so the failure below comes from
    // SQLite itself.
    QCOMPARE(OutboxFile::inspect(file), OutboxFile::State::Usable);

    // Starts after the file is made, so only the lines of the open are kept.
    const Listening listening(QStringLiteral("ambervane.*=true"));
    Outbox bad;
    QVERIFY(!bad.open(file, Outbox::Purpose(purpose)));
    QCOMPARE(bad.problem(), Outbox::Problem::Damaged);
    QCOMPARE(bad.problemText(), reason);
    const QStringList lines = listening.outboxDebug();
    // Just one line may carry the reason: a second would repeat the same failure.
    QVERIFY2(lines.filter(QString::fromLatin1(reason)).size() == 1,
             qPrintable(listening.all().join(QLatin1Char('\n'))));
    bad.close();
    // A failed open reports the damage but changes nothing; replacing the file is a separate step.
    QCOMPARE(readAll(file), content);
}

void tst_Outbox::debugLines_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("said");

    QTest::newRow("default rules") << QString() << false;
    QTest::newRow("warnings only") << QStringLiteral("ambervane.*.warning=true") << false;
    QTest::newRow("outbox debug") << QStringLiteral("ambervane.outbox.debug=true") << true;
}

void tst_Outbox::debugLines()
{
    // The outbox's ordinary path at debug level: the file opened, its schema made or migrated,
    // the entries evicted, a checkpoint. Never a payload or a URL; nothing with the default
    // rules, and no debug line with the warnings on.
    QFETCH(QString, rules);
    // Within this function the name hides the list of lines declared above, which is read here
    // only through listening.
    QFETCH(bool, said);
    if (rules.isEmpty() && qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        QSKIP("QT_LOGGING_RULES replaces the default rules");
    const QString fresh = dir->filePath(QStringLiteral("lines/outbox.sqlite"));
    const QString old = dir->filePath(QStringLiteral("old/outbox.sqlite"));
    QVERIFY(QDir().mkpath(QFileInfo(old).absolutePath()));
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(old).constData(), &db), SQLITE_OK);
    // An old outbox with one entry, made with plain SQLite before listening starts, gives the open
    // below something to migrate.
    const QByteArray made = QString::fromLatin1(firstVersion).arg(now).toUtf8();
    QCOMPARE(sqlite3_exec(db, made.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    const Listening listening(rules);
    {
        Outbox store;
        QVERIFY(store.open(fresh, Outbox::Purpose::Store));
        OutboxLimits limits;
        // With room for two, only the third store evicts, and it evicts one entry, so that line
        // must appear once.
        limits.maxEntries = 2;
        for (int i = 0; i < 3; ++i)
            QVERIFY(
                store.store({entry(report, "private-body-" + QByteArray::number(i))}, limits, now));
        QVERIFY(store.checkpoint());
        Outbox upgraded;
        QVERIFY(upgraded.open(old, Outbox::Purpose::Deliver));
    }
    const QStringList lines = listening.outboxDebug();
    const QString all = listening.all().join(QLatin1Char('\n'));
    // With the default rules nothing at all; with the warnings only no debug line.
    if (rules.isEmpty())
        QVERIFY2(all.isEmpty(), qPrintable(all));
    if (!said) {
        QVERIFY2(lines.isEmpty(), qPrintable(all));
        return;
    }
    // If both counts agree, each line said was a debug line of the outbox.
    QCOMPARE(lines.size(), listening.all().size()); // nothing of the other categories
    // Both files have the same name, so the two lines about opening differ only in their purpose.
    // Each text must be found exactly once; the order is not checked.
    const QStringList expected{
        QStringLiteral("outbox: tables of version 2 made"),
        QStringLiteral("outbox: opened %1 for storing").arg(QFileInfo(fresh).fileName()),
        QStringLiteral("outbox: 1 entries evicted"),
        QStringLiteral("outbox: checkpoint done"),
        QStringLiteral("outbox: schema migrated from version 1 to 2"),
        QStringLiteral("outbox: opened %1 for delivery").arg(QFileInfo(old).fileName()),
    };
    for (const QString &line : expected)
        QVERIFY2(lines.filter(line).size() == 1, qPrintable(line + QLatin1String(" in\n") + all));
    // The folders above the files name the user: never said.
    QVERIFY2(!all.contains(QFileInfo(fresh).absolutePath()), qPrintable(all));
    // Each body stored through this connection starts with this text, so one leaked payload is
    // enough to fail.
    QVERIFY2(!all.contains(QLatin1String("private-body")), qPrintable(all));
    QVERIFY2(!all.contains(QLatin1String("127.0.0.1")), qPrintable(all));
}

// Runs with a QCoreApplication and without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(tst_Outbox)

#include "tst_outbox.moc"
