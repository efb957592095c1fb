/*
 * Checks the logic behind the plugin's front end as plain function calls, without loading the
 * plugin: the entry kind worked out from two version strings, the filling in of report records,
 * and the decision whether the network can deliver. Most tests come in pairs, where the _data()
 * slot fills a table and its partner runs once for each row. The records from hostRecord() and the
 * shared defaults hold different values for the same identity fields, so a result shows which side
 * it came from. Only the adapter test changes state outside itself, by replacing the adapter query
 * for the length of a row.
 */
#include "networkcheck.h"
#include "reportrecords.h"
#include "versioncheck.h"

#include <QtTest>

// Lets these types be columns of a test table, since addColumn() and QFETCH go through Qt's
// meta-type system. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(KivBag)
Q_DECLARE_METATYPE(KivNetwork::Adapter)
Q_DECLARE_METATYPE(KivNetwork::Reachability)
#if KIV_QT_NETWORK_INFORMATION
Q_DECLARE_METATYPE(QNetworkInformation::Reachability)
#endif

namespace {

// The order is GA3 id, GA4 id, product name, product version.
const KivRecords::Defaults defaults{"UA-init", "G-init", "InitProduct", "9.9"};

// Gives each field it sets a value that is not empty, false or zero, so a field lost on the way
// shows up in a comparison.
KivBag hostRecord()
{
    KivBag r;
    r.ga3Tid = "UA-host";
    r.ga4Tid = "G-host";
    r.productName = "HostProduct";
    r.productVersion = "1.2";
    r.eventType = "click";
    r.pid = "pid-7";
    r.account = "user@example.org";
    r.isLogin = true;
    r.isVip = true;
    r.category = "Menu";
    r.action = "Open";
    r.labels = QStringList{"one", "two"};
    r.dimension = "&cd1=a";
    r.keyPoint = "kp";
    r.funcStep = 4;
    r.coreFuncName = "Export";
    return r;
}

// The fields every completion copies unchanged.
void compareCopiedFields(const KivBag &out, const KivBag &in)
{
    // A failing QCOMPARE returns from this helper only. The test is marked as failed, but
    // completion() carries on after the call.
    QCOMPARE(out.pid, in.pid);
    QCOMPARE(out.account, in.account);
    QCOMPARE(out.isLogin, in.isLogin);
    QCOMPARE(out.isVip, in.isVip);
    QCOMPARE(out.category, in.category);
    QCOMPARE(out.action, in.action);
    QCOMPARE(out.labels, in.labels);
    QCOMPARE(out.dimension, in.dimension);
    QCOMPARE(out.keyPoint, in.keyPoint);
    QCOMPARE(out.funcStep, in.funcStep);
    QCOMPARE(out.coreFuncName, in.coreFuncName);
}

using Flags = QNetworkInterface::InterfaceFlags;
// The four flags an adapter needs to count as usable. The rows of adapters_data() take away one at
// a time, or add a further one.
const Flags usableFlags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning
    | QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;

} // namespace

class tst_FrontEndLogic : public QObject
{
    Q_OBJECT
private slots:
    void versionCompare_data();
    void versionCompare();

    void completion_data();
    void completion();
    void coreFunction_data();
    void coreFunction();

    void mapTrackingIds_data();
    void mapTrackingIds();
    void mapFields();

    void adapters_data();
    void adapters();
    void networkDecision_data();
    void networkDecision();
#if KIV_QT_NETWORK_INFORMATION
    // These slots, their definitions and the meta-type declaration depend on the same condition
    // and must keep doing so, as the types they use are there only when it holds.
    void networkInformationAnswers_data();
    void networkInformationAnswers();
#endif
};

