// The outbox's operations over one SQLite connection: store, claim, settle, expire, count.
#include "outbox.h"

#include "ambervanelogging.h"
#include "deliveryrules.h"
#include "operationnames.h"
#include "outboxfile.h"
#include "outboxschema.h"
#include "sendbudget.h"
#include "wallclock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace Ambervane {

namespace {

using S = OutboxStatement;

// Opening, and moving a damaged file aside, one connection at a time in the process: the store
// and the sender must not both replace the same file.
std::mutex openLock;
std::atomic<unsigned> replacedCount{0};

const char *const knownOperations[] = {OperationNames::ga3Event, OperationNames::ga4Hit,
                                       OperationNames::reportJson};
constexpr int knownOperationCount = int(sizeof knownOperations / sizeof knownOperations[0]);

void bindText(sqlite3_stmt *statement, int index, const QByteArray &text)
{
    sqlite3_bind_text(statement, index, text.constData(), text.size(), SQLITE_STATIC);
}

QByteArray columnBytes(sqlite3_stmt *statement, int column)
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(statement, column));
    return QByteArray(data, sqlite3_column_bytes(statement, column));
}

Outbox::Problem problemOf(int code)
{
    switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return Outbox::Problem::None;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Outbox::Problem::Busy;
    case SQLITE_FULL:
        return Outbox::Problem::Full;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return Outbox::Problem::Damaged;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
        return Outbox::Problem::Unreadable;
    case SQLITE_IOERR:
        // A write that the file-size limit (or a quota) stopped reads as a full disk.
        return (code == SQLITE_IOERR_WRITE || code == SQLITE_IOERR_FSYNC) ? Outbox::Problem::Full
                                                                          : Outbox::Problem::Other;
    default:
        return Outbox::Problem::Other;
    }
}

// The lane's parameters ?1 to ?6 and ?9 of CLAIMABLE (outboxstatements.cpp).
void bindClaimable(sqlite3_stmt *s, const OutboxLane &lane, const QByteArray &owner, qint64 nowUs,
                   qint64 afterSeq)
{
    sqlite3_bind_int64(s, 9, afterSeq);
    bindText(s, 1, lane.application);
    bindText(s, 2, lane.operation);
    bindText(s, 3, lane.url);
    sqlite3_bind_int64(s, 4, nowUs - DeliveryRules::maxAgeMs(lane.operation) * 1000);
    bindText(s, 5, owner);
    sqlite3_bind_int64(s, 6, nowUs);
}

} // namespace

QByteArray Outbox::pragmas(Purpose purpose)
{
    // WAL: the sends and the sender do not block each other; NORMAL: a commit is not synced
    // to disk, a checkpoint is. No connection checkpoints on its own at a commit: the sender
    // does, when the log has grown and when it has nothing to do (see walFrames()), so that
    // the syncs stay off the sends and off the sender's deliveries.
    // SQLite's own page size: smaller pages make the log's checkpoints more frequent than
    // they save in writes (a file made with 1 KiB pages keeps them).
    const QByteArray common = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                              "PRAGMA journal_size_limit = "
        + QByteArray::number(walKeptBytes) + "; ";
    switch (purpose) {
    case Purpose::Store:
    case Purpose::Deliver:
        return common + "PRAGMA wal_autocheckpoint = 0;";
    case Purpose::Read:
        break;
    }
    // The file is in WAL mode already; a report changes nothing.
    return "PRAGMA query_only = 1;";
}

QByteArray Outbox::problemName(Problem problem)
{
    switch (problem) {
    case Problem::None:
        return "no problem";
    case Problem::Busy:
        return "busy: another connection holds its write lock";
    case Problem::Full:
        return "the disk is full";
    case Problem::Damaged:
        return "damaged";
    case Problem::NotOurs:
        return "the file at its path is no outbox; left as it is";
    case Problem::Newer:
        return "an outbox of a newer version; left alone";
    case Problem::Refused:
        return "not a private file of this user (a link, FIFO, folder, device or another "
               "user's file)";
    case Problem::Unreadable:
        return "cannot be opened";
    case Problem::Other:
        break;
    }
    return "cannot be used";
}

