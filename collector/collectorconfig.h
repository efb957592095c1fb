#ifndef COLLECTORCONFIG_H
#define COLLECTORCONFIG_H

// Everything kivcollect can be told, from its INI file and its command line (ConfigSettings
// lists the settings), with the defaults.

#include "intakepolicy.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

struct CollectorConfig
{
    static constexpr int defaultPort = 8470;

    QByteArray host = "127.0.0.1";
    int port = defaultPort;
    QString storePath; // empty: defaultStorePath()
    QString keyFile; // empty: kivcollect.key beside the store
    QStringList products; // the allow-list; empty: any
    bool keepPersonal = false;
    int retainDays = IntakePolicy::defaultRetainDays;
    QByteArray apiToken;
    QString apiTokenFile;
    bool apiTokenRequired = false;
    double rate = 50; // reports a second per client address; 0: no limit
    double burst = 500; // reports at once, before the rate applies
    int threads = 64;
    int requestTimeoutSeconds = 10;
    int keepAliveTimeoutSeconds = 5;
    bool fullSync = true; // synchronous = FULL, else NORMAL
    // A ClickHouse store (--store clickhouse:http://HOST:PORT/DATABASE): the cluster of its
    // Distributed tables (empty: one server), every shard's server, the user and password
    // (from the INI file or the environment only), the least time between two inserts.
    QString clickhouseCluster;
    QStringList clickhouseShards;
    QByteArray clickhouseUser;
    QByteArray clickhousePassword;
    int insertIntervalMs = 1000;

    // $XDG_DATA_HOME/kivcollect/events.sqlite (Qt's generic data location).
    static QString defaultStorePath();
    // $XDG_CONFIG_HOME/kivcollect/kivcollect.conf.
    static QString defaultConfigPath();

    QString store() const { return storePath.isEmpty() ? defaultStorePath() : storePath; }
    QString key() const;
};

#endif // COLLECTORCONFIG_H
