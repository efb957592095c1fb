#include "fakenetwork.h"
#include "networkcheck.h"

#include <QtTest>

Q_DECLARE_METATYPE(KivNetwork::Adapter)

namespace {

using Flags = QNetworkInterface::InterfaceFlags;
const Flags usableFlags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning
    | QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;

} // namespace

class tst_NetworkCheck : public QObject
{
    Q_OBJECT
private slots:
    void adapters_data();
    void adapters();
};

void tst_NetworkCheck::adapters_data()
{
    QTest::addColumn<QList<KivNetwork::Adapter>>("list");
    QTest::addColumn<bool>("up");

    using I = QNetworkInterface;
    const KivNetwork::Adapter ethernet{I::Ethernet, "eth0", usableFlags};
    const KivNetwork::Adapter wifi{I::Wifi, "Wireless", usableFlags};
    QTest::newRow("ethernet") << QList<KivNetwork::Adapter>{ethernet} << true;
    QTest::newRow("wifi") << QList<KivNetwork::Adapter>{wifi} << true;
    QTest::newRow("empty list") << QList<KivNetwork::Adapter>{} << false;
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
    QTest::newRow("loopback flag")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "eth0", usableFlags | I::IsLoopBack}} << false;
    QTest::newRow("point to point is not looked at")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "eth0", usableFlags | I::IsPointToPoint}}
        << true;
    QTest::newRow("other types") << QList<KivNetwork::Adapter>{{I::Loopback, "lo", usableFlags},
                                                               {I::Virtual, "tun0", usableFlags},
                                                               {I::Ppp, "ppp0", usableFlags},
                                                               {I::Unknown, "x", usableFlags}}
                                 << false;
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

    const FakeNetwork network(list);
    QCOMPARE(isnetfaceup(), up);
}

QTEST_GUILESS_MAIN(tst_NetworkCheck)
#include "tst_networkcheck.moc"
