// One SQLite connection to the outbox: opening it with its settings, busy waits, write
// transactions, checkpoints, and what each failure says.
#include "outboxconnection.h"

#include "ambervanelogging.h"
#include "outboxfile.h"
#include "outboxrow.h"
#include "outboxschema.h"
#include "sendbudget.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace Ambervane {

namespace {

std::atomic<unsigned> setAsideCount{0};

// For the diagnostics, in OutboxPurpose's order.
const char *const purposeNames[] = {"storing", "delivery", "reading"};

} // namespace

QByteArray OutboxConnection::pragmas(OutboxPurpose purpose)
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
    case OutboxPurpose::Store:
    case OutboxPurpose::Deliver:
        return common + "PRAGMA wal_autocheckpoint = 0;";
    case OutboxPurpose::Read:
        break;
    }
    // The file is in WAL mode already; a report changes nothing.
    return "PRAGMA query_only = 1;";
}

std::mutex &OutboxConnection::openingLock()
{
    static std::mutex lock;
    return lock;
}

void OutboxConnection::noteSetAside()
{
    ++setAsideCount;
}

bool OutboxConnection::setAsideSinceOpen() const
{
    return replacementsAtOpen != setAsideCount.load();
}

OutboxConnection::~OutboxConnection()
{
    close();
}

bool OutboxConnection::open(const QString &filePath, OutboxPurpose purpose)
{
    close();
    lastProblem = OutboxProblem::None;
    lastMessage.clear();
    if (filePath.isEmpty())
        return noteProblem(OutboxProblem::Unreadable, QByteArray());
    std::lock_guard<std::mutex> locker(openingLock());
    path = filePath;
    // Under the lock that setting a file aside takes: a later change means this connection's
    // file may be the one set aside.
    replacementsAtOpen = setAsideCount.load();

    const OutboxFile::State state = OutboxFile::inspect(path);
    switch (state) {
    case OutboxFile::State::Absent:
        // Only a send makes the file; a sender or a report finds none.
        if (purpose != OutboxPurpose::Store || !OutboxFile::makePrivate(path))
            return noteProblem(OutboxProblem::Unreadable, QByteArray());
        break;
    case OutboxFile::State::Usable:
        break;
    case OutboxFile::State::NotOurs:
        return noteProblem(OutboxProblem::NotOurs, QByteArray());
    case OutboxFile::State::Newer:
        return noteProblem(OutboxProblem::Newer, QByteArray());
    case OutboxFile::State::Refused:
        return noteProblem(OutboxProblem::Refused, QByteArray());
    case OutboxFile::State::Unreadable:
        return noteProblem(OutboxProblem::Unreadable, QByteArray());
    }

    openedIdentity = OutboxFile::identity(path);
    if (connect(purpose) != SQLITE_OK) {
        close();
        return false;
    }
    // Known to be ours only now: an outbox of this user is private, its log included.
    if (purpose != OutboxPurpose::Read && state == OutboxFile::State::Usable)
        OutboxFile::restrictMode(path);
    // The file's name only: the folder above it names the user.
    qCDebug(ambervaneOutbox, "outbox: opened %s for %s", qPrintable(QFileInfo(path).fileName()),
            purposeNames[int(purpose)]);
    return true;
}

