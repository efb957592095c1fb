#ifndef ACTIONGRAMMAR_H
#define ACTIONGRAMMAR_H

#include "hostaction.h"

#include <QString>
#include <QStringList>
#include <QVector>

// The actions of kivhost's command line: each a word, perhaps one word that must follow it, then
// its own key=value arguments and flags. One table describes every action; the parser, the
// errors that list what an action takes, and the help all read that table.
class ActionGrammar
{
public:
    // Reads the words after kivhost's options into actions, in their order. hostOptions are the
    // names of kivhost's own options, so that one given after the first action is named as
    // such. On failure answers false and sets the reason, on one line.
    static bool parse(const QStringList &words, const QStringList &hostOptions,
                      QVector<HostAction> *actions, QString *error);

    // The words that begin an action, in the order of the help.
    static QStringList actionWords();

    // The help's list of the actions, each with its synopsis and what it does.
    static QString helpText();
};

#endif // ACTIONGRAMMAR_H
