#ifndef JOURNALIMPORT_H
#define JOURNALIMPORT_H

// Reads the stand-in's journal for kivcollect import: its sendReportJson lines, each as the
// report it would have been had it been posted: the document, the line's time as the made-at
// time, a key made from the line itself (so a line imported twice is stored once), and the
// installation's client id.

#include "incomingreport.h"

#include <QString>

#include <functional>

class JournalImport
{
public:
    struct Tally
    {
        int reports = 0; // sendReportJson lines
        int otherLines = 0; // the other operations' lines
        int unreadable = 0; // not a journal record (a line cut by a crash)
    };

    // Calls take for each report line, in file order; false when the file cannot be read.
    static bool read(const QString &path, const QByteArray &clientId, qint64 nowMs,
                     const std::function<void(const IncomingReport &)> &take, Tally *tally,
                     QString *error);

    // The key of a journal line: a name-based UUID of its bytes.
    static QByteArray keyOf(const QByteArray &line);
    // The client_id the stand-in keeps beside its journal; empty when there is none.
    static QByteArray clientIdBeside(const QString &journalPath);
};

#endif // JOURNALIMPORT_H
