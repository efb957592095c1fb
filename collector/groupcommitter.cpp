/*
 * Gathers rows from many calling threads into batches that one writer thread stores, each batch in
 * a single transaction. submit() queues a row with a promise and waits on its future; run()
 * decides when to write, and commit() writes with the lock released, then passes the promises to a
 * second thread, wake(), which answers the callers. The writer also saves refusal counts and
 * deletes expired events when no rows are queued. One mutex guards the queue and the counts,
 * another the settled batches. start() must succeed before rows are accepted, and stop() drains
 * what is queued.
 */
#include "groupcommitter.h"

#include "collectorlogging.h"

#include <algorithm>

// The store is held by reference and must outlive the committer. No thread runs until start().
GroupCommitter::GroupCommitter(EventStore &store, const Settings &settings,
                               std::function<qint64(qint64)> firstKeptDay,
                               std::function<qint64()> clockMs)
    : store(store)
    , settings(settings)
    , firstKeptDay(std::move(firstKeptDay))
    , clockMs(std::move(clockMs))
{ }

// Destroying a std::thread that is still joinable ends the program, so both are joined first.
GroupCommitter::~GroupCommitter()
{
    stop();
}

bool GroupCommitter::start(StoreError *error)
{
    // Read before the writer exists, so that the starting totals cannot include anything that
    // counted will also hold.
    HealthCounts stored;
    *error = store.counts(&stored);
    if (error->failed())
        return false;
    std::lock_guard<std::mutex> locker(lock);
    if (started)
        return true;
    atStart = stored;
    started = true;
    // Due at once: the writer's first idle moment begins a retention pass.
    nextRetentionMs = clockMs();
    waker = std::thread([this] { wake(); });
    writer = std::thread([this] { run(); });
    return true;
}

// The writer is joined before the waker is told to stop, because its last batches still have
// promises to be answered. Rows already queued are written; later submits get Stopped.
void GroupCommitter::stop()
{
    {
        std::lock_guard<std::mutex> locker(lock);
        stopping = true;
    }
    work.notify_all();
    if (writer.joinable())
        writer.join();
    {
        std::lock_guard<std::mutex> locker(settledLock);
        wakerStopping = true;
    }
    settledReady.notify_all();
    if (waker.joinable())
        waker.join();
}

// Blocks the calling thread for at most waitMs once the row is queued.
GroupCommitter::Result GroupCommitter::submit(EventRow row, Arrival *arrival)
{
    std::future<Result> done;
    {
        std::lock_guard<std::mutex> locker(lock);
        // The arrival ends under the same lock that queues the row. Otherwise the writer could see
        // no one arriving and commit without this row.
        if (arrival && arrival->committer) {
            arrival->committer = nullptr;
            --arriving;
        }
        if (stopping || !started)
            return {Outcome::Stopped, {}};
        if (int(queue.size()) >= settings.maxQueued)
            return {Outcome::Overloaded, {}};
        queue.push_back(Item{std::move(row), {}});
        // Taken before the lock is released, as the writer may move the item out of the queue
        // right afterwards.
        done = queue.back().done.get_future();
    }
    work.notify_one();
    // A timeout does not withdraw the row: it may still be stored, and a retry with the same key
    // then counts as a duplicate.
    if (done.wait_for(std::chrono::milliseconds(settings.waitMs)) != std::future_status::ready)
        return {Outcome::TimedOut, {}};
    return done.get();
}

// Counts twice: counted feeds counts() at once, while unsaved waits for the next transaction. The
// time is noted only for the first unsaved refusal, so the flush delay runs from the oldest.
void GroupCommitter::countRejection(RejectReason reason)
{
    const QByteArray key = Rejection::key(reason);
    std::lock_guard<std::mutex> locker(lock);
    ++counted.rejected[key];
    if (unsaved.isEmpty())
        firstUnsavedMs = clockMs();
    ++unsaved.rejected[key];
}

// unsaved is left out because counted already includes it.
HealthCounts GroupCommitter::counts() const
{
    std::lock_guard<std::mutex> locker(lock);
    HealthCounts total = atStart;
    total.add(counted);
    return total;
}

