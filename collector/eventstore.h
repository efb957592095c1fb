#ifndef EVENTSTORE_H
#define EVENTSTORE_H

// The store of events, whatever the engine: writing batches of rows with the health counts in
// one transaction, the retention's deletions, and the questions of QuestionCatalog answered
// as tables of the catalog's columns. Engine-specific SQL lives only in an engine's files.
//
// write() and deleteBefore() are called by one writer thread; ask(), counts() and sizeBytes()
// from any thread, also while a write runs.

#include "eventrow.h"
#include "healthcounts.h"
#include "question.h"
#include "resulttable.h"
#include "storeerror.h"

#include <vector>

class EventStore
{
public:
    virtual ~EventStore() = default;

    // Stores the rows that are new (by key), counts them as accepted and the others as
    // duplicates, and adds the refusals in counts, all in one transaction that is committed
    // durably before this returns. inserted[i] says whether rows[i] was new; with an error
    // nothing of it is stored. No rows: only the counts.
    virtual StoreError write(const std::vector<EventRow> &rows, const HealthCounts &counts,
                             std::vector<bool> *inserted) = 0;

    // Deletes up to maxRows events of days before firstKeptDay; *deleted says how many. Called
    // again until it deletes none, so that writes get their turns in between.
    virtual StoreError deleteBefore(qint64 firstKeptDay, int maxRows, int *deleted) = 0;

    // The table QuestionCatalog names for the query's question, read from one snapshot.
    virtual StoreError ask(const QuestionQuery &query, ResultTable *table) = 0;
    // Everything counted since the store was made.
    virtual StoreError counts(HealthCounts *counts) = 0;
    // What the store takes on disk (an engine on other machines: as last measured).
    virtual qint64 sizeBytes() = 0;
    // Where the store is, for the start-up line: a path, a URL; never a password.
    virtual QString location() const = 0;
};

#endif // EVENTSTORE_H
