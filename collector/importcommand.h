#ifndef IMPORTCOMMAND_H
#define IMPORTCOMMAND_H

// kivcollect import FILE: a stand-in journal's own-backend reports loaded into the store,
// through the same checks and personal-field rules as a report posted to the collector.

#include "commandline.h"

#include <QTextStream>

class ImportCommand
{
public:
    // The exit status: 0 when the journal was read to its end, 1 when the store or the file
    // failed (what was stored stays; importing again adds only the rest).
    static int run(const CommandLine::Parsed &parsed, qint64 nowMs, QTextStream &out,
                   QTextStream &err);
};

#endif // IMPORTCOMMAND_H
