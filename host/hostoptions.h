#ifndef HOSTOPTIONS_H
#define HOSTOPTIONS_H

#include "hostaction.h"

#include <QString>
#include <QUrl>
#include <QVector>

// Everything a kivhost run does, as read from its command line.
struct HostOptions
{
    enum Command {
        Session, // load the plugin and run the actions
        ShowOutbox, // `kivhost outbox [...]`: no plugin, only the transport's outbox
        Validate, // `kivhost validate`: no plugin, a sample session to the validation server
        ShowSent, // `kivhost sent [--erase]`: no plugin, the transport's record of what was sent
    };
    // What `kivhost outbox` does before it shows the outbox.
    enum OutboxAction {
        JustShow,
        Flush, // --flush: deliver what waits, within timeoutMs
        Drop, // --drop URL: remove the entries waiting for dropUrl
        DropAll, // --drop-all: remove every entry
    };

    Command command = Session;
    OutboxAction outboxAction = JustShow; // ShowOutbox
    QString dropUrl; // Drop: as `kivhost outbox` shows it
    bool eraseSent = false; // ShowSent: --erase, the record removed first
    QString ga3Tid;
    QString ga4Tid; // Validate: the measurement id of the sample session
    QString productName;
    QString productVersion;
    QUrl installUrl;
    QUrl updateUrl;
    QString pluginPath; // empty: the plugin beside kivhost, else the one of the build tree
    bool openPages = false;
    bool diagnostics = false; // the plugin's and the transport's logging categories on
    int timeoutMs = 10000; // per action, for the transport to answer; bounds a flush
    QVector<HostAction> actions;
};

#endif // HOSTOPTIONS_H
