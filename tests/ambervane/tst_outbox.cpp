#include "deliveryrules.h"
#include "outbox.h"
#include "wallclock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include <sqlite3.h>
#include <sys/stat.h>

using namespace Ambervane;

namespace {

const QByteArray report("sendReportJson");
const QByteArray ga4("sendGa4Hit");
const QByteArray me("100-mine");
const QByteArray other("200-other");
constexpr qint64 second = 1000 * 1000;

OutboxEntry entry(const QByteArray &operation, const QByteArray &body, qint64 createdUs)
{
    OutboxEntry made =
        OutboxEntry::make(operation, "http://127.0.0.1:9/" + operation, "application/json", body);
    made.createdUs = createdUs;
    return made;
}

QByteArrayList bodies(const QVector<OutboxEntry> &entries)
{
    QByteArrayList result;
    for (const OutboxEntry &e : entries)
        result.append(e.body);
    return result;
}

// Claims in a transaction of its own, as the sender does.
QVector<OutboxEntry> claim(Outbox &outbox, const QByteArray &operation, const QByteArray &owner,
                           qint64 nowUs, qint64 dueByUs, int most = 16)
{
    if (!outbox.begin())
        return {};
    QVector<OutboxEntry> claimed = outbox.claim(operation, owner, nowUs, dueByUs, most);
    return outbox.commit() ? claimed : QVector<OutboxEntry>();
}

bool settle(Outbox &outbox, const OutboxEntry &entry, Outbox::Settlement::Kind kind, qint64 nowUs,
            qint64 nextAttemptUs = 0)
{
    Outbox::Settlement settlement;
    settlement.kind = kind;
    settlement.seq = entry.seq;
    settlement.id = entry.id;
    settlement.nextAttemptUs = nextAttemptUs;
    settlement.error = "sendReportJson: HTTP 503";
    return outbox.begin() && outbox.settle(settlement, me, nowUs) && outbox.commit();
}

Outbox::Totals totalsOf(Outbox &outbox)
{
    Outbox::Totals totals;
    outbox.totals(&totals);
    return totals;
}

bool countersBalance(const Outbox::Totals &t)
{
    return t.stored == t.delivered + t.rejected + t.expired + t.evicted + t.entries;
}

} // namespace

// The outbox file on its own: what is stored, claimed, settled, evicted and expired, and
// what happens to a file that holds no outbox.
class tst_Outbox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void storeAndClaim();
    void countsAcrossEmptying();
    void leases_data();
    void leases();
    void failedHeadHoldsItsOperation();
    void settlements_data();
    void settlements();
    void releaseGoneOwners();
    void eviction_data();
    void eviction();
    void expiry_data();
    void expiry();
    void notAnOutbox_data();
    void notAnOutbox();
    void fileSettings();
    void privateFiles_data();
    void privateFiles();
    void asideName();

private:
    QString path() const { return dir->filePath(QStringLiteral("box/outbox.sqlite")); }

    std::unique_ptr<QTemporaryDir> dir;
    Outbox outbox;
    qint64 now = 0;
};

void tst_Outbox::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    {
        // Made by a store: a sender never makes the file.
        Outbox maker;
        QVERIFY(!maker.open(path(), Outbox::Purpose::Deliver));
        QVERIFY(!QFile::exists(path()));
        QVERIFY(maker.open(path(), Outbox::Purpose::Store));
    }
    QVERIFY(outbox.open(path(), Outbox::Purpose::Deliver));
    now = WallClock::nowUs();
}

void tst_Outbox::cleanup()
{
    outbox.close();
    dir.reset();
}

