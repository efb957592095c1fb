/*
 * Posts an id to the plugin through this object's event queue; relay() returns before setTrackId()
 * runs, even on the same thread.
 */
#include "trackidrelay.h"

#include "kivinterface.h"

TrackIdRelay::TrackIdRelay(KivInterface *plugin)
    : plugin(plugin)
{ }

void TrackIdRelay::relay(const QString &trackId)
{
    QMetaObject::invokeMethod(this, "deliver", Qt::QueuedConnection, Q_ARG(QString, trackId));
}

void TrackIdRelay::deliver(QString trackId)
{
    plugin->setTrackId(trackId);
}
