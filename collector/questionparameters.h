#ifndef QUESTIONPARAMETERS_H
#define QUESTIONPARAMETERS_H

// Reads a question's query parameters (?product=P&from=YYYY-MM-DD&to=YYYY-MM-DD, and the
// question's own), checking each: a missing product, a date that is not one, a range the
// wrong way round or longer than QuestionCatalog::maxRangeDays, an unknown parameter.

#include "question.h"
#include "questioncatalog.h"

#include <QByteArray>
#include <QMap>

class QuestionParameters
{
public:
    // today: the UTC day that ends the default range.
    static bool parse(const QuestionDefinition &definition,
                      const QMap<QByteArray, QByteArray> &parameters, qint64 today,
                      QuestionQuery *query, QByteArray *error);
};

#endif // QUESTIONPARAMETERS_H
