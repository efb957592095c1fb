#include "outbox.h"

#include "ambervanelogging.h"
#include "deliveryrules.h"
#include "operationnames.h"
#include "privatefile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Ambervane {

namespace {

// Opening, and moving a bad file aside, one connection at a time in the process: the store
// and the sender must not both replace the same file.
std::mutex openLock;

// The counts a store needs come from the newest entry and the totals row, so that storing
// writes no page besides the entry's own (its table's and its index's): each entry carries the
// running count and bytes of all entries ever stored, and the totals row keeps what was removed
// and, for an outbox emptied meanwhile, the highest running figures removed.
const char *const schema = R"(
CREATE TABLE entries (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL,
    operation TEXT NOT NULL,
    url TEXT NOT NULL,
    content_type TEXT NOT NULL,
    body BLOB NOT NULL,
    size INTEGER NOT NULL,
    created_us INTEGER NOT NULL,
    stored_total INTEGER NOT NULL,
    bytes_total INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_us INTEGER NOT NULL DEFAULT 0,
    lease_owner TEXT,
    lease_until_us INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX entries_by_operation ON entries (operation, seq);
CREATE TABLE totals (
    only INTEGER PRIMARY KEY CHECK (only = 1),
    removed INTEGER NOT NULL DEFAULT 0,
    removed_bytes INTEGER NOT NULL DEFAULT 0,
    stored_floor INTEGER NOT NULL DEFAULT 0,
    bytes_floor INTEGER NOT NULL DEFAULT 0,
    delivered INTEGER NOT NULL DEFAULT 0,
    rejected INTEGER NOT NULL DEFAULT 0,
    expired INTEGER NOT NULL DEFAULT 0,
    evicted INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    last_error_us INTEGER,
    last_delivery_us INTEGER
);
INSERT INTO totals (only) VALUES (1);
CREATE TRIGGER entries_removed AFTER DELETE ON entries BEGIN
    UPDATE totals SET removed = removed + 1, removed_bytes = removed_bytes + OLD.size,
        stored_floor = max(stored_floor, OLD.stored_total),
        bytes_floor = max(bytes_floor, OLD.bytes_total)
        WHERE only = 1;
END;
PRAGMA user_version = 1;
)";

// Entries and bytes held, entries and bytes ever stored: the running figures of the newest
// entry, or the totals' floors when they are higher.
#define COUNTS \
    "max(coalesce(n.stored_total, 0), t.stored_floor) - t.removed, " \
    "max(coalesce(n.bytes_total, 0), t.bytes_floor) - t.removed_bytes, " \
    "max(coalesce(n.stored_total, 0), t.stored_floor), " \
    "max(coalesce(n.bytes_total, 0), t.bytes_floor)"
#define COUNTS_FROM \
    " FROM totals t LEFT JOIN (SELECT stored_total, bytes_total FROM entries " \
    "ORDER BY seq DESC LIMIT 1) n ON 1 WHERE t.only = 1"

// Claimable by ?3 at ?4: not leased, leased by ?3 itself, or a lease that ran out. Not past
// the operation's age (?2).
#define CLAIMABLE \
    "operation = ?1 AND created_us >= ?2 " \
    "AND (lease_owner IS NULL OR lease_owner = ?3 OR lease_until_us < ?4)"

const char *const statementText[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT " COUNTS ", delivered, rejected, expired, evicted, last_error, last_error_us, "
    "last_delivery_us, (SELECT min(next_attempt_us) FROM entries WHERE seq IN "
    "(SELECT min(seq) FROM entries GROUP BY operation))" COUNTS_FROM,
    "SELECT " COUNTS COUNTS_FROM,
    "DELETE FROM entries WHERE seq = (SELECT min(seq) FROM entries) RETURNING size",
    "UPDATE totals SET evicted = evicted + ?1 WHERE only = 1",
    "INSERT INTO entries (id, operation, url, content_type, body, size, created_us, "
    "stored_total, bytes_total) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    "SELECT next_attempt_us FROM entries WHERE " CLAIMABLE " ORDER BY seq LIMIT 1",
    "UPDATE entries SET lease_owner = ?3, lease_until_us = ?5 WHERE seq IN "
    "(SELECT seq FROM entries WHERE " CLAIMABLE " ORDER BY seq LIMIT ?6) "
    "RETURNING seq, id, url, content_type, body, created_us, attempts",
    "DELETE FROM entries WHERE seq = ?1 AND id = ?2",
    "UPDATE totals SET delivered = delivered + 1, last_delivery_us = ?1 WHERE only = 1",
    "UPDATE totals SET rejected = rejected + 1, last_error = ?1, last_error_us = ?2 "
    "WHERE only = 1",
    "UPDATE entries SET attempts = attempts + 1, next_attempt_us = ?3, lease_owner = NULL, "
    "lease_until_us = 0 WHERE seq = ?1 AND id = ?2",
    "UPDATE totals SET last_error = ?1, last_error_us = ?2 WHERE only = 1",
    "UPDATE entries SET lease_owner = NULL, lease_until_us = 0 "
    "WHERE seq = ?1 AND id = ?2 AND lease_owner = ?3",
    "UPDATE entries SET lease_owner = NULL, lease_until_us = 0 WHERE lease_owner = ?1",
    "SELECT DISTINCT lease_owner FROM entries "
    "WHERE lease_owner IS NOT NULL AND lease_until_us >= ?1",
    "DELETE FROM entries WHERE operation = ?1 AND created_us < ?2",
    "DELETE FROM entries WHERE operation NOT IN (?1, ?2, ?3) AND created_us < ?4",
    "UPDATE totals SET expired = expired + ?1 WHERE only = 1",
    "SELECT operation, count(*), total(size), min(created_us) FROM entries "
    "GROUP BY operation ORDER BY operation",
    "SELECT operation, url, count(*) FROM entries GROUP BY operation, url "
    "ORDER BY operation, url",
};
static_assert(sizeof(statementText) / sizeof(statementText[0]) == 23, "one text per statement");

#undef CLAIMABLE
#undef COUNTS
#undef COUNTS_FROM

const char *const knownOperations[] = {OperationNames::ga3Event, OperationNames::ga4Hit,
                                       OperationNames::reportJson};

void bindText(sqlite3_stmt *statement, int index, const QByteArray &text)
{
    sqlite3_bind_text(statement, index, text.constData(), text.size(), SQLITE_STATIC);
}

QByteArray columnBytes(sqlite3_stmt *statement, int column)
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(statement, column));
    return QByteArray(data, sqlite3_column_bytes(statement, column));
}

