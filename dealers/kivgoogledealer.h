#ifndef KIVGOOGLEDEALER_H
#define KIVGOOGLEDEALER_H

#include "kivdealer.h"

#include <QStringList>

// Turns a report into Google Analytics traffic: a GA3 event of ga3Fields strings and a GA4
// measurement query, each made once and only when its tracking id is set. Failed hits are
// dropped; nothing is counted or retried.
class KivGoogleDealer : public Kivdealer
{
    Q_OBJECT
public:
    // The strings of a GA3 event, one for each parameter of the transport's sendGa3Event().
    static constexpr int ga3Fields = 7;

    explicit KivGoogleDealer(QObject *parent = nullptr);

    // The labels joined by "_", a separator only once some text precedes it.
    static QString labelsJoined(const QStringList &labels);
    // "&ep.ts_label<n>=<label>" for every label, counted from 1, empty ones included
    // (KivGa4Parameters).
    static QString labelParams(const QStringList &labels);
    // The strings of the GA3 event: tracking id, product name and version, category, action,
    // joined labels, dimension.
    static QStringList ga3Event(const KivBag &report);
    // The GA4 query, beginning with "&tid=". Values are inserted as they are, unencoded.
    static QString ga4Query(const KivBag &report);

protected:
    void send(const KivBag &report, Path path) override;
};

#endif // KIVGOOGLEDEALER_H
