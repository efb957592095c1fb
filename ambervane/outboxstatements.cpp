// The outbox's SQL, one named statement each, and their per-connection cache.
#include "outboxstatements.h"

#include <sqlite3.h>

namespace Ambervane {

namespace {

// Entries and bytes held, entries and bytes ever stored: the running figures of the newest
// entry, or the totals' floors when they are higher (see the schema).
#define COUNTS \
    "max(coalesce(n.stored_total, 0), t.stored_floor) - t.removed, " \
    "max(coalesce(n.bytes_total, 0), t.bytes_floor) - t.removed_bytes, " \
    "max(coalesce(n.stored_total, 0), t.stored_floor), " \
    "max(coalesce(n.bytes_total, 0), t.bytes_floor)"
#define COUNTS_FROM \
    " FROM totals t LEFT JOIN (SELECT stored_total, bytes_total FROM entries " \
    "ORDER BY seq DESC LIMIT 1) n ON 1 WHERE t.only = 1"

// The entries of one lane (?1 application, ?2 operation, ?3 url) after seq ?9 that the owner ?5
// may claim at ?6: not past the lane's age (stored at ?4 or later), and not leased by another
// live lease.
#define CLAIMABLE \
    "application = ?1 AND operation = ?2 AND url = ?3 AND seq > ?9 AND stored_us >= ?4 " \
    "AND (lease_owner IS NULL OR lease_owner = ?5 OR lease_until_us < ?6)"
#define CLAIMED_COLUMNS \
    " RETURNING seq, id, url, content_type, body, created_us, stored_us, attempts, batch"

struct Entry
{
    OutboxStatement which;
    const char *sql;
};

constexpr Entry statements[] = {
    {OutboxStatement::Begin, "BEGIN IMMEDIATE"},
    {OutboxStatement::Commit, "COMMIT"},
    {OutboxStatement::Rollback, "ROLLBACK"},
    {OutboxStatement::DataVersion, "PRAGMA data_version"},
    {OutboxStatement::ReadCounts, "SELECT " COUNTS COUNTS_FROM},
    {OutboxStatement::ReadTotals,
     "SELECT " COUNTS ", delivered, rejected, expired, evicted, orphaned, dropped, last_error, "
     "last_error_us, last_delivery_us, damaged, damaged_aside, damaged_us, "
     "(SELECT min(next_attempt_us) FROM entries WHERE seq IN (SELECT min(seq) FROM entries "
     "GROUP BY application, operation, url))" COUNTS_FROM},
    {OutboxStatement::CountsByOperation,
     "SELECT operation, count(*), min(seq) FROM entries GROUP BY operation"},
    {OutboxStatement::EvictOldestOf,
     "DELETE FROM entries WHERE seq = (SELECT min(seq) FROM entries WHERE operation = ?1) "
     "RETURNING size"},
    {OutboxStatement::CountEvicted, "UPDATE totals SET evicted = evicted + ?1 WHERE only = 1"},
    {OutboxStatement::Insert,
     "INSERT INTO entries (id, application, operation, url, content_type, body, size, "
     "created_us, stored_us, stored_total, bytes_total) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
    {OutboxStatement::HeadOf,
     "SELECT next_attempt_us, batch, stored_us FROM entries WHERE " CLAIMABLE
     " ORDER BY seq LIMIT 1"},
    {OutboxStatement::ClaimOf,
     "UPDATE entries SET lease_owner = ?5, lease_until_us = ?7 WHERE seq IN "
     "(SELECT seq FROM entries WHERE " CLAIMABLE
     " AND batch IS NULL ORDER BY seq LIMIT ?8)" CLAIMED_COLUMNS},
    {OutboxStatement::ClaimBatch,
     "UPDATE entries SET lease_owner = ?5, lease_until_us = ?7 WHERE batch = ?8 AND " CLAIMABLE
         CLAIMED_COLUMNS},
    {OutboxStatement::FixBatch, "UPDATE entries SET batch = ?3 WHERE seq = ?1 AND id = ?2"},
    {OutboxStatement::Remove, "DELETE FROM entries WHERE seq = ?1 AND id = ?2"},
    {OutboxStatement::CountDelivered,
     "UPDATE totals SET delivered = delivered + ?1, last_delivery_us = ?2 WHERE only = 1"},
    {OutboxStatement::CountRejected,
     "UPDATE totals SET rejected = rejected + ?3, last_error = ?1, last_error_us = ?2 "
     "WHERE only = 1"},
    {OutboxStatement::Reschedule,
     "UPDATE entries SET attempts = attempts + 1, next_attempt_us = ?3, lease_owner = NULL, "
     "lease_until_us = 0 WHERE seq = ?1 AND id = ?2"},
    {OutboxStatement::NoteError,
     "UPDATE totals SET last_error = ?1, last_error_us = ?2 WHERE only = 1"},
    {OutboxStatement::ReleaseOne,
     "UPDATE entries SET lease_owner = NULL, lease_until_us = 0 "
     "WHERE seq = ?1 AND id = ?2 AND lease_owner = ?3"},
    {OutboxStatement::ReleaseOwner,
     "UPDATE entries SET lease_owner = NULL, lease_until_us = 0 WHERE lease_owner = ?1"},
    {OutboxStatement::LiveOwners,
     "SELECT DISTINCT lease_owner FROM entries "
     "WHERE lease_owner IS NOT NULL AND lease_until_us >= ?1"},
    {OutboxStatement::ExpireOperation,
     "DELETE FROM entries WHERE operation = ?1 AND stored_us < ?2"},
    {OutboxStatement::ExpireOthers,
     "DELETE FROM entries WHERE operation NOT IN (?1, ?2, ?3) AND stored_us < ?4"},
    {OutboxStatement::CountExpired, "UPDATE totals SET expired = expired + ?1 WHERE only = 1"},
    {OutboxStatement::CountOrphaned, "UPDATE totals SET orphaned = orphaned + ?1 WHERE only = 1"},
    {OutboxStatement::OrphanLane,
     "DELETE FROM entries WHERE application = ?1 AND operation = ?2 AND url = ?3 "
     "AND stored_us < ?4"},
    {OutboxStatement::DropUrl, "DELETE FROM entries WHERE url = ?1"},
    {OutboxStatement::HasEntry, "SELECT 1 FROM entries WHERE id = ?1 LIMIT 1"},
    {OutboxStatement::DropAll, "DELETE FROM entries"},
    {OutboxStatement::CountDropped, "UPDATE totals SET dropped = dropped + ?1 WHERE only = 1"},
    {OutboxStatement::LanesOf,
     "SELECT DISTINCT application, operation, url FROM entries WHERE application = ?1 "
     "UNION SELECT DISTINCT application, operation, url FROM entries WHERE application = ''"},
    {OutboxStatement::PendingByOperation,
     "SELECT operation, count(*), total(size), min(stored_us) FROM entries "
     "GROUP BY operation ORDER BY operation"},
    {OutboxStatement::UrlsByOperation,
     "SELECT operation, url, count(*) FROM entries GROUP BY operation, url "
     "ORDER BY operation, url"},
    {OutboxStatement::ReadClock,
     "SELECT clock_wall_us, clock_outbox_us, "
     "(SELECT stored_us FROM entries ORDER BY seq DESC LIMIT 1) FROM totals WHERE only = 1"},
    {OutboxStatement::SaveClock,
     "UPDATE totals SET clock_wall_us = ?1, clock_outbox_us = max(clock_outbox_us, ?2) "
     "WHERE only = 1"},
    {OutboxStatement::NoteDamaged,
     "UPDATE totals SET damaged = damaged + ?1, damaged_aside = ?2, damaged_us = ?3 "
     "WHERE only = 1"},
};

#undef CLAIMED_COLUMNS
#undef CLAIMABLE
#undef COUNTS
#undef COUNTS_FROM

constexpr bool inOrder()
{
    for (size_t i = 0; i < sizeof statements / sizeof statements[0]; ++i) {
        if (size_t(statements[i].which) != i)
            return false;
    }
    return true;
}
static_assert(sizeof statements / sizeof statements[0] == size_t(OutboxStatement::Count),
              "one text per statement");
static_assert(inOrder(), "the table lists the statements in their enum's order");

} // namespace

const char *OutboxStatements::text(OutboxStatement which)
{
    return statements[size_t(which)].sql;
}

sqlite3_stmt *OutboxStatements::get(sqlite3 *db, OutboxStatement which)
{
    auto &slot = prepared[size_t(which)];
    if (!slot && db) {
        sqlite3_stmt *made = nullptr;
        if (sqlite3_prepare_v3(db, text(which), -1, SQLITE_PREPARE_PERSISTENT, &made, nullptr)
            == SQLITE_OK)
            slot.reset(made);
        else
            sqlite3_finalize(made);
    }
    return slot.get();
}

void OutboxStatements::clear()
{
    for (auto &slot : prepared)
        slot.reset();
}

void OutboxStatements::Finalize::operator()(sqlite3_stmt *statement) const
{
    sqlite3_finalize(statement);
}

} // namespace Ambervane
