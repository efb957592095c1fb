#ifndef REPORTCOMMAND_H
#define REPORTCOMMAND_H

// kivcollect report: the overview of a product as a table in the terminal, read from the
// store directly (also while a collector serves it).

#include "commandline.h"

#include <QTextStream>

class ReportCommand
{
public:
    static int run(const CommandLine::Parsed &parsed, qint64 nowMs, QTextStream &out,
                   QTextStream &err);
};

#endif // REPORTCOMMAND_H
