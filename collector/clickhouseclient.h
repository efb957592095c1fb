#ifndef CLICKHOUSECLIENT_H
#define CLICKHOUSECLIENT_H

// One store's statements to its ClickHouse servers: each request with the settings every
// request of the store carries (ClickHouseSchema::settings), inserts with their rows, and the
// answers of SELECTs read as tables.

#include "clickhousehttp.h"
#include "clickhouseschema.h"
#include "resulttable.h"
#include "storeerror.h"

#include <QByteArray>

class ClickHouseClient
{
public:
    ClickHouseClient(const ClickHouseHttp::Credentials &credentials, int connectTimeoutMs,
                     const ClickHouseSchema::Tables &tables);

    const ClickHouseSchema::Tables &tables() const { return names; }

    // The statement's answer in *answer.
    StoreError run(const QByteArray &server, const QByteArray &statement, QByteArray *answer,
                   int timeoutMs);
    // An INSERT ... FORMAT JSONEachRow with its lines; rowsInBody: the lines hold documents'
    // values, never quoted in a message.
    StoreError insert(const QByteArray &server, const QByteArray &statement,
                      const QByteArray &lines, bool rowsInBody, int timeoutMs);
    // A SELECT's answer as a table.
    StoreError select(const QByteArray &server, const QByteArray &statement, ResultTable *table,
                      int timeoutMs);

    // A statement's answer in JSONCompact as a table (its columns' names, numbers as qint64
    // or double, text, nulls); false when it is not one.
    static bool readTable(const QByteArray &json, ResultTable *table);

private:
    StoreError post(const QByteArray &server, const QByteArray &statement, const QByteArray &lines,
                    bool rowsInBody, int timeoutMs, QByteArray *answer);

    const ClickHouseSchema::Tables names;
    ClickHouseHttp http;
};

#endif // CLICKHOUSECLIENT_H
