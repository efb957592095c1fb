#ifndef KIVPLUGINACCESS_H
#define KIVPLUGINACCESS_H

#include "kivcontrol.h"
#include "kivinterface.h"

#include <QObject>
#include <QPointer>

// The widgets' way to the plugin object a host loaded: its interfaces when it has them, and
// nothing when it is gone (unloaded) or is not the plugin, so that no widget needs the host
// to check first. Every change of the consent made through it is announced, so that the other
// widgets showing it follow.
class KivPluginAccess : public QObject
{
    Q_OBJECT
public:
    explicit KivPluginAccess(QObject *plugin, QObject *parent = nullptr);

    // The plugin object, null once it is gone.
    QObject *object() const { return plugin.data(); }
    KivInterface *reports() const;
    // Null without KivControl.
    KivControl *control() const;
    // Whether the plugin offers KivControl's record of what was sent (revision 2).
    bool offersSentRecord() const;

    // Unknown without KivControl.
    KivConsent consent() const;
    // KivControl::setConsent()'s answer, false without KivControl; announced either way.
    bool setConsent(KivConsent consent);
    // Not kept without the record.
    KivSentRecord sentRecord() const;
    bool eraseSentRecord();

    // The one object that announces the consent changes of every access of the process.
    static KivPluginAccess *announcer();

signals:
    // Emitted by announcer(): the consent of the plugin changed through one of the widgets.
    void consentChanged(QObject *plugin);

private:
    QPointer<QObject> plugin;
};

#endif // KIVPLUGINACCESS_H
