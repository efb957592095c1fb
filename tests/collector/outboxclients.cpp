/*
 * Runs several report clients as separate processes and compares what they made with what they
 * still hold. start() launches them and waits until their reports are stored; waiting() and
 * state() then read the SQLite outboxes from outside while the clients go on sending, and finish()
 * lets them exit. The outbox paths and the processes are two lists with the same index per client,
 * filled together by start(), so it is to be called once per object.
 */
#include "outboxclients.h"

#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <sqlite3.h>

#ifndef REPORTCLIENT_FILE
#    error "REPORTCLIENT_FILE must name the test's report client"
#endif

OutboxClients::OutboxClients(const QString &folder, int clients, int perClient)
    : home(folder)
    , clients(clients)
    , perClient(perClient)
{ }

// Clients wait on their standard input until it closes, so those left over by a failed test are
// killed rather than awaited.
OutboxClients::~OutboxClients()
{
    for (const auto &process : qAsConst(processes)) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
    }
}

// Must give the same text as reportclient, which joins its NAME argument, a dash and the report's
// number: client 2, report 17 is c2-17 in both. Numbers start at 0.
QString OutboxClients::label(int client, int n)
{
    return QStringLiteral("c%1-%2").arg(client).arg(n);
}

// All processes are launched before the first is awaited, so they fill their outboxes side by
// side. The 60 second bound, scaled, counts anew for each client.
bool OutboxClients::start(const QStringList &reportUrls)
{
    for (int c = 0; c < clients; ++c) {
        const QString folder = home + QStringLiteral("/client%1").arg(c);
        QDir().mkpath(folder);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", folder + "/data");
        environment.insert("XDG_CONFIG_HOME", folder + "/config");
        environment.insert("AMBERVANE_JOURNAL", folder + "/journal.jsonl");
        environment.insert("AMBERVANE_OUTBOX", folder + "/outbox.sqlite");
        // Clients take the addresses in turn: with two URLs, clients 0 and 2 get the first, 1 and
        // 3 the second. The list must not be empty, or the remainder divides by zero.
        environment.insert("AMBERVANE_REPORT_URL", reportUrls.at(c % reportUrls.size()));
        environment.insert("no_proxy", "127.0.0.1,localhost");
        environment.remove("AMBERVANE_CONFIG");
        outboxes.append(folder + "/outbox.sqlite");
        auto process = std::make_shared<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(REPORTCLIENT_FILE,
                       {"outbox", QStringLiteral("c%1").arg(c), QString::number(perClient)});
        processes.append(process);
    }
    for (const auto &process : qAsConst(processes)) {
        QElapsedTimer clock;
        clock.start();
        while (!process->canReadLine()) {
            if (clock.elapsed() > 60000 * TestEnvironment::timeScale())
                return false;
            // qWait runs the event loop, through which QProcess takes in the client's output; a
            // plain sleep would leave canReadLine() false.
            QTest::qWait(20);
        }
        // The client prints how many reports its transport accepted, so a single refused one gives
        // a lower number and fails the start.
        if (process->readLine().trimmed() != "stored " + QByteArray::number(perClient))
            return false;
    }
    return true;
}

// Takes the label out of each stored report body, the same field reportclient fills in. The
// outboxes are read one after another while clients may be deleting entries, so the result is no
// snapshot of one moment.
QSet<QString> OutboxClients::waiting() const
{
    QSet<QString> labels;
    for (const QString &outbox : outboxes) {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(QFile::encodeName(outbox).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        // The client writes to the same database, so a read that meets its lock waits up to five
        // seconds.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT body FROM entries", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // The QByteArray copies the bytes, as SQLite's pointer holds only until the next step.
            const QByteArray body(static_cast<const char *>(sqlite3_column_blob(statement, 0)),
                                  sqlite3_column_bytes(statement, 0));
            labels.insert(QJsonDocument::fromJson(body)
                              .object()
                              .value("actions")
                              .toObject()
                              .value("event_label1")
                              .toString());
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    return labels;
}

QString OutboxClients::state() const
{
    QStringList lines;
    for (int c = 0; c < outboxes.size(); ++c) {
        const QString &outbox = outboxes.at(c);
        const QProcess &process = *processes.at(c);
        lines << QStringLiteral("client %1: %2")
                     .arg(c)
                     .arg(process.state() == QProcess::Running
                              ? QStringLiteral("running")
                              : QStringLiteral("ended (status %1, code %2)")
                                    .arg(int(process.exitStatus()))
                                    .arg(process.exitCode()));
        sqlite3 *db = nullptr;
        sqlite3_open_v2(QFile::encodeName(outbox).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *statement = nullptr;
        // An aggregate without GROUP BY answers one row even for an empty table. Then min and max
        // are NULL, which SQLite reads as 0, and the line says 0 waiting, 0 to 0 attempts.
        sqlite3_prepare_v2(db,
                           "SELECT count(*), min(attempts), max(attempts), "
                           "(SELECT last_error FROM totals) FROM entries",
                           -1, &statement, nullptr);
        if (sqlite3_step(statement) == SQLITE_ROW) {
            lines << QStringLiteral("%1: %2 waiting, %3 to %4 attempts, last error: %5")
                         .arg(outbox)
                         .arg(sqlite3_column_int64(statement, 0))
                         .arg(sqlite3_column_int64(statement, 1))
                         .arg(sqlite3_column_int64(statement, 2))
                         .arg(QString::fromUtf8(
                             reinterpret_cast<const char *>(sqlite3_column_text(statement, 3))));
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    return lines.join(QLatin1Char('\n'));
}

// Built from the numbers alone, without asking a client: 4 clients with 1000 reports each give
// 4000 labels, c0-0 to c3-999. Subtracting waiting() leaves those that were delivered.
QSet<QString> OutboxClients::all() const
{
    QSet<QString> labels;
    for (int c = 0; c < clients; ++c) {
        for (int n = 0; n < perClient; ++n)
            labels.insert(label(c, n));
    }
    return labels;
}

bool OutboxClients::finish()
{
    bool clean = true;
    for (const auto &process : qAsConst(processes)) {
        // End of input is what reportclient waits for before it takes down its transport and
        // exits.
        process->closeWriteChannel();
        // The wait stands first in the condition so that every client is awaited, even after an
        // earlier one has failed.
        clean = process->waitForFinished(20000 * TestEnvironment::timeScale()) && clean
            && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    }
    return clean;
}
