#ifndef ANSWERBUILDER_H
#define ANSWERBUILDER_H

// Makes the JSON answer of a question from an engine's table: every day of the range
// present, top lists cut and ordered, rates and shares worked out. The same for every engine.

#include "healthcounts.h"
#include "question.h"
#include "resulttable.h"

#include <QJsonObject>

class AnswerBuilder
{
public:
    // today: the UTC day of the answer; a retention day after it is not known yet (null).
    static QJsonObject build(const QuestionQuery &query, const ResultTable &table, qint64 today);
    static QJsonObject health(const HealthCounts &counts, qint64 storeBytes);
    // A share or a rate as answered: four decimals.
    static double rounded(double value);
};

#endif // ANSWERBUILDER_H