Outbox::~Outbox()
{
    close();
}

bool Outbox::open(const QString &filePath, Purpose purpose)
{
    close();
    lastProblem = Problem::None;
    lastMessage.clear();
    if (filePath.isEmpty()) {
        lastProblem = Problem::Unreadable;
        return false;
    }
    std::lock_guard<std::mutex> locker(openLock);
    path = filePath;
    // Under the lock that setting a file aside takes: a later change means this connection's
    // file may be the one set aside.
    replacementsAtOpen = replacedCount.load();

    const OutboxFile::State state = OutboxFile::inspect(path);
    switch (state) {
    case OutboxFile::State::Absent:
        // Only a send makes the file; a sender or a report finds none.
        if (purpose != Purpose::Store || !OutboxFile::makePrivate(path)) {
            lastProblem = Problem::Unreadable;
            return false;
        }
        break;
    case OutboxFile::State::Usable:
        break;
    case OutboxFile::State::NotOurs:
        lastProblem = Problem::NotOurs;
        return false;
    case OutboxFile::State::Newer:
        lastProblem = Problem::Newer;
        return false;
    case OutboxFile::State::Refused:
        lastProblem = Problem::Refused;
        return false;
    case OutboxFile::State::Unreadable:
        lastProblem = Problem::Unreadable;
        return false;
    }

    openedIdentity = OutboxFile::identity(path);
    int code = connect(purpose);
    if (code != SQLITE_OK) {
        if (lastProblem == Problem::None)
            fail(code);
        close();
        return false;
    }
    // Known to be ours only now: an outbox of this user is private, its log included.
    if (purpose != Purpose::Read && state == OutboxFile::State::Usable)
        OutboxFile::restrictMode(path);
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
    busyBoundMs = purpose == Purpose::Deliver ? deliverBusyTimeoutMs : SendBudget::storeWaitMs;
    sqlite3_busy_handler(db, &Outbox::busyWait, this);
    sqlite3_wal_hook(db, &Outbox::walCommitted, this);
    storing = purpose == Purpose::Store;

    // The file's header said it is ours, or it is new: WAL before the schema is made, so that
    // making it costs no sync of a rollback journal.
    if (purpose != Purpose::Read) {
        code = sqlite3_exec(db, pragmas(purpose).constData(), nullptr, nullptr, nullptr);
        if (code != SQLITE_OK)
            return code;
    }
    const OutboxSchema::Found found = purpose == Purpose::Read ? OutboxSchema::inspect(db, &code)
                                                               : OutboxSchema::prepare(db, &code);
    switch (found) {
    case OutboxSchema::Found::Ours:
        break;
    case OutboxSchema::Found::NotOurs:
        lastProblem = Problem::NotOurs;
        return SQLITE_ERROR;
    case OutboxSchema::Found::Newer:
        lastProblem = Problem::Newer;
        return SQLITE_ERROR;
    case OutboxSchema::Found::Unreadable:
        return code != SQLITE_OK ? code : SQLITE_ERROR;
    }
    return purpose == Purpose::Read
        ? sqlite3_exec(db, pragmas(purpose).constData(), nullptr, nullptr, nullptr)
        : SQLITE_OK;
}

void Outbox::close()
{
    if (writing.owns_lock())
        writing.unlock();
    statements.clear();
    if (db) {
        sqlite3_close(db);
        db = nullptr;
    }
    operationCounts.clear();
    countsVersion = -1;
}

bool Outbox::fail(int code)
{
    lastProblem = problemOf(code);
    if (lastProblem == Problem::None)
        lastProblem = Problem::Other;
    lastMessage = QByteArray(db ? sqlite3_errmsg(db) : sqlite3_errstr(code)) + " ("
        + QByteArray::number(code) + ')';
    return false;
}

