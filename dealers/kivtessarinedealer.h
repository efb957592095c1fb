#ifndef KIVTESSARINEDEALER_H
#define KIVTESSARINEDEALER_H

#include "kivdealer.h"

#include <QByteArray>

// Turns each report into one JSON document for the own analytics backend. A failed delivery
// is tried again at once, three attempts per report in all, on each path apart.
//
// The document also tells whether this run is the product's first start of the day, and,
// until the first report of the run has been delivered, how the product was entered.
class KivTessarineDealer : public Kivdealer
{
    Q_OBJECT
public:
    // What the document takes from the dealer besides the report.
    struct ReportState
    {
        bool isNew = true;
        QString brand;
        QString model;
        QString crossEndId;
        int entryKind = 0;
    };

    explicit KivTessarineDealer(QObject *parent = nullptr);

    // Called once on the constructing thread, before enableThread().
    void init(const QString &productName, const QString &productVersion, int entryKind);

    // The compact JSON document of a report, as UTF-8. "entry" is added when includeEntry is
    // set and the entry kind is one of the three known ones.
    static QByteArray getReportData(const KivBag &report, const ReportState &state,
                                    bool includeEntry);

protected:
    void send(bool sync) override;

private:
    // One delivery of the report; true when the transport took it.
    bool attempt(const KivBag &report);
    bool isFirstStartToday() const;
    void saveData();

    QString productName;
    QString productVersion;
    QString brand;
    QString model;
    int entryKind = 0;
    bool isNew = true;
    // Read and cleared by both paths: guarded by transportLock.
    bool firstReportPending = true;
};

#endif // KIVTESSARINEDEALER_H
