#ifndef OUTBOXSTATEMENTS_H
#define OUTBOXSTATEMENTS_H

#include <array>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace Ambervane {

// Every statement the outbox runs, named, with its SQL in one table (outboxstatements.cpp),
// prepared once per connection on first use and finalized with it.
enum class OutboxStatement {
    Begin,
    Commit,
    Rollback,
    DataVersion,
    ReadCounts,
    ReadTotals,
    CountsByOperation,
    EvictOldestOf,
    CountEvicted,
    Insert,
    HeadOf,
    ClaimOf,
    ClaimBatch,
    FixBatch,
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
    CountOrphaned,
    OrphanLane,
    DropUrl,
    HasEntry,
    DropAll,
    CountDropped,
    LanesOf,
    PendingByOperation,
    UrlsByOperation,
    ReadClock,
    SaveClock,
    NoteDamaged,
    Count // not a statement: how many there are
};

class OutboxStatements
{
public:
    OutboxStatements() = default;
    OutboxStatements(const OutboxStatements &) = delete;
    OutboxStatements &operator=(const OutboxStatements &) = delete;

    // The SQL of a statement, and its name for diagnostics ("Insert").
    static const char *text(OutboxStatement which);
    static const char *name(OutboxStatement which);

    // Prepared on db at first use; null when it cannot be, with SQLite's result code in *code.
    sqlite3_stmt *get(sqlite3 *db, OutboxStatement which, int *code);
    // Finalizes every prepared statement, before its connection closes.
    void clear();

private:
    struct Finalize
    {
        void operator()(sqlite3_stmt *statement) const;
    };
    std::array<std::unique_ptr<sqlite3_stmt, Finalize>, size_t(OutboxStatement::Count)> prepared;
};

} // namespace Ambervane

#endif // OUTBOXSTATEMENTS_H