int Outbox::walCommitted(void *self, sqlite3 *db, const char *, int frames)
{
    auto *outbox = static_cast<Outbox *>(self);
    outbox->frames = frames;
    // A store checkpoints only when no sender has for a long while: the log would grow
    // without end.
    if (outbox->storing && frames >= storeCheckpointFrames)
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

bool Outbox::checkpoint()
{
    if (!db)
        return false;
    int logFrames = 0;
    int copied = 0;
    const int code =
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
    if (code != SQLITE_OK && (code & 0xff) != SQLITE_BUSY)
        return fail(code);
    // All of it copied: the next commit starts the log afresh.
    if (code == SQLITE_OK && copied == logFrames)
        frames = 0;
    return true;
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

sqlite3_stmt *Outbox::statement(OutboxStatement which)
{
    sqlite3_stmt *prepared = statements.get(db, which);
    if (!prepared && db)
        fail(sqlite3_errcode(db));
    return prepared;
}

bool Outbox::run(OutboxStatement which, const std::function<void(sqlite3_stmt *)> &bind)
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
    sqlite3_clear_bindings(prepared);
    return code == SQLITE_DONE || fail(code);
}

std::timed_mutex &Outbox::writeLockOf(const QString &path)
{
    // Never destroyed, like the hubs: connections may go while statics are destroyed.
    static std::mutex registryLock;
    static auto *locks = new std::map<QString, std::timed_mutex *>;
    std::lock_guard<std::mutex> locker(registryLock);
    std::timed_mutex *&lock = (*locks)[path];
    if (!lock)
        lock = new std::timed_mutex;
    return *lock;
}

bool Outbox::begin()
{
    // The connections of this process to the file take turns on a lock of their own: the one
    // that waits sleeps until the other is done, rather than SQLite's busy wait polling for it.
    // Other processes still meet SQLite's lock and its busy wait.
    if (!writing.owns_lock()) {
        std::timed_mutex &lock = writeLockOf(path);
        writing = std::unique_lock<std::timed_mutex>(lock, std::defer_lock);
        if (!writing.try_lock_for(std::chrono::milliseconds(busyBoundMs))) {
            lastProblem = Problem::Busy;
            lastMessage = "another connection of this process holds the write lock";
            return false;
        }
    }
    if (run(S::Begin, nullptr))
        return true;
    writing.unlock();
    return false;
}

bool Outbox::commit()
{
    if (run(S::Commit, nullptr)) {
        if (writing.owns_lock())
            writing.unlock();
        return true;
    }
    rollback();
    return false;
}

void Outbox::rollback()
{
    // What the transaction counted of its own changes is void with it.
    countsVersion = -1;
    if (!db || sqlite3_get_autocommit(db)) {
        // SQLite may have ended the transaction itself (a full disk does).
        if (writing.owns_lock())
            writing.unlock();
        return;
    }
    // The failure that led here stays the one reported.
    const Problem problem = lastProblem;
    const QByteArray message = lastMessage;
    run(S::Rollback, nullptr);
    lastProblem = problem;
    lastMessage = message;
    if (writing.owns_lock() && sqlite3_get_autocommit(db))
        writing.unlock();
}

OutboxClock Outbox::clock()
{
    qint64 wall = 0;
    qint64 outbox = 0;
    if (sqlite3_stmt *s = statement(S::ReadClock)) {
        const int code = sqlite3_step(s);
        if (code == SQLITE_ROW) {
            wall = sqlite3_column_int64(s, 0);
            outbox = sqlite3_column_int64(s, 1);
            // Never saved (an outbox of the first version, or a run that ended before it
            // saved): the newest entry's storing is the latest moment known, in a time that
            // started at its storer's wall clock.
            if (wall == 0 && outbox == 0)
                wall = outbox = sqlite3_column_int64(s, 2);
        } else {
            fail(code);
        }
        sqlite3_reset(s);
    }
    return OutboxClock(OutboxClock::resumed(wall, outbox, WallClock::nowUs()));
}

bool Outbox::saveClock(qint64 wallUs, qint64 outboxUs)
{
    return run(S::SaveClock, [&](sqlite3_stmt *s) {
        sqlite3_bind_int64(s, 1, wallUs);
        sqlite3_bind_int64(s, 2, outboxUs);
    });
}

QByteArray Outbox::evictionVictim(const QHash<QByteArray, QPair<qint64, qint64>> &counts)
{
    QByteArray victim;
    qint64 most = 0;
    qint64 oldest = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const qint64 entries = it.value().first;
        if (entries <= 0)
            continue;
        if (entries > most || (entries == most && it.value().second < oldest)) {
            victim = it.key();
            most = entries;
            oldest = it.value().second;
        }
    }
    return victim;
}

