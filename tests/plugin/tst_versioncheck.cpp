#include "versioncheck.h"

#include <QtTest>

class tst_VersionCheck : public QObject
{
    Q_OBJECT
private slots:
    void versionCompare_data();
    void versionCompare();
};

void tst_VersionCheck::versionCompare_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("current");
    QTest::addColumn<int>("kind");

    QTest::newRow("nothing stored") << QString() << "1.0" << 1;
    QTest::newRow("empty stored") << ""
                                  << "1.0" << 1;
    QTest::newRow("last part up") << "1.2.3.4"
                                  << "1.2.3.5" << 2;
    QTest::newRow("numbers, not text") << "1.9"
                                       << "1.10" << 2;
    QTest::newRow("padded equal") << "1.2"
                                  << "1.2.0.0" << 0;
    QTest::newRow("same") << "3.1.4"
                          << "3.1.4" << 0;
    QTest::newRow("lower") << "2.0"
                           << "1.9.9.9" << 0;
    QTest::newRow("higher than the lower one") << "2.0"
                                               << "2.0.0.1" << 2;
    QTest::newRow("fifth part ignored") << "1.2.3.4.9"
                                        << "1.2.3.4.1" << 0;
    QTest::newRow("fifth part up ignored") << "1.2.3.4.1"
                                           << "1.2.3.4.9" << 0;
    QTest::newRow("non-numeric part is 0") << "1.x"
                                           << "1.1" << 2;
    QTest::newRow("empty part is 0, up") << "1..2"
                                         << "1.0.3" << 2;
    QTest::newRow("empty part is 0, equal") << "1..2"
                                            << "1.0.2" << 0;
    QTest::newRow("empty current") << "1.0"
                                   << "" << 0;
    QTest::newRow("empty current, stored zero") << "0"
                                                << "" << 0;
    QTest::newRow("beyond int is 0") << "1.0"
                                     << "1.99999999999" << 0;
    QTest::newRow("negative part") << "1.-1"
                                   << "1.0" << 2;
    QTest::newRow("first part decides") << "2.0.0.9"
                                        << "10.0" << 2;
}

void tst_VersionCheck::versionCompare()
{
    QFETCH(QString, stored);
    QFETCH(QString, current);
    QFETCH(int, kind);
    QCOMPARE(KivVersion::entryKind(stored, current), kind);
    if (!stored.isEmpty()) {
        // The comparison is antisymmetric.
        const int forward = KivVersion::compare(current, stored);
        QCOMPARE(KivVersion::compare(stored, current), -forward);
    }
}

QTEST_GUILESS_MAIN(tst_VersionCheck)
#include "tst_versioncheck.moc"
