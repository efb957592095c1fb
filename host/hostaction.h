#ifndef HOSTACTION_H
#define HOSTACTION_H

#include "kivinterface.h"

#include <QStringList>
#include <QVariantMap>

// One call kivhost makes on the plugin after init(), as the command line asked for it.
struct HostAction
{
    enum Kind { Report, CoreStart, CoreEnd, Special, TrackId, Consent, Flush };
    // What a Consent action does.
    enum ConsentChoice { ShowConsent, GrantConsent, DenyConsent };

    Kind kind = Report;
    KivBag record; // Report, CoreStart, CoreEnd
    bool sync = false; // Report
    QVariantMap map; // Special
    QString trackId; // TrackId
    ConsentChoice consent = ShowConsent; // Consent
    int flushMs = 0; // Flush
    QStringList words; // the action as written on the command line, for the printout
};

#endif // HOSTACTION_H