bool Outbox::readCountsByOperation()
{
    qint64 version = -1;
    if (sqlite3_stmt *s = statement(S::DataVersion)) {
        if (sqlite3_step(s) == SQLITE_ROW)
            version = sqlite3_column_int64(s, 0);
        sqlite3_reset(s);
    }
    if (version >= 0 && version == countsVersion)
        return true;
    sqlite3_stmt *s = statement(S::CountsByOperation);
    if (!s)
        return false;
    operationCounts.clear();
    int code;
    while ((code = sqlite3_step(s)) == SQLITE_ROW)
        operationCounts.insert(columnBytes(s, 0),
                               {sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)});
    sqlite3_reset(s);
    if (code != SQLITE_DONE)
        return fail(code);
    countsVersion = version;
    return true;
}

bool Outbox::evictFor(qint64 *entries, qint64 *bytes, qint64 incoming, const OutboxLimits &limits,
                      qint64 *evicted)
{
    if (!limits.needsRoom(*entries, *bytes, incoming))
        return true;
    if (!readCountsByOperation())
        return false;
    while (limits.needsRoom(*entries, *bytes, incoming)) {
        const QByteArray victim = evictionVictim(operationCounts);
        if (victim.isEmpty())
            return true; // the counts found nothing to remove: let the entry in
        sqlite3_stmt *evict = statement(S::EvictOldestOf);
        if (!evict)
            return false;
        bindText(evict, 1, victim);
        int code = sqlite3_step(evict);
        qint64 size = -1;
        if (code == SQLITE_ROW) {
            size = sqlite3_column_int64(evict, 0);
            code = sqlite3_step(evict);
        }
        sqlite3_reset(evict);
        if (code != SQLITE_DONE)
            return fail(code);
        auto &count = operationCounts[victim];
        if (size < 0) {
            count.first = 0; // none left after all: the counts were out of date
            continue;
        }
        --count.first;
        // The oldest seq of the operation is unknown now, but later than before.
        ++count.second;
        *bytes -= size;
        --*entries;
        ++*evicted;
    }
    return true;
}

bool Outbox::store(const QVector<OutboxEntry> &entries, const OutboxLimits &limits, qint64 nowUs)
{
    if (entries.isEmpty())
        return true;
    if (!begin())
        return false;
    qint64 evicted = 0;
    if (!insert(entries, limits, nowUs, &evicted)) {
        rollback();
        return false;
    }
    if (!commit())
        return false;
    noteEvicted(evicted);
    return true;
}

void Outbox::noteEvicted(qint64 evicted)
{
    if (evicted > 0)
        qCWarning(ambervaneDelivery,
                  "outbox full: the oldest %lld entries of the operations holding the most dropped",
                  static_cast<long long>(evicted));
}