bool isNoDatabase(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

qint64 cutoffUs(const QByteArray &operation, qint64 nowUs)
{
    return nowUs - DeliveryRules::maxAgeMs(operation) * 1000;
}

// A file that is no outbox keeps its content under another name.
bool moveAside(const QString &path)
{
    const QString aside = Outbox::asideName(path, QDateTime::currentDateTimeUtc());
    const QByteArray from = QFile::encodeName(path);
    const QByteArray to = QFile::encodeName(aside);
    if (::rename(from.constData(), to.constData()) != 0)
        return false;
    const QByteArray wal = from + "-wal";
    if (QFileInfo::exists(QFile::decodeName(wal)))
        ::rename(wal.constData(), QByteArray(to + "-wal").constData());
    ::unlink(QByteArray(from + "-shm").constData());
    return true;
}

// Nothing planted at the outbox's names is followed or written through: the file and its -wal
// and -shm are regular files of this user, or absent.
bool acceptable(const QString &path)
{
    for (const char *suffix : {"", "-wal", "-shm"}) {
        if (!PrivateFile::acceptable(path + QLatin1String(suffix)))
            return false;
    }
    return true;
}

// The file exists with mode 0600 before SQLite opens it (with SQLITE_OPEN_NOFOLLOW), so that
// its -wal and -shm, which SQLite makes with the file's mode, are private too.
bool makePrivate(const QString &path)
{
    if (!acceptable(path))
        return false;
    const int fd = PrivateFile::open(path, O_RDWR | O_CREAT);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

QByteArray Outbox::pragmas(Purpose purpose)
{
    // WAL: the sends and the sender do not block each other; NORMAL: a commit is not synced
    // to disk, a checkpoint is. The store's connection leaves checkpoints to the sender's,
    // unless the log grows far beyond the sender's threshold.
    // Pages of 1 KiB, set before the file has any (it keeps the size it was made with): an
    // entry is a few hundred bytes, and every commit writes each page it touched to the log.
    const QByteArray common = "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; "
                              "PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 4194304; ";
    switch (purpose) {
    case Purpose::Store:
        return common + "PRAGMA wal_autocheckpoint = 16000;";
    case Purpose::Deliver:
        return common + "PRAGMA wal_autocheckpoint = 1000;";
    case Purpose::Read:
        break;
    }
    // The file is in WAL mode already; a report changes nothing.
    return "PRAGMA query_only = 1;";
}

QString Outbox::asideName(const QString &path, const QDateTime &time)
{
    const QString base = path + QLatin1String(".corrupt-")
        + time.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = base;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = base + QLatin1Char('-') + QString::number(n);
    return name;
}

Outbox::~Outbox()
{
    close();
}

bool Outbox::open(const QString &filePath, Purpose purpose)
{
    close();
    if (filePath.isEmpty())
        return false;
    std::lock_guard<std::mutex> locker(openLock);
    path = filePath;

    if (purpose != Purpose::Store) {
        if (!acceptable(path) || !QFileInfo(path).isFile())
            return false;
    } else if (!PrivateFile::makeFolder(QFileInfo(path).absolutePath()) || !makePrivate(path)) {
        return false;
    }

    int code = connect(purpose);
    if (isNoDatabase(code) && purpose != Purpose::Read) {
        close();
        if (moveAside(filePath) && makePrivate(filePath))
            code = connect(purpose);
    }
    if (code != SQLITE_OK) {
        close();
        return false;
    }
    path = filePath;
    return true;
}

int Outbox::connect(Purpose purpose)
{
    // The file exists by now (see open()); only a store may make one that went meanwhile.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (purpose == Purpose::Store)
        flags |= SQLITE_OPEN_CREATE;
    const QByteArray name = QFile::encodeName(path);
    int code = sqlite3_open_v2(name.constData(), &db, flags, nullptr);
    if (code != SQLITE_OK)
        return code;
    sqlite3_extended_result_codes(db, 1);
    // The last connection to close would checkpoint the whole log and sync twice: on a send's
    // thread at the teardown, or in the sender's stop. The sender checkpoints as it goes, and
    // the next run takes the log as it is.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    busyBoundMs = purpose == Purpose::Deliver ? deliverBusyTimeoutMs : storeBusyTimeoutMs;
    sqlite3_busy_handler(db, &Outbox::busyWait, this);
    return prepareSchema(purpose);
}

int Outbox::prepareSchema(Purpose purpose)
{
    // Read before anything is written, so that a file that is not ours stays as it was.
    int found = -1;
    int code = readVersion(&found);
    if (code != SQLITE_OK)
        return code;
    if (found == 0 && purpose != Purpose::Read) {
        // Someone else's database: not ours to change, so it goes aside like garbage.
        bool empty = false;
        code = isEmpty(&empty);
        if (code != SQLITE_OK)
            return code;
        if (!empty)
            return SQLITE_NOTADB;
    } else if (found != schemaVersion) {
        // A newer outbox than this library knows is left alone, and a report reads only ours.
        return SQLITE_ERROR;
    }

    code = sqlite3_exec(db, pragmas(purpose).constData(), nullptr, nullptr, nullptr);
    if (code != SQLITE_OK || found == schemaVersion)
        return code;

    // Made under the write lock, so that two processes making it at once make it once.
    code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return code;
    code = readVersion(&found);
    if (code == SQLITE_OK && found == 0)
        code = sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
    else if (code == SQLITE_OK && found != schemaVersion)
        code = SQLITE_ERROR;
    const int end =
        sqlite3_exec(db, code == SQLITE_OK ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    return code == SQLITE_OK ? end : code;
}

int Outbox::readVersion(int *version)
{
    sqlite3_stmt *read = nullptr;
    int code = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &read, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_step(read);
        if (code == SQLITE_ROW) {
            *version = sqlite3_column_int(read, 0);
            code = SQLITE_OK;
        }
    }
    sqlite3_finalize(read);
    return code;
}

int Outbox::isEmpty(bool *empty)
{
    sqlite3_stmt *count = nullptr;
    int code = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &count, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_step(count);
        if (code == SQLITE_ROW) {
            *empty = sqlite3_column_int(count, 0) == 0;
            code = SQLITE_OK;
        }
    }
    sqlite3_finalize(count);
    return code;
}

void Outbox::close()
{
    for (sqlite3_stmt *&prepared : statements) {
        sqlite3_finalize(prepared);
        prepared = nullptr;
    }
    if (db) {
        sqlite3_close(db);
        db = nullptr;
    }
}

int Outbox::busyWait(void *self, int count)
{
    auto *outbox = static_cast<Outbox *>(self);
    if (outbox->giveUp && outbox->giveUp())
        return 0;
    const auto now = std::chrono::steady_clock::now();
    if (count == 0)
        outbox->busySince = now;
    else if (now - outbox->busySince >= std::chrono::milliseconds(outbox->busyBoundMs))
        return 0;
    // Short steps: the other side holds the lock for one small transaction, tens of
    // microseconds (SQLite's own timeout sleeps a millisecond and more), and a stop is seen
    // within a millisecond.
    if (count < 4)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(20 << std::min(count - 4, 5)));
    return 1;
}