void tst_FrontEndLogic::versionCompare_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("current");
    // 1 when nothing is stored, 2 when the current version is higher than the stored one, 0 when
    // it is equal or lower.
    QTest::addColumn<int>("kind");

    QTest::newRow("nothing stored") << QString() << "1.0" << 1;
    QTest::newRow("empty stored") << ""
                                  << "1.0" << 1;
    QTest::newRow("last part up") << "1.2.3.4"
                                  << "1.2.3.5" << 2;
    // As text "1.10" would sort before "1.9"; as numbers 10 is above 9.
    QTest::newRow("numbers, not text") << "1.9"
                                       << "1.10" << 2;
    // Missing parts count as 0, so 1.2 is read as 1.2.0.0.
    QTest::newRow("padded equal") << "1.2"
                                  << "1.2.0.0" << 0;
    QTest::newRow("same") << "3.1.4"
                          << "3.1.4" << 0;
    // Going back to a lower version has no kind of its own and is answered like an equal one.
    QTest::newRow("lower") << "2.0"
                           << "1.9.9.9" << 0;
    QTest::newRow("higher than the lower one") << "2.0"
                                               << "2.0.0.1" << 2;
    // Only the first four parts are compared: both sides come down to 1.2.3.4.
    QTest::newRow("fifth part ignored") << "1.2.3.4.9"
                                        << "1.2.3.4.1" << 0;
    QTest::newRow("fifth part up ignored") << "1.2.3.4.1"
                                           << "1.2.3.4.9" << 0;
    QTest::newRow("non-numeric part is 0") << "1.x"
                                           << "1.1" << 2;
    // An empty part keeps its place, so "1..2" is 1.0.2, below 1.0.3. Were it skipped, the stored
    // version would be 1.2 and the answer 0.
    QTest::newRow("empty part is 0, up") << "1..2"
                                         << "1.0.3" << 2;
    QTest::newRow("empty part is 0, equal") << "1..2"
                                            << "1.0.2" << 0;
    // An empty current version is read as zeros, which is lower than 1.0. Only an empty stored
    // version gets kind 1.
    QTest::newRow("empty current") << "1.0"
                                   << "" << 0;
    QTest::newRow("empty current, stored zero") << "0"
                                                << "" << 0;
    // 99999999999 does not fit an int and becomes 0, so 1.0 is compared with 1.0.
    QTest::newRow("beyond int is 0") << "1.0"
                                     << "1.99999999999" << 0;
    // The minus sign is read as part of the number: -1 is below 0, which makes 1.0 the higher
    // version.
    QTest::newRow("negative part") << "1.-1"
                                   << "1.0" << 2;
    // 10 against 2 settles it, although the stored fourth part, 9, is above the missing one.
    QTest::newRow("first part decides") << "2.0.0.9"
                                        << "10.0" << 2;
}

void tst_FrontEndLogic::versionCompare()
{
    QFETCH(QString, stored);
    QFETCH(QString, current);
    QFETCH(int, kind);
    QCOMPARE(KivVersion::entryKind(stored, current), kind);
    if (!stored.isEmpty()) {
        // The comparison is antisymmetric.
        const int forward = KivVersion::compare(current, stored);
        // This asks for the same size with the opposite sign, not merely for the opposite sign.
        // Equal versions pass only if both directions give 0.
        QCOMPARE(KivVersion::compare(stored, current), -forward);
    }
}

void tst_FrontEndLogic::completion_data()
{
    QTest::addColumn<KivBag>("given");
    QTest::addColumn<QStringList>("identity"); // ga3Tid, ga4Tid, productName, productVersion
    QTest::addColumn<QString>("eventType");

    const QStringList fromInit{"UA-init", "G-init", "InitProduct", "9.9"};
    KivBag r = hostRecord();
    QTest::newRow("everything set")
        << r << QStringList{"UA-host", "G-host", "HostProduct", "1.2"} << "click";
    // The next three rows build on one another: the identity fields cleared here stay empty until
    // hostRecord() is called again. Moving a row changes what it tests.
    r.ga3Tid.clear();
    r.ga4Tid = QString();
    r.productName.clear();
    r.productVersion.clear();
    QTest::newRow("identity from init") << r << fromInit << "click";
    // Without an event type the core function name decides: "Export" is still set, so the type
    // becomes CoreFuncEvent. A type that was given, such as "click" above, is kept even though
    // that name is set.
    r.eventType.clear();
    QTest::newRow("core function event") << r << fromInit << "CoreFuncEvent";
    r.coreFuncName.clear();
    QTest::newRow("plain event") << r << fromInit << "event";
    // Each identity field falls back by itself: only the GA4 id comes from the defaults here, the
    // other three stay the host's.
    r = hostRecord();
    r.ga4Tid.clear();
    r.eventType = QString();
    r.coreFuncName = QString();
    QTest::newRow("one id missing")
        << r << QStringList{"UA-host", "G-init", "HostProduct", "1.2"} << "event";
}

