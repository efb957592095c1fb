// A race that ThreadSanitizer must report, built for the TSan job only: a dealer whose send()
// counts without its lock, driven through the real queued (setData) and synchronous
// (setSyncData) paths at once. tests/sanitizers/run-tests fails the job unless TSan reports
// it, so no suppression and no shim can hide a race in the dealers' own code unnoticed.

#include "kivtessarinedealer.h"
#include "testtransport.h"

#include <QtTest>

namespace {

class RacyDealer : public KivTessarineDealer
{
public:
    int unguardedSends = 0;

protected:
    void send(const KivBag &report, Path path) override
    {
        // Written by the worker thread and by the caller's thread, with no lock: the race.
        ++unguardedSends;
        KivTessarineDealer::send(report, path);
    }
};

} // namespace

class tst_RaceCanary : public QObject
{
    Q_OBJECT
private slots:
    void unguardedCounter();
};

void tst_RaceCanary::unguardedCounter()
{
    qRegisterMetaType<KivBag>("KivBag");
    TestTransport::reset();
    RacyDealer dealer;
    dealer.init(QStringLiteral("Canary"), QStringLiteral("1.0"), KivEntryIcon);
    dealer.enableThread();
    KivBag report;
    report.category = QStringLiteral("Canary");
    for (int i = 0; i < 200; ++i) {
        QMetaObject::invokeMethod(&dealer, "setData", Qt::QueuedConnection, Q_ARG(KivBag, report));
        dealer.setSyncData(report);
    }
    QTRY_COMPARE(TestTransport::calls().size(), 400);
    QVERIFY(dealer.stopThread());
}

QTEST_MAIN(tst_RaceCanary)
#include "tst_racecanary.moc"
