#include "kivcontrol.h"
#include "kivinterface.h"
#include "kivqtcompat.h"
#include "kivversion.h"
#include "testtransport.h"

#include <QCborStreamReader>
#include <QLibrary>
#include <QPluginLoader>
#include <QtTest>

// The built plugin file, loaded the way a host loads it.
class tst_PluginShell : public QObject
{
    Q_OBJECT
private slots:
    void init() { TestTransport::reset(); }

    void singleInstance();
    void freshInstanceAfterDelete();
    void metaCast_data();
    void metaCast();
    void controlInterface();
    void metaObjects();
    void metadataBlock();
    void loaderMetadata();
};

void tst_PluginShell::singleInstance()
{
    QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
    QObject *first = loader.instance();
    QVERIFY(first);
    QCOMPARE(loader.instance(), first);

    KivInterface *kiv = qobject_cast<KivInterface *>(first);
    QVERIFY(kiv);
    QCOMPARE(kiv->getVersion(), QStringLiteral(KIV_VERSION_STRING));
    QCOMPARE(first->parent(), nullptr);
    QCOMPARE(first->thread(), QThread::currentThread());
    // Nothing runs before init: no dealer, so no transport object was asked for.
    QCOMPARE(TestTransport::createRequests(), 0);
}

void tst_PluginShell::freshInstanceAfterDelete()
{
    QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
    QPointer<QObject> first = loader.instance();
    QVERIFY(first);
    delete first.data();
    QVERIFY(first.isNull());

    QPointer<QObject> second = loader.instance();
    QVERIFY(second);
    KivInterface *kiv = qobject_cast<KivInterface *>(second.data());
    QVERIFY(kiv);
    QCOMPARE(kiv->getVersion(), QStringLiteral(KIV_VERSION_STRING));
    QCOMPARE(loader.instance(), second.data());
    // Destroying an instance that never ran init stops and releases nothing.
    QCOMPARE(TestTransport::createRequests(), 0);
    QCOMPARE(TestTransport::destroyedCount(), 0);
    QVERIFY(TestTransport::faults().isEmpty());
}

void tst_PluginShell::metaCast_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<bool>("asInterface");

    QTest::newRow("KivPlugin") << QByteArray("KivPlugin") << false << false;
    QTest::newRow("interface IID")
        << QByteArray("Plugin.PublicLibrary.Module.Kiv") << false << true;
    QTest::newRow("KivInterface") << QByteArray("KivInterface") << false << true;
    QTest::newRow("QObject") << QByteArray("QObject") << false << false;
    QTest::newRow("metadata IID") << QByteArray("Plugin.PublicLibrary.Module.KivPlugin") << true
                                  << false;
    QTest::newRow("other") << QByteArray("Kivdealer") << true << false;
    QTest::newRow("null") << QByteArray() << true << false;
}

void tst_PluginShell::metaCast()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, isNull);
    QFETCH(bool, asInterface);
    QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
    QObject *object = loader.instance();
    QVERIFY(object);
    void *cast = object->qt_metacast(name.isNull() ? nullptr : name.constData());
    if (isNull) {
        QCOMPARE(cast, nullptr);
        return;
    }
    QVERIFY(cast);
    if (asInterface)
        QCOMPARE(static_cast<KivInterface *>(cast), qobject_cast<KivInterface *>(object));
    else
        QCOMPARE(cast, static_cast<void *>(object));
}

void tst_PluginShell::controlInterface()
{
    QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
    QObject *object = loader.instance();
    QVERIFY(object);
    KivControl *control = qobject_cast<KivControl *>(object);
    QVERIFY(control);
    QCOMPARE(static_cast<KivControl *>(object->qt_metacast(KivControl_iid)), control);
    QCOMPARE(control->consent(), KivConsent::Granted);
    QVERIFY(control->flush(0));
}

void tst_PluginShell::metaObjects()
{
    QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
    QObject *object = loader.instance();
    QVERIFY(object);
    const QMetaObject *plugin = object->metaObject();
    QCOMPARE(plugin->className(), "KivPlugin");
    QVERIFY(plugin->superClass());
    QCOMPARE(plugin->superClass()->className(), "KivInterface");
    QCOMPARE(plugin->superClass()->superClass(), &QObject::staticMetaObject);
    for (const QMetaObject *meta : {plugin, plugin->superClass()}) {
        QCOMPARE(meta->methodCount(), meta->methodOffset());
        QCOMPARE(meta->propertyCount(), meta->propertyOffset());
        QCOMPARE(meta->enumeratorCount(), meta->enumeratorOffset());
    }
}

