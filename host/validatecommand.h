#ifndef VALIDATECOMMAND_H
#define VALIDATECOMMAND_H

#include "hostoptions.h"

#include <QByteArrayList>
#include <QJsonObject>
#include <QString>

class HostConfiguration;
class QTextStream;

// `kivhost validate`: a sample session of GA4 events through the transport in validation mode
// (AMBERVANE_GA4_VALIDATE=1), to the Measurement Protocol's validation server of the GA4 URL's
// host, then the validation messages of each answer as the transport journalled them. No
// plugin is loaded; the events wait in an outbox of their own, and the session lives in memory,
// so neither the outbox nor the session of the installation is touched.
class ValidateCommand
{
public:
    ValidateCommand(const HostOptions &options, const HostConfiguration &configuration,
                    QTextStream &out, QTextStream &err);

    // 0 when every answer came without a message; 1 when one had messages or the settings
    // name no Measurement Protocol URL or no API secret; 3 when no answer came in time.
    int run();

    // The dealer's GA4 queries of the sample session: README.md's sample report (File, Save,
    // labels toolbar and ctrl-s, &cd2=pro), then the start and the end of the core function
    // Export.
    static QByteArrayList sampleQueries(const QString &ga4Tid, const QString &productName,
                                        const QString &productVersion);

    // The lines of one journalled answer (an "ga4Validation" record), numbered from 1.
    static QString answerText(int number, const QJsonObject &record);

private:
    const HostOptions &options;
    const HostConfiguration &configuration;
    QTextStream &out;
    QTextStream &err;
};

#endif // VALIDATECOMMAND_H
