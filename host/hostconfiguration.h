#ifndef HOSTCONFIGURATION_H
#define HOSTCONFIGURATION_H

#include "configsource.h"
#include "transportsettings.h"

#include <QString>
#include <QStringList>

// The transport's settings as the transport kivhost loads reads them: ambervane.conf beside
// that library (the application's file), the user's file, the file AMBERVANE_CONFIG names,
// merged key by key, then the environment. Read once a run and handed to every part of
// kivhost that needs it: the session, its watch and journal reader, the help, the outbox and
// the validate command.
class HostConfiguration
{
public:
    // The files are read without a diagnostic of their own: the transport says which files it
    // uses, and kivhost would say it twice.
    static HostConfiguration read(const QString &transportFolder);

    QString transportFolder() const { return folder; }
    const Ambervane::ConfigSource &source() const { return config; }
    const Ambervane::TransportSettings &settings() const { return transport; }

    // What --diagnostics says in kiv.host: the files in use, then each setting that is not left
    // at its default and where it came from (the environment or a file). Never a value.
    QStringList origins() const;
    // The same lines, in the kiv.host category.
    void logOrigins() const;

private:
    QString folder;
    Ambervane::ConfigSource config;
    Ambervane::TransportSettings transport;
};

#endif // HOSTCONFIGURATION_H
