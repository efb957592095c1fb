#ifndef OUTBOX_H
#define OUTBOX_H

#include "outboxentry.h"
#include "outboxlimits.h"

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

#include <array>
#include <chrono>
#include <functional>

class QDateTime;
struct sqlite3;
struct sqlite3_stmt;

namespace Ambervane {

// One connection to the outbox: an SQLite database in WAL mode that holds the requests still
// to be delivered, shared by every thread and process that uses the same file. Used by one
// thread at a time.
//
// The entries of one operation form a queue in the order they were stored. A sender claims
// entries for a while (a lease), so that two senders never deliver the same one at once; a
// lease ends when the sender settles the entry, releases it, or lets it run out.
class Outbox
{
public:
    enum class Purpose {
        Store, // the sends, on the caller's thread: short busy waits
        Deliver, // the sender: its busy waits end when it has to stop; the file must exist
        Read, // a report: never creates, repairs or changes anything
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
        QByteArray lastError; // empty when no try has failed yet
        qint64 lastErrorUs = 0;
        qint64 lastDeliveryUs = 0;
        // The earliest next try of the oldest entry of an operation, which holds back the
        // others of its operation; 0 when one is due at once, or when there is none.
        qint64 nextAttemptUs = 0;
    };

    struct Pending
    {
        QByteArray operation;
        qint64 entries = 0;
        qint64 bytes = 0;
        qint64 oldestUs = 0;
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
        };
        Kind kind = Release;
        qint64 seq = 0;
        QByteArray id;
        qint64 nextAttemptUs = 0; // Retry
        QByteArray error; // Rejected and Retry
    };

    // The oldest entry of an operation a sender may claim.
    struct Head
    {
        bool exists = false;
        qint64 nextAttemptUs = 0;
    };

    static constexpr int schemaVersion = 1;
    static constexpr int storeBusyTimeoutMs = 200;
    static constexpr int deliverBusyTimeoutMs = 1000;

    // The settings a connection of that purpose starts with, as SQL.
    static QByteArray pragmas(Purpose purpose);
    // Where a file that holds no outbox is moved before a fresh one takes its place.
    static QString asideName(const QString &path, const QDateTime &time);

    Outbox() = default;
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Opens the file; a store makes it and its folder when needed. A file that is no database
    // is moved aside and replaced (not for Read). False when the outbox cannot be used.
    bool open(const QString &path, Purpose purpose);
    void close();
    bool isOpen() const { return db != nullptr; }
    QString filePath() const { return path; }
    // While this answers true, busy waits give up at once.
    void setGiveUp(std::function<bool()> check) { giveUp = std::move(check); }

    // In a transaction of its own: the oldest entries removed while the new one would not fit
    // (counted as evicted), then the entry added.
    bool store(const OutboxEntry &entry, const OutboxLimits &limits);

    bool begin();
    bool commit();
    void rollback();

    Head head(const QByteArray &operation, const QByteArray &owner, qint64 nowUs);
    // In a transaction: leases up to most of the oldest entries of the operation that owner may
    // claim (none leased by another live lease, none past its age) until nowUs plus the lease,
    // oldest first; nothing when the oldest of them is not due by dueByUs.
    QVector<OutboxEntry> claim(const QByteArray &operation, const QByteArray &owner, qint64 nowUs,
                               qint64 dueByUs, int most);
    // In a transaction.
    bool settle(const Settlement &settlement, const QByteArray &owner, qint64 nowUs);
    bool releaseLeases(const QByteArray &owner);
    // Releases the live leases whose owner the callback says is gone.
    bool releaseLeasesOf(const std::function<bool(const QByteArray &owner)> &gone, qint64 nowUs);
    // Removes the entries past their age, counted as expired.
    bool expire(qint64 nowUs);
    // In a transaction of its own: a request refused before it was stored, counted as
    // rejected with its error.
    bool noteRejected(const QByteArray &error, qint64 nowUs);

    bool totals(Totals *totals);
    QVector<Pending> pending();
    bool integrityOk();

private:
    enum Statement {
        Begin,
        Commit,
        Rollback,
        ReadTotals,
        ReadCounts,
        EvictOldest,
        CountEvicted,
        Insert,
        HeadOf,
        ClaimOf,
        Remove,
        CountDelivered,
        CountRejected,
        Reschedule,
        NoteError,
        ReleaseOne,
        ReleaseOwner,
        LiveOwners,
        ExpireOperation,
        ExpireOthers,
        CountExpired,
        PendingByOperation,
        UrlsByOperation,
        StatementCount
    };

    int connect(Purpose purpose);
    int prepareSchema(Purpose purpose);
    int readVersion(int *version);
    int isEmpty(bool *empty);
    sqlite3_stmt *statement(Statement which);
    bool run(Statement which, const std::function<void(sqlite3_stmt *)> &bind);
    static int busyWait(void *self, int count);

    sqlite3 *db = nullptr;
    QString path;
    std::function<bool()> giveUp;
    int busyBoundMs = storeBusyTimeoutMs;
    std::chrono::steady_clock::time_point busySince;
    std::array<sqlite3_stmt *, StatementCount> statements{};
};

} // namespace Ambervane

#endif // OUTBOX_H
