/*
 * Checks how a stored version string and the current one lead to an install, update or icon entry.
 * Each data row gives the pair and the expected kind; the test body runs once per row, then also
 * compares the pair in both directions. Together the rows pin the rules: nothing stored means
 * install, a higher current version means update, and an equal or lower one means icon.
 */
#include "versioncheck.h"

#include <QtTest>

// Lets QVariant carry the enum, which the "kind" column and its QFETCH need.
Q_DECLARE_METATYPE(KivEntryKind)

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
    QTest::addColumn<KivEntryKind>("kind");

    QTest::newRow("nothing stored") << QString() << "1.0" << KivEntryInstall;
    QTest::newRow("empty stored") << ""
                                  << "1.0" << KivEntryInstall;
    QTest::newRow("last part up") << "1.2.3.4"
                                  << "1.2.3.5" << KivEntryUpdate;
    // As text "1.10" would sort before "1.9"; as numbers 10 is above 9, hence an update.
    QTest::newRow("numbers, not text") << "1.9"
                                       << "1.10" << KivEntryUpdate;
    QTest::newRow("padded equal") << "1.2"
                                  << "1.2.0.0" << KivEntryIcon;
    QTest::newRow("same") << "3.1.4"
                          << "3.1.4" << KivEntryIcon;
    QTest::newRow("lower") << "2.0"
                           << "1.9.9.9" << KivEntryIcon;
    QTest::newRow("higher than the lower one") << "2.0"
                                               << "2.0.0.1" << KivEntryUpdate;
    QTest::newRow("fifth part ignored") << "1.2.3.4.9"
                                        << "1.2.3.4.1" << KivEntryIcon;
    QTest::newRow("fifth part up ignored") << "1.2.3.4.1"
                                           << "1.2.3.4.9" << KivEntryIcon;
    // "1.x" counts as 1.0, which is below 1.1.
    QTest::newRow("non-numeric part is 0") << "1.x"
                                           << "1.1" << KivEntryUpdate;
    QTest::newRow("empty part is 0, up") << "1..2"
                                         << "1.0.3" << KivEntryUpdate;
    QTest::newRow("empty part is 0, equal") << "1..2"
                                            << "1.0.2" << KivEntryIcon;
    QTest::newRow("empty current") << "1.0"
                                   << "" << KivEntryIcon;
    QTest::newRow("empty current, stored zero") << "0"
                                                << "" << KivEntryIcon;
    // 99999999999 is above 2147483647, the largest 32-bit int, so the part counts as 0 and the
    // versions are equal.
    QTest::newRow("beyond int is 0") << "1.0"
                                     << "1.99999999999" << KivEntryIcon;
    // The sign is kept: -1 is below 0, so going to 1.0 is an update.
    QTest::newRow("negative part") << "1.-1"
                                   << "1.0" << KivEntryUpdate;
    QTest::newRow("first part decides") << "2.0.0.9"
                                        << "10.0" << KivEntryUpdate;
}

void tst_VersionCheck::versionCompare()
{
    QFETCH(QString, stored);
    QFETCH(QString, current);
    QFETCH(KivEntryKind, kind);
    QCOMPARE(KivVersion::entryKind(stored, current), kind);
    if (!stored.isEmpty()) {
        // The comparison is antisymmetric.
        const int forward = KivVersion::compare(current, stored);
        // Equal versions must give 0 both ways; otherwise swapping the arguments must flip the
        // sign and keep the magnitude.
        QCOMPARE(KivVersion::compare(stored, current), -forward);
    }
}

QTEST_GUILESS_MAIN(tst_VersionCheck)
#include "tst_versioncheck.moc"
