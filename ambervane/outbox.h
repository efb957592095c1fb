#ifndef OUTBOX_H
#define OUTBOX_H

#include "outboxclock.h"
#include "outboxconnection.h"
#include "outboxentry.h"
#include "outboxeviction.h"
#include "outboxfigures.h"
#include "outboxlane.h"
#include "outboxlimits.h"
#include "outboxproblem.h"
#include "outboxstatements.h"

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>

#include <functional>

#include <sys/types.h>

namespace Ambervane {

// One connection to the outbox: an SQLite database in WAL mode that holds the requests still
// to be delivered, shared by every thread and process that uses the same file. Used by one
// thread at a time. Every time it takes or stores is outbox time (OutboxClock).
//
// The entries of one lane form a queue in the order they were stored. A sender claims entries
// for a while (a lease), so that two senders never deliver the same one at once; a lease ends
// when the sender settles the entry, releases it, or lets it run out.
//
// The file's safety, the connection, the schema, the SQL of each statement, making room, the
// figures and setting a damaged file aside each have a class of their own (outboxfile,
// outboxconnection, outboxschema, outboxstatements, outboxeviction, outboxfigures,
// outboxrepair); this class stores, claims, settles and removes entries with them.
class Outbox
{
public:
    using Purpose = OutboxPurpose;
    using Problem = OutboxProblem;
    using Totals = OutboxTotals;
    using Pending = OutboxPending;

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

    static constexpr int deliverBusyTimeoutMs = OutboxConnection::deliverBusyTimeoutMs;
    // See OutboxConnection.
    static constexpr int idleCheckpointFrames = OutboxConnection::idleCheckpointFrames;
    static constexpr int checkpointFrames = OutboxConnection::checkpointFrames;
    static constexpr int storeCheckpointFrames = OutboxConnection::storeCheckpointFrames;
    static constexpr qint64 walKeptBytes = OutboxConnection::walKeptBytes;

    // The settings a connection of that purpose starts with, as SQL.
    static QByteArray pragmas(Purpose purpose) { return OutboxConnection::pragmas(purpose); }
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
    bool setAsideSinceOpen() const { return connection.setAsideSinceOpen(); }

    Outbox() = default;
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Opens the file; a store makes it and its folder when needed. False when the outbox cannot
    // be used, with problem() saying why. Nothing that is not an outbox is changed.
    bool open(const QString &path, Purpose purpose);
    void close();
    bool isOpen() const { return connection.handle() != nullptr; }
    QString filePath() const { return connection.filePath(); }
    // The file this connection opened, for replaceDamaged().
    ino_t identity() const { return connection.identity(); }
    // While this answers true, busy waits give up at once.
    void setGiveUp(std::function<bool()> check) { connection.setGiveUp(std::move(check)); }
    // How long a busy wait may last; by default the purpose's.
    void setBusyBoundMs(int ms) { connection.setBusyBoundMs(ms); }

    Problem problem() const { return connection.problem(); }
    // What SQLite said of the last failure, with its code ("database or disk is full (13)");
    // nothing of an entry.
    QByteArray problemText() const { return connection.problemText(); }
    // The problem's name for diagnostics and reports ("busy", "disk full", ...).
    static QByteArray problemName(Problem problem) { return OutboxFailure::problemName(problem); }

    // The outbox time of this run, from the pair last saved in the file (or, where none was,
    // from the newest entry's storing).
    OutboxClock clock();
    // Keeps the pair for the next run (and other processes); the outbox time never goes back.
    bool saveClock(qint64 wallUs, qint64 outboxUs);

    // In a transaction of its own: room made where the new entries would not fit (see
    // OutboxEviction), then the entries added, stored at nowUs (an entry taken over from a
    // damaged file keeps its own storing time and batch).
    bool store(const QVector<OutboxEntry> &entries, const OutboxLimits &limits, qint64 nowUs);

    bool begin() { return connection.begin(); }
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
    bool holds(const QByteArray &id) { return OutboxFigures::holds(connection, id); }
    // The lanes that hold entries of the application, and those of no application.
    QVector<OutboxLane> lanes(const QByteArray &application)
    {
        return OutboxFigures::lanes(connection, application);
    }
    // In a transaction of its own: the lane's entries stored before cutoffUs, whose lane is no
    // longer configured, removed and counted as orphaned. How many in *removed.
    bool orphan(const OutboxLane &lane, qint64 cutoffUs, qint64 *removed);
    // In a transaction of its own: every entry to the URL (as stored), or every entry when it
    // is empty, removed and counted as dropped. How many in *removed.
    bool drop(const QByteArray &url, qint64 *removed);

    bool totals(Totals *totals) { return OutboxFigures::totals(connection, totals); }
    QVector<Pending> pending() { return OutboxFigures::pending(connection); }
    // SQLite's quick check; false also when it cannot run.
    bool quickCheck() { return OutboxFigures::quickCheck(connection); }

    // How many pages the log held after the last commit of this connection.
    int walFrames() const { return connection.walFrames(); }
    // Copies what the log holds into the file without waiting for anyone (a passive
    // checkpoint, which syncs the file); false when it failed.
    bool checkpoint() { return connection.checkpoint(); }

    // See OutboxEviction::victim(). counts: entries and the oldest seq by operation.
    static QByteArray evictionVictim(const QHash<QByteArray, QPair<qint64, qint64>> &counts)
    {
        return OutboxEviction::victim(counts);
    }

private:
    friend class OutboxRepair; // fills the fresh file it makes and notes the old one in it

    bool run(OutboxStatement which, const std::function<void(sqlite3_stmt *)> &bind)
    {
        return connection.run(which, bind);
    }
    // In a transaction of its own: the removal, which adds how many entries it removed to
    // *removed, then those counted with the count statement (none: not counted).
    bool removeCounted(const std::function<bool(qint64 *removed)> &removal, OutboxStatement count,
                       qint64 *removed);
    // store() in its transaction; how many entries made room in *evicted.
    bool insert(const QVector<OutboxEntry> &entries, const OutboxLimits &limits, qint64 nowUs,
                qint64 *evicted);

    OutboxConnection connection;
    OutboxEviction eviction;
};

} // namespace Ambervane

#endif // OUTBOX_H