qint64 GroupCommitter::transactions() const
{
    std::lock_guard<std::mutex> locker(lock);
    return committed;
}

int GroupCommitter::waiting() const
{
    std::lock_guard<std::mutex> locker(lock);
    return int(queue.size());
}

// Holds the lock except while waiting or inside the store. Queued rows come first, then the final
// flush, due counts and retention, and each step returns to the top to look again.
void GroupCommitter::run()
{
    std::unique_lock<std::mutex> locker(lock);
    for (;;) {
        if (!queue.empty()) {
            if (settings.minIntervalMs > 0 && int(queue.size()) < settings.maxBatch && !stopping) {
                const auto due = lastWrite + std::chrono::milliseconds(settings.minIntervalMs);
                // With an interval of 1000 ms and a last write at 0, a row arriving at 300 waits
                // until 1000, unless the batch fills up or stop() is called. Each wake-up goes
                // round the loop to check all of this afresh.
                if (std::chrono::steady_clock::now() < due) {
                    work.wait_until(locker, due);
                    continue;
                }
            }
            // After an idle spell, requests still being read join this transaction, within
            // the linger. A writer that goes from one commit to the next does not wait: what
            // arrives meanwhile makes the next batch.
            if (idle) {
                // A fixed deadline, so that repeated wake-ups cannot prolong the linger.
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::microseconds(settings.lingerUs);
                // Set before arriving is read: a request that leaves after that read sees it.
                lingering = true;
                while (arriving > 0 && int(queue.size()) < settings.maxBatch && !stopping) {
                    if (work.wait_until(locker, until) == std::cv_status::timeout)
                        break;
                }
                lingering = false;
            }
            commit(locker);
            idle = false;
            continue;
        }
        idle = true;
        const qint64 now = clockMs();
        if (stopping) {
            // The refusals counted last get one try; a store that fails now loses them.
            if (unsaved.isEmpty() || lastFlushTried)
                break;
            // Set before the try: a failed commit puts the refusals back into unsaved, and without
            // this mark the loop would not end.
            lastFlushTried = true;
            commit(locker);
            continue;
        }
        if (!unsaved.isEmpty() && now - firstUnsavedMs >= settings.flushCountsMs) {
            commit(locker);
            continue;
        }
        if (now >= nextRetentionMs) {
            deleting = true;
            nextRetentionMs = now + settings.retentionEveryMs;
        }
        // Stays true over several rounds while full chunks are deleted, so that rows queued
        // meanwhile are written between two chunks.
        if (deleting) {
            deleteExpired(locker);
            continue;
        }
        // Sleeps until the nearer of two deadlines: with retention due in 60000 ms and counts due
        // in 1000, it waits 1000. At least 1 ms keeps the wait positive.
        qint64 waitMs = nextRetentionMs - now;
        if (!unsaved.isEmpty())
            waitMs = std::min<qint64>(waitMs, firstUnsavedMs + settings.flushCountsMs - now);
        work.wait_for(locker, std::chrono::milliseconds(std::max<qint64>(1, waitMs)));
    }
}

