#include "kivtessarinedealer.h"

#include "dealerlogging.h"
#include "exportobj.h"
#include "settingsstore.h"

#include <QDate>

#include <mutex>

KivTessarineDealer::KivTessarineDealer(QObject *parent)
    : Kivdealer(parent)
{ }

void KivTessarineDealer::init(const QString &name, const QString &version, KivEntryKind kind)
{
    productName = name;
    productVersion = version;
    entryKind = kind;
    isNew = isFirstStartToday();
    brand = QStringLiteral("PC");
    model = QStringLiteral("PC");
}

QByteArray KivTessarineDealer::getReportData(const KivBag &report, const ReportState &state,
                                             bool includeEntry)
{
    return DocumentBuilder().build(report, state, includeEntry);
}

void KivTessarineDealer::send(const KivBag &report, Path path)
{
    int result = 0;
    for (int attempts = 0; attempts < attemptsPerReport; ++attempts) {
        result = attempt(report);
        if (result == 0) {
            if (path == Synchronous && hasWorker()) {
                // The settings store syncs its file to disk, milliseconds a host's thread
                // should not wait: the worker writes the day, before any report posted
                // after this one and before its teardown's stop.
                QMetaObject::invokeMethod(this, "storeDayOnWorker", Qt::QueuedConnection);
            } else {
                storeDayIfDue(path);
            }
            return;
        }
    }
    if (result == noTransportObject) {
        qCWarning(kivDealer,
                  "KivTessarineDealer: report dropped after %d attempts: the "
                  "transport library gave no object",
                  attemptsPerReport);
    } else {
        qCWarning(kivDealer,
                  "KivTessarineDealer: report dropped after %d attempts, the last "
                  "answered %d",
                  attemptsPerReport, result);
    }
}

int KivTessarineDealer::attempt(const KivBag &report)
{
    // One attempt is one critical section, so that "entry" follows the first delivery exactly
    // when both paths send at once, and the day is stored after it.
    const std::lock_guard<TurnLock> locker(transportLock);
    // At most one request for a transport object per attempt; none counts as a failure.
    ExportObj *transport = transportObject();
    if (!transport)
        return noTransportObject;
    const ReportState state{isNew, brand, model, trackId, entryKind};
    const QByteArray document = documents.build(report, state, firstReportPending);
    const int result = transport->sendReportJson(document.constData());
    if (result != 0)
        return result;
    if (firstReportPending) {
        firstReportPending = false;
        dateUnsaved = isNew;
    }
    return 0;
}

void KivTessarineDealer::storeDayOnWorker()
{
    storeDayIfDue(Queued);
}

void KivTessarineDealer::storeDayIfDue(Path path)
{
    {
        const std::lock_guard<TurnLock> locker(transportLock);
        if (!dateUnsaved || dateSaving)
            return;
        dateSaving = true;
    }
    // Written without the dealer's lock, so that the other path's sends go on meanwhile. The
    // caller of a synchronous report never waits for the store's lock: held elsewhere, the
    // write is left to the next report.
    const bool saved = saveData(path == Synchronous ? 0 : KivSettingsStore::lockWaitMs);
    const std::lock_guard<TurnLock> locker(transportLock);
    dateSaving = false;
    if (saved)
        dateUnsaved = false;
}

bool KivTessarineDealer::isFirstStartToday() const
{
    const QDate stored =
        KivSettingsStore::value(KivSettingsStore::dateKey(productName), QDate()).toDate();
    return !(stored.isValid() && stored == QDate::currentDate());
}

bool KivTessarineDealer::saveData(int lockWaitMs)
{
    if (!isNew)
        return true;
    // Skipped when the store's lock cannot be had within its short wait, and tried again after
    // the next report; a run that ends first counts as the first start of the day again at the
    // next.
    if (KivSettingsStore::setValue(KivSettingsStore::dateKey(productName), QDate::currentDate(),
                                   lockWaitMs))
        return true;
    qCWarning(kivDealer,
              "KivTessarineDealer: the settings store could not be written: "
              "the day of the first report is not stored yet");
    return false;
}