bool Outbox::insert(const QVector<OutboxEntry> &entries, const OutboxLimits &limits, qint64 nowUs,
                    qint64 *evictedCount)
{
    *evictedCount = 0;
    sqlite3_stmt *read = statement(S::ReadCounts);
    bool ok = read != nullptr;
    qint64 held = 0, bytes = 0, storedTotal = 0, bytesTotal = 0;
    if (ok) {
        const int code = sqlite3_step(read);
        ok = code == SQLITE_ROW || fail(code);
        if (ok) {
            held = sqlite3_column_int64(read, 0);
            bytes = sqlite3_column_int64(read, 1);
            storedTotal = sqlite3_column_int64(read, 2);
            bytesTotal = sqlite3_column_int64(read, 3);
        }
        sqlite3_reset(read);
    }

    qint64 evicted = 0;
    for (const OutboxEntry &entry : entries) {
        ok = ok && evictFor(&held, &bytes, entry.size(), limits, &evicted);
        ok = ok && run(S::Insert, [&](sqlite3_stmt *s) {
                 bindText(s, 1, entry.id);
                 bindText(s, 2, entry.application);
                 bindText(s, 3, entry.operation);
                 bindText(s, 4, entry.url);
                 bindText(s, 5, entry.contentType);
                 sqlite3_bind_blob(s, 6, entry.body.constData(), entry.body.size(), SQLITE_STATIC);
                 sqlite3_bind_int64(s, 7, entry.size());
                 sqlite3_bind_int64(s, 8, entry.createdUs);
                 sqlite3_bind_int64(s, 9, entry.storedUs > 0 ? entry.storedUs : nowUs);
                 // Evictions lower what is held, not what was ever stored.
                 sqlite3_bind_int64(s, 10, ++storedTotal);
                 sqlite3_bind_int64(s, 11, bytesTotal += entry.size());
             });
        if (ok && !entry.batch.isEmpty()) {
            // Taken over with its request (see replaceDamaged).
            OutboxEntry stored = entry;
            stored.seq = sqlite3_last_insert_rowid(db);
            ok = fixBatch({stored}, entry.batch);
        }
        if (ok) {
            ++held;
            bytes += entry.size();
            auto found = operationCounts.find(entry.operation);
            if (found != operationCounts.end())
                ++found->first;
            else if (countsVersion >= 0)
                operationCounts.insert(entry.operation, {1, sqlite3_last_insert_rowid(db)});
        }
        if (!ok)
            break;
    }
    if (ok && evicted > 0)
        ok = run(S::CountEvicted, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, evicted); });
    *evictedCount = evicted;
    return ok;
}

Outbox::Head Outbox::head(const OutboxLane &lane, const QByteArray &owner, qint64 nowUs,
                          qint64 afterSeq)
{
    Head found;
    sqlite3_stmt *s = statement(S::HeadOf);
    if (!s)
        return found;
    bindClaimable(s, lane, owner, nowUs, afterSeq);
    const int code = sqlite3_step(s);
    if (code == SQLITE_ROW) {
        found.exists = true;
        found.nextAttemptUs = sqlite3_column_int64(s, 0);
        found.batch = columnBytes(s, 1);
        found.storedUs = sqlite3_column_int64(s, 2);
    } else if (code != SQLITE_DONE) {
        fail(code);
    }
    sqlite3_reset(s);
    return found;
}

QVector<OutboxEntry> Outbox::takeClaimed(sqlite3_stmt *s, const OutboxLane &lane)
{
    QVector<OutboxEntry> claimed;
    int code;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
        OutboxEntry entry;
        entry.seq = sqlite3_column_int64(s, 0);
        entry.id = columnBytes(s, 1);
        entry.application = lane.application;
        entry.operation = lane.operation;
        entry.url = columnBytes(s, 2);
        entry.contentType = columnBytes(s, 3);
        entry.body = columnBytes(s, 4);
        entry.createdUs = sqlite3_column_int64(s, 5);
        entry.storedUs = sqlite3_column_int64(s, 6);
        entry.attempts = sqlite3_column_int(s, 7);
        entry.batch = columnBytes(s, 8);
        claimed.append(entry);
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (code != SQLITE_DONE) {
        fail(code);
        return {};
    }
    std::sort(claimed.begin(), claimed.end(),
              [](const OutboxEntry &a, const OutboxEntry &b) { return a.seq < b.seq; });
    return claimed;
}

QVector<OutboxEntry> Outbox::claim(const OutboxLane &lane, const QByteArray &owner, qint64 nowUs,
                                   qint64 dueByUs, int most, qint64 afterSeq)
{
    const Head first = head(lane, owner, nowUs, afterSeq);
    if (!first.exists || first.nextAttemptUs > dueByUs)
        return {};
    const bool batched = !first.batch.isEmpty();
    sqlite3_stmt *s = statement(batched ? S::ClaimBatch : S::ClaimOf);
    if (!s)
        return {};
    bindClaimable(s, lane, owner, nowUs, afterSeq);
    sqlite3_bind_int64(s, 7, nowUs + DeliveryRules::leaseMs * 1000);
    if (batched)
        bindText(s, 8, first.batch);
    else
        sqlite3_bind_int(s, 8, most);
    return takeClaimed(s, lane);
}

