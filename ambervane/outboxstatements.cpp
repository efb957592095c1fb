// The outbox's SQL, one named statement each, and their per-connection cache.
#include "outboxstatements.h"

#include "operationnames.h"

#include <sqlite3.h>

namespace Ambervane {

namespace {

// Entries and bytes held, entries and bytes ever stored: the running figures of the newest
// entry, or the totals' floors when they are higher (see the schema).
#define COUNTS \
    "max(coalesce(n.stored_total, 0), t.stored_floor) - t.removed AS held, " \
    "max(coalesce(n.bytes_total, 0), t.bytes_floor) - t.removed_bytes AS held_bytes, " \
    "max(coalesce(n.stored_total, 0), t.stored_floor) AS stored, " \
    "max(coalesce(n.bytes_total, 0), t.bytes_floor) AS stored_bytes"
// The subselect takes the newest entry by primary key, without scanning the table. The LEFT JOIN
// keeps the totals row when there are no entries: n's columns are then null, coalesce makes them 0
// and the floors supply the figures. Example: of three entries stored, the newest is deleted. The
// newest left carries stored_total 2, but the trigger set stored_floor to 3 and removed to 1, so
// stored is 3 and held is 3 - 1 = 2.
#define COUNTS_FROM \
    " FROM totals t LEFT JOIN (SELECT stored_total, bytes_total FROM entries " \
    "ORDER BY seq DESC LIMIT 1) n ON 1 WHERE t.only = 1"

// The entries of one lane (?1 application, ?2 operation, ?3 url) after seq ?9 that the owner ?5
// may claim at ?6: not past the lane's age (stored at ?4 or later), and not leased by another
// live lease.
#define CLAIMABLE \
    "application = ?1 AND operation = ?2 AND url = ?3 AND seq > ?9 AND stored_us >= ?4 " \
    "AND (lease_owner IS NULL OR lease_owner = ?5 OR lease_until_us < ?6)"
// Leasing entries and reading them is one statement, so no other connection can claim them in
// between. SQLite promises no order for RETURNING rows, whatever the ORDER BY of the subselect;
// seq is among the columns so that the order can be restored.
#define CLAIMED_COLUMNS \
    " RETURNING seq, id, url, content_type, body, created_us, stored_us, attempts, batch"

// One row of the table below. It repeats its enumerator, which its position already implies, so
// that the compiler can compare the two.
struct Entry
{
    // Read only by inOrder(); lookups go by position.
    OutboxStatement which;
    const char *name; // for diagnostics: the enumerator's own name
    const char *sql;
};

// clang-format off
#define STATEMENT(which, sql) {OutboxStatement::which, #which, sql}
// clang-format on

constexpr Entry statements[] = {
    STATEMENT(Begin, "BEGIN IMMEDIATE"),
    STATEMENT(Commit, "COMMIT"),
    STATEMENT(Rollback, "ROLLBACK"),
    STATEMENT(DataVersion, "PRAGMA data_version"),
    STATEMENT(ReadCounts, "SELECT " COUNTS COUNTS_FROM),
    STATEMENT(
        ReadTotals,
        "SELECT " COUNTS ", delivered, rejected, expired, evicted, orphaned, dropped, last_error, "
        "last_error_us, last_delivery_us, damaged, damaged_aside, damaged_us, "
        "(SELECT min(next_attempt_us) FROM entries WHERE seq IN (SELECT min(seq) FROM entries "
        "GROUP BY application, operation, url)) AS next_attempt_us" COUNTS_FROM),
    STATEMENT(CountsByOperation,
              "SELECT operation, count(*) AS entries, min(seq) AS oldest_seq FROM entries "
              "GROUP BY operation"),
    STATEMENT(EvictOldestOf,
              "DELETE FROM entries WHERE seq = (SELECT min(seq) FROM entries WHERE operation = ?1) "
              "RETURNING size"),
    STATEMENT(CountEvicted, "UPDATE totals SET evicted = evicted + ?1 WHERE only = 1"),
    STATEMENT(Insert,
              "INSERT INTO entries (id, application, operation, url, content_type, body, size, "
              "created_us, stored_us, stored_total, bytes_total) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
    STATEMENT(HeadOf,
              "SELECT next_attempt_us, batch, stored_us FROM entries WHERE " CLAIMABLE
              " ORDER BY seq LIMIT 1"),
    STATEMENT(ClaimOf,
              "UPDATE entries SET lease_owner = ?5, lease_until_us = ?7 WHERE seq IN "
              "(SELECT seq FROM entries WHERE " CLAIMABLE
              " AND batch IS NULL ORDER BY seq LIMIT ?8)" CLAIMED_COLUMNS),
    STATEMENT(
        ClaimBatch,
        "UPDATE entries SET lease_owner = ?5, lease_until_us = ?7 WHERE batch = ?8 AND " CLAIMABLE
            CLAIMED_COLUMNS),
    STATEMENT(FixBatch, "UPDATE entries SET batch = ?3 WHERE seq = ?1 AND id = ?2"),
    STATEMENT(Remove, "DELETE FROM entries WHERE seq = ?1 AND id = ?2"),
    STATEMENT(CountDelivered,
              "UPDATE totals SET delivered = delivered + ?1, last_delivery_us = ?2 WHERE only = 1"),
    STATEMENT(CountRejected,
              "UPDATE totals SET rejected = rejected + ?3, last_error = ?1, last_error_us = ?2 "
              "WHERE only = 1"),
    STATEMENT(
        Reschedule,
        "UPDATE entries SET attempts = attempts + 1, next_attempt_us = ?3, lease_owner = NULL, "
        "lease_until_us = 0 WHERE seq = ?1 AND id = ?2"),
    STATEMENT(NoteError, "UPDATE totals SET last_error = ?1, last_error_us = ?2 WHERE only = 1"),
    STATEMENT(ReleaseOne,
              "UPDATE entries SET lease_owner = NULL, lease_until_us = 0 "
              "WHERE seq = ?1 AND id = ?2 AND lease_owner = ?3"),
    STATEMENT(ReleaseOwner,
              "UPDATE entries SET lease_owner = NULL, lease_until_us = 0 WHERE lease_owner = ?1"),
    STATEMENT(LiveOwners,
              "SELECT DISTINCT lease_owner FROM entries "
              "WHERE lease_owner IS NOT NULL AND lease_until_us >= ?1"),
    STATEMENT(ExpireOperation, "DELETE FROM entries WHERE operation = ?1 AND stored_us < ?2"),
    // ?1 to ?3: the send operations (OperationNames::sends); ?4: the cutoff of the others.
    STATEMENT(ExpireOthers,
              "DELETE FROM entries WHERE operation NOT IN (?1, ?2, ?3) AND stored_us < ?4"),
    STATEMENT(CountExpired, "UPDATE totals SET expired = expired + ?1 WHERE only = 1"),
    STATEMENT(CountOrphaned, "UPDATE totals SET orphaned = orphaned + ?1 WHERE only = 1"),
    STATEMENT(OrphanLane,
              "DELETE FROM entries WHERE application = ?1 AND operation = ?2 AND url = ?3 "
              "AND stored_us < ?4"),
    STATEMENT(DropUrl, "DELETE FROM entries WHERE url = ?1"),
    STATEMENT(HasEntry, "SELECT 1 FROM entries WHERE id = ?1 LIMIT 1"),
    STATEMENT(DropAll, "DELETE FROM entries"),
    STATEMENT(CountDropped, "UPDATE totals SET dropped = dropped + ?1 WHERE only = 1"),
    STATEMENT(
        LanesOf,
        "SELECT DISTINCT application, operation, url FROM entries WHERE application = ?1 "
        "UNION SELECT DISTINCT application, operation, url FROM entries WHERE application = ''"),
    STATEMENT(
        PendingByOperation,
        "SELECT operation, count(*) AS entries, total(size) AS bytes, min(stored_us) AS oldest_us "
        "FROM entries "
        "GROUP BY operation ORDER BY operation"),
    STATEMENT(UrlsByOperation,
              "SELECT operation, url, count(*) AS entries FROM entries GROUP BY operation, url "
              "ORDER BY operation, url"),
    STATEMENT(ReadClock,
              "SELECT clock_wall_us, clock_outbox_us, "
              "(SELECT stored_us FROM entries ORDER BY seq DESC LIMIT 1) AS newest_stored_us "
              "FROM totals WHERE only = 1"),
    STATEMENT(SaveClock,
              "UPDATE totals SET clock_wall_us = ?1, clock_outbox_us = max(clock_outbox_us, ?2) "
              "WHERE only = 1"),
    STATEMENT(NoteDamaged,
              "UPDATE totals SET damaged = damaged + ?1, damaged_aside = ?2, damaged_us = ?3 "
              "WHERE only = 1"),
};

#undef STATEMENT
#undef CLAIMED_COLUMNS
#undef CLAIMABLE
#undef COUNTS
#undef COUNTS_FROM

// Lookups use the enumerator's value as an index, so a misplaced row would silently run another
// statement's SQL. Example: HeadOf is 10 and ClaimOf 11; with their rows swapped, the check finds
// 11 at index 10 and the build fails.
constexpr bool inOrder()
{
    for (size_t i = 0; i < sizeof statements / sizeof statements[0]; ++i) {
        if (size_t(statements[i].which) != i)
            return false;
    }
    return true;
}
// The order check alone would pass a table that lacks its last rows: without NoteDamaged, indexes
// 0 to 35 still match, and looking up 36 would read past the end.
static_assert(sizeof statements / sizeof statements[0] == size_t(OutboxStatement::Count),
              "one text per statement");
static_assert(inOrder(), "the table lists the statements in their enum's order");
// With a fourth send operation, the three parameters of NOT IN could not name them all, and
// entries of the one left out would be deleted by the cutoff meant for the other operations.
static_assert(OperationNames::sendCount == 3,
              "ExpireOthers names one parameter per send operation");

} // namespace

// Takes any enumerator but Count, whose value is one past the last row. The assertions above are
// what make indexing without a search correct.
const char *OutboxStatements::text(OutboxStatement which)
{
    return statements[size_t(which)].sql;
}

// The string comes from the STATEMENT macro's #which, so it follows a renamed enumerator by
// itself; like the SQL, it is a literal that lives as long as the program.
const char *OutboxStatements::name(OutboxStatement which)
{
    return statements[size_t(which)].name;
}

// The cache does not record which connection a statement was prepared on: once a slot is filled,
// db is ignored. Each object therefore serves one connection at a time, with clear() called before
// changing to another. The pointer stays owned by the cache, so callers must not finalize it. A
// cached statement comes back as its last user left it, since nothing here resets it or clears its
// bindings.
sqlite3_stmt *OutboxStatements::get(sqlite3 *db, OutboxStatement which, int *code)
{
    auto &slot = prepared[size_t(which)];
    *code = SQLITE_OK;
    // Without a connection nothing is prepared, and an empty slot yields null while *code stays
    // SQLITE_OK. After a failed preparation the slot also stays empty, so the next call tries
    // again.
    if (!slot && db) {
        // The persistent flag below tells SQLite that the statement will be kept and reused for
        // long, so that it goes easy on the connection's limited lookaside memory.
        sqlite3_stmt *made = nullptr;
        *code = sqlite3_prepare_v3(db, text(which), -1, SQLITE_PREPARE_PERSISTENT, &made, nullptr);
        // Only a successfully prepared statement enters the cache. On an error SQLite sets the
        // pointer to null, and finalizing null does nothing.
        if (*code == SQLITE_OK)
            slot.reset(made);
        else
            sqlite3_finalize(made);
    }
    return slot.get();
}

// sqlite3_close() refuses with SQLITE_BUSY while statements remain unfinalized, hence the need to
// run this first. Pointers handed out by get() dangle afterwards; the slots are empty, so the
// object can be used again with a new connection.
void OutboxStatements::clear()
{
    for (auto &slot : prepared)
        slot.reset();
}

// Called by unique_ptr for filled slots only, from clear() or when the cache is destroyed; in the
// latter case too the connection must still be open.
void OutboxStatements::Finalize::operator()(sqlite3_stmt *statement) const
{
    // The result is ignored because it repeats the error of the statement's last run, not a
    // failure to finalize.
    sqlite3_finalize(statement);
}

} // namespace Ambervane
