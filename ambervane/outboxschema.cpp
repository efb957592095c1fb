// The outbox's schema, its version and the upgrades from the earlier versions.
#include "outboxschema.h"

#include "ambervanelogging.h"
#include "outboxproblem.h"

#include <sqlite3.h>

#include <iterator>

namespace Ambervane {

namespace {

// Storing writes no page besides the entry's own (its table's and its indexes'): each entry
// carries the running count and bytes of all entries ever stored, and the totals row keeps what
// was removed and, for an outbox emptied meanwhile, the highest running figures removed.
//
// Times: created_us is the wall clock of the process that made the report (what its request
// says); stored_us, next_attempt_us and lease_until_us are outbox time (OutboxClock), which the
// totals row carries across runs in clock_wall_us and clock_outbox_us.
//
// An entry belongs to its lane: the application that made it, its operation and its URL. A
// Measurement Protocol request, once made of several entries, is fixed in their batch column
// (its Idempotency-Key), so that it is sent again whole.
const char *const freshTables = R"(
CREATE TABLE entries (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL,
    application TEXT NOT NULL DEFAULT '',
    operation TEXT NOT NULL,
    url TEXT NOT NULL,
    content_type TEXT NOT NULL,
    body BLOB NOT NULL,
    size INTEGER NOT NULL,
    created_us INTEGER NOT NULL,
    stored_us INTEGER NOT NULL,
    stored_total INTEGER NOT NULL,
    bytes_total INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_us INTEGER NOT NULL DEFAULT 0,
    lease_owner TEXT,
    lease_until_us INTEGER NOT NULL DEFAULT 0,
    batch TEXT
);
CREATE INDEX entries_by_operation ON entries (operation, seq);
CREATE INDEX entries_by_lane ON entries (application, operation, url, seq);
CREATE INDEX entries_by_batch ON entries (batch) WHERE batch IS NOT NULL;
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
    last_delivery_us INTEGER,
    orphaned INTEGER NOT NULL DEFAULT 0,
    dropped INTEGER NOT NULL DEFAULT 0,
    damaged INTEGER NOT NULL DEFAULT 0,
    damaged_aside TEXT,
    damaged_us INTEGER,
    clock_wall_us INTEGER NOT NULL DEFAULT 0,
    clock_outbox_us INTEGER NOT NULL DEFAULT 0
);
INSERT INTO totals (only) VALUES (1);
CREATE TRIGGER entries_removed AFTER DELETE ON entries BEGIN
    UPDATE totals SET removed = removed + 1, removed_bytes = removed_bytes + OLD.size,
        stored_floor = max(stored_floor, OLD.stored_total),
        bytes_floor = max(bytes_floor, OLD.bytes_total)
        WHERE only = 1;
END;
)";

// From the first version: its times were all wall clock, which is where outbox time starts
// (the clock pair is unset), and its entries belong to no application in particular.
const char *const fromVersion1 = R"(
ALTER TABLE entries ADD COLUMN application TEXT NOT NULL DEFAULT '';
ALTER TABLE entries ADD COLUMN stored_us INTEGER NOT NULL DEFAULT 0;
ALTER TABLE entries ADD COLUMN batch TEXT;
UPDATE entries SET stored_us = created_us;
CREATE INDEX entries_by_lane ON entries (application, operation, url, seq);
CREATE INDEX entries_by_batch ON entries (batch) WHERE batch IS NOT NULL;
ALTER TABLE totals ADD COLUMN orphaned INTEGER NOT NULL DEFAULT 0;
ALTER TABLE totals ADD COLUMN dropped INTEGER NOT NULL DEFAULT 0;
ALTER TABLE totals ADD COLUMN damaged INTEGER NOT NULL DEFAULT 0;
ALTER TABLE totals ADD COLUMN damaged_aside TEXT;
ALTER TABLE totals ADD COLUMN damaged_us INTEGER;
ALTER TABLE totals ADD COLUMN clock_wall_us INTEGER NOT NULL DEFAULT 0;
ALTER TABLE totals ADD COLUMN clock_outbox_us INTEGER NOT NULL DEFAULT 0;
)";

// Step i brings the tables of version i + 1 to those of version i + 2, so that the last one
// leads to this library's version; a migration runs the steps it needs in one transaction and
// notes the version at its end.
const char *const upgrades[] = {fromVersion1};
static_assert(int(std::size(upgrades)) == OutboxSchema::version - 1,
              "one upgrade step from each earlier version");

QByteArray versionNote()
{
    return "PRAGMA user_version = " + QByteArray::number(OutboxSchema::version) + ";\n";
}

