// The outbox's entries over one connection: stored, claimed, settled, expired and removed.
#include "outbox.h"

#include "ambervanelogging.h"
#include "deliveryrules.h"
#include "operationnames.h"
#include "outboxrepair.h"
#include "outboxrow.h"
#include "wallclock.h"

#include <sqlite3.h>

#include <algorithm>

namespace Ambervane {

namespace {

using S = OutboxStatement;

void bindText(sqlite3_stmt *statement, int index, const QByteArray &text)
{
    OutboxRow::bindText(statement, index, text);
}

// The lane's parameters ?1 to ?6 and ?9 of CLAIMABLE (outboxstatements.cpp).
void bindClaimable(sqlite3_stmt *s, const OutboxLane &lane, const QByteArray &owner, qint64 nowUs,
                   qint64 afterSeq)
{
    // ?7 and ?8 stay unbound here: head() runs with these seven alone, while claim() adds the end
    // of the lease and either a batch key or a count.
    sqlite3_bind_int64(s, 9, afterSeq);
    bindText(s, 1, lane.application);
    bindText(s, 2, lane.operation);
    bindText(s, 3, lane.url);
    // The age limit is in milliseconds and the outbox's times in microseconds, hence the factor:
    // an age of 60,000 ms puts the cutoff 60,000,000 before nowUs. expire() derives its cutoff the
    // same way, so both draw the line at the same moment.
    sqlite3_bind_int64(s, 4, nowUs - DeliveryRules::maxAgeMs(lane.operation) * 1000);
    bindText(s, 5, owner);
    sqlite3_bind_int64(s, 6, nowUs);
}

} // namespace

bool Outbox::open(const QString &path, Purpose purpose)
{
    // An object that is opened again lets go of the earlier file first, along with what the
    // eviction had noted about it.
    close();
    return connection.open(path, purpose);
}

void Outbox::close()
{
    connection.close();
    eviction.forget();
}

bool Outbox::commit()
{
    if (connection.commit())
        return true;
    // Rolled back: what the transaction counted of its own changes is void with it.
    eviction.forget();
    return false;
}

void Outbox::rollback()
{
    // insert() tells the eviction the seq of every entry it stores. After a rollback those rows do
    // not exist, so the notes have to go with them.
    eviction.forget();
    connection.rollback();
}

OutboxClock Outbox::clock()
{
    // Both stay 0 when the read yields no row, and the clock is then resumed from zeros and the
    // present wall time. With nothing saved and the newest entry stored at 5,000,000, both become
    // 5,000,000; a pair with just one zero in it is taken as saved.
    qint64 wall = 0;
    qint64 outbox = 0;
    connection.one(S::ReadClock, [&](const OutboxRow &row) {
        wall = row.integer("clock_wall_us");
        outbox = row.integer("clock_outbox_us");
        // Never saved (an outbox of the first version, or a run that ended before it saved):
        // the newest entry's storing is the latest moment known, in a time that started at
        // its storer's wall clock.
        if (wall == 0 && outbox == 0)
            wall = outbox = row.integer("newest_stored_us");
    });
    return OutboxClock(OutboxClock::resumed(wall, outbox, WallClock::nowUs()));
}

bool Outbox::saveClock(qint64 wallUs, qint64 outboxUs)
{
    return run(S::SaveClock, [&](sqlite3_stmt *s) {
        sqlite3_bind_int64(s, 1, wallUs);
        sqlite3_bind_int64(s, 2, outboxUs);
    });
}

// Stores the entries in one transaction: either they all go in, together with the evictions that
// made room for them, or the outbox stays as it was. An empty list succeeds without opening a
// transaction.
bool Outbox::store(const QVector<OutboxEntry> &entries, const OutboxLimits &limits, qint64 nowUs)
{
    if (entries.isEmpty())
        return true;
    if (!begin())
        return false;
    qint64 evicted = 0;
    if (!insert(entries, limits, nowUs, &evicted)) {
        rollback();
        return false;
    }
    if (!commit())
        return false;
    // Said only after the commit, since a rollback would have brought the evicted entries back.
    OutboxEviction::say(evicted);
    return true;
}

// Does the work of store() without beginning or ending a transaction, so the caller must hold one
// and roll it back on false: entries ahead of the failing one are already inserted by then.
bool Outbox::insert(const QVector<OutboxEntry> &entries, const OutboxLimits &limits, qint64 nowUs,
                    qint64 *evictedCount)
{
    *evictedCount = 0;
    qint64 held = 0, bytes = 0, storedTotal = 0, bytesTotal = 0;
    // The counts are read once and carried along in the locals, so each entry is measured against
    // what the ones before it added. If this read fails, ok keeps the loop from storing anything.
    bool ok = connection.one(S::ReadCounts, [&](const OutboxRow &row) {
        held = row.integer("held");
        bytes = row.integer("held_bytes");
        storedTotal = row.integer("stored");
        bytesTotal = row.integer("stored_bytes");
    });

    qint64 evicted = 0;
    for (const OutboxEntry &entry : entries) {
        // Room is made before the insert. held and bytes go in by pointer so that they can follow
        // what is evicted, and the next entry starts from the corrected figures.
        ok = ok && eviction.makeRoom(connection, &held, &bytes, entry.size(), limits, &evicted);
        ok = ok && run(S::Insert, [&](sqlite3_stmt *s) {
                 bindText(s, 1, entry.id);
                 bindText(s, 2, entry.application);
                 bindText(s, 3, entry.operation);
                 bindText(s, 4, entry.url);
                 bindText(s, 5, entry.contentType);
                 // SQLITE_STATIC makes SQLite use the bytes in place instead of copying them. The
                 // entry belongs to the caller's vector, which outlives this run of the statement.
                 sqlite3_bind_blob(s, 6, entry.body.constData(), entry.body.size(), SQLITE_STATIC);
                 sqlite3_bind_int64(s, 7, entry.size());
                 sqlite3_bind_int64(s, 8, entry.createdUs);
                 // An entry that already carries a storing time keeps it, so its age does not
                 // start over when it is taken over from another outbox; a new one gets nowUs.
                 sqlite3_bind_int64(s, 9, entry.storedUs > 0 ? entry.storedUs : nowUs);
                 // Evictions lower what is held, not what was ever stored.
                 sqlite3_bind_int64(s, 10, ++storedTotal);
                 // Each row records the running total including itself: with 1,000 bytes ever
                 // stored, entries of 300 and 200 bind 1,300 and 1,500.
                 sqlite3_bind_int64(s, 11, bytesTotal += entry.size());
             });
        if (ok && !entry.batch.isEmpty()) {
            // Taken over with its request (see replaceDamaged).
            OutboxEntry stored = entry;
            // FixBatch finds its row by seq and id, and the row just inserted has a seq of its
            // own, not the one the entry came with.
            stored.seq = connection.lastInsertedSeq();
            ok = fixBatch({stored}, entry.batch);
        }
        if (!ok)
            break;
        ++held;
        bytes += entry.size();
        eviction.noteStored(entry.operation, connection.lastInsertedSeq());
    }
    // Counted in the same transaction as the evictions, so the counter cannot drift from what was
    // really removed.
    if (ok && evicted > 0)
        ok = run(S::CountEvicted, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, evicted); });
    *evictedCount = evicted;
    return ok;
}

