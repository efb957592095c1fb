#ifndef INTAKEPOLICY_H
#define INTAKEPOLICY_H

// What the collector accepts and keeps of a report, as configured.

#include <QByteArray>
#include <QStringList>

struct IntakePolicy
{
    static constexpr int defaultRetainDays = 395;

    QStringList products; // the products collected; empty: any
    bool keepPersonal = false; // store "email", "phone" and the cross-end id as given
    int retainDays = defaultRetainDays; // events older than this many days are deleted
    QByteArray secret; // the keyed hash's secret; needed unless keepPersonal
};

#endif // INTAKEPOLICY_H
