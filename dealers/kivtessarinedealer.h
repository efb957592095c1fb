#ifndef KIVTESSARINEDEALER_H
#define KIVTESSARINEDEALER_H

#include "kivdealer.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QVector>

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

    // Makes the documents of one dealer. A QJsonObject::insert costs about as much as writing
    // the value out again, and most of a document is the same from one report to the next:
    // the part made of the dealer's state, the product and the user, and the keys of
    // "actions" for each number of labels seen, are kept as built, and only the values that
    // change are put in. The documents are the same as if every one were built afresh.
    class DocumentBuilder
    {
    public:
        QByteArray build(const KivBag &report, const ReportState &state, bool includeEntry);

    private:
        // Every key of "actions" for a number of labels, each value null, and where each is.
        struct ActionsLayout
        {
            QJsonObject actions;
            int typeSlot = 0;
            int categorySlot = 0;
            int actionSlot = 0;
            int keyPointSlot = 0;
            int coreFuncSlot = 0;
            int funcStepSlot = 0;
            QVector<int> labelSlots;
        };

        bool commonMatches(const KivBag &report, const ReportState &state) const;
        void buildCommon(const KivBag &report, const ReportState &state);
        static ActionsLayout actionsLayout(int labelCount);

        // Everything but "entry", with "actions" empty, and what it was built from.
        QJsonObject common;
        int actionsSlot = -1;
        ReportState commonState;
        QString commonProduct;
        QString commonVersion;
        QString commonAccount;
        QString commonPid;
        bool commonVip = false;
        bool commonLogin = false;

        QHash<int, ActionsLayout> layouts;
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
    // What attempt() answers when the library gives no transport object; never a send's
    // answer, which the library gives as a non-negative code.
    static constexpr int noTransportObject = -1;

    // One delivery of the report: the transport's answer, 0 when it took it.
    int attempt(const KivBag &report);
    bool isFirstStartToday() const;
    // Stores the day of the first report of a first start; false when the store's lock could
    // not be had.
    bool saveData();

    QString productName;
    QString productVersion;
    QString brand;
    QString model;
    int entryKind = 0;
    bool isNew = true;
    // Read and cleared by both paths: guarded by transportLock.
    bool firstReportPending = true;
    // The day could not be stored after the first report: tried again after the next ones.
    bool dateUnsaved = false;
    // Used by both paths: guarded by transportLock.
    DocumentBuilder documents;
};

#endif // KIVTESSARINEDEALER_H