// Called with the lock held and returns with it held, but releases it around the write so that
// callers can go on queueing. With maxBatch 100, a queue of 250 takes three calls: 100, 100 and
// 50.
void GroupCommitter::commit(std::unique_lock<std::mutex> &locker)
{
    const size_t take = std::min<size_t>(queue.size(), size_t(settings.maxBatch));
    std::vector<EventRow> rows;
    std::vector<std::promise<Result>> promises;
    rows.reserve(take);
    promises.reserve(take);
    for (size_t i = 0; i < take; ++i) {
        rows.push_back(std::move(queue.front().row));
        promises.push_back(std::move(queue.front().done));
        queue.pop_front();
    }
    // Moved aside before unlocking; refusals counted during the write belong to the next
    // transaction.
    const HealthCounts refusals = unsaved;
    unsaved = HealthCounts();
    if (take > 0)
        lastWrite = std::chrono::steady_clock::now();
    locker.unlock();

    std::vector<bool> inserted;
    const StoreError error = store.write(rows, refusals, &inserted);
    qint64 added = 0;
    Settled done;
    done.promises = std::move(promises);
    done.results.reserve(take);
    for (size_t i = 0; i < take; ++i) {
        if (error.failed()) {
            done.results.push_back({Outcome::StoreFailed, error});
        } else {
            added += inserted[i] ? 1 : 0;
            done.results.push_back({inserted[i] ? Outcome::Stored : Outcome::Duplicate, {}});
        }
    }
    // Counted before anyone hears of it: a client that got its 200 finds it in the health
    // answer.
    locker.lock();
    if (error.failed()) {
        // Counted again with the next transaction that goes through.
        if (unsaved.isEmpty())
            firstUnsavedMs = clockMs();
        // Only the refusals are carried over. The rows are not queued again; their callers get
        // StoreFailed.
        unsaved.add(refusals);
    } else {
        ++committed;
        // Of 10 rows with 7 new ones, 7 count as accepted and 3 as duplicates.
        counted.accepted += added;
        counted.duplicates += qint64(rows.size()) - added;
    }
    locker.unlock();
    if (take > 0) {
        {
            std::lock_guard<std::mutex> settledLocker(settledLock);
            settled.push_back(std::move(done));
        }
        settledReady.notify_one();
    }
    if (error.failed())
        qCWarning(lcWriter, "a batch of %d was not stored: %s", int(rows.size()),
                  qPrintable(error.message));
    locker.lock();
}

void GroupCommitter::wake()
{
    std::unique_lock<std::mutex> locker(settledLock);
    for (;;) {
        // A stop request alone does not end the thread; it returns only once the list is empty
        // too.
        settledReady.wait(locker, [this] { return !settled.empty() || wakerStopping; });
        if (settled.empty())
            return;
        Settled next = std::move(settled.front());
        settled.pop_front();
        // Released while the callers are woken, so the writer can add its next batch without
        // waiting for them.
        locker.unlock();
        for (size_t i = 0; i < next.promises.size(); ++i)
            next.promises[i].set_value(std::move(next.results[i]));
        locker.lock();
    }
}

void GroupCommitter::deleteExpired(std::unique_lock<std::mutex> &locker)
{
    // Runs under the lock, so neither callback may call a method here that takes it.
    const qint64 firstDay = firstKeptDay(clockMs());
    locker.unlock();
    int deleted = 0;
    const StoreError error = store.deleteBefore(firstDay, settings.retentionChunk, &deleted);
    if (error.failed())
        qCWarning(lcWriter, "the retention's deletion failed: %s", qPrintable(error.message));
    else if (deleted > 0)
        qCInfo(lcWriter, "retention: %d events before day %lld deleted", deleted,
               static_cast<long long>(firstDay));
    locker.lock();
    // A full chunk means more may be left: with a chunk of 1000, deleting 1000 leads to another
    // round, deleting 400 ends the pass.
    deleting = !error.failed() && deleted >= settings.retentionChunk;
    // A store that failed is tried again in a minute rather than the next day.
    if (error.failed())
        nextRetentionMs = std::min(nextRetentionMs, clockMs() + 60000);
}

// Counts a request as on its way until submit() or leave() ends it; the committer must outlive it.
GroupCommitter::Arrival::Arrival(GroupCommitter &committer)
    : committer(&committer)
{
    ++committer.arriving;
}

GroupCommitter::Arrival::~Arrival()
{
    leave();
}

void GroupCommitter::Arrival::leave()
{
    if (!committer)
        return;
    GroupCommitter *owner = committer;
    committer = nullptr;
    // Only the last arrival to leave wakes the writer, and only during a linger, when nothing else
    // is worth waiting for.
    if (--owner->arriving == 0 && owner->lingering) {
        // Under the lock, so that the writer cannot miss it between its look and its wait.
        std::lock_guard<std::mutex> locker(owner->lock);
        owner->work.notify_one();
    }
}
