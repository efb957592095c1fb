#ifndef SCRIPTEDSTORE_H
#define SCRIPTEDSTORE_H

// A store for the writer's and the routes' error paths: its writes fail as told (a full disk,
// a lock), or wait until let go; it counts what it was handed. Its questions fail as told too.

#include "eventstore.h"

#include <condition_variable>
#include <mutex>
#include <vector>

class ScriptedStore : public EventStore
{
public:
    StoreError write(const std::vector<EventRow> &rows, const HealthCounts &counts,
                     std::vector<bool> *inserted) override;
    StoreError deleteBefore(qint64 firstKeptDay, int maxRows, int *deleted) override;
    StoreError ask(const QuestionQuery &query, ResultTable *table) override;
    // 100 accepted before this run.
    StoreError counts(HealthCounts *counts) override;
    qint64 sizeBytes() override { return 12345; }
    QString location() const override { return QStringLiteral("scripted"); }

    // While on, write() waits.
    void hold(bool on);

    std::mutex lock;
    std::condition_variable released;
    bool holding = false;
    int failures = 0; // writes that fail with `failure`, from the next on
    StoreError failure;
    StoreError askFailure;
    int stored = 0;
    int taken = 0; // rows handed to write(), held or not
    std::vector<HealthCounts> writes;
};

#endif // SCRIPTEDSTORE_H
