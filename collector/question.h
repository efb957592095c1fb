#ifndef QUESTION_H
#define QUESTION_H

// A question the API answers, with the values of its parameters.

#include <QString>

enum class Question {
    Overview,
    Versions,
    Actions,
    CoreFunctions,
    Steps,
    Retention,
    Products,
    Health,
};

struct QuestionQuery
{
    Question question = Question::Overview;
    QString product;
    qint64 fromDay = 0; // UTC days, both included
    qint64 toDay = 0;
    QString category; // of the steps funnel
    int limit = 10; // of each top list of actions
};

#endif // QUESTION_H
