#ifndef PLUGINLOCATION_H
#define PLUGINLOCATION_H

#include <QString>

namespace PluginLocation {

// The plugin kivhost loads when no --plugin is given: the one installed beside it (the
// plugin folder relative to kivhost's own), else the one built with it. Needs the
// application object.
QString defaultPath();

} // namespace PluginLocation

#endif // PLUGINLOCATION_H