namespace {

// The CBOR map moc writes from kivplugin.json, the same under both Qt majors: IID (key 2),
// className (3), MetaData (4) {"Keys": []}.
QByteArray expectedMetadataMap()
{
    QByteArray map;
    map += char(0xbf);
    map += char(0x02);
    map += char(0x78);
    map += char(37);
    map += "Plugin.PublicLibrary.Module.KivPlugin";
    map += char(0x03);
    map += char(0x69);
    map += "KivPlugin";
    map += char(0x04);
    map += char(0xa1);
    map += char(0x64);
    map += "Keys";
    map += char(0x80);
    map += char(0xff);
    return map;
}

} // namespace

void tst_PluginShell::metadataBlock()
{
    QLibrary library(QStringLiteral(KIV_PLUGIN_FILE));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    QByteArray expected;
#if KIV_QT_METADATA_V2
    // Qt 6: the entry point hands out the 4-byte header (metadata version 1, the Qt version,
    // the architecture level, no debug bit) and the map after it.
    using Query = QPluginMetaData (*)();
    const auto query = reinterpret_cast<Query>(library.resolve("qt_plugin_query_metadata_v2"));
    QVERIFY(query);
    const QPluginMetaData metadata = query();
    QByteArray block(static_cast<const char *>(metadata.data), qsizetype(metadata.size));
    // On ELF platforms the block is a note's payload, padded with zeros to the pointer size.
    const qsizetype unpadded = 4 + 61;
    QVERIFY(block.size() >= unpadded && block.size() < unpadded + qsizetype(sizeof(void *)));
    QCOMPARE(block.mid(unpadded), QByteArray(block.size() - unpadded, '\0'));
    block.truncate(unpadded);
    const quint8 architecture = QPluginMetaData::archRequirements();
    QCOMPARE(architecture & 0x80, 0);
    expected += char(1);
    expected += char(QT_VERSION_MAJOR);
    expected += char(QT_VERSION_MINOR);
    expected += char(architecture);
    const int headerSize = 4;
#else
    // Qt 5: 77 bytes at the address the entry point returns, the magic string and the header
    // (metadata version 0, Qt 5.15, no requirement) before the map.
    using Query = const char *(*)();
    const auto query = reinterpret_cast<Query>(library.resolve("qt_plugin_query_metadata"));
    QVERIFY(query);
    const QByteArray block(query(), 77);
    expected += "QTMETADATA !";
    expected += char(0);
    expected += char(5);
    expected += char(15);
    expected += char(0);
    const int headerSize = 16;
#endif
    expected += expectedMetadataMap();
    QCOMPARE(expected.size(), headerSize + 61);
    QCOMPARE(block.toHex(' '), expected.toHex(' '));

    // The CBOR map is complete where the block ends.
    QCborStreamReader reader(block.mid(headerSize));
    QVERIFY(reader.isMap());
    QVERIFY(reader.enterContainer());
    while (reader.hasNext())
        QVERIFY(reader.next());
    QVERIFY(reader.leaveContainer());
    QCOMPARE(reader.currentOffset(), qint64(block.size() - headerSize));
    library.unload();
}

void tst_PluginShell::loaderMetadata()
{
    QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
    const QJsonObject metadata = loader.metaData();
    QCOMPARE(metadata.value("IID").toString(),
             QStringLiteral("Plugin.PublicLibrary.Module.KivPlugin"));
    QCOMPARE(metadata.value("className").toString(), QStringLiteral("KivPlugin"));
    QCOMPARE(metadata.value("MetaData").toObject(), QJsonObject({{"Keys", QJsonArray()}}));
    QCOMPARE(metadata.value("debug").toBool(), false);
    // Built for this test's Qt major and minor: a loader of the other major refuses it.
    QCOMPARE(metadata.value("version").toInt() >> 8, QT_VERSION >> 8);
}

QTEST_GUILESS_MAIN(tst_PluginShell)
#include "tst_pluginshell.moc"
