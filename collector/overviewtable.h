#ifndef OVERVIEWTABLE_H
#define OVERVIEWTABLE_H

// The overview answer as kivcollect report prints it: one line per UTC day, the figures in
// right-aligned columns.

#include <QJsonObject>
#include <QString>

class OverviewTable
{
public:
    static QString render(const QJsonObject &overview);
};

#endif // OVERVIEWTABLE_H