void tst_Outbox::storeAndClaim()
{
    // Bodies are bytes: a NUL and invalid UTF-8 come back as they went in.
    const QByteArray binary("{\"a\":\"\0\xff\"}", 11);
    const OutboxEntry first = entry(report, binary, now - 3);
    const QVector<OutboxEntry> made{first, entry(ga4, "g1", now - 2), entry(report, "r2", now - 1),
                                    entry(report, "r3", now)};
    qint64 bytes = 0;
    for (const OutboxEntry &e : made) {
        QVERIFY(outbox.store(e, OutboxLimits()));
        bytes += e.size();
    }

    const QVector<OutboxEntry> claimed = claim(outbox, report, me, now, now, 2);
    QCOMPARE(bodies(claimed), (QByteArrayList{binary, "r2"}));
    const OutboxEntry &back = claimed.first();
    QCOMPARE(back.id, first.id);
    QCOMPARE(back.operation, report);
    QCOMPARE(back.url, first.url);
    QCOMPARE(back.contentType, QByteArray("application/json"));
    QCOMPARE(back.createdUs, first.createdUs);
    QCOMPARE(back.attempts, 0);
    QVERIFY(back.seq < claimed.at(1).seq);

    // Another sender gets the rest, and nothing of the other operation.
    QCOMPARE(bodies(claim(outbox, report, other, now, now)), QByteArrayList{"r3"});
    QCOMPARE(bodies(claim(outbox, ga4, other, now, now)), QByteArrayList{"g1"});

    const Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(4));
    QCOMPARE(totals.stored, qint64(4));
    QCOMPARE(totals.bytes, bytes);
    QVERIFY(countersBalance(totals));
}

void tst_Outbox::countsAcrossEmptying()
{
    // What is held and what was ever stored stay right when the newest entry goes first, when
    // the outbox is emptied, and when it fills again: stores write only the entry itself.
    QVector<OutboxEntry> made;
    for (const char *body : {"a", "bb", "ccc"}) {
        made.append(entry(report, body, now));
        QVERIFY(outbox.store(made.last(), OutboxLimits()));
    }
    const QVector<OutboxEntry> claimed = claim(outbox, report, me, now, now);
    QCOMPARE(claimed.size(), 3);
    QVERIFY(settle(outbox, claimed.at(2), Outbox::Settlement::Delivered, now));
    Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(2));
    QCOMPARE(totals.bytes, made.at(0).size() + made.at(1).size());
    QCOMPARE(totals.stored, qint64(3));

    QVERIFY(settle(outbox, claimed.at(0), Outbox::Settlement::Delivered, now));
    QVERIFY(settle(outbox, claimed.at(1), Outbox::Settlement::Rejected, now));
    totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(0));
    QCOMPARE(totals.bytes, qint64(0));
    QCOMPARE(totals.stored, qint64(3));

    const OutboxEntry later = entry(ga4, "dddd", now);
    QVERIFY(outbox.store(later, OutboxLimits()));
    totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(1));
    QCOMPARE(totals.bytes, later.size());
    QCOMPARE(totals.stored, qint64(4));
    QCOMPARE(totals.delivered, qint64(2));
    QCOMPARE(totals.rejected, qint64(1));
    QVERIFY(countersBalance(totals));
    // The bounds see the same counts.
    OutboxLimits two;
    two.maxEntries = 2;
    QVERIFY(outbox.store(entry(ga4, "e", now), two));
    QVERIFY(outbox.store(entry(ga4, "f", now), two));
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

    const qint64 lease = DeliveryRules::leaseMs * 1000;
    QTest::newRow("leased by another") << other << second << QByteArrayList{"b"};
    QTest::newRow("another's lease ran out") << other << lease + second << QByteArrayList{"a", "b"};
    QTest::newRow("leased by this sender") << me << second << QByteArrayList{"a", "b"};
}

void tst_Outbox::leases()
{
    QFETCH(QByteArray, holder);
    QFETCH(qint64, laterUs);
    QFETCH(QByteArrayList, mine);

    QVERIFY(outbox.store(entry(report, "a", now), OutboxLimits()));
    QVERIFY(outbox.store(entry(report, "b", now), OutboxLimits()));
    QCOMPARE(bodies(claim(outbox, report, holder, now, now, 1)), QByteArrayList{"a"});
    QCOMPARE(bodies(claim(outbox, report, me, now + laterUs, now + laterUs)), mine);
}

