// Setting a damaged outbox aside, and a fresh one in its place with what could still be read.
#include "outboxrepair.h"

#include "ambervanelogging.h"
#include "outbox.h"
#include "outboxconnection.h"
#include "outboxfile.h"
#include "outboxlimits.h"
#include "outboxproblem.h"
#include "outboxrow.h"
#include "wallclock.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

namespace Ambervane {

QString OutboxRepair::setAside(const QString &path, ino_t identity)
{
    std::lock_guard<std::mutex> locker(OutboxConnection::openingLock());
    // Another process may have set it aside already and made a fresh one, which stays.
    if (identity == 0 || OutboxFile::identity(path) != identity)
        return QString();
    const QString aside = OutboxFile::moveAside(path);
    if (aside.isEmpty()) {
        qCDebug(ambervaneOutbox, "outbox: the damaged file could not be moved aside");
        return QString();
    }
    OutboxConnection::noteSetAside();
    return aside;
}

QVector<OutboxEntry> OutboxRepair::salvage(const QString &damagedPath)
{
    // What can still be read, newest first, until SQLite finds the damage or the default
    // bounds are reached: the entries stored last (the ones a store may have raced the move
    // with among them) are read first.
    QVector<OutboxEntry> found;
    sqlite3 *damaged = nullptr;
    const QByteArray name = QFile::encodeName(damagedPath);
    int code = sqlite3_open_v2(name.constData(), &damaged,
                               SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (code != SQLITE_OK) {
        qCWarning(ambervaneDelivery, "outbox: the damaged file cannot be read: %s",
                  OutboxFailure::describe(damaged, code).constData());
        sqlite3_close(damaged);
        return found;
    }
    sqlite3_stmt *read = nullptr;
    code = sqlite3_prepare_v2(damaged,
                              "SELECT id, application, operation, url, content_type, body, "
                              "created_us, stored_us, batch FROM entries ORDER BY seq DESC",
                              -1, &read, nullptr);
    if (code == SQLITE_OK) {
        const OutboxRow row(read);
        qint64 bytes = 0;
        while (found.size() < OutboxLimits::defaultMaxEntries
               && bytes < OutboxLimits::defaultMaxBytes
               && (code = sqlite3_step(read)) == SQLITE_ROW) {
            OutboxEntry entry;
            entry.id = row.bytes("id");
            entry.application = row.bytes("application");
            entry.operation = row.bytes("operation");
            entry.url = row.bytes("url");
            entry.contentType = row.bytes("content_type");
            entry.body = row.bytes("body");
            entry.createdUs = row.integer("created_us");
            entry.storedUs = row.integer("stored_us");
            entry.batch = row.bytes("batch");
            if (entry.id.isEmpty() || entry.operation.isEmpty() || entry.url.isEmpty())
                continue;
            bytes += entry.size();
            found.append(entry);
        }
    }
    // Where the damage stopped the reading: expected, and said only at debug level.
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE)
        qCDebug(ambervaneOutbox, "outbox: salvage stopped after %d entries: %s", int(found.size()),
                OutboxFailure::describe(damaged, code).constData());
    sqlite3_finalize(read);
    sqlite3_close(damaged);
    std::reverse(found.begin(), found.end());
    return found;
}

void OutboxRepair::leaveOutHeld(sqlite3 *db, QVector<OutboxEntry> *entries)
{
    QSet<QByteArray> there;
    sqlite3_stmt *ids = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id FROM entries", -1, &ids, nullptr) == SQLITE_OK) {
        const OutboxRow row(ids);
        while (sqlite3_step(ids) == SQLITE_ROW)
            there.insert(row.bytes("id"));
    }
    sqlite3_finalize(ids);
    entries->erase(
        std::remove_if(entries->begin(), entries->end(),
                       [&](const OutboxEntry &entry) { return there.contains(entry.id); }),
        entries->end());
}

QString OutboxRepair::replace(const QString &path, ino_t identity, int *salvaged)
{
    if (salvaged)
        *salvaged = 0;
    const QString aside = setAside(path, identity);
    if (aside.isEmpty())
        return QString();
    // Read after the move: a store that went into the old file before it knew is in it now.
    QVector<OutboxEntry> kept = salvage(aside);
    Outbox fresh;
    if (!fresh.open(path, OutboxPurpose::Store)) {
        qCWarning(ambervaneDelivery,
                  "outbox: no fresh file after setting the damaged one aside: "
                  "%s%s%s",
                  Outbox::problemName(fresh.problem()).constData(),
                  fresh.problemText().isEmpty() ? "" : ": ", fresh.problemText().constData());
        return aside;
    }
    // A store that went into the fresh file already (it learnt of the move) is not made twice.
    leaveOutHeld(fresh.connection.handle(), &kept);
    const OutboxClock clock = fresh.clock();
    if (fresh.store(kept, OutboxLimits(), clock.nowUs()) && salvaged)
        *salvaged = kept.size();
    if (fresh.begin()) {
        const bool noted = fresh.run(OutboxStatement::NoteDamaged, [&](sqlite3_stmt *s) {
            sqlite3_bind_int64(s, 1, 1);
            const QByteArray name = QFileInfo(aside).fileName().toUtf8();
            sqlite3_bind_text(s, 2, name.constData(), name.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 3, WallClock::nowUs());
        });
        if (!noted || !fresh.commit())
            fresh.rollback();
    }
    return aside;
}

} // namespace Ambervane