bool Outbox::fixBatch(const QVector<OutboxEntry> &entries, const QByteArray &key)
{
    for (const OutboxEntry &entry : entries) {
        if (!run(S::FixBatch, [&](sqlite3_stmt *s) {
                sqlite3_bind_int64(s, 1, entry.seq);
                bindText(s, 2, entry.id);
                bindText(s, 3, key);
            }))
            return false;
    }
    return true;
}

bool Outbox::settle(const Settlement &settlement, const QByteArray &owner)
{
    auto which = [&](sqlite3_stmt *s) {
        sqlite3_bind_int64(s, 1, settlement.seq);
        bindText(s, 2, settlement.id);
    };
    const qint64 wallNowUs = WallClock::nowUs();
    switch (settlement.kind) {
    case Settlement::Delivered:
        // Counted even when the entry went meanwhile: it has arrived all the same.
        return run(S::Remove, which) && run(S::CountDelivered, [&](sqlite3_stmt *s) {
                   sqlite3_bind_int64(s, 1, 1);
                   sqlite3_bind_int64(s, 2, wallNowUs);
               });
    case Settlement::Rejected:
        return run(S::Remove, which) && run(S::CountRejected, [&](sqlite3_stmt *s) {
                   bindText(s, 1, settlement.error);
                   sqlite3_bind_int64(s, 2, wallNowUs);
                   sqlite3_bind_int64(s, 3, 1);
               });
    case Settlement::Orphaned:
        if (!run(S::Remove, which))
            return false;
        return sqlite3_changes(db) == 0
            || run(S::CountOrphaned, [](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, 1); });
    case Settlement::Retry:
        return run(S::Reschedule,
                   [&](sqlite3_stmt *s) {
                       which(s);
                       sqlite3_bind_int64(s, 3, settlement.nextAttemptUs);
                   })
            && run(S::NoteError, [&](sqlite3_stmt *s) {
                   bindText(s, 1, settlement.error);
                   sqlite3_bind_int64(s, 2, wallNowUs);
               });
    case Settlement::Release:
        break;
    }
    return run(S::ReleaseOne, [&](sqlite3_stmt *s) {
        which(s);
        bindText(s, 3, owner);
    });
}

bool Outbox::releaseLeases(const QByteArray &owner)
{
    return run(S::ReleaseOwner, [&](sqlite3_stmt *s) { bindText(s, 1, owner); });
}

bool Outbox::releaseLeasesOf(const std::function<bool(const QByteArray &)> &gone, qint64 nowUs)
{
    sqlite3_stmt *s = statement(S::LiveOwners);
    if (!s)
        return false;
    sqlite3_bind_int64(s, 1, nowUs);
    QVector<QByteArray> owners;
    int code;
    while ((code = sqlite3_step(s)) == SQLITE_ROW)
        owners.append(columnBytes(s, 0));
    sqlite3_reset(s);
    if (code != SQLITE_DONE)
        return fail(code);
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
        ok = ok && run(S::ExpireOperation, [&](sqlite3_stmt *s) {
                 sqlite3_bind_text(s, 1, operation, -1, SQLITE_STATIC);
                 sqlite3_bind_int64(s, 2, nowUs - DeliveryRules::maxAgeMs(operation) * 1000);
             });
        if (ok)
            expired += sqlite3_changes(db);
    }
    ok = ok && run(S::ExpireOthers, [&](sqlite3_stmt *s) {
             for (int i = 0; i < knownOperationCount; ++i)
                 sqlite3_bind_text(s, i + 1, knownOperations[i], -1, SQLITE_STATIC);
             sqlite3_bind_int64(s, knownOperationCount + 1,
                                nowUs - DeliveryRules::maxAgeMs(QByteArray()) * 1000);
         });
    if (ok)
        expired += sqlite3_changes(db);
    if (ok && expired > 0)
        ok = run(S::CountExpired, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, expired); });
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