sqlite3_stmt *Outbox::statement(Statement which)
{
    sqlite3_stmt *&prepared = statements[which];
    if (!prepared && db)
        sqlite3_prepare_v3(db, statementText[which], -1, SQLITE_PREPARE_PERSISTENT, &prepared,
                           nullptr);
    return prepared;
}

bool Outbox::run(Statement which, const std::function<void(sqlite3_stmt *)> &bind)
{
    sqlite3_stmt *prepared = statement(which);
    if (!prepared)
        return false;
    if (bind)
        bind(prepared);
    int code;
    do {
        code = sqlite3_step(prepared);
    } while (code == SQLITE_ROW);
    sqlite3_reset(prepared);
    return code == SQLITE_DONE;
}

bool Outbox::begin()
{
    return run(Begin, nullptr);
}

bool Outbox::commit()
{
    if (run(Commit, nullptr))
        return true;
    rollback();
    return false;
}

void Outbox::rollback()
{
    if (db && !sqlite3_get_autocommit(db))
        run(Rollback, nullptr);
}

bool Outbox::store(const OutboxEntry &entry, const OutboxLimits &limits)
{
    if (!begin())
        return false;

    sqlite3_stmt *read = statement(ReadCounts);
    bool ok = read && sqlite3_step(read) == SQLITE_ROW;
    qint64 entries = ok ? sqlite3_column_int64(read, 0) : 0;
    qint64 bytes = ok ? sqlite3_column_int64(read, 1) : 0;
    const qint64 storedTotal = ok ? sqlite3_column_int64(read, 2) : 0;
    const qint64 bytesTotal = ok ? sqlite3_column_int64(read, 3) : 0;
    if (read)
        sqlite3_reset(read);

    qint64 evicted = 0;
    while (ok && limits.needsRoom(entries, bytes, entry.size())) {
        sqlite3_stmt *evict = statement(EvictOldest);
        ok = evict && sqlite3_step(evict) == SQLITE_ROW;
        if (ok) {
            bytes -= sqlite3_column_int64(evict, 0);
            --entries;
            ++evicted;
            ok = sqlite3_step(evict) == SQLITE_DONE;
        }
        if (evict)
            sqlite3_reset(evict);
    }
    if (ok && evicted > 0)
        ok = run(CountEvicted, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, evicted); });

    ok = ok && run(Insert, [&](sqlite3_stmt *s) {
             bindText(s, 1, entry.id);
             bindText(s, 2, entry.operation);
             bindText(s, 3, entry.url);
             bindText(s, 4, entry.contentType);
             sqlite3_bind_blob(s, 5, entry.body.constData(), entry.body.size(), SQLITE_STATIC);
             sqlite3_bind_int64(s, 6, entry.size());
             sqlite3_bind_int64(s, 7, entry.createdUs);
             // Evictions lower what is held, not what was ever stored.
             sqlite3_bind_int64(s, 8, storedTotal + 1);
             sqlite3_bind_int64(s, 9, bytesTotal + entry.size());
         });
    if (!ok) {
        rollback();
        return false;
    }
    if (!commit())
        return false;
    if (evicted > 0)
        qCWarning(ambervaneDelivery, "outbox full: the oldest %lld entries dropped",
                  static_cast<long long>(evicted));
    return true;
}

