#ifndef CLICKHOUSESCHEMA_H
#define CLICKHOUSESCHEMA_H

// The ClickHouse engine's tables and the text of its rows: the statements that make them on a
// server (and, over a cluster, the Distributed tables over every shard's), the settings every
// request carries, and a row as a line of JSONEachRow. Read by the engine and by the
// benchmark's bare insert, so that both write the same.
//
// The schema runs on ClickHouse 18.16 (Debian 12's clickhouse-server) and on current releases:
// LowCardinality needs allow_experimental_low_cardinality_type there (current releases accept
// the setting and ignore it), FINAL and uniqExact, no Nullable column in the sorting key.

#include "eventrow.h"
#include "healthcounts.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace ClickHouseSchema {

// The setting 18.16 needs for LowCardinality columns.
extern const char lowCardinalitySetting[];

// The names of one store's tables: events and counters, where questions and inserts go (the
// MergeTree tables on one server, the Distributed ones over a cluster), and the tables each
// shard keeps (the same on one server).
struct Tables
{
    QByteArray database;
    QByteArray cluster; // empty: one server
    QByteArray events() const { return database + ".events"; }
    QByteArray counters() const { return database + ".counters"; }
    QByteArray localEvents() const
    {
        return database + (cluster.isEmpty() ? ".events" : ".events_local");
    }
    QByteArray localCounters() const
    {
        return database + (cluster.isEmpty() ? ".counters" : ".counters_local");
    }
    QByteArray localEventsName() const { return localEvents().mid(database.size() + 1); }
};

// The statements that make the database and the tables one shard keeps, in order.
QList<QByteArray> createLocal(const Tables &tables);
// The Distributed tables over the cluster's shards (none for one server).
QList<QByteArray> createDistributed(const Tables &tables);
// The columns of the events table, in order: a table of that name with other columns is not
// one of ours.
QStringList columns();

// The settings every request carries.
QList<QPair<QByteArray, QByteArray>> settings(const Tables &tables);
// INSERT INTO events FORMAT JSONEachRow, the rows in the body.
QByteArray insertEvents(const Tables &tables);
QByteArray insertCounters(const Tables &tables);

// Appends the row as one JSONEachRow line.
void appendRow(const EventRow &row, QByteArray *lines);
// The counts as JSONEachRow lines of the counters table, one a counter that is not 0.
QByteArray counterLines(const HealthCounts &counts);
// A ClickHouse string literal: quoted, with ' and \ escaped.
QByteArray literal(const QByteArray &text);
QByteArray literal(const QString &text);
// 'YYYY-MM-DD' of a UTC day number.
QByteArray dayLiteral(qint64 day);
// A database, cluster or table name ClickHouse takes unquoted: letters, digits, "_".
bool isPlainName(const QByteArray &name);

} // namespace ClickHouseSchema

#endif // CLICKHOUSESCHEMA_H