// Looks at the lane's first claimable entry after afterSeq without leasing it. When no row comes
// back, the answer is left as it was constructed.
Outbox::Head Outbox::head(const OutboxLane &lane, const QByteArray &owner, qint64 nowUs,
                          qint64 afterSeq)
{
    Head found;
    connection.each(
        S::HeadOf, [&](sqlite3_stmt *s) { bindClaimable(s, lane, owner, nowUs, afterSeq); },
        [&](const OutboxRow &row) {
            found.exists = true;
            found.nextAttemptUs = row.integer("next_attempt_us");
            found.batch = row.bytes("batch");
            found.storedUs = row.integer("stored_us");
        });
    return found;
}

// Leases entries of the lane to the owner in two steps: head() decides whether anything is due and
// whether it belongs to a fixed batch, then one statement claims. A head due at 900 is claimed
// with dueByUs 900 but not with 800. An empty answer means nothing due or a failed statement
// alike.
QVector<OutboxEntry> Outbox::claim(const OutboxLane &lane, const QByteArray &owner, qint64 nowUs,
                                   qint64 dueByUs, int most, qint64 afterSeq)
{
    const Head first = head(lane, owner, nowUs, afterSeq);
    if (!first.exists || first.nextAttemptUs > dueByUs)
        return {};
    const bool batched = !first.batch.isEmpty();
    auto bind = [&](sqlite3_stmt *s) {
        bindClaimable(s, lane, owner, nowUs, afterSeq);
        // The lease's end. It is counted in the same time as nowUs, which the claimable condition
        // is also given.
        sqlite3_bind_int64(s, 7, nowUs + DeliveryRules::leaseMs * 1000);
        // ?8 means the batch key to ClaimBatch and the number of entries to ClaimOf, so this
        // choice must match the statement picked below. A fixed batch is therefore not limited by
        // most.
        if (batched)
            bindText(s, 8, first.batch);
        else
            sqlite3_bind_int(s, 8, most);
    };
    QVector<OutboxEntry> claimed;
    auto take = [&](const OutboxRow &row) {
        OutboxEntry entry;
        entry.seq = row.integer("seq");
        entry.id = row.bytes("id");
        entry.application = lane.application;
        entry.operation = lane.operation;
        entry.url = row.bytes("url");
        entry.contentType = row.bytes("content_type");
        entry.body = row.bytes("body");
        entry.createdUs = row.integer("created_us");
        entry.storedUs = row.integer("stored_us");
        entry.attempts = int(row.integer("attempts"));
        entry.batch = row.bytes("batch");
        claimed.append(entry);
    };
    if (!connection.each(batched ? S::ClaimBatch : S::ClaimOf, bind, take))
        return {};
    // Callers get the entries in the order of their seq, whatever order the statement hands the
    // rows back in.
    std::sort(claimed.begin(), claimed.end(),
              [](const OutboxEntry &a, const OutboxEntry &b) { return a.seq < b.seq; });
    return claimed;
}

