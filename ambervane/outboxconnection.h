#ifndef OUTBOXCONNECTION_H
#define OUTBOXCONNECTION_H

#include "outboxproblem.h"
#include "outboxstatements.h"
#include "writeturn.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>

#include <sys/types.h>

struct sqlite3;
struct sqlite3_stmt;

namespace Ambervane {

class OutboxRow;

enum class OutboxPurpose {
    Store, // the sends, on the caller's thread: short busy waits
    Deliver, // the sender: its busy waits end when it has to stop; the file must exist
    Read, // a report: never creates, repairs or changes anything
};

// One SQLite connection to an outbox file: opened only once the file was found safe to open
// (OutboxFile), with the settings of its purpose and its schema brought up (OutboxSchema); its
// busy waits, its write transactions under a per-process lock, its checkpoints, and each
// failure noted as a problem with SQLite's message and code (and said in ambervane.outbox at
// debug level). Used by one thread at a time.
class OutboxConnection
{
public:
    static constexpr int deliverBusyTimeoutMs = 1000;
    // The sender copies the log into the file when it has nothing to do and the log holds
    // this many pages, or once it holds checkpointFrames while deliveries go on: a trickle of
    // reports costs no sync each. Past storeCheckpointFrames a store's commit checkpoints
    // itself (no sender keeps up).
    static constexpr int idleCheckpointFrames = 512;
    static constexpr int checkpointFrames = 4096;
    static constexpr int storeCheckpointFrames = 32768;
    // The log file is cut back to this size when it starts afresh: room for what the sender
    // lets it grow to between its checkpoints, so that the busy log is rewritten in place
    // rather than cut and grown again (ext4 pays for every page it gives back and takes).
    static constexpr qint64 walKeptBytes = qint64(checkpointFrames + idleCheckpointFrames) * 4120;

    // The settings a connection of that purpose starts with, as SQL.
    static QByteArray pragmas(OutboxPurpose purpose);

    // Opening, and moving a damaged file aside, take this lock, one at a time in the process:
    // the store and the sender must not both replace the same file.
    static std::mutex &openingLock();
    // Counts a file set aside by this process, under openingLock().
    static void noteSetAside();

    OutboxConnection() = default;
    ~OutboxConnection();
    OutboxConnection(const OutboxConnection &) = delete;
    OutboxConnection &operator=(const OutboxConnection &) = delete;

    // See Outbox::open().
    bool open(const QString &path, OutboxPurpose purpose);
    void close();
    sqlite3 *handle() const { return db; }
    QString filePath() const { return path; }
    ino_t identity() const { return openedIdentity; }
    bool setAsideSinceOpen() const;
    void setGiveUp(std::function<bool()> check) { giveUp = std::move(check); }
    void setBusyBoundMs(int ms) { busyBoundMs = ms; }

    OutboxProblem problem() const { return lastProblem; }
    QByteArray problemText() const { return lastMessage; }
    // Notes a problem that is not an SQLite result (a lock, a check's finding); false.
    bool noteProblem(OutboxProblem problem, const QByteArray &message);
    // Notes what a failed SQLite call during what says; false.
    bool fail(int code, const char *what);
    // Says it in ambervane.outbox only; false.
    bool say(int code, const char *what) const;

    // Prepared on first use; null (with the problem noted) when it cannot be.
    sqlite3_stmt *statement(OutboxStatement which);
    // Runs a statement to its end; false (with the problem noted) on any failure.
    bool run(OutboxStatement which, const std::function<void(sqlite3_stmt *)> &bind);
    // A failure of a step that the caller goes on past is only said; a failure to prepare is
    // always noted.
    enum class OnFailure { Note, Say };
    // Runs a statement and hands each row to the callback; false on any failure.
    bool each(OutboxStatement which, const std::function<void(sqlite3_stmt *)> &bind,
              const std::function<void(const OutboxRow &)> &row,
              OnFailure onFailure = OnFailure::Note);
    // Runs a statement that answers with one row; no row is a failure too.
    bool one(OutboxStatement which, const std::function<void(const OutboxRow &)> &row);
    // How many rows the last statement changed, and the seq of the last entry inserted.
    qint64 changes() const;
    qint64 lastInsertedSeq() const;

    bool begin();
    bool commit();
    void rollback();

    int walFrames() const { return frames; }
    bool checkpoint();

private:
    int connect(OutboxPurpose purpose);
    static int busyWait(void *self, int count);
    // The lock the connections of this process to one file take for a write transaction.
    static WriteTurn &writeLockOf(const QString &path);
    static int walCommitted(void *self, sqlite3 *db, const char *name, int frames);

    sqlite3 *db = nullptr;
    QString path;
    ino_t openedIdentity = 0;
    unsigned replacementsAtOpen = 0;
    std::function<bool()> giveUp;
    int busyBoundMs = deliverBusyTimeoutMs;
    std::chrono::steady_clock::time_point busySince;
    OutboxStatements statements;
    int frames = 0;
    bool storing = false;
    std::unique_lock<WriteTurn> writing; // held from begin() to commit() or rollback()
    OutboxProblem lastProblem = OutboxProblem::None;
    QByteArray lastMessage;
};

} // namespace Ambervane

#endif // OUTBOXCONNECTION_H
