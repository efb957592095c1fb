#ifndef SENDOPERATION_H
#define SENDOPERATION_H

// The transport's three sends as rows of a test table, on an object the test owns.

#include "exportobjptr.h"

#include <QByteArrayList>

// The three sends, numbered for test tables.
enum Operation { Ga3, Report, Ga4 };

// Sends one operation with values given in the order of its parameters.
inline int sendOperation(ExportObj *object, int operation, const QByteArrayList &values)
{
    switch (operation) {
    case Ga3:
        return object->sendGa3Event(values[0].constData(), values[1].constData(),
                                    values[2].constData(), values[3].constData(),
                                    values[4].constData(), values[5].constData(),
                                    values[6].constData());
    case Report:
        return object->sendReportJson(values[0].constData());
    default:
        return object->sendGa4Hit(values[0].constData());
    }
}

#endif // SENDOPERATION_H