// Gives the entries a common batch key. Once the lane's head carries one, claim() asks for that
// batch instead of a fresh selection. It stops at the first failure and undoes nothing itself:
// entries already marked stay so unless the caller rolls back.
bool Outbox::fixBatch(const QVector<OutboxEntry> &entries, const QByteArray &key)
{
    for (const OutboxEntry &entry : entries) {
        if (!run(S::FixBatch, [&](sqlite3_stmt *s) {
                sqlite3_bind_int64(s, 1, entry.seq);
                bindText(s, 2, entry.id);
                bindText(s, 3, key);
            }))
            return false;
    }
    return true;
}

// Applies the outcome of one claimed entry. Most kinds run two statements and no transaction is
// opened here, so a removal and its count hold together only inside one the caller has begun.
bool Outbox::settle(const Settlement &settlement, const QByteArray &owner)
{
    auto which = [&](sqlite3_stmt *s) {
        sqlite3_bind_int64(s, 1, settlement.seq);
        bindText(s, 2, settlement.id);
    };
    // The counters and the last error are stamped with the wall clock, while nextAttemptUs is
    // bound just as the settlement gives it.
    const qint64 wallNowUs = WallClock::nowUs();
    switch (settlement.kind) {
    case Settlement::Delivered:
        // The delivery is counted even if the row is already gone, because the request did arrive.
        return run(S::Remove, which) && run(S::CountDelivered, [&](sqlite3_stmt *s) {
                   sqlite3_bind_int64(s, 1, 1);
                   sqlite3_bind_int64(s, 2, wallNowUs);
               });
    case Settlement::Rejected:
        return run(S::Remove, which) && run(S::CountRejected, [&](sqlite3_stmt *s) {
                   bindText(s, 1, settlement.error);
                   sqlite3_bind_int64(s, 2, wallNowUs);
                   sqlite3_bind_int64(s, 3, 1);
               });
    case Settlement::Orphaned:
        if (!run(S::Remove, which))
            return false;
        // Unlike a delivery or a rejection, an orphaned entry counts only if this call removed it;
        // otherwise one that had already been removed would be counted twice.
        return connection.changes() == 0
            || run(S::CountOrphaned, [](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, 1); });
    case Settlement::Retry:
        // The entry stays in the outbox with a new time for its next attempt, and only the error
        // is noted; no counter of finished entries moves.
        return run(S::Reschedule,
                   [&](sqlite3_stmt *s) {
                       which(s);
                       sqlite3_bind_int64(s, 3, settlement.nextAttemptUs);
                   })
            && run(S::NoteError, [&](sqlite3_stmt *s) {
                   bindText(s, 1, settlement.error);
                   sqlite3_bind_int64(s, 2, wallNowUs);
               });
    case Settlement::Release:
        break;
    }
    // Release is the one kind that also binds the owner, so the statement can tell this owner's
    // lease from one taken by another since.
    return run(S::ReleaseOne, [&](sqlite3_stmt *s) {
        which(s);
        bindText(s, 3, owner);
    });
}

bool Outbox::releaseLeases(const QByteArray &owner)
{
    return run(S::ReleaseOwner, [&](sqlite3_stmt *s) { bindText(s, 1, owner); });
}

bool Outbox::releaseLeasesOf(const std::function<bool(const QByteArray &)> &gone, qint64 nowUs)
{
    // The owners are collected first and released afterwards, so no lease is changed while the
    // query that lists them is still being read.
    QVector<QByteArray> owners;
    if (!connection.each(
            S::LiveOwners, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, nowUs); },
            [&](const OutboxRow &row) { owners.append(row.bytes("lease_owner")); }))
        return false;
    bool ok = true;
    for (const QByteArray &owner : owners) {
        // The release stands before ok in the condition, so one failure does not keep the
        // remaining owners from being released; the answer is still false.
        if (gone(owner))
            ok = releaseLeases(owner) && ok;
    }
    return ok;
}

