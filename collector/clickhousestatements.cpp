/*
 * Builds the SQL text and nothing more; sending it is the caller's part. Values go in through
 * literal() and dayLiteral(), table names come from ClickHouseSchema::Tables. Row questions go to
 * events() and counters(), while the statements on columns, months and drops name a server's local
 * events table, so they concern the one server they are sent to.
 */
#include "clickhousestatements.h"

#include <QSet>

namespace ClickHouseStatements {

using ClickHouseSchema::dayLiteral;
using ClickHouseSchema::literal;

QByteArray eventsExist(const ClickHouseSchema::Tables &tables)
{
    return "EXISTS TABLE " + tables.events();
}

QByteArray clusterShards(const QByteArray &cluster)
{
    // system.clusters has a row for every replica, so shard numbers are counted once: two shards
    // of two replicas are four rows and give 2.
    return "SELECT uniqExact(shard_num) FROM system.clusters WHERE cluster = " + literal(cluster);
}

QByteArray eventColumns(const ClickHouseSchema::Tables &tables)
{
    return "SELECT name FROM system.columns WHERE database = " + literal(tables.database)
        + " AND table = " + literal(tables.localEventsName());
}

QByteArray storedKeys(const ClickHouseSchema::Tables &tables, const std::vector<EventRow> &rows,
                      const std::vector<size_t> &which)
{
    // Along the sorting key: the products and days narrow the parts and granules read.
    QSet<QString> products;
    QSet<qint64> days;
    QByteArray keys;
    // The indexes in which point into rows. An empty which would leave the three IN lists empty.
    for (const size_t i : which) {
        products.insert(rows[i].product);
        days.insert(rows[i].day);
        keys += (keys.isEmpty() ? "" : ",") + literal(rows[i].key);
    }
    QByteArray productList;
    for (const QString &product : qAsConst(products))
        productList += (productList.isEmpty() ? "" : ",") + literal(product);
    QByteArray dayList;
    for (const qint64 day : qAsConst(days))
        dayList += (dayList.isEmpty() ? "" : ",") + dayLiteral(day);
    // A key stored under another product or day than the batch's is not found.
    return "SELECT DISTINCT key FROM " + tables.events() + " WHERE product IN (" + productList
        + ") AND day IN (" + dayList + ") AND key IN (" + keys + ")";
}

QByteArray monthsBefore(const ClickHouseSchema::Tables &tables, qint64 firstKeptDay)
{
    // The newest day of a month's active parts decides: with 15 March as firstKeptDay, February is
    // listed, but March is not while it holds the 15th or later.
    return "SELECT partition, toInt64(sum(rows)) FROM system.parts WHERE database = "
        + literal(tables.database) + " AND table = " + literal(tables.localEventsName())
        + " AND active GROUP BY partition HAVING max(max_date) < " + dayLiteral(firstKeptDay);
}

QByteArray dropMonth(const ClickHouseSchema::Tables &tables, const QByteArray &partition)
{
    // Unlike the values above, the partition goes in unquoted, so it has to be an expression as
    // system.parts gives it.
    return "ALTER TABLE " + tables.localEvents() + " DROP PARTITION " + partition;
}

QByteArray counterTotals(const ClickHouseSchema::Tables &tables)
{
    return "SELECT name, toInt64(sum(value)) FROM " + tables.counters() + " GROUP BY name";
}

QByteArray sizeOnDisk(const ClickHouseSchema::Tables &tables)
{
    return "SELECT toInt64(sum(bytes_on_disk)) FROM system.parts WHERE active AND database = "
        + literal(tables.database);
}

} // namespace ClickHouseStatements
