#ifndef OUTBOXCLIENTS_H
#define OUTBOXCLIENTS_H

// Installations that stream reports to collectors through the stand-in's real outbox: each a
// reportclient process with folders (and so a client id and an outbox) of its own, each
// report labelled c<client>-<n>. What a client still holds in its outbox is what no collector
// answered 200 for.

#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class OutboxClients
{
public:
    OutboxClients(const QString &folder, int clients, int perClient);
    ~OutboxClients();

    // Starts every client, client c posting to reportUrls[c % size]; true once each has stored
    // all its reports in its outbox (bounded).
    bool start(const QStringList &reportUrls);
    // The labels still waiting in the outboxes.
    QSet<QString> waiting() const;
    // The labels every client made.
    QSet<QString> all() const;
    bool allDelivered() const { return waiting().isEmpty(); }
    // For a failure's message: whether each client still runs, its waiting entries, their
    // fewest and most attempts, and its outbox's last error.
    QString state() const;
    // Lets the clients end (they deliver what they can within their flush window); true when
    // each exited with 0.
    bool finish();

    static QString label(int client, int n);

private:
    QString home;
    int clients;
    int perClient;
    QStringList outboxes;
    QVector<std::shared_ptr<QProcess>> processes;
};

#endif // OUTBOXCLIENTS_H
