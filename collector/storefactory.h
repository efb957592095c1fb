#ifndef STOREFACTORY_H
#define STOREFACTORY_H

// The store a configuration names, opened for what a command does with it: the SQLite file by
// default, ClickHouse for --store clickhouse:...; with the writer's settings that engine
// wants (SQLite: a transaction per group of requests; ClickHouse: few large inserts).

#include "collectorconfig.h"
#include "eventstore.h"
#include "groupcommitter.h"

#include <QString>

#include <memory>

class StoreFactory
{
public:
    enum class Use {
        Serve, // written by the writer thread, asked by the API
        Import, // written by kivcollect import, waiting longer for another writer
        Questions, // an existing store, read only
    };

    // Null on failure, with what to fix.
    static std::unique_ptr<EventStore> open(const CollectorConfig &config, Use use, QString *error);
    static GroupCommitter::Settings writerSettings(const CollectorConfig &config);
    static bool isClickHouse(const CollectorConfig &config);
};

#endif // STOREFACTORY_H