void tst_FrontEndLogic::completion()
{
    QFETCH(KivBag, given);
    QFETCH(QStringList, identity);
    QFETCH(QString, eventType);
    const KivBag out = KivRecords::completed(given, defaults);
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // further macro arguments.
    QCOMPARE((QStringList{out.ga3Tid, out.ga4Tid, out.productName, out.productVersion}), identity);
    QCOMPARE(out.eventType, eventType);
    compareCopiedFields(out, given);

    // An empty default leaves the field empty.
    const KivBag bare = KivRecords::completed(KivBag(), KivRecords::Defaults());
    QVERIFY(bare.ga3Tid.isEmpty() && bare.ga4Tid.isEmpty() && bare.productName.isEmpty()
            && bare.productVersion.isEmpty());
    // The event type does not come from the defaults, so it is filled in even when they are all
    // empty.
    QCOMPARE(bare.eventType, QString("event"));
}

void tst_FrontEndLogic::coreFunction_data()
{
    QTest::addColumn<bool>("start");
    QTest::addColumn<QString>("action");
    QTest::newRow("start") << true << "CoreFuncStart";
    QTest::newRow("end") << false << "CoreFuncEnd";
}

void tst_FrontEndLogic::coreFunction()
{
    QFETCH(bool, start);
    QFETCH(QString, action);
    const KivBag given = hostRecord();
    const KivBag out = KivRecords::coreFunction(given, start, defaults);
    // The record brings its own ids, product name and version, yet the defaults replace them.
    // completed() differs here: it uses the defaults for empty fields only.
    QCOMPARE(out.ga3Tid, QString("UA-init"));
    QCOMPARE(out.ga4Tid, QString("G-init"));
    QCOMPARE(out.productName, QString("InitProduct"));
    QCOMPARE(out.productVersion, QString("9.9"));
    QCOMPARE(out.eventType, QString("CoreFuncEvent"));
    QCOMPARE(out.category, QString("BigdataBasic"));
    QCOMPARE(out.action, action);
    // What describes an ordinary event is dropped, even though the record had two labels, a
    // dimension, a key point and step 4. The pid, the account, both user flags and the function
    // name are carried over.
    QVERIFY(out.labels.isEmpty());
    QVERIFY(out.dimension.isEmpty());
    QVERIFY(out.keyPoint.isEmpty());
    QCOMPARE(out.funcStep, 0);
    QCOMPARE(out.pid, given.pid);
    QCOMPARE(out.account, given.account);
    QCOMPARE(out.isLogin, true);
    QCOMPARE(out.isVip, true);
    QCOMPARE(out.coreFuncName, given.coreFuncName);
    // Completing it afterwards changes nothing.
    const KivBag completed = KivRecords::completed(out, defaults);
    QCOMPARE(completed.eventType, out.eventType);
    QCOMPARE(completed.ga3Tid, out.ga3Tid);
}

void tst_FrontEndLogic::mapTrackingIds_data()
{
    QTest::addColumn<QVariant>("tid");
    QTest::addColumn<QVariant>("sendGa3");
    QTest::addColumn<QString>("ga3Tid");
    QTest::addColumn<QString>("ga4Tid");

    // An invalid QVariant stands for a key that is left out of the map; mapTrackingIds() inserts
    // valid values only.
    const QVariant absent;
    // The text before "*Reveda*" is the GA3 id, the text after it the GA4 id.
    QTest::newRow("two parts, sendGa3 true")
        << QVariant("UA-1*Reveda*G-1") << QVariant(true) << "UA-1"
        << "G-1";
    // Without sendGa3 the first part is discarded, but the text is still split, so the GA4 id
    // stays "G-1".
    QTest::newRow("two parts, sendGa3 false")
        << QVariant("UA-1*Reveda*G-1") << QVariant(false) << ""
        << "G-1";
    QTest::newRow("two parts, sendGa3 absent") << QVariant("UA-1*Reveda*G-1") << absent << ""
                                               << "G-1";
    // The flag is read by conversion, so the text "true" works like the boolean.
    QTest::newRow("two parts, sendGa3 as text")
        << QVariant("UA-1*Reveda*G-1") << QVariant("true") << "UA-1"
        << "G-1";
    QTest::newRow("no separator") << QVariant("G-only") << QVariant(true) << ""
                                  << "G-only";
    // Only exactly two parts are split. Three leave the whole text, separators included, as the
    // GA4 id, just as a text without a separator does.
    QTest::newRow("separator twice") << QVariant("a*Reveda*b*Reveda*c") << QVariant(true) << ""
                                     << "a*Reveda*b*Reveda*c";
    QTest::newRow("leading separator") << QVariant("*Reveda*G-1") << QVariant(true) << ""
                                       << "G-1";
    QTest::newRow("trailing separator") << QVariant("UA-1*Reveda*") << QVariant(true) << "UA-1"
                                        << "";
    // The separator is matched by letter case, so this text counts as having none.
    QTest::newRow("other letter case") << QVariant("UA-1*reveda*G-1") << QVariant(true) << ""
                                       << "UA-1*reveda*G-1";
    QTest::newRow("tid absent") << absent << QVariant(true) << ""
                                << "";
    QTest::newRow("tid a number") << QVariant(42) << QVariant(true) << ""
                                  << "42";
}