// The SQL that brings the tables of that version to this one's, or that makes them (version 0).
QByteArray migrationFrom(int found)
{
    if (found == 0)
        return OutboxSchema::text();
    QByteArray sql;
    for (int step = found - 1; step < int(std::size(upgrades)); ++step)
        sql += upgrades[step];
    return sql + versionNote();
}

int readInt(sqlite3 *db, const char *sql, int *value)
{
    sqlite3_stmt *read = nullptr;
    int code = sqlite3_prepare_v2(db, sql, -1, &read, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_step(read);
        if (code == SQLITE_ROW) {
            *value = sqlite3_column_int(read, 0);
            code = SQLITE_OK;
        }
    }
    sqlite3_finalize(read);
    return code;
}

// What a file of that version needs.
enum class Plan { Use, Make, Upgrade, LeaveNotOurs, LeaveNewer };

Plan planFor(sqlite3 *db, int version, int *code)
{
    *code = SQLITE_OK;
    if (version == OutboxSchema::version)
        return Plan::Use;
    if (version > OutboxSchema::version)
        return Plan::LeaveNewer;
    if (version >= 1)
        return Plan::Upgrade;
    if (version != 0)
        return Plan::LeaveNotOurs;
    // No version: a fresh file, or another program's database.
    int tables = 0;
    *code = readInt(db, "SELECT count(*) FROM sqlite_master", &tables);
    return tables > 0 ? Plan::LeaveNotOurs : Plan::Make;
}

OutboxSchema::Found left(Plan plan)
{
    return plan == Plan::LeaveNewer ? OutboxSchema::Found::Newer : OutboxSchema::Found::NotOurs;
}

} // namespace

const char *OutboxSchema::text()
{
    // Never destroyed: a sender may still open an outbox while the process runs its static
    // destructors.
    static const QByteArray *const whole = new QByteArray(freshTables + versionNote());
    return whole->constData();
}

OutboxSchema::Found OutboxSchema::inspect(sqlite3 *db, int *code, QByteArray *failure)
{
    int found = -1;
    *code = readInt(db, "PRAGMA user_version", &found);
    const Plan plan = *code == SQLITE_OK ? planFor(db, found, code) : Plan::Use;
    if (*code != SQLITE_OK) {
        *failure = OutboxFailure::describe(db, *code);
        return Found::Unreadable;
    }
    switch (plan) {
    case Plan::Use:
        return Found::Ours;
    case Plan::Make:
    case Plan::Upgrade:
        // Not of this version yet, and a read-only connection cannot make it so.
        *code = SQLITE_ERROR;
        *failure = "outbox of version " + QByteArray::number(found) + ", not yet brought up to "
            + QByteArray::number(version);
        return Found::Unreadable;
    case Plan::LeaveNotOurs:
    case Plan::LeaveNewer:
        break;
    }
    return left(plan);
}

OutboxSchema::Found OutboxSchema::prepare(sqlite3 *db, int *code, QByteArray *failure)
{
    // Read before anything is written, so that a file that is not ours stays as it was.
    int found = -1;
    *code = readInt(db, "PRAGMA user_version", &found);
    Plan plan = *code == SQLITE_OK ? planFor(db, found, code) : Plan::Use;
    if (*code != SQLITE_OK) {
        *failure = OutboxFailure::describe(db, *code);
        return Found::Unreadable;
    }
    if (plan == Plan::Use)
        return Found::Ours;
    if (plan == Plan::LeaveNotOurs || plan == Plan::LeaveNewer)
        return left(plan);

    *code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (*code != SQLITE_OK) {
        *failure = OutboxFailure::describe(db, *code);
        return Found::Unreadable;
    }
    // Looked at again under the lock: another process may have done it meanwhile.
    *code = readInt(db, "PRAGMA user_version", &found);
    if (*code == SQLITE_OK)
        plan = planFor(db, found, code);
    const bool migrating = *code == SQLITE_OK && (plan == Plan::Make || plan == Plan::Upgrade);
    if (migrating)
        *code = sqlite3_exec(db, migrationFrom(found).constData(), nullptr, nullptr, nullptr);
    const bool ok = *code == SQLITE_OK;
    // Said before the rollback, which leaves the connection with a result of its own.
    if (!ok)
        *failure = OutboxFailure::describe(db, *code);
    const int end = sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (!ok)
        return Found::Unreadable;
    if (end != SQLITE_OK) {
        *code = end;
        *failure = OutboxFailure::describe(db, end);
        return Found::Unreadable;
    }
    if (migrating && found == 0)
        qCDebug(ambervaneOutbox, "outbox: tables of version %d made", version);
    else if (migrating)
        qCDebug(ambervaneOutbox, "outbox: schema migrated from version %d to %d", found, version);
    return plan == Plan::LeaveNotOurs || plan == Plan::LeaveNewer ? left(plan) : Found::Ours;
}

} // namespace Ambervane
