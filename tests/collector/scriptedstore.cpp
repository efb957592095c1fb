/*
 * Stands in for a real store with a mutex-guarded script of holds and failures. A test sets the
 * flags, the code under test calls write() from its own thread, and the counters show how far it
 * got.
 */
#include "scriptedstore.h"

StoreError ScriptedStore::write(const std::vector<EventRow> &rows, const HealthCounts &counts,
                                std::vector<bool> *inserted)
{
    std::unique_lock<std::mutex> locker(lock);
    // Recorded before the wait, so a test can see that a held write has arrived.
    writes.push_back(counts);
    taken += int(rows.size());
    released.wait(locker, [this] { return !holding; });
    inserted->assign(rows.size(), true);
    if (failures > 0) {
        --failures;
        return failure;
    }
    stored += int(rows.size());
    return {};
}

StoreError ScriptedStore::deleteBefore(qint64, int, int *deleted)
{
    *deleted = 0;
    return {};
}

StoreError ScriptedStore::ask(const QuestionQuery &, ResultTable *table)
{
    *table = ResultTable();
    std::lock_guard<std::mutex> locker(lock);
    return askFailure;
}

StoreError ScriptedStore::counts(HealthCounts *counts)
{
    *counts = HealthCounts();
    counts->accepted = 100;
    return {};
}

void ScriptedStore::hold(bool on)
{
    {
        // Changing the flag under the lock keeps a writer from missing it between its check and
        // its sleep.
        std::lock_guard<std::mutex> locker(lock);
        holding = on;
    }
    released.notify_all();
}