void tst_FrontEndLogic::mapTrackingIds()
{
    QFETCH(QVariant, tid);
    QFETCH(QVariant, sendGa3);
    QFETCH(QString, ga3Tid);
    QFETCH(QString, ga4Tid);
    QVariantMap map;
    if (tid.isValid())
        map.insert("tid", tid);
    if (sendGa3.isValid())
        map.insert("sendGa3", sendGa3);
    const KivBag out = KivRecords::fromMap(map);
    QCOMPARE(out.ga3Tid, ga3Tid);
    QCOMPARE(out.ga4Tid, ga4Tid);
}

void tst_FrontEndLogic::mapFields()
{
    // "Name" and "eventType" are decoys: the first differs from "name" only in case, the second is
    // the name of a record field that is not read from the map.
    const QVariantMap full{{"tid", "G-1"},   {"name", "N"},           {"version", "2.0"},
                           {"pid", "p"},     {"category", "cat"},     {"action", "act"},
                           {"label", "lab"}, {"dimension", "&cd1=d"}, {"account", "a@b"},
                           {"sendIt", true}, {"Name", "ignored"},     {"eventType", "ignored"}};
    const KivBag out = KivRecords::fromMap(full);
    QCOMPARE(out.productName, QString("N"));
    QCOMPARE(out.productVersion, QString("2.0"));
    QCOMPARE(out.pid, QString("p"));
    QCOMPARE(out.category, QString("cat"));
    QCOMPARE(out.action, QString("act"));
    // The map has a single label, which becomes a list of one.
    QCOMPARE(out.labels, QStringList{"lab"});
    QCOMPARE(out.dimension, QString("&cd1=d"));
    QCOMPARE(out.account, QString("a@b"));
    // Nothing else is filled, whatever the map holds.
    QVERIFY(out.eventType.isEmpty());
    QVERIFY(!out.isLogin && !out.isVip);
    QVERIFY(out.keyPoint.isEmpty() && out.coreFuncName.isEmpty());
    QCOMPARE(out.funcStep, 0);

    const KivBag empty = KivRecords::fromMap(QVariantMap());
    // A missing label still gives one entry, an empty string, and not an empty list. Code that
    // counts labels has to allow for that.
    QCOMPARE(empty.labels, QStringList{QString()});
    QVERIFY(empty.productName.isEmpty() && empty.productVersion.isEmpty());
}

void tst_FrontEndLogic::adapters_data()
{
    QTest::addColumn<QList<KivNetwork::Adapter>>("list");
    QTest::addColumn<bool>("up");

    using I = QNetworkInterface;
    // An adapter is given as type, name and flags. These two pass on all three counts, and most
    // rows below spoil just one of them.
    const KivNetwork::Adapter ethernet{I::Ethernet, "eth0", usableFlags};
    const KivNetwork::Adapter wifi{I::Wifi, "Wireless", usableFlags};
    QTest::newRow("ethernet") << QList<KivNetwork::Adapter>{ethernet} << true;
    QTest::newRow("wifi") << QList<KivNetwork::Adapter>{wifi} << true;
    QTest::newRow("empty list") << QList<KivNetwork::Adapter>{} << false;
    // Type and flags are fine here, so the name alone rules the adapter out. This row and the next
    // two show that the words are found in any letter case.
    QTest::newRow("Virtual, capital V")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "Virtual Ethernet Adapter", usableFlags}}
        << false;
    QTest::newRow("vmware, lower case")
        << QList<KivNetwork::Adapter>{{I::Wifi, "vmware network", usableFlags}} << false;
    QTest::newRow("LOOPBACK in the name")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "Npcap LOOPBACK", usableFlags}} << false;
    // Masking with the complement removes this one flag and leaves the other three set, so the
    // answer hangs on it alone.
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
    // All four needed flags are present; the additional loopback flag is enough to reject the
    // adapter.
    QTest::newRow("loopback flag")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "eth0", usableFlags | I::IsLoopBack}} << false;
    QTest::newRow("point to point is not looked at")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "eth0", usableFlags | I::IsPointToPoint}}
        << true;
    // One row covers four types, because a single usable adapter among them would turn the answer
    // to true.
    QTest::newRow("other types") << QList<KivNetwork::Adapter>{{I::Loopback, "lo", usableFlags},
                                                               {I::Virtual, "tun0", usableFlags},
                                                               {I::Ppp, "ppp0", usableFlags},
                                                               {I::Unknown, "x", usableFlags}}
                                 << false;
    // The search must not stop at the first unusable adapter: the first fails by its name, the
    // second by its type, and the third decides.
    QTest::newRow("a usable one after unusable ones")
        << QList<KivNetwork::Adapter>{{I::Ethernet, "VirtualBox Host-Only", usableFlags},
                                      {I::Loopback, "lo", usableFlags},
                                      wifi}
        << true;
}