int OutboxConnection::connect(OutboxPurpose purpose)
{
    // The file exists by now (see open()); only a store may make one that went meanwhile.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (purpose == OutboxPurpose::Store)
        flags |= SQLITE_OPEN_CREATE;
    const QByteArray name = QFile::encodeName(path);
    int code = sqlite3_open_v2(name.constData(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        fail(code, "open");
        return code;
    }
    sqlite3_extended_result_codes(db, 1);
    // The last connection to close would checkpoint the whole log and sync twice: on a send's
    // thread at the teardown, or in the sender's stop. The sender checkpoints as it goes, and
    // the next run takes the log as it is.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    busyBoundMs =
        purpose == OutboxPurpose::Deliver ? deliverBusyTimeoutMs : SendBudget::storeWaitMs;
    sqlite3_busy_handler(db, &OutboxConnection::busyWait, this);
    sqlite3_wal_hook(db, &OutboxConnection::walCommitted, this);
    storing = purpose == OutboxPurpose::Store;

    // The file's header said it is ours, or it is new: WAL before the schema is made, so that
    // making it costs no sync of a rollback journal.
    if (purpose != OutboxPurpose::Read) {
        code = sqlite3_exec(db, pragmas(purpose).constData(), nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            fail(code, "its settings");
            return code;
        }
    }
    QByteArray failure;
    const OutboxSchema::Found found = purpose == OutboxPurpose::Read
        ? OutboxSchema::inspect(db, &code, &failure)
        : OutboxSchema::prepare(db, &code, &failure);
    switch (found) {
    case OutboxSchema::Found::Ours:
        break;
    case OutboxSchema::Found::NotOurs:
        noteProblem(OutboxProblem::NotOurs, QByteArray());
        return SQLITE_ERROR;
    case OutboxSchema::Found::Newer:
        noteProblem(OutboxProblem::Newer, QByteArray());
        return SQLITE_ERROR;
    case OutboxSchema::Found::Unreadable:
        code = code != SQLITE_OK ? code : SQLITE_ERROR;
        lastProblem = OutboxFailure::problemOf(code);
        if (lastProblem == OutboxProblem::None)
            lastProblem = OutboxProblem::Other;
        lastMessage = failure;
        qCDebug(ambervaneOutbox, "outbox: its schema failed: %s", lastMessage.constData());
        return code;
    }
    if (purpose == OutboxPurpose::Read) {
        code = sqlite3_exec(db, pragmas(purpose).constData(), nullptr, nullptr, nullptr);
        if (code != SQLITE_OK)
            fail(code, "its settings");
    }
    return code;
}

void OutboxConnection::close()
{
    if (writing.owns_lock())
        writing.unlock();
    statements.clear();
    if (db) {
        sqlite3_close(db);
        db = nullptr;
    }
}

bool OutboxConnection::noteProblem(OutboxProblem problem, const QByteArray &message)
{
    lastProblem = problem;
    lastMessage = message;
    qCDebug(ambervaneOutbox, "outbox: %s%s%s", OutboxFailure::problemName(problem).constData(),
            message.isEmpty() ? "" : ": ", message.constData());
    return false;
}

bool OutboxConnection::fail(int code, const char *what)
{
    lastProblem = OutboxFailure::problemOf(code);
    if (lastProblem == OutboxProblem::None)
        lastProblem = OutboxProblem::Other;
    lastMessage = OutboxFailure::describe(db, code);
    return say(code, what);
}

bool OutboxConnection::say(int code, const char *what) const
{
    qCDebug(ambervaneOutbox, "outbox: %s failed: %s", what,
            OutboxFailure::describe(db, code).constData());
    return false;
}

int OutboxConnection::walCommitted(void *self, sqlite3 *db, const char *, int frames)
{
    auto *connection = static_cast<OutboxConnection *>(self);
    connection->frames = frames;
    // A store checkpoints only when no sender has for a long while: the log would grow
    // without end.
    if (connection->storing && frames >= storeCheckpointFrames) {
        const int code =
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (code != SQLITE_OK && (code & 0xff) != SQLITE_BUSY)
            connection->say(code, "a store's checkpoint");
        else
            qCDebug(ambervaneOutbox, "outbox: a store checkpointed a log of %d pages", frames);
    }
    return SQLITE_OK;
}

bool OutboxConnection::checkpoint()
{
    if (!db)
        return false;
    int logFrames = 0;
    int copied = 0;
    const int code =
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
    if (code != SQLITE_OK && (code & 0xff) != SQLITE_BUSY)
        return fail(code, "checkpoint");
    // All of it copied: the next commit starts the log afresh.
    if (code == SQLITE_OK && copied == logFrames)
        frames = 0;
    qCDebug(ambervaneOutbox, "outbox: checkpoint done, %d of %d pages copied", copied, logFrames);
    return true;
}

int OutboxConnection::busyWait(void *self, int count)
{
    auto *connection = static_cast<OutboxConnection *>(self);
    if (connection->giveUp && connection->giveUp())
        return 0;
    const auto now = std::chrono::steady_clock::now();
    if (count == 0)
        connection->busySince = now;
    else if (now - connection->busySince >= std::chrono::milliseconds(connection->busyBoundMs))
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

sqlite3_stmt *OutboxConnection::statement(OutboxStatement which)
{
    int code = SQLITE_OK;
    sqlite3_stmt *prepared = statements.get(db, which, &code);
    if (!prepared && db)
        fail(code != SQLITE_OK ? code : sqlite3_extended_errcode(db),
             OutboxStatements::name(which));
    return prepared;
}

bool OutboxConnection::run(OutboxStatement which, const std::function<void(sqlite3_stmt *)> &bind)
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
    return code == SQLITE_DONE || fail(code, OutboxStatements::name(which));
}

bool OutboxConnection::each(OutboxStatement which, const std::function<void(sqlite3_stmt *)> &bind,
                            const std::function<void(const OutboxRow &)> &row, OnFailure onFailure)
{
    sqlite3_stmt *prepared = statement(which);
    if (!prepared)
        return false;
    if (bind)
        bind(prepared);
    const OutboxRow current(prepared);
    int code;
    while ((code = sqlite3_step(prepared)) == SQLITE_ROW)
        row(current);
    sqlite3_reset(prepared);
    sqlite3_clear_bindings(prepared);
    if (code == SQLITE_DONE)
        return true;
    return onFailure == OnFailure::Note ? fail(code, OutboxStatements::name(which))
                                        : say(code, OutboxStatements::name(which));
}

bool OutboxConnection::one(OutboxStatement which, const std::function<void(const OutboxRow &)> &row)
{
    bool found = false;
    const bool ran = each(which, nullptr, [&](const OutboxRow &current) {
        found = true;
        row(current);
    });
    return ran && (found || fail(SQLITE_DONE, OutboxStatements::name(which)));
}

qint64 OutboxConnection::changes() const
{
    return db ? sqlite3_changes(db) : 0;
}

qint64 OutboxConnection::lastInsertedSeq() const
{
    return db ? sqlite3_last_insert_rowid(db) : 0;
}

WriteTurn &OutboxConnection::writeLockOf(const QString &path)
{
    // Never destroyed, like the hubs: connections may go while statics are destroyed.
    static std::mutex registryLock;
    static auto *locks = new std::map<QString, WriteTurn *>;
    std::lock_guard<std::mutex> locker(registryLock);
    WriteTurn *&lock = (*locks)[path];
    if (!lock)
        lock = new WriteTurn;
    return *lock;
}

bool OutboxConnection::begin()
{
    // The connections of this process to the file take turns on a lock of their own: the one
    // that waits sleeps until the other is done, rather than SQLite's busy wait polling for it.
    // Other processes still meet SQLite's lock and its busy wait.
    if (!writing.owns_lock()) {
        WriteTurn &lock = writeLockOf(path);
        writing = std::unique_lock<WriteTurn>(lock, std::defer_lock);
        if (!writing.try_lock_for(std::chrono::milliseconds(busyBoundMs)))
            return noteProblem(OutboxProblem::Busy,
                               "another connection of this process holds the write lock");
    }
    if (run(OutboxStatement::Begin, nullptr))
        return true;
    writing.unlock();
    return false;
}

bool OutboxConnection::commit()
{
    if (run(OutboxStatement::Commit, nullptr)) {
        if (writing.owns_lock())
            writing.unlock();
        return true;
    }
    rollback();
    return false;
}

void OutboxConnection::rollback()
{
    if (!db || sqlite3_get_autocommit(db)) {
        // SQLite may have ended the transaction itself (a full disk does).
        if (writing.owns_lock())
            writing.unlock();
        return;
    }
    // The failure that led here stays the one reported.
    const OutboxProblem problem = lastProblem;
    const QByteArray message = lastMessage;
    run(OutboxStatement::Rollback, nullptr);
    lastProblem = problem;
    lastMessage = message;
    if (writing.owns_lock() && sqlite3_get_autocommit(db))
        writing.unlock();
}

} // namespace Ambervane
