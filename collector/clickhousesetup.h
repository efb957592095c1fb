#ifndef CLICKHOUSESETUP_H
#define CLICKHOUSESETUP_H

// What a ClickHouse store needs before its first write or question: the database and the
// tables made on every shard where there are none, and those there are checked (a cluster of
// as many shards as servers named, an events table with this version's columns), or, for
// questions only, the events table found. Each failure says what to fix.

#include "clickhouseclient.h"

#include <QByteArray>
#include <QList>
#include <QString>

class ClickHouseSetup
{
public:
    // server: where inserts and questions go; shards: every shard's server; location: the
    // store as the messages name it.
    ClickHouseSetup(ClickHouseClient &client, const QByteArray &server,
                    const QList<QByteArray> &shards, const QString &location, int timeoutMs);

    // The store is there to be asked.
    bool storeExists(QString *error);
    // Makes the database and the tables when there are none (on every shard) and checks those
    // there are.
    bool makeTables(QString *error);

private:
    bool checkCluster(QString *error);
    bool runAll(const QByteArray &on, const QList<QByteArray> &statements, const QString &what,
                QString *error);
    bool checkColumns(const QByteArray &on, QString *error);

    ClickHouseClient &client;
    const QByteArray server;
    const QList<QByteArray> shards;
    const QString location;
    const int timeoutMs;
};

#endif // CLICKHOUSESETUP_H
