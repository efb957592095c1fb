#include "kivcontrol.h"
#include "kivinterface.h"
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
    QCOMPARE(kiv->getVersion(), QStringLiteral("1.1.0.0"));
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
    QCOMPARE(kiv->getVersion(), QStringLiteral("1.1.0.0"));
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

void tst_PluginShell::metadataBlock()
{
    QLibrary library(QStringLiteral(KIV_PLUGIN_FILE));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    using Query = const char *(*)();
    const auto query = reinterpret_cast<Query>(library.resolve("qt_plugin_query_metadata"));
    QVERIFY(query);
    const QByteArray block(query(), 77);

    QByteArray expected("QTMETADATA !");
    expected += char(0);
    expected += char(5);
    expected += char(15);
    expected += char(0);
    expected += char(0xbf);
    expected += char(0x02);
    expected += char(0x78);
    expected += char(37);
    expected += "Plugin.PublicLibrary.Module.KivPlugin";
    expected += char(0x03);
    expected += char(0x69);
    expected += "KivPlugin";
    expected += char(0x04);
    expected += char(0xa1);
    expected += char(0x64);
    expected += "Keys";
    expected += char(0x80);
    expected += char(0xff);
    QCOMPARE(expected.size(), 77);
    QCOMPARE(block.toHex(' '), expected.toHex(' '));

    // The CBOR map is complete where the 77 bytes end.
    QCborStreamReader reader(block.mid(16));
    QVERIFY(reader.isMap());
    QVERIFY(reader.enterContainer());
    while (reader.hasNext())
        QVERIFY(reader.next());
    QVERIFY(reader.leaveContainer());
    QCOMPARE(reader.currentOffset(), qint64(77 - 16));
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
}

QTEST_GUILESS_MAIN(tst_PluginShell)
#include "tst_pluginshell.moc"
