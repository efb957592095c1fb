#ifndef SERVECOMMAND_H
#define SERVECOMMAND_H

// kivcollect serve: opens the store, starts the writer and the HTTP server, prints where it
// listens, and serves until SIGINT or SIGTERM, then answers what it is serving, commits what
// is queued and ends.

#include "commandline.h"

#include <QTextStream>

class ServeCommand
{
public:
    static int run(const CommandLine::Parsed &parsed, QTextStream &out, QTextStream &err);
};

#endif // SERVECOMMAND_H
