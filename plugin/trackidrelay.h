#ifndef TRACKIDRELAY_H
#define TRACKIDRELAY_H

#include <QObject>
#include <QString>

class KivInterface;

// Carries a cross-end id given on another thread over to the thread this object belongs to,
// the plugin's, where the waiting id and its timer live. A named invokable method, whose
// argument Qt hands over itself.
class TrackIdRelay : public QObject
{
    Q_OBJECT
public:
    explicit TrackIdRelay(KivInterface *plugin);

    // Any thread: the plugin's setTrackId() runs with the id on its own thread later.
    void relay(const QString &trackId);

    Q_INVOKABLE void deliver(QString trackId);

private:
    KivInterface *const plugin;
};

#endif // TRACKIDRELAY_H