void tst_Outbox::failedHeadHoldsItsOperation()
{
    // Nothing of an operation passes its oldest entry while that waits for its next try, so
    // the order holds and a failing server gets one request per wait.
    QVERIFY(outbox.store(entry(report, "a", now), OutboxLimits()));
    QVERIFY(outbox.store(entry(report, "b", now), OutboxLimits()));
    QVERIFY(outbox.store(entry(ga4, "g", now), OutboxLimits()));
    const QVector<OutboxEntry> first = claim(outbox, report, me, now, now, 1);
    QCOMPARE(first.size(), 1);
    QVERIFY(settle(outbox, first.first(), Outbox::Settlement::Retry, now, now + 5 * second));

    QVERIFY(claim(outbox, report, me, now + second, now + second).isEmpty());
    QVERIFY(claim(outbox, report, other, now + second, now + second).isEmpty());
    const Outbox::Head head = outbox.head(report, other, now + second);
    QVERIFY(head.exists);
    QCOMPARE(head.nextAttemptUs, now + 5 * second);
    QCOMPARE(bodies(claim(outbox, ga4, me, now + second, now + second)), QByteArrayList{"g"});

    // Due, or a sender that starts afresh: the same order, with the failure counted.
    const QVector<OutboxEntry> again =
        claim(outbox, report, me, now + 6 * second, now + 6 * second);
    QCOMPARE(bodies(again), (QByteArrayList{"a", "b"}));
    QCOMPARE(again.first().attempts, 1);
    QCOMPARE(again.first().id, first.first().id);
}

void tst_Outbox::settlements_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<qint64>("delivered");
    QTest::addColumn<qint64>("rejected");
    QTest::addColumn<int>("attempts"); // when kept
    QTest::addColumn<bool>("error"); // the last error noted

    QTest::newRow("delivered") << int(Outbox::Settlement::Delivered) << false << qint64(1)
                               << qint64(0) << 0 << false;
    QTest::newRow("rejected") << int(Outbox::Settlement::Rejected) << false << qint64(0)
                              << qint64(1) << 0 << true;
    QTest::newRow("retry") << int(Outbox::Settlement::Retry) << true << qint64(0) << qint64(0) << 1
                           << true;
    QTest::newRow("released") << int(Outbox::Settlement::Release) << true << qint64(0) << qint64(0)
                              << 0 << false;
}

void tst_Outbox::settlements()
{
    QFETCH(int, kind);
    QFETCH(bool, kept);
    QFETCH(qint64, delivered);
    QFETCH(qint64, rejected);
    QFETCH(int, attempts);
    QFETCH(bool, error);

    QVERIFY(outbox.store(entry(report, "a", now), OutboxLimits()));
    const QVector<OutboxEntry> claimed = claim(outbox, report, me, now, now);
    QCOMPARE(claimed.size(), 1);
    QVERIFY(settle(outbox, claimed.first(), Outbox::Settlement::Kind(kind), now, now));

    const Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.entries, qint64(kept ? 1 : 0));
    QCOMPARE(totals.delivered, delivered);
    QCOMPARE(totals.rejected, rejected);
    QCOMPARE(totals.lastError, error ? QByteArray("sendReportJson: HTTP 503") : QByteArray());
    QCOMPARE(totals.lastDeliveryUs, delivered ? now : 0);
    QVERIFY(countersBalance(totals));
    if (kept) {
        // Free for any sender again.
        const QVector<OutboxEntry> again = claim(outbox, report, other, now, now);
        QCOMPARE(again.size(), 1);
        QCOMPARE(again.first().attempts, attempts);
    }
}

void tst_Outbox::releaseGoneOwners()
{
    QVERIFY(outbox.store(entry(report, "a", now), OutboxLimits()));
    QVERIFY(outbox.store(entry(report, "b", now), OutboxLimits()));
    QVERIFY(outbox.store(entry(report, "c", now), OutboxLimits()));
    const QByteArray gone("300-gone");
    QCOMPARE(claim(outbox, report, gone, now, now, 1).size(), 1);
    QCOMPARE(claim(outbox, report, other, now, now, 1).size(), 1);

    QByteArrayList asked;
    QVERIFY(outbox.releaseLeasesOf(
        [&](const QByteArray &owner) {
            asked.append(owner);
            return owner == gone;
        },
        now));
    std::sort(asked.begin(), asked.end());
    QCOMPARE(asked, (QByteArrayList{other, gone}));
    QCOMPARE(bodies(claim(outbox, report, me, now, now)), (QByteArrayList{"a", "c"}));
}

