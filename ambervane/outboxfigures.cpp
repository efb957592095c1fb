// Reading the outbox's figures for reports and for the sender's choice of lanes.
#include "outboxfigures.h"

#include "outboxconnection.h"
#include "outboxrow.h"

#include <sqlite3.h>

namespace Ambervane {

// The figures are assigned only inside the row callback, so *totals keeps what the caller put
// there when no row arrives. The result is that of the connection's read.
bool OutboxFigures::totals(OutboxConnection &connection, OutboxTotals *totals)
{
    return connection.one(OutboxStatement::ReadTotals, [&](const OutboxRow &row) {
        totals->entries = row.integer("held");
        totals->bytes = row.integer("held_bytes");
        totals->stored = row.integer("stored");
        totals->delivered = row.integer("delivered");
        totals->rejected = row.integer("rejected");
        totals->expired = row.integer("expired");
        totals->evicted = row.integer("evicted");
        totals->orphaned = row.integer("orphaned");
        totals->dropped = row.integer("dropped");
        totals->lastError = row.bytes("last_error");
        totals->lastErrorUs = row.integer("last_error_us");
        totals->lastDeliveryUs = row.integer("last_delivery_us");
        totals->damaged = row.integer("damaged");
        totals->damagedAside = row.bytes("damaged_aside");
        totals->damagedUs = row.integer("damaged_us");
        totals->nextAttemptUs = row.integer("next_attempt_us");
    });
}

// Two reads: the first makes one item per operation, the second hangs the URLs on those items.
// When the first fails, the rows it got so far are returned without URLs; when the second fails,
// the items stay but their URLs may be incomplete.
QVector<OutboxPending> OutboxFigures::pending(OutboxConnection &connection)
{
    QVector<OutboxPending> result;
    if (!connection.each(
            OutboxStatement::PendingByOperation, nullptr,
            [&](const OutboxRow &row) {
                OutboxPending waiting;
                waiting.operation = row.bytes("operation");
                waiting.entries = row.integer("entries");
                // The sum is read as a floating-point number and cut to whole bytes.
                waiting.bytes = qint64(row.real("bytes"));
                waiting.oldestUs = row.integer("oldest_us");
                result.append(waiting);
            },
            OutboxConnection::OnFailure::Say))
        return result;
    connection.each(
        OutboxStatement::UrlsByOperation, nullptr,
        [&](const OutboxRow &row) {
            const QByteArray operation = row.bytes("operation");
            // A plain search is enough for a list with one item per operation. URLs of an
            // operation the first read did not list are left out, so the list never grows here.
            for (OutboxPending &waiting : result) {
                if (waiting.operation == operation)
                    waiting.urls.append({row.bytes("url"), row.integer("entries")});
            }
        },
        OutboxConnection::OnFailure::Say);
    return result;
}

// Binds the application as the statement's only parameter and turns each row into a lane. An empty
// result can mean no lanes or a failed read; the return value does not tell them apart.
QVector<OutboxLane> OutboxFigures::lanes(OutboxConnection &connection,
                                         const QByteArray &application)
{
    QVector<OutboxLane> found;
    connection.each(
        OutboxStatement::LanesOf, [&](sqlite3_stmt *s) { OutboxRow::bindText(s, 1, application); },
        [&](const OutboxRow &row) {
            found.append({row.bytes("application"), row.bytes("operation"), row.bytes("url")});
        });
    return found;
}

// The row's content does not matter, only that one came. A failed read also gives false, so false
// alone does not prove that the entry is gone.
bool OutboxFigures::holds(OutboxConnection &connection, const QByteArray &id)
{
    bool found = false;
    connection.each(
        OutboxStatement::HasEntry, [&](sqlite3_stmt *s) { OutboxRow::bindText(s, 1, id); },
        [&](const OutboxRow &) { found = true; }, OutboxConnection::OnFailure::Say);
    return found;
}

// True only when the first row of the check is exactly "ok". No open handle, a failed prepare or
// step, and a reported finding all give false.
bool OutboxFigures::quickCheck(OutboxConnection &connection)
{
    sqlite3 *db = connection.handle();
    if (!db)
        return false;
    sqlite3_stmt *check = nullptr;
    int code = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr);
    if (code != SQLITE_OK) {
        connection.say(code, "quick_check");
        sqlite3_finalize(check);
        return false;
    }
    code = sqlite3_step(check);
    // Copied here because the text belongs to the statement and is gone once that is stepped again
    // or finalized.
    const QByteArray first = code == SQLITE_ROW
        ? QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(check, 0)))
        : QByteArray();
    // SQLite answers a sound database with the single row "ok" and a damaged one with rows of
    // findings, so one step is enough to decide.
    const bool ok = first == "ok";
    // A step that failed is reported by its SQLite code, which may mean a busy or unreadable file;
    // only a check that ran and did not say "ok" is noted as damage.
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        connection.fail(code, "quick_check");
    else if (!ok)
        // The check's first finding says where, never what an entry holds.
        connection.noteProblem(OutboxProblem::Damaged, "quick_check: " + first.left(120));
    sqlite3_finalize(check);
    return ok;
}

} // namespace Ambervane
