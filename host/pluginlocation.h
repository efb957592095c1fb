#ifndef PLUGINLOCATION_H
#define PLUGINLOCATION_H

#include <QString>

// Where kivhost finds the plugin, and the transport library the plugin imports.
namespace PluginLocation {

// The plugin kivhost loads when no --plugin is given: the one installed beside it (the
// plugin folder relative to kivhost's own), else the one built with it. Needs the
// application object.
QString defaultPath();

// The folder of the transport library the plugin at pluginPath imports, as the loader finds
// it: beside the plugin, where an installation puts it (the plugin's run-time path is
// $ORIGIN); else the transport of this build tree, which a plugin built here is linked to;
// else the plugin's folder. On Windows the folder of the executable, where Ambervane.dll is
// looked for. Nothing is loaded.
QString transportFolder(const QString &pluginPath);

// The folder of the transport library loaded into this process (by the plugin), or empty when
// none is loaded or the system cannot say.
QString loadedTransportFolder();

} // namespace PluginLocation

#endif // PLUGINLOCATION_H