Outbox::Head Outbox::head(const QByteArray &operation, const QByteArray &owner, qint64 nowUs)
{
    Head found;
    sqlite3_stmt *s = statement(HeadOf);
    if (!s)
        return found;
    bindText(s, 1, operation);
    sqlite3_bind_int64(s, 2, cutoffUs(operation, nowUs));
    bindText(s, 3, owner);
    sqlite3_bind_int64(s, 4, nowUs);
    if (sqlite3_step(s) == SQLITE_ROW) {
        found.exists = true;
        found.nextAttemptUs = sqlite3_column_int64(s, 0);
    }
    sqlite3_reset(s);
    return found;
}

QVector<OutboxEntry> Outbox::claim(const QByteArray &operation, const QByteArray &owner,
                                   qint64 nowUs, qint64 dueByUs, int most)
{
    QVector<OutboxEntry> claimed;
    const Head first = head(operation, owner, nowUs);
    if (!first.exists || first.nextAttemptUs > dueByUs)
        return claimed;

    sqlite3_stmt *s = statement(ClaimOf);
    if (!s)
        return claimed;
    bindText(s, 1, operation);
    sqlite3_bind_int64(s, 2, cutoffUs(operation, nowUs));
    bindText(s, 3, owner);
    sqlite3_bind_int64(s, 4, nowUs);
    sqlite3_bind_int64(s, 5, nowUs + DeliveryRules::leaseMs * 1000);
    sqlite3_bind_int(s, 6, most);
    int code;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
        OutboxEntry entry;
        entry.seq = sqlite3_column_int64(s, 0);
        entry.id = columnBytes(s, 1);
        entry.operation = operation;
        entry.url = columnBytes(s, 2);
        entry.contentType = columnBytes(s, 3);
        entry.body = columnBytes(s, 4);
        entry.createdUs = sqlite3_column_int64(s, 5);
        entry.attempts = sqlite3_column_int(s, 6);
        claimed.append(entry);
    }
    sqlite3_reset(s);
    if (code != SQLITE_DONE)
        return {};
    std::sort(claimed.begin(), claimed.end(),
              [](const OutboxEntry &a, const OutboxEntry &b) { return a.seq < b.seq; });
    return claimed;
}

