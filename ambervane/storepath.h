#ifndef STOREPATH_H
#define STOREPATH_H

#include <QString>

namespace Ambervane {

// Whether a path may hold one of the transport's files (the journal, the outbox, the client
// id and the GA4 session beside the journal), so that a setting cannot point them at a place
// others control or at a file of the user's that is not one of ours.
class StorePath
{
public:
    // What a check found: accepted, or refused for the reason given (a few words, naming no
    // content).
    struct Verdict
    {
        bool accepted = true;
        QString reason;

        explicit operator bool() const { return accepted; }
        static Verdict refused(const QString &why) { return {false, why}; }
    };

    // SQLite's file header: the first 16 bytes of every database.
    static constexpr char sqliteHeader[] = "SQLite format 3";
    static constexpr int sqliteHeaderSize = 16; // the text and its terminating zero

    // A folder for the transport's files: inside the user's data folder (Qt's
    // GenericDataLocation), or its nearest existing folder (itself, or the first parent that
    // exists) owned by this user or root and writable by neither group nor others. Folders
    // like /tmp, writable by all even with the sticky bit, are refused.
    static Verdict folder(const QString &path);

    // A journal's path: its folder as above, and whatever exists at the path a regular file
    // of this user that is empty or a journal (see Journal::holdsJournal()).
    static Verdict journal(const QString &path);

    // An outbox's path: its folder as above, and a regular file that exists at the path empty
    // or an SQLite database (holdsSqlite()). Links, FIFOs, folders and other users' files are
    // left to the outbox's own checks, which refuse them.
    static Verdict outbox(const QString &path);

    // Whether the path names a regular file that begins with SQLite's header. The file is
    // opened without following a link and without blocking (a FIFO is no database), and only
    // its first 16 bytes are read.
    static bool holdsSqlite(const QString &path);
};

} // namespace Ambervane

#endif // STOREPATH_H
