#ifndef GROUPCOMMITTER_H
#define GROUPCOMMITTER_H

// The one writer: a thread that owns the store's writing side. Request threads hand it their
// rows and wait (bounded) until the transaction holding their row is committed; rows that
// arrive together share one transaction, and after an idle spell the writer waits up to
// `linger` for requests still being read before it commits, so that throughput does not pay
// one commit per report. Refused requests are counted here too and reach the store with the
// next transaction. The retention's deletions run on the same thread, in chunks between
// batches.
//
// The health counts are the store's when the writer started plus what this process did since,
// kept in memory as it happens, so that an answer never counts a transaction twice or misses
// one in flight. (Another process writing the same store, kivcollect import, shows after a
// restart.)

#include "eventrow.h"
#include "eventstore.h"
#include "healthcounts.h"
#include "rejection.h"
#include "storeerror.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

class GroupCommitter
{
public:
    struct Settings
    {
        int maxBatch = 256; // rows in one transaction at most
        int lingerUs = 2000; // the longest wait for requests still being read
        int maxQueued = 8192; // rows waiting at most; beyond, submit() answers Overloaded
        int waitMs = 10000; // how long submit() waits for its commit
        int retentionChunk = 5000; // rows deleted per transaction
        qint64 retentionEveryMs = 24LL * 3600 * 1000;
        int flushCountsMs = 1000; // refusals reach the store within this, without rows
        // The least time from one write of rows to the next (an engine that wants few, large
        // inserts); rows wait for it unless maxBatch are queued. 0: none.
        int minIntervalMs = 0;
    };

    enum class Outcome {
        Stored,
        Duplicate,
        StoreFailed, // the store could not commit: error says why
        Overloaded, // too many rows waiting
        TimedOut, // not committed within waitMs (it may still be, later)
        Stopped,
    };
    struct Result
    {
        Outcome outcome = Outcome::Stopped;
        StoreError error;
    };

    // firstKeptDay: the first day the retention keeps, for the time given (ms since the epoch).
    GroupCommitter(EventStore &store, const Settings &settings,
                   std::function<qint64(qint64 nowMs)> firstKeptDay,
                   std::function<qint64()> clockMs);
    ~GroupCommitter();
    GroupCommitter(const GroupCommitter &) = delete;
    GroupCommitter &operator=(const GroupCommitter &) = delete;

    // Reads the store's counts, then starts the thread. False when the counts cannot be read.
    bool start(StoreError *error);
    // Commits what is queued, then ends the thread.
    void stop();

    class Arrival;
    // Waits until the row's transaction is committed, or the bound. The arrival, when given,
    // ends as the row is queued.
    Result submit(EventRow row, Arrival *arrival = nullptr);
    void countRejection(RejectReason reason);

    // A request whose report is being read: the writer waits for it (up to linger) before it
    // commits. Held for the request's body and checks, let go by its submit() or refusal.
    class Arrival
    {
    public:
        explicit Arrival(GroupCommitter &committer);
        ~Arrival();
        Arrival(const Arrival &) = delete;
        Arrival &operator=(const Arrival &) = delete;
        void leave();

    private:
        friend class GroupCommitter;
        GroupCommitter *committer;
    };

    // Everything counted: the store's counts at start and this process's since.
    HealthCounts counts() const;
    // Transactions committed so far.
    qint64 transactions() const;
    // Rows queued and not yet taken into a transaction.
    int waiting() const;

private:
    struct Item
    {
        EventRow row;
        std::promise<Result> done;
    };

    // A committed batch's waiters and what to tell them.
    struct Settled
    {
        std::vector<std::promise<Result>> promises;
        std::vector<Result> results;
    };

    void run();
    void commit(std::unique_lock<std::mutex> &locker);
    // Wakes the waiters of committed batches, so that the writer goes on to the next batch
    // instead of making a system call for every waiter.
    void wake();
    void deleteExpired(std::unique_lock<std::mutex> &locker);

    EventStore &store;
    const Settings settings;
    const std::function<qint64(qint64)> firstKeptDay;
    const std::function<qint64()> clockMs;

    mutable std::mutex lock;
    std::condition_variable work; // the writer: work, or an arrival left
    std::deque<Item> queue;
    HealthCounts atStart; // the store's counts when the writer started
    HealthCounts counted; // since then
    HealthCounts unsaved; // refusals not in the store yet
    qint64 firstUnsavedMs = 0;
    // Counted without the lock, which a request would otherwise take twice more; the writer
    // looks at it only after an idle spell, and asks to be woken when it falls to zero.
    std::atomic<int> arriving{0};
    std::atomic<bool> lingering{false};
    bool started = false;
    bool stopping = false;
    bool lastFlushTried = false;
    bool idle = true; // the queue was empty when the writer last looked
    bool deleting = true; // the retention has rows to delete
    qint64 nextRetentionMs = 0;
    qint64 committed = 0;
    std::chrono::steady_clock::time_point lastWrite{};
    std::thread writer;

    std::mutex settledLock;
    std::condition_variable settledReady;
    std::deque<Settled> settled;
    bool wakerStopping = false;
    std::thread waker;
};

#endif // GROUPCOMMITTER_H
