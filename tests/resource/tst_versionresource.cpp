/*
 * Tests the resource reader against the resource file compiled for the build. The good file must
 * yield the build's version, the fixed figures and the expected strings. The malformed rows are
 * then made from that same file, by cutting it short or overwriting one 16-bit word, and each must
 * come back as invalid. The patch positions are counted from the start of the version block or
 * from a string node found by its key.
 */
#include "kivversion.h"
#include "versionresource.h"

#include <QFile>
#include <QtTest>

namespace {

// The build's version, four parts.
QList<quint16> versionParts()
{
    QList<quint16> parts;
    for (const QString &part : QStringLiteral(KIV_VERSION_STRING).split(QLatin1Char('.')))
        parts.append(quint16(part.toUInt()));
    return parts;
}

// A file that can't be opened gives an empty array, which reads as invalid, so the tests fail at
// their first check instead of passing on no data.
QByteArray compiledResource()
{
    QFile file(QStringLiteral(KIV_COMPILED_RESOURCE));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Where the version resource starts in the file: after the empty first resource (32 bytes)
// and its own 32-byte header.
constexpr int versionInfoStart = 64;

// Works on its own copy, so the good data stays intact for the next row. The low byte goes first:
// 0x200 is written as 00 02.
QByteArray withWord(QByteArray data, int at, quint16 value)
{
    data[at] = char(value & 0xff);
    data[at + 1] = char(value >> 8);
    return data;
}

// Where the node of a string with this key starts: its wLength, wValueLength and wType come
// before the key.
int stringNode(const QByteArray &data, const QString &key)
{
    // Two bytes for each UTF-16 unit, without the terminating NUL. The units are in the host's
    // byte order, so the search relies on a little-endian host to match the file.
    const QByteArray utf16(reinterpret_cast<const char *>(key.utf16()), key.size() * 2);
    const int at = int(data.indexOf(utf16));
    return at < 0 ? -1 : at - 6;
}

} // namespace

// The plugin's version resource as windres compiles it from plugin/kivplugin.rc.in.
class tst_VersionResource : public QObject
{
    Q_OBJECT
private slots:
    void figures();
    void strings_data();
    void strings();
    void malformed_data();
    void malformed();
};

void tst_VersionResource::figures()
{
    const VersionResource::VersionInfo info = VersionResource::read(compiledResource());
    QVERIFY(info.valid);
    // The reader's arrays hold four parts, so the build's version must have four as well for the
    // comparisons below.
    QCOMPARE(versionParts().size(), 4);
    QCOMPARE(QList<quint16>(std::begin(info.fileVersion), std::end(info.fileVersion)),
             versionParts());
    QCOMPARE(QList<quint16>(std::begin(info.productVersion), std::end(info.productVersion)),
             versionParts());
    QCOMPARE(info.fileType, quint32(0x2)); // VFT_DLL
    QCOMPARE(info.fileOs, quint32(0x40004)); // VOS_NT_WINDOWS32
    // US English, Unicode.
    QCOMPARE(info.stringTable, QStringLiteral("040904B0"));
    // 1200 is 0x4B0, so the whole value is 0x04B00409: the same pair as in the table key, with the
    // halves swapped.
    QCOMPARE(info.translation, quint32(1200) << 16 | 0x409);
}

void tst_VersionResource::strings_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    const QString version = QStringLiteral(KIV_VERSION_STRING);
    QTest::newRow("file version") << "FileVersion" << version;
    // The first three parts.
    QTest::newRow("product version") << "ProductVersion" << version.section(QLatin1Char('.'), 0, 2);
    QTest::newRow("file name") << "OriginalFilename"
                               << "KivPlugin.dll";
    QTest::newRow("internal name") << "InternalName"
                                   << "KivPlugin";
    QTest::newRow("product name") << "ProductName"
                                  << "Kiv";
    QTest::newRow("description") << "FileDescription"
                                 << "Kiv usage-analytics plugin";
}

void tst_VersionResource::strings()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    const VersionResource::VersionInfo info = VersionResource::read(compiledResource());
    QVERIFY(info.valid);
    // A missing key gives an empty string, which fails against the expected text.
    QCOMPARE(info.strings.value(key), value);
}

void tst_VersionResource::malformed_data()
{
    QTest::addColumn<QByteArray>("data");
    const QByteArray good = compiledResource();
    // Keeps the fixed positions used below inside the data, since withWord() doesn't check its
    // index.
    QVERIFY(good.size() > versionInfoStart + 100);

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("the empty first resource only") << good.left(32);
    QTest::newRow("cut in the version resource's header") << good.left(48);
    QTest::newRow("cut in the fixed part") << good.left(versionInfoStart + 60);
    QTest::newRow("cut in the strings") << good.left(good.size() - 60);
    // The block starts 64 bytes into the file, so a length equal to the whole file's size must run
    // past the end.
    QTest::newRow("block longer than the data")
        << withWord(good, versionInfoStart, quint16(good.size()));
    const int productVersion = stringNode(good, QStringLiteral("ProductVersion"));
    QVERIFY(productVersion > versionInfoStart);
    QTest::newRow("string longer than its table") << withWord(good, productVersion, 0x200);
    // The second word of a node is wValueLength: 0x100 units of text would take 512 bytes.
    QTest::newRow("string value longer than its node") << withWord(good, productVersion + 2, 0x100);
    // The key follows three 2-byte words, so this turns its first letter from V to W.
    QTest::newRow("wrong root key") << withWord(good, versionInfoStart + 6, 'W');
    // The key takes 32 bytes with its NUL and ends at 38; aligned to 4, the fixed part begins at
    // 40 with the signature.
    QTest::newRow("wrong signature") << withWord(good, versionInfoStart + 40, 0);
}

void tst_VersionResource::malformed()
{
    QFETCH(QByteArray, data);
    QVERIFY(!VersionResource::read(data).valid);
}

QTEST_GUILESS_MAIN(tst_VersionResource)
#include "tst_versionresource.moc"
