#ifndef CLICKHOUSESTATEMENTS_H
#define CLICKHOUSESTATEMENTS_H

// The ClickHouse engine's statements besides the questions and the making of its tables: what
// a server holds (the events table, a cluster's shards, the table's columns), the keys of a
// batch already stored, the months the retention drops, the counts and the size on disk. The
// values are written in as literals.

#include "clickhouseschema.h"
#include "eventrow.h"

#include <QByteArray>

#include <vector>

namespace ClickHouseStatements {

// Answers 1 when the events table is there.
QByteArray eventsExist(const ClickHouseSchema::Tables &tables);
// The number of shards of the cluster (0: no such cluster).
QByteArray clusterShards(const QByteArray &cluster);
// The names of the columns of a shard's events table.
QByteArray eventColumns(const ClickHouseSchema::Tables &tables);
// Those of the keys of rows[which] that are stored already, one a row.
QByteArray storedKeys(const ClickHouseSchema::Tables &tables, const std::vector<EventRow> &rows,
                      const std::vector<size_t> &which);
// A shard's months (partition, rows) whose days are all before firstKeptDay.
QByteArray monthsBefore(const ClickHouseSchema::Tables &tables, qint64 firstKeptDay);
// Drops one of those months.
QByteArray dropMonth(const ClickHouseSchema::Tables &tables, const QByteArray &partition);
// Every counter's name and total.
QByteArray counterTotals(const ClickHouseSchema::Tables &tables);
// The bytes the database takes on a server's disk.
QByteArray sizeOnDisk(const ClickHouseSchema::Tables &tables);

} // namespace ClickHouseStatements

#endif // CLICKHOUSESTATEMENTS_H
