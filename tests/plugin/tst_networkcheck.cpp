/*
 * Runs the plugin's network check against fixed tables, one layer at a time: the adapter test, the
 * decision that joins its result with a backend's answer, and, where KIV_QT_NETWORK_INFORMATION is
 * set, the translation of Qt's reachability values. Each _data slot fills a table and the slot of
 * the same name then runs once per row. The adapter lists are tried twice, first passed straight
 * to anyUsable() and then through isnetfaceup() with a FakeNetwork holding the same list, and both
 * must agree.
 */
#include "fakenetwork.h"
#include "networkcheck.h"

#include <QtTest>

// QTest tables pass their cells through Qt's meta-type system, so each type used in addColumn() or
// QFETCH must be declared to it here, outside any namespace.
Q_DECLARE_METATYPE(KivNetwork::Adapter)
Q_DECLARE_METATYPE(KivNetwork::Reachability)
#if KIV_QT_NETWORK_INFORMATION
Q_DECLARE_METATYPE(QNetworkInformation::Reachability)
#endif

namespace {

using Flags = QNetworkInterface::InterfaceFlags;
// The flags of an adapter that passes. Four rows below take away one flag each and expect false,
// so all four are required.
const Flags usableFlags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning
    | QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;

} // namespace

class tst_NetworkCheck : public QObject
{
    Q_OBJECT
private slots:
    void adapters_data();
    void adapters();
    void decision_data();
    void decision();
#if KIV_QT_NETWORK_INFORMATION
    void networkInformationAnswers_data();
    void networkInformationAnswers();
#endif
};

void tst_NetworkCheck::adapters_data()
{
    // QFETCH finds a column by its name and type, so both must match the fetch in adapters().
    QTest::addColumn<QList<KivNetwork::Adapter>>("list");
    QTest::addColumn<bool>("up");

    using I = QNetworkInterface;
    const KivNetwork::Adapter ethernet{I::Ethernet, "eth0", usableFlags};
    const KivNetwork::Adapter wifi{I::Wifi, "Wireless", usableFlags};
    QTest::newRow("ethernet") << QList<KivNetwork::Adapter>{ethernet} << true;
    QTest::newRow("wifi") << QList<KivNetwork::Adapter>{wifi} << true;
    QTest::newRow("empty list") << QList<KivNetwork::Adapter>{} << false;
    // Type and flags would pass here, so only the name can cause the refusal. The name rows mix
    // letter cases because the match must ignore case.
    QTest::newRow("Virtual, capital V")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "Virtual Ethernet Adapter", usableFlags}}
        << false;
    QTest::newRow("vmware, lower case")
        << QList<KivNetwork::Adapter>{{I::Wifi, "vmware network", usableFlags}} << false;
    QTest::newRow("LOOPBACK in the name")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "Npcap LOOPBACK", usableFlags}} << false;
    QTest::newRow("no multicast")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "eth0", usableFlags & ~Flags(I::CanMulticast)}}
        << false;
    QTest::newRow("not running") << QList<KivNetwork::Adapter>{{I::Ethernet, "eth0",
                                                                usableFlags & ~Flags(I::IsRunning)}}
                                 << false;
    QTest::newRow("down") << QList<KivNetwork::Adapter>{{I::Wifi, "wlan0",
                                                         usableFlags & ~Flags(I::IsUp)}}
                          << false;
    QTest::newRow("no broadcast")
        << QList<KivNetwork::Adapter>{{I::Wifi, "wlan0", usableFlags & ~Flags(I::CanBroadcast)}}
        << false;
    // All four required flags are still present; a test that looked only for those would wrongly
    // accept this adapter.
    QTest::newRow("loopback flag")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "eth0", usableFlags | I::IsLoopBack}} << false;
    QTest::newRow("point to point is not looked at")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "eth0", usableFlags | I::IsPointToPoint}}
        << true;
    // One list holds all four refused types, so false means that none of them was accepted, even
    // with complete flags.
    QTest::newRow("other types") << QList<KivNetwork::Adapter>{{I::Loopback, "lo", usableFlags},
                                                               {I::Virtual, "tun0", usableFlags},
                                                               {I::Ppp, "ppp0", usableFlags},
                                                               {I::Unknown, "x", usableFlags}}
                                 << false;
    // The usable adapter comes last, so a search that gave up at the first refusal would fail this
    // row.
    QTest::newRow("a usable one after unusable ones")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "VirtualBox Host-Only", usableFlags},
                                      {I::Loopback, "lo", usableFlags},
                                      wifi}
        << true;
}

void tst_NetworkCheck::adapters()
{
    QFETCH(QList<KivNetwork::Adapter>, list);
    QFETCH(bool, up);
    QCOMPARE(KivNetwork::anyUsable(list), up);

    // isnetfaceup() takes no list, so the fake must be a named object that outlives the call; a
    // temporary would be gone before it.
    const FakeNetwork network(list);
    QCOMPARE(isnetfaceup(), up);
}

// The check's decision from the reachability backend's answer and the adapter test's, in both
// Qt majors: Qt 5's bearer management answers online or offline, Qt 6's QNetworkInformation
// may also answer unknown, or load no backend at all.
void tst_NetworkCheck::decision_data()
{
    QTest::addColumn<KivNetwork::Reachability>("backend");
    QTest::addColumn<bool>("adapterUp");
    QTest::addColumn<bool>("deliverable");

    using R = KivNetwork::Reachability;
    // Both sides have a say: no usable adapter always means false, and with one up only Offline
    // blocks. Unknown and NoBackend thus leave the decision to the adapter test.
    QTest::newRow("online, adapter up") << R::Online << true << true;
    QTest::newRow("online, no usable adapter") << R::Online << false << false;
    QTest::newRow("offline, adapter up") << R::Offline << true << false;
    QTest::newRow("offline, no usable adapter") << R::Offline << false << false;
    QTest::newRow("unknown, adapter up") << R::Unknown << true << true;
    QTest::newRow("unknown, no usable adapter") << R::Unknown << false << false;
    QTest::newRow("no backend, adapter up") << R::NoBackend << true << true;
    QTest::newRow("no backend, no usable adapter") << R::NoBackend << false << false;
}

void tst_NetworkCheck::decision()
{
    QFETCH(KivNetwork::Reachability, backend);
    QFETCH(bool, adapterUp);
    QFETCH(bool, deliverable);
    QCOMPARE(KivNetwork::decide(backend, adapterUp), deliverable);
}

#if KIV_QT_NETWORK_INFORMATION
void tst_NetworkCheck::networkInformationAnswers_data()
{
    QTest::addColumn<QNetworkInformation::Reachability>("answer");
    QTest::addColumn<KivNetwork::Reachability>("backend");

    using Q = QNetworkInformation::Reachability;
    using R = KivNetwork::Reachability;
    QTest::newRow("online") << Q::Online << R::Online;
    QTest::newRow("unknown") << Q::Unknown << R::Unknown;
    QTest::newRow("disconnected") << Q::Disconnected << R::Offline;
    // Local and Site mean some connection, but not the internet, so they count as Offline;
    // decide() then answers false even with an adapter up.
    QTest::newRow("local network only") << Q::Local << R::Offline;
    QTest::newRow("site network only") << Q::Site << R::Offline;
}

void tst_NetworkCheck::networkInformationAnswers()
{
    QFETCH(QNetworkInformation::Reachability, answer);
    QFETCH(KivNetwork::Reachability, backend);
    QCOMPARE(KivNetwork::fromNetworkInformation(answer), backend);
}
#endif

QTEST_GUILESS_MAIN(tst_NetworkCheck)
#include "tst_networkcheck.moc"