void tst_Outbox::eviction_data()
{
    QTest::addColumn<qint64>("maxEntries");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QList<int>>("sizes"); // body sizes, stored in this order
    QTest::addColumn<QList<int>>("kept"); // indexes into sizes

    const qint64 mib = 1024 * 1024;
    const int big = 300 * 1024;
    QTest::newRow("under both bounds")
        << qint64(5) << mib << QList<int>{10, 10, 10} << QList<int>{0, 1, 2};
    QTest::newRow("by count, oldest first")
        << qint64(3) << 16 * mib << QList<int>{10, 10, 10, 10, 10} << QList<int>{2, 3, 4};
    QTest::newRow("by bytes, oldest first")
        << qint64(100) << mib << QList<int>{big, big, big, big, 10} << QList<int>{1, 2, 3, 4};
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
        const QByteArray body = QByteArray::number(i) + ':' + QByteArray(sizes.at(i), 'x');
        stored.append(body);
        QVERIFY(outbox.store(entry(report, body, now), limits));
        QVERIFY(totalsOf(outbox).entries <= maxEntries);
        QVERIFY(totalsOf(outbox).bytes <= maxBytes);
    }

    QByteArrayList expected;
    for (const int index : kept)
        expected.append(stored.at(index));
    QCOMPARE(bodies(claim(outbox, report, me, now, now, 100)), expected);
    const Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.evicted, qint64(sizes.size() - kept.size()));
    QVERIFY(countersBalance(totals));
}

void tst_Outbox::expiry_data()
{
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<qint64>("ageHours");
    QTest::addColumn<bool>("expired");

    QTest::newRow("GA3 event, 71 h") << QByteArray("sendGa3Event") << qint64(71) << false;
    QTest::newRow("GA3 event, 73 h") << QByteArray("sendGa3Event") << qint64(73) << true;
    QTest::newRow("GA4 hit, 73 h") << QByteArray("sendGa4Hit") << qint64(73) << true;
    QTest::newRow("report, 73 h") << QByteArray("sendReportJson") << qint64(73) << false;
    QTest::newRow("report, 29 days") << QByteArray("sendReportJson") << qint64(29 * 24) << false;
    QTest::newRow("report, 31 days") << QByteArray("sendReportJson") << qint64(31 * 24) << true;
    QTest::newRow("unknown operation, 31 days")
        << QByteArray("laterOperation") << qint64(31 * 24) << true;
}

void tst_Outbox::expiry()
{
    QFETCH(QByteArray, operation);
    QFETCH(qint64, ageHours);
    QFETCH(bool, expired);

    const qint64 created = now - ageHours * 3600 * second;
    QVERIFY(outbox.store(entry(operation, "old", created), OutboxLimits()));
    QVERIFY(outbox.store(entry(operation, "new", now), OutboxLimits()));
    // Never claimed once past its age, even before it is swept away.
    const QByteArrayList expected = expired ? QByteArrayList{"new"} : QByteArrayList{"old", "new"};
    if (operation != "laterOperation") {
        QCOMPARE(bodies(claim(outbox, operation, me, now, now)), expected);
        QVERIFY(outbox.releaseLeases(me));
    }

    QVERIFY(outbox.expire(now));
    const Outbox::Totals totals = totalsOf(outbox);
    QCOMPARE(totals.expired, qint64(expired ? 1 : 0));
    QCOMPARE(totals.entries, qint64(expired ? 1 : 2));
    QVERIFY(countersBalance(totals));
}

