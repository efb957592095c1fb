#ifndef QUESTIONCATALOG_H
#define QUESTIONCATALOG_H

// The one list of the API's questions: each one's name (its path is /api/v1/<name>), what it
// answers, its parameters, and for a question the store answers, the columns every engine's
// ResultTable has for it. The HTTP routes, the help text, the answers and the engines' tests
// all read this list.

#include "question.h"

#include <QByteArray>
#include <QStringList>
#include <QVector>

struct QuestionParameter
{
    const char *name;
    bool required;
    const char *meaning;
};

struct QuestionDefinition
{
    Question question;
    const char *name;
    const char *summary;
    bool byProductAndRange; // takes product, from and to
    QVector<QuestionParameter> extra; // parameters besides product, from and to
    QStringList columns; // of the engine's table; empty: not a question for the engine
};

class QuestionCatalog
{
public:
    // The range a question may span, in days, both ends included.
    static constexpr int maxRangeDays = 400;
    // Without from and to: the last defaultRangeDays days up to today.
    static constexpr int defaultRangeDays = 30;
    static constexpr int defaultLimit = 10;
    static constexpr int maxLimit = 1000;

    static const QVector<QuestionDefinition> &all();
    // Null for a name that is no question.
    static const QuestionDefinition *byName(const QByteArray &name);
    static const QuestionDefinition &of(Question question);
    static QByteArray path(const QuestionDefinition &definition);
    static constexpr const char *pathPrefix = "/api/v1/";
};

#endif // QUESTIONCATALOG_H