bool Outbox::noteRejected(const QByteArray &error)
{
    if (!begin())
        return false;
    if (!run(S::CountRejected, [&](sqlite3_stmt *s) {
            bindText(s, 1, error);
            sqlite3_bind_int64(s, 2, WallClock::nowUs());
            sqlite3_bind_int64(s, 3, 1);
        })) {
        rollback();
        return false;
    }
    return commit();
}

bool Outbox::orphan(const OutboxLane &lane, qint64 cutoffUs, qint64 *removed)
{
    *removed = 0;
    if (!begin())
        return false;
    bool ok = run(S::OrphanLane, [&](sqlite3_stmt *s) {
        bindText(s, 1, lane.application);
        bindText(s, 2, lane.operation);
        bindText(s, 3, lane.url);
        sqlite3_bind_int64(s, 4, cutoffUs);
    });
    if (ok)
        *removed = sqlite3_changes(db);
    if (ok && *removed > 0)
        ok = run(S::CountOrphaned, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, *removed); });
    if (!ok) {
        rollback();
        *removed = 0;
        return false;
    }
    return commit() || (*removed = 0, false);
}

bool Outbox::drop(const QByteArray &url, qint64 *removed)
{
    *removed = 0;
    if (!begin())
        return false;
    bool ok = url.isEmpty() ? run(S::DropAll, nullptr)
                            : run(S::DropUrl, [&](sqlite3_stmt *s) { bindText(s, 1, url); });
    if (ok)
        *removed = sqlite3_changes(db);
    if (ok && *removed > 0)
        ok = run(S::CountDropped, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, *removed); });
    if (!ok) {
        rollback();
        *removed = 0;
        return false;
    }
    return commit() || (*removed = 0, false);
}

bool Outbox::holds(const QByteArray &id)
{
    sqlite3_stmt *s = statement(S::HasEntry);
    if (!s)
        return false;
    bindText(s, 1, id);
    const bool found = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_reset(s);
    return found;
}

QVector<OutboxLane> Outbox::lanes(const QByteArray &application)
{
    QVector<OutboxLane> found;
    sqlite3_stmt *s = statement(S::LanesOf);
    if (!s)
        return found;
    bindText(s, 1, application);
    int code;
    while ((code = sqlite3_step(s)) == SQLITE_ROW)
        found.append({columnBytes(s, 0), columnBytes(s, 1), columnBytes(s, 2)});
    sqlite3_reset(s);
    if (code != SQLITE_DONE)
        fail(code);
    return found;
}

bool Outbox::totals(Totals *totals)
{
    sqlite3_stmt *s = statement(S::ReadTotals);
    if (!s)
        return false;
    const int code = sqlite3_step(s);
    const bool ok = code == SQLITE_ROW || fail(code);
    if (ok) {
        // The columns in the order of ReadTotals' SELECT (outboxstatements.cpp).
        int column = 0;
        auto next = [&] {
            return sqlite3_column_int64(s, column++);
        };
        totals->entries = next();
        totals->bytes = next();
        totals->stored = next();
        ++column; // bytes ever stored
        totals->delivered = next();
        totals->rejected = next();
        totals->expired = next();
        totals->evicted = next();
        totals->orphaned = next();
        totals->dropped = next();
        totals->lastError = columnBytes(s, column++);
        totals->lastErrorUs = next();
        totals->lastDeliveryUs = next();
        totals->damaged = next();
        totals->damagedAside = columnBytes(s, column++);
        totals->damagedUs = next();
        totals->nextAttemptUs = next();
    }
    sqlite3_reset(s);
    return ok;
}

QVector<Outbox::Pending> Outbox::pending()
{
    QVector<Pending> result;
    sqlite3_stmt *s = statement(S::PendingByOperation);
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
    sqlite3_stmt *urls = statement(S::UrlsByOperation);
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

bool Outbox::quickCheck()
{
    sqlite3_stmt *check = nullptr;
    if (!db || sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) != SQLITE_OK) {
        sqlite3_finalize(check);
        return false;
    }
    const int code = sqlite3_step(check);
    const QByteArray first = code == SQLITE_ROW
        ? QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(check, 0)))
        : QByteArray();
    const bool ok = first == "ok";
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        fail(code);
    } else if (!ok) {
        // The check's first finding says where, never what an entry holds.
        lastProblem = Problem::Damaged;
        lastMessage = "quick_check: " + first.left(120);
    }
    sqlite3_finalize(check);
    return ok;
}

