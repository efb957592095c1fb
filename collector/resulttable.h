#ifndef RESULTTABLE_H
#define RESULTTABLE_H

// What an engine answers to a question: the columns QuestionCatalog names for it, in that
// order, and rows of integers, doubles, text and nulls (a null QVariant). The JSON answer is
// made from it by AnswerBuilder, the same for every engine.

#include <QStringList>
#include <QVariantList>
#include <QVector>

struct ResultTable
{
    QStringList columns;
    QVector<QVariantList> rows;
};

#endif // RESULTTABLE_H
