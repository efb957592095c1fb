#ifndef KIVTESSARINEDEALER_H
#define KIVTESSARINEDEALER_H

#include "documentbuilder.h"
#include "kivdealer.h"
#include "settingsstore.h"

#include <QByteArray>

// Turns each report into one JSON document for the own analytics backend. A failed delivery
// is tried again at once, attemptsPerReport attempts per report in all, on each path apart.
//
// The document also tells whether this run is the product's first start of the day, and,
// until the first report of the run has been delivered, how the product was entered.
class KivTessarineDealer : public Kivdealer
{
    Q_OBJECT
public:
    // The document's builder and the dealer's part of its input, under the names callers know.
    using DocumentBuilder = ::DocumentBuilder;
    using ReportState = DocumentBuilder::ReportState;

    // Every delivery gets this many attempts before the report is dropped.
    static constexpr int attemptsPerReport = 3;

    explicit KivTessarineDealer(QObject *parent = nullptr);

    // Called once on the constructing thread, before enableThread().
    void init(const QString &productName, const QString &productVersion, KivEntryKind entryKind);

    // The document of a report, as a builder of its own makes it (DocumentBuilder::build()).
    static QByteArray getReportData(const KivBag &report, const ReportState &state,
                                    bool includeEntry);

protected:
    void send(const KivBag &report, Path path) override;

private:
    // What attempt() answers when the library gives no transport object; never a send's
    // answer, which the library gives as a non-negative code.
    static constexpr int noTransportObject = -1;

    // One delivery of the report: the transport's answer, 0 when it took it.
    int attempt(const KivBag &report);
    bool isFirstStartToday() const;
    // After a delivered report: stores the day when it is due and no write is under way. A
    // synchronous report leaves it to the worker thread, when there is one.
    void storeDayIfDue(Path path);
    // The same on the worker thread, posted there by a synchronous report (by name: a queued
    // functor's hand-over is one the thread sanitizer cannot see through).
    Q_INVOKABLE void storeDayOnWorker();
    // Stores the day of the first report of a first start; false when the store's lock could
    // not be had within lockWaitMs.
    bool saveData(int lockWaitMs = KivSettingsStore::lockWaitMs);

    QString productName;
    QString productVersion;
    QString brand;
    QString model;
    KivEntryKind entryKind = KivEntryIcon;
    bool isNew = true;
    // Read and cleared by both paths: guarded by transportLock.
    bool firstReportPending = true;
    // The day is still to be stored after the first report: tried again after the next ones
    // until it is. Guarded by transportLock, like dateSaving.
    bool dateUnsaved = false;
    // A write of the day is under way.
    bool dateSaving = false;
    // Used by both paths: guarded by transportLock.
    DocumentBuilder documents;
};

#endif // KIVTESSARINEDEALER_H