bool Outbox::setAsideSinceOpen() const
{
    return replacementsAtOpen != replacedCount.load();
}

QVector<OutboxEntry> Outbox::salvage(const QString &damagedPath)
{
    // What can still be read, newest first, until SQLite finds the damage or the default
    // bounds are reached: the entries stored last (the ones a store may have raced the move
    // with among them) are read first.
    QVector<OutboxEntry> found;
    sqlite3 *damaged = nullptr;
    const QByteArray name = QFile::encodeName(damagedPath);
    if (sqlite3_open_v2(name.constData(), &damaged, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                        nullptr)
        != SQLITE_OK) {
        sqlite3_close(damaged);
        return found;
    }
    sqlite3_stmt *read = nullptr;
    if (sqlite3_prepare_v2(damaged,
                           "SELECT id, application, operation, url, content_type, body, "
                           "created_us, stored_us, batch FROM entries ORDER BY seq DESC",
                           -1, &read, nullptr)
        == SQLITE_OK) {
        qint64 bytes = 0;
        while (found.size() < OutboxLimits::defaultMaxEntries
               && bytes < OutboxLimits::defaultMaxBytes && sqlite3_step(read) == SQLITE_ROW) {
            OutboxEntry entry;
            entry.id = columnBytes(read, 0);
            entry.application = columnBytes(read, 1);
            entry.operation = columnBytes(read, 2);
            entry.url = columnBytes(read, 3);
            entry.contentType = columnBytes(read, 4);
            entry.body = columnBytes(read, 5);
            entry.createdUs = sqlite3_column_int64(read, 6);
            entry.storedUs = sqlite3_column_int64(read, 7);
            entry.batch = columnBytes(read, 8);
            if (entry.id.isEmpty() || entry.operation.isEmpty() || entry.url.isEmpty())
                continue;
            bytes += entry.size();
            found.append(entry);
        }
    }
    sqlite3_finalize(read);
    sqlite3_close(damaged);
    std::reverse(found.begin(), found.end());
    return found;
}

QString Outbox::replaceDamaged(const QString &path, ino_t identity, int *salvaged)
{
    if (salvaged)
        *salvaged = 0;
    QString aside;
    {
        std::lock_guard<std::mutex> locker(openLock);
        // Another process may have set it aside already and made a fresh one, which stays.
        if (identity == 0 || OutboxFile::identity(path) != identity)
            return QString();
        aside = OutboxFile::moveAside(path);
        if (aside.isEmpty())
            return QString();
        ++replacedCount;
    }
    // Read after the move: a store that went into the old file before it knew is in it now.
    QVector<OutboxEntry> kept = salvage(aside);
    Outbox fresh;
    if (!fresh.open(path, Purpose::Store))
        return aside;
    // A store that went into the fresh file already (it learnt of the move) is not made twice.
    QSet<QByteArray> there;
    if (sqlite3_stmt *ids = nullptr;
        sqlite3_prepare_v2(fresh.db, "SELECT id FROM entries", -1, &ids, nullptr) == SQLITE_OK) {
        while (sqlite3_step(ids) == SQLITE_ROW)
            there.insert(columnBytes(ids, 0));
        sqlite3_finalize(ids);
    }
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const OutboxEntry &entry) { return there.contains(entry.id); }),
               kept.end());
    const OutboxClock clock = fresh.clock();
    if (fresh.store(kept, OutboxLimits(), clock.nowUs()) && salvaged)
        *salvaged = kept.size();
    if (fresh.begin()) {
        const bool noted = fresh.run(S::NoteDamaged, [&](sqlite3_stmt *s) {
            sqlite3_bind_int64(s, 1, 1);
            const QByteArray name = QFileInfo(aside).fileName().toUtf8();
            sqlite3_bind_text(s, 2, name.constData(), name.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 3, WallClock::nowUs());
        });
        if (!noted || !fresh.commit())
            fresh.rollback();
    }
    return aside;
}

} // namespace Ambervane
