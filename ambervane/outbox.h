#ifndef OUTBOX_H
#define OUTBOX_H

#include "outboxclock.h"
#include "outboxentry.h"
#include "outboxlane.h"
#include "outboxlimits.h"
#include "outboxstatements.h"

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>

#include <chrono>
#include <functional>
#include <mutex>

#include <sys/types.h>

struct sqlite3;
struct sqlite3_stmt;

namespace Ambervane {

// One connection to the outbox: an SQLite database in WAL mode that holds the requests still
// to be delivered, shared by every thread and process that uses the same file. Used by one
// thread at a time. Every time it takes or stores is outbox time (OutboxClock).
//
// The entries of one lane form a queue in the order they were stored. A sender claims entries
// for a while (a lease), so that two senders never deliver the same one at once; a lease ends
// when the sender settles the entry, releases it, or lets it run out.
//
// The file, its schema and the SQL of each statement live in outboxfile, outboxschema and
// outboxstatements; this class runs the statements.
class Outbox
{
public:
    enum class Purpose {
        Store, // the sends, on the caller's thread: short busy waits
        Deliver, // the sender: its busy waits end when it has to stop; the file must exist
        Read, // a report: never creates, repairs or changes anything
    };

    // Why the outbox could not be used, or the last call failed.
    enum class Problem {
        None,
        Busy, // another connection held the write lock past the busy wait
        Full, // the disk (or the file-size limit) is full
        Damaged, // SQLite found the file corrupt: to be set aside (replaceDamaged)
        NotOurs, // a file that is no outbox (no SQLite, or another program's database): left as it
                 // is
        Newer, // an outbox of a later version of the library: left alone
        Refused, // a link, FIFO, folder, device or another user's file at one of its names
        Unreadable, // the user's file cannot be opened, or its folder cannot be made
        Other,
    };

    struct Totals
    {
        qint64 entries = 0;
        qint64 bytes = 0;
        // Counted since the outbox was made.
        qint64 stored = 0;
        qint64 delivered = 0;
        qint64 rejected = 0;
        qint64 expired = 0;
        qint64 evicted = 0;
        qint64 orphaned = 0; // their lane no longer configured, past the grace period
        qint64 dropped = 0; // removed on request (kivhost outbox --drop)
        QByteArray lastError; // empty when no try has failed yet
        qint64 lastErrorUs = 0;
        qint64 lastDeliveryUs = 0;
        // The earliest next try of the oldest entry of a lane, which holds back the others of
        // its lane; 0 when one is due at once, or when there is none.
        qint64 nextAttemptUs = 0;
        // How often an outbox at this path was found damaged and set aside, the last name it
        // got and when (wall clock).
        qint64 damaged = 0;
        QByteArray damagedAside;
        qint64 damagedUs = 0;
    };

    struct Pending
    {
        QByteArray operation;
        qint64 entries = 0;
        qint64 bytes = 0;
        qint64 oldestUs = 0; // outbox time of the oldest one's storing
        // Where its entries go, as stored (never with an API secret), and how many to each.
        QVector<QPair<QByteArray, qint64>> urls;
    };

    // How a claimed entry ends.
    struct Settlement
    {
        enum Kind {
            Delivered, // removed, counted as delivered
            Rejected, // removed, counted as rejected
            Retry, // one more failed try, kept until nextAttemptUs
            Release, // kept as it was, for any sender
            Orphaned, // removed: its lane is no longer configured, past its grace
        };
        Kind kind = Release;
        qint64 seq = 0;
        QByteArray id;
        qint64 nextAttemptUs = 0; // Retry
        QByteArray error; // Rejected and Retry
    };

    // The oldest entry of a lane a sender may claim.
    struct Head
    {
        bool exists = false;
        qint64 nextAttemptUs = 0;
        QByteArray batch;
        qint64 storedUs = 0;
    };

    static constexpr int deliverBusyTimeoutMs = 1000;

    // The settings a connection of that purpose starts with, as SQL.
    static QByteArray pragmas(Purpose purpose);
    // Moves the damaged outbox at path aside and makes a fresh one that notes it and holds what
    // could still be read of the old one's entries (*salvaged of them), unless the file there
    // is no longer the one of that identity (another process did it meanwhile). The name it was
    // moved to, or empty.
    static QString replaceDamaged(const QString &path, ino_t identity, int *salvaged = nullptr);
    // The entries of a damaged outbox that SQLite can still read, newest first until it cannot,
    // within the default bounds; returned oldest first.
    static QVector<OutboxEntry> salvage(const QString &damagedPath);
    // Whether this process has set an outbox aside since this connection was opened: it may
    // be one to a file that is no longer at its path.
    bool setAsideSinceOpen() const;

    Outbox() = default;
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Opens the file; a store makes it and its folder when needed. False when the outbox cannot
    // be used, with problem() saying why. Nothing that is not an outbox is changed.
    bool open(const QString &path, Purpose purpose);
    void close();
    bool isOpen() const { return db != nullptr; }
    QString filePath() const { return path; }
    // The file this connection opened, for replaceDamaged().
    ino_t identity() const { return openedIdentity; }
    // While this answers true, busy waits give up at once.
    void setGiveUp(std::function<bool()> check) { giveUp = std::move(check); }
    // How long a busy wait may last; by default the purpose's.
    void setBusyBoundMs(int ms) { busyBoundMs = ms; }

