/*
 * Passes the widgets' questions to the plugin object, casting it anew on each call, so that a
 * plugin that is gone or lacks the interface gives a default answer. Consent changes go out
 * through the shared announcer(), not the instance that made them, so a listener needs one
 * connection only.
 */
#include "kivpluginaccess.h"

#include <QCoreApplication>

KivPluginAccess::KivPluginAccess(QObject *plugin, QObject *parent)
    : QObject(parent)
    , plugin(plugin)
{ }

KivInterface *KivPluginAccess::reports() const
{
    return qobject_cast<KivInterface *>(plugin.data());
}

KivControl *KivPluginAccess::control() const
{
    return qobject_cast<KivControl *>(plugin.data());
}

bool KivPluginAccess::offersSentRecord() const
{
    return kivControlRevision(plugin.data()) >= 2;
}

KivConsent KivPluginAccess::consent() const
{
    KivControl *const kiv = control();
    return kiv ? kiv->consent() : KivConsent::Unknown;
}

bool KivPluginAccess::setConsent(KivConsent consent)
{
    KivControl *const kiv = control();
    const bool kept = kiv && kiv->setConsent(consent);
    // Comes after the plugin was given the new value, because listeners read it back during the
    // emit.
    emit announcer()->consentChanged(plugin.data());
    return kept;
}

KivSentRecord KivPluginAccess::sentRecord() const
{
    // The revision is tested first; control() is used only when it is at least 2.
    return offersSentRecord() ? control()->sentRecord() : KivSentRecord();
}

bool KivPluginAccess::eraseSentRecord()
{
    return offersSentRecord() && control()->eraseSentRecord();
}

KivPluginAccess *KivPluginAccess::announcer()
{
    // Lives as long as the application object, which deletes it.
    static QPointer<KivPluginAccess> instance;
    // The QPointer turns null when the application object deletes the announcer, so a later call
    // makes a new one.
    if (!instance)
        instance = new KivPluginAccess(nullptr, QCoreApplication::instance());
    return instance;
}