void tst_FrontEndLogic::adapters()
{
    QFETCH(QList<KivNetwork::Adapter>, list);
    QFETCH(bool, up);
    QCOMPARE(KivNetwork::anyUsable(list), up);

    KivNetwork::Queries &queries = KivNetwork::queries();
    // The query below captures nothing and reads this list instead. Being static, the list remains
    // valid after the slot returns.
    static QList<KivNetwork::Adapter> current;
    current = list;
    queries.adapters = [] {
        return current;
    };
    // The same answer is expected when isnetfaceup() obtains the list through the replaced query.
    QCOMPARE(isnetfaceup(), up);
    // The queries object outlives this slot, so the system's own query is put back for later
    // callers.
    queries.adapters = KivNetwork::systemAdapters;
}

// A usable adapter is needed in each case. The backend can only veto: Offline blocks delivery,
// while Unknown and NoBackend leave the decision to the adapter.
void tst_FrontEndLogic::networkDecision_data()
{
    QTest::addColumn<KivNetwork::Reachability>("backend");
    QTest::addColumn<bool>("adapterUp");
    QTest::addColumn<bool>("deliverable");

    using R = KivNetwork::Reachability;
    QTest::newRow("online, adapter up") << R::Online << true << true;
    QTest::newRow("online, no usable adapter") << R::Online << false << false;
    QTest::newRow("offline, adapter up") << R::Offline << true << false;
    QTest::newRow("offline, no usable adapter") << R::Offline << false << false;
    QTest::newRow("unknown, adapter up") << R::Unknown << true << true;
    QTest::newRow("unknown, no usable adapter") << R::Unknown << false << false;
    QTest::newRow("no backend, adapter up") << R::NoBackend << true << true;
    QTest::newRow("no backend, no usable adapter") << R::NoBackend << false << false;
}

void tst_FrontEndLogic::networkDecision()
{
    QFETCH(KivNetwork::Reachability, backend);
    QFETCH(bool, adapterUp);
    QFETCH(bool, deliverable);
    QCOMPARE(KivNetwork::decide(backend, adapterUp), deliverable);
}

#if KIV_QT_NETWORK_INFORMATION
// Only a full Online counts as online. A local or site network becomes Offline, which decide()
// turns into no delivery even with an adapter up, whereas Unknown stays Unknown and does not
// block.
void tst_FrontEndLogic::networkInformationAnswers_data()
{
    QTest::addColumn<QNetworkInformation::Reachability>("answer");
    QTest::addColumn<KivNetwork::Reachability>("backend");

    using Q = QNetworkInformation::Reachability;
    using R = KivNetwork::Reachability;
    QTest::newRow("online") << Q::Online << R::Online;
    QTest::newRow("unknown") << Q::Unknown << R::Unknown;
    QTest::newRow("disconnected") << Q::Disconnected << R::Offline;
    QTest::newRow("local network only") << Q::Local << R::Offline;
    QTest::newRow("site network only") << Q::Site << R::Offline;
}

void tst_FrontEndLogic::networkInformationAnswers()
{
    QFETCH(QNetworkInformation::Reachability, answer);
    QFETCH(KivNetwork::Reachability, backend);
    QCOMPARE(KivNetwork::fromNetworkInformation(answer), backend);
}
#endif

// Runs on a QCoreApplication, so no display is needed; a test that uses GUI classes would need
// another main macro.
QTEST_GUILESS_MAIN(tst_FrontEndLogic)
#include "tst_frontendlogic.moc"
