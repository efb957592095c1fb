#ifndef GA4EVENT_H
#define GA4EVENT_H

#include "ga4query.h"
#include "ga4session.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace Ambervane {

// One report as a Measurement Protocol event, with what a sender needs to put it into a
// request later.
struct Ga4Event
{
    // {"name": the mapped "en", "params": {…}}: every "ep.NAME" under its mapped name with its
    // value as a string (cut to Ga4Names::maxValueLength), "func_step" as a number when it is
    // one, and "session_id" and "engagement_time_msec" from the mark as numbers. Of more than
    // Ga4Names::maxParameters parameters the last in the order of README.md, "GA4 names", are
    // left out, as is a second parameter of the same mapped name; *dropped counts both.
    static QJsonObject object(const Ga4Query &query, const Ga4Session::Mark &mark, int *dropped);

    static Ga4Event make(const Ga4Query &query, const QByteArray &clientId,
                         const Ga4Session::Mark &mark);

    QString measurementId;
    QByteArray clientId;
    QByteArray json; // object(), compact
    qint64 timestampMicros = 0; // when the report was made
    int droppedParameters = 0;
};

} // namespace Ambervane

#endif // GA4EVENT_H
