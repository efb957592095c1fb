#ifndef OUTBOXFILE_H
#define OUTBOXFILE_H

#include <QString>

#include <sys/types.h>

class QDateTime;

namespace Ambervane {

// The outbox file on disk, before and beside SQLite: nothing planted at its names is followed
// or written through, nothing that is not an outbox is changed, and a damaged outbox keeps its
// content under another name.
class OutboxFile
{
public:
    enum class State {
        Absent, // nothing at the path (or an empty file): an outbox may be made
        Usable, // an SQLite file of this user that may be an outbox
        NotOurs, // no SQLite database, or another program's: left as it is
        Newer, // an outbox of a later version: left as it is
        Refused, // a link, FIFO, folder, device, or another user's file at one of its names
        Unreadable, // the user's own file that cannot be opened, even after its mode was reset
    };

    // What is at the path, and whether its -wal and -shm may be opened too, from the file's
    // type and owner and its SQLite header, before anything opens it as a database. A file of
    // this user that cannot be read for its mode (000, say) gets mode 0600 back first.
    static State inspect(const QString &path);
    // What an SQLite file's first page says of it: which version of the outbox, or another
    // program's database. A file in WAL mode whose log was not yet written back may still show
    // an earlier version, or none with no tables: such a file counts as one to make or bring
    // up, and SQLite decides.
    static State classifyHeader(const QByteArray &head, int outboxVersion);
    // Mode 0600 for the outbox and its -wal and -shm, those that are this user's regular files.
    static void restrictMode(const QString &path);
    // Makes the file with mode 0600 when nothing is there, so that SQLite, which makes -wal and
    // -shm with the file's mode, makes them private too. False when it cannot.
    static bool makePrivate(const QString &path);

    // Where a damaged outbox is moved before a fresh one takes its place.
    static QString asideName(const QString &path, const QDateTime &time);
    // Moves a damaged outbox and its log aside (its -shm goes). The name it got, or empty when
    // it could not be moved.
    static QString moveAside(const QString &path);

    // The file's identity, to tell whether another process replaced it meanwhile; 0 when
    // nothing is there.
    static ino_t identity(const QString &path);
};

} // namespace Ambervane

#endif // OUTBOXFILE_H