    Problem problem() const { return lastProblem; }
    // What SQLite said of the last failure, with its code ("database or disk is full (13)");
    // nothing of an entry.
    QByteArray problemText() const { return lastMessage; }
    // The problem's name for diagnostics and reports ("busy", "disk full", ...).
    static QByteArray problemName(Problem problem);

    // The outbox time of this run, from the pair last saved in the file (or, where none was,
    // from the newest entry's storing).
    OutboxClock clock();
    // Keeps the pair for the next run (and other processes); the outbox time never goes back.
    bool saveClock(qint64 wallUs, qint64 outboxUs);

    // In a transaction of its own: room made where the new entries would not fit (see
    // evictFor), then the entries added, stored at nowUs (an entry taken over from a damaged
    // file keeps its own storing time and batch).
    bool store(const QVector<OutboxEntry> &entries, const OutboxLimits &limits, qint64 nowUs);

    bool begin();
    bool commit();
    void rollback();

    // The lane's oldest claimable entry after seq afterSeq (what the owner has in flight).
    Head head(const OutboxLane &lane, const QByteArray &owner, qint64 nowUs, qint64 afterSeq = 0);
    // In a transaction: leases the oldest claimable entries of the lane after seq afterSeq
    // until nowUs plus the lease, oldest first: the head's whole batch when it is in one, else
    // up to most entries in none. Nothing when the head is not due by dueByUs.
    QVector<OutboxEntry> claim(const OutboxLane &lane, const QByteArray &owner, qint64 nowUs,
                               qint64 dueByUs, int most, qint64 afterSeq = 0);
    // In a transaction: the entries go into one request, whose key it is, from now on.
    bool fixBatch(const QVector<OutboxEntry> &entries, const QByteArray &key);
    // In a transaction. The counts note the wall clock's time of it.
    bool settle(const Settlement &settlement, const QByteArray &owner);
    bool releaseLeases(const QByteArray &owner);
    // Releases the live leases whose owner the callback says is gone.
    bool releaseLeasesOf(const std::function<bool(const QByteArray &owner)> &gone, qint64 nowUs);
    // In a transaction of its own: removes the entries past their age, counted as expired.
    bool expire(qint64 nowUs);
    // In a transaction of its own: a request refused before it was stored, counted as
    // rejected with its error.
    bool noteRejected(const QByteArray &error);
    // Whether an entry of that id is in the file (a full look: for the rare store that raced
    // with the file being set aside).
    bool holds(const QByteArray &id);
    // The lanes that hold entries of the application, and those of no application.
    QVector<OutboxLane> lanes(const QByteArray &application);
    // In a transaction of its own: the lane's entries stored before cutoffUs, whose lane is no
    // longer configured, removed and counted as orphaned. How many in *removed.
    bool orphan(const OutboxLane &lane, qint64 cutoffUs, qint64 *removed);
    // In a transaction of its own: every entry to the URL (as stored), or every entry when it
    // is empty, removed and counted as dropped. How many in *removed.
    bool drop(const QByteArray &url, qint64 *removed);

    bool totals(Totals *totals);
    QVector<Pending> pending();
    // SQLite's quick check; false also when it cannot run.
    bool quickCheck();

    // How many pages the log held after the last commit of this connection.
    int walFrames() const { return frames; }
    // Copies what the log holds into the file without waiting for anyone (a passive
    // checkpoint, which syncs the file); false when it failed.
    bool checkpoint();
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

    // Which operation gives up its oldest entry first when the outbox is full: the one that
    // holds the most (on a tie, the one whose oldest entry is older), so that no backend is
    // emptied by another's flood. counts: entries and the oldest seq by operation.
    static QByteArray evictionVictim(const QHash<QByteArray, QPair<qint64, qint64>> &counts);

private:
    int connect(Purpose purpose);
    sqlite3_stmt *statement(OutboxStatement which);
    // Runs a statement to its end; false (with the problem noted) on any failure.
    bool run(OutboxStatement which, const std::function<void(sqlite3_stmt *)> &bind);
    // Notes what a failed SQLite call says; false.
    bool fail(int code);
    bool evictFor(qint64 *entries, qint64 *bytes, qint64 incoming, const OutboxLimits &limits,
                  qint64 *evicted);
    bool readCountsByOperation();
    // store() in its transaction; how many entries made room in *evicted.
    bool insert(const QVector<OutboxEntry> &entries, const OutboxLimits &limits, qint64 nowUs,
                qint64 *evicted);
    // Says that evicted entries made room, once their transaction is committed.
    static void noteEvicted(qint64 evicted);
    QVector<OutboxEntry> takeClaimed(sqlite3_stmt *s, const OutboxLane &lane);
    static int busyWait(void *self, int count);
    // The lock the connections of this process to one file take for a write transaction.
    static std::timed_mutex &writeLockOf(const QString &path);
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
    std::unique_lock<std::timed_mutex> writing; // held from begin() to commit() or rollback()
    Problem lastProblem = Problem::None;
    QByteArray lastMessage;
    // Entries and the oldest seq by operation, while data_version says no other connection
    // changed the file: a full outbox asks for them at every store.
    QHash<QByteArray, QPair<qint64, qint64>> operationCounts;
    qint64 countsVersion = -1;
};

} // namespace Ambervane

#endif // OUTBOX_H
