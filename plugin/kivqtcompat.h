#ifndef KIVQTCOMPAT_H
#define KIVQTCOMPAT_H

// Where Qt 5.15 and Qt 6 differ in what Kiv uses, the one place that asks which it is.
//
// - The online state: Qt 6 has no bearer API (QNetworkConfigurationManager); it reports
//   reachability through QNetworkInformation and a backend plugin instead. networkcheck.cpp
//   holds both queries, chosen by KIV_QT_NETWORK_INFORMATION.
// - Meta-type queries by id and name: Qt 6 asks a QMetaType object, Qt 5 static functions.
// - The plugin metadata: Qt 5 embeds the 77-byte block that qt_plugin_query_metadata returns;
//   Qt 6 a 4-byte header and the same CBOR map, behind qt_plugin_query_metadata_v2
//   (KIV_QT_METADATA_V2). moc writes both from kivplugin.json; only the tests look.

#include <QMetaType>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)

#    define KIV_QT_NETWORK_INFORMATION 1
#    define KIV_QT_METADATA_V2 1

namespace KivQtCompat {

inline int metaTypeId(const char *name)
{
    return QMetaType::fromName(name).id();
}
// Whether Qt may move values of the type with memcpy (MovableType in Qt 5).
inline bool metaTypeRelocatable(int id)
{
    return QMetaType(id).flags().testFlag(QMetaType::RelocatableType);
}

} // namespace KivQtCompat

#else

#    define KIV_QT_NETWORK_INFORMATION 0
#    define KIV_QT_METADATA_V2 0

namespace KivQtCompat {

inline int metaTypeId(const char *name)
{
    return QMetaType::type(name);
}
inline bool metaTypeRelocatable(int id)
{
    return QMetaType::typeFlags(id).testFlag(QMetaType::MovableType);
}

} // namespace KivQtCompat

#endif

#endif // KIVQTCOMPAT_H