void tst_Outbox::notAnOutbox_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("usable"); // opened for the store
    QTest::addColumn<bool>("movedAside");

    QTest::newRow("garbage") << QStringLiteral("garbage") << true << true;
    QTest::newRow("someone else's database") << QStringLiteral("foreign") << true << true;
    QTest::newRow("empty file") << QStringLiteral("empty") << true << false;
    QTest::newRow("an outbox of a later version") << QStringLiteral("later") << false << false;
}

void tst_Outbox::notAnOutbox()
{
    QFETCH(QString, kind);
    QFETCH(bool, usable);
    QFETCH(bool, movedAside);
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
    QFile original(file);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray content = original.readAll();
    original.close();

    // A report never changes a file it cannot read.
    Outbox reader;
    QVERIFY(!reader.open(file, Outbox::Purpose::Read));
    reader.close();

    Outbox store;
    QCOMPARE(store.open(file, Outbox::Purpose::Store), usable);
    if (usable) {
        QVERIFY(store.store(entry(report, "a", now), OutboxLimits()));
        QCOMPARE(totalsOf(store).entries, qint64(1));
    }
    store.close();

    const QStringList aside =
        QDir(QFileInfo(file).absolutePath())
            .entryList({QStringLiteral("outbox.sqlite.corrupt-*")}, QDir::Files);
    QCOMPARE(aside.size(), movedAside ? 1 : 0);
    if (movedAside) {
        QFile kept(QFileInfo(file).absolutePath() + QLatin1Char('/') + aside.first());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);
    } else if (!usable) {
        QFile untouched(file);
        QVERIFY(untouched.open(QIODevice::ReadOnly));
        QCOMPARE(untouched.readAll(), content);
    }
}

void tst_Outbox::fileSettings()
{
    // WAL with 1 KiB pages, as made; the file and its -wal and -shm for this user alone.
    QVERIFY(outbox.store(entry(report, "a", now), OutboxLimits()));
    for (const char *suffix : {"", "-wal", "-shm"}) {
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(path() + QLatin1String(suffix)).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
    }
    sqlite3 *db = nullptr;
    QCOMPARE(
        sqlite3_open_v2(QFile::encodeName(path()).constData(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    auto value = [db](const char *sql) {
        sqlite3_stmt *statement = nullptr;
        QByteArray result;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            result = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return result;
    };
    QCOMPARE(value("PRAGMA page_size"), QByteArray("1024"));
    QCOMPARE(value("PRAGMA journal_mode"), QByteArray("wal"));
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
}

void tst_Outbox::privateFiles()
{
    // Nothing planted at the outbox's names is followed or written through; a file of this
    // user is taken, with mode 0600.
    QFETCH(QString, planted);
    QFETCH(QString, suffix);
    QFETCH(bool, usable);
    outbox.close();
    const QString file = dir->filePath(QStringLiteral("planted/outbox.sqlite"));
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    const QString name = file + suffix;
    const QString target = dir->filePath(QStringLiteral("target"));
    QFile aim(target);
    QVERIFY(aim.open(QIODevice::WriteOnly));
    aim.close();
    if (planted == QLatin1String("file")) {
        QFile made(name);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.close();
        QVERIFY(QFile::setPermissions(name,
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    } else if (planted == QLatin1String("link")) {
        QVERIFY(QFile::link(target, name));
    } else {
        QVERIFY(QDir().mkpath(name));
    }

    Outbox store;
    QCOMPARE(store.open(file, Outbox::Purpose::Store), usable);
    if (usable) {
        QVERIFY(store.store(entry(report, "a", now), OutboxLimits()));
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
    }
    store.close();
    QCOMPARE(QFileInfo(target).size(), 0);
}

void tst_Outbox::asideName()
{
    const QDateTime time(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC);
    const QString base = dir->filePath(QStringLiteral("outbox.sqlite"));
    const QString first = Outbox::asideName(base, time);
    QCOMPARE(first, base + QLatin1String(".corrupt-20240229-235958"));
    QFile taken(first);
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.close();
    QCOMPARE(Outbox::asideName(base, time), first + QLatin1String("-2"));
}

QTEST_GUILESS_MAIN(tst_Outbox)

#include "tst_outbox.moc"