bool Outbox::settle(const Settlement &settlement, const QByteArray &owner, qint64 nowUs)
{
    auto which = [&](sqlite3_stmt *s) {
        sqlite3_bind_int64(s, 1, settlement.seq);
        bindText(s, 2, settlement.id);
    };
    auto error = [&](sqlite3_stmt *s) {
        bindText(s, 1, settlement.error);
        sqlite3_bind_int64(s, 2, nowUs);
    };
    switch (settlement.kind) {
    case Settlement::Delivered:
        // Counted even when the entry went meanwhile: it has arrived all the same.
        return run(Remove, which)
            && run(CountDelivered, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, nowUs); });
    case Settlement::Rejected:
        return run(Remove, which) && run(CountRejected, error);
    case Settlement::Retry:
        return run(Reschedule,
                   [&](sqlite3_stmt *s) {
                       which(s);
                       sqlite3_bind_int64(s, 3, settlement.nextAttemptUs);
                   })
            && run(NoteError, error);
    case Settlement::Release:
        break;
    }
    return run(ReleaseOne, [&](sqlite3_stmt *s) {
        which(s);
        bindText(s, 3, owner);
    });
}

bool Outbox::releaseLeases(const QByteArray &owner)
{
    return run(ReleaseOwner, [&](sqlite3_stmt *s) { bindText(s, 1, owner); });
}

bool Outbox::releaseLeasesOf(const std::function<bool(const QByteArray &)> &gone, qint64 nowUs)
{
    sqlite3_stmt *s = statement(LiveOwners);
    if (!s)
        return false;
    sqlite3_bind_int64(s, 1, nowUs);
    QVector<QByteArray> owners;
    int code;
    while ((code = sqlite3_step(s)) == SQLITE_ROW)
        owners.append(columnBytes(s, 0));
    sqlite3_reset(s);
    if (code != SQLITE_DONE)
        return false;
    bool ok = true;
    for (const QByteArray &owner : owners) {
        if (gone(owner))
            ok = releaseLeases(owner) && ok;
    }
    return ok;
}

