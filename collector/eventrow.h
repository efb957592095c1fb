#ifndef EVENTROW_H
#define EVENTROW_H

// One row of the events table: a report as the collector keeps it, every value mapped and
// checked, the personal fields already dropped or hashed.

#include <QByteArray>
#include <QString>

#include <optional>

struct EventRow
{
    QByteArray key; // the Idempotency-Key: unique in the store
    std::optional<qint64> madeAtMs; // the Ambervane-Made-At time; none when the header was missing
    qint64 receivedAtMs = 0;
    qint64 day = 0; // the UTC day (days since 1970-01-01) of the made-at time, else of receipt
    QString product;
    QString productVersion;
    QByteArray installation; // the Ambervane-Client-Id; empty: none given
    QString crossEndId; // keyed hash, or the id itself with --keep-personal; null: none given
    QString eventType;
    QString category;
    QString action;
    QByteArray labels; // a compact JSON array of strings, in label order
    QString keyPoint; // null: null or absent in the document
    std::optional<qint64> funcStep;
    QString coreFuncName;
    std::optional<int> isNew; // 0 or 1; none when absent
    std::optional<int> isLogin;
    std::optional<int> isVip;
    QString entry; // "icon", "install", "update" or another kind; null: not a run's first report
    QString brand;
    QString model;
    QString sourceType;
    QString os; // "<OS name> <OS version>" from the User-Agent; null when not ours
    QString qtVersion;
    bool hasAccount = false; // an e-mail address or a phone number was given
    QString email; // kept only with --keep-personal
    QString phone;
};

#endif // EVENTROW_H