// The frame shared by expire(), orphan() and drop(): the removal and the raising of its counter go
// into one transaction. The removal reports its number through the pointer, and a removal of
// nothing leaves the counter alone.
bool Outbox::removeCounted(const std::function<bool(qint64 *)> &removal, OutboxStatement count,
                           qint64 *removed)
{
    *removed = 0;
    if (!begin())
        return false;
    bool ok = removal(removed);
    if (ok && *removed > 0)
        ok = run(count, [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, *removed); });
    if (!ok) {
        rollback();
        *removed = 0;
        return false;
    }
    // When the commit fails the rows are back, so 5 removed entries are reported as 0 together
    // with the false.
    return commit() || (*removed = 0, false);
}

bool Outbox::expire(qint64 nowUs)
{
    // The send operations by their own age, any other by the default's.
    qint64 expired = 0;
    const bool ok = removeCounted(
        [&](qint64 *removed) {
            for (const char *operation : OperationNames::sends) {
                // The number of changes belongs to the latest statement only, so it has to be
                // added up after each run, before the next one replaces it.
                if (!run(S::ExpireOperation, [&](sqlite3_stmt *s) {
                        sqlite3_bind_text(s, 1, operation, -1, SQLITE_STATIC);
                        sqlite3_bind_int64(s, 2, nowUs - DeliveryRules::maxAgeMs(operation) * 1000);
                    }))
                    return false;
                *removed += connection.changes();
            }
            if (!run(S::ExpireOthers, [&](sqlite3_stmt *s) {
                    for (int i = 0; i < OperationNames::sendCount; ++i)
                        sqlite3_bind_text(s, i + 1, OperationNames::sends[i], -1, SQLITE_STATIC);
                    // The names take ?1 to ?3 and the cutoff follows as ?4. Adding a send
                    // operation shifts this index, and the statement's text must have as many
                    // places.
                    sqlite3_bind_int64(s, OperationNames::sendCount + 1,
                                       nowUs - DeliveryRules::maxAgeMs(QByteArray()) * 1000);
                }))
                return false;
            *removed += connection.changes();
            return true;
        },
        S::CountExpired, &expired);
    if (ok && expired > 0)
        qCWarning(ambervaneDelivery, "%lld entries past their age dropped",
                  static_cast<long long>(expired));
    return ok;
}

// Counts a rejection that has no entry to remove, where settle() would remove one as well.
bool Outbox::noteRejected(const QByteArray &error)
{
    if (!begin())
        return false;
    if (!run(S::CountRejected, [&](sqlite3_stmt *s) {
            bindText(s, 1, error);
            sqlite3_bind_int64(s, 2, WallClock::nowUs());
            sqlite3_bind_int64(s, 3, 1);
        })) {
        rollback();
        return false;
    }
    return commit();
}

bool Outbox::orphan(const OutboxLane &lane, qint64 cutoffUs, qint64 *removed)
{
    return removeCounted(
        [&](qint64 *count) {
            // Takes the lane's entries as a whole, with the cutoff as a further bound. The changes
            // are read only if the statement ran, as the number would otherwise be that of an
            // earlier one.
            const bool ran = run(S::OrphanLane, [&](sqlite3_stmt *s) {
                bindText(s, 1, lane.application);
                bindText(s, 2, lane.operation);
                bindText(s, 3, lane.url);
                sqlite3_bind_int64(s, 4, cutoffUs);
            });
            *count = ran ? connection.changes() : 0;
            return ran;
        },
        S::CountOrphaned, removed);
}

bool Outbox::drop(const QByteArray &url, qint64 *removed)
{
    return removeCounted(
        [&](qint64 *count) {
            // An empty URL stands for every entry. DropAll takes no parameters, hence no binder.
            const bool ran = url.isEmpty()
                ? run(S::DropAll, nullptr)
                : run(S::DropUrl, [&](sqlite3_stmt *s) { bindText(s, 1, url); });
            *count = ran ? connection.changes() : 0;
            return ran;
        },
        S::CountDropped, removed);
}

// Like replaceDamaged(), this works from the path it is given and leaves this object's connection
// out of it.
QVector<OutboxEntry> Outbox::salvage(const QString &damagedPath)
{
    return OutboxRepair::salvage(damagedPath);
}

QString Outbox::replaceDamaged(const QString &path, ino_t identity, int *salvaged)
{
    return OutboxRepair::replace(path, identity, salvaged);
}

} // namespace Ambervane