bool Outbox::expire(qint64 nowUs)
{
    if (!begin())
        return false;
    qint64 expired = 0;
    bool ok = true;
    for (const char *operation : knownOperations) {
        ok = ok && run(ExpireOperation, [&](sqlite3_stmt *s) {
                 sqlite3_bind_text(s, 1, operation, -1, SQLITE_STATIC);
                 sqlite3_bind_int64(s, 2, cutoffUs(operation, nowUs));
             });
        if (ok)
            expired += sqlite3_changes(db);
    }
    ok = ok && run(ExpireOthers, [&](sqlite3_stmt *s) {
             for (int i = 0; i < 3; ++i)
                 sqlite3_bind_text(s, i + 1, knownOperations[i], -1, SQLITE_STATIC);
             sqlite3_bind_int64(s, 4, cutoffUs(QByteArray(), nowUs));
         });
    if (ok)
        expired += sqlite3_changes(db);
    if (ok && expired > 0)
        ok = run(CountExpired, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, expired); });
    if (!ok) {
        rollback();
        return false;
    }
    if (!commit())
        return false;
    if (expired > 0)
        qCWarning(ambervaneDelivery, "%lld entries past their age dropped",
                  static_cast<long long>(expired));
    return true;
}

bool Outbox::noteRejected(const QByteArray &error, qint64 nowUs)
{
    if (!begin())
        return false;
    if (!run(CountRejected, [&](sqlite3_stmt *s) {
            bindText(s, 1, error);
            sqlite3_bind_int64(s, 2, nowUs);
        })) {
        rollback();
        return false;
    }
    return commit();
}

bool Outbox::totals(Totals *totals)
{
    sqlite3_stmt *s = statement(ReadTotals);
    if (!s)
        return false;
    const bool ok = sqlite3_step(s) == SQLITE_ROW;
    if (ok) {
        totals->entries = sqlite3_column_int64(s, 0);
        totals->bytes = sqlite3_column_int64(s, 1);
        totals->stored = sqlite3_column_int64(s, 2);
        totals->delivered = sqlite3_column_int64(s, 4);
        totals->rejected = sqlite3_column_int64(s, 5);
        totals->expired = sqlite3_column_int64(s, 6);
        totals->evicted = sqlite3_column_int64(s, 7);
        totals->lastError = columnBytes(s, 8);
        totals->lastErrorUs = sqlite3_column_int64(s, 9);
        totals->lastDeliveryUs = sqlite3_column_int64(s, 10);
        totals->nextAttemptUs = sqlite3_column_int64(s, 11);
    }
    sqlite3_reset(s);
    return ok;
}

QVector<Outbox::Pending> Outbox::pending()
{
    QVector<Pending> result;
    sqlite3_stmt *s = statement(PendingByOperation);
    if (!s)
        return result;
    while (sqlite3_step(s) == SQLITE_ROW) {
        Pending row;
        row.operation = columnBytes(s, 0);
        row.entries = sqlite3_column_int64(s, 1);
        row.bytes = qint64(sqlite3_column_double(s, 2));
        row.oldestUs = sqlite3_column_int64(s, 3);
        result.append(row);
    }
    sqlite3_reset(s);
    sqlite3_stmt *urls = statement(UrlsByOperation);
    if (!urls)
        return result;
    while (sqlite3_step(urls) == SQLITE_ROW) {
        const QByteArray operation = columnBytes(urls, 0);
        for (Pending &row : result) {
            if (row.operation == operation)
                row.urls.append({columnBytes(urls, 1), sqlite3_column_int64(urls, 2)});
        }
    }
    sqlite3_reset(urls);
    return result;
}

bool Outbox::integrityOk()
{
    sqlite3_stmt *check = nullptr;
    if (!db || sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) != SQLITE_OK)
        return false;
    const bool ok = sqlite3_step(check) == SQLITE_ROW
        && QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(check, 0))) == "ok";
    sqlite3_finalize(check);
    return ok;
}

} // namespace Ambervane
