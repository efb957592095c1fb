#ifndef PRIVATEFILE_H
#define PRIVATEFILE_H

#include <QString>

#include <functional>

struct stat;

namespace Ambervane {

// Files and folders only this user may read, opened so that nothing planted at their paths (a
// symbolic link, a FIFO, a folder, another user's file) can redirect or block a write; and
// the one way a file is opened to be read, so that nothing planted can block that either.
class PrivateFile
{
public:
    // Creates the folder and its missing parents, each new one with mode 0700 whatever the
    // umask. Existing folders are taken as they are, also through symbolic links.
    static bool makeFolder(const QString &path);

    // Decides on a file open() found, from its descriptor and status, before anything of it
    // is changed.
    using Check = std::function<bool(int fd, const struct stat &status)>;

    // open(2) with O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added and mode 0600 for a new file.
    // Anything but a regular file at the path is refused before it is opened; the result must
    // be a regular file owned by this user, and the check, when given, must accept it. Only
    // then is its mode set to 0600, O_NONBLOCK cleared again and O_TRUNC applied. Answers the
    // descriptor, or -1 with errno set (EPERM for a file of another kind, of another user or
    // refused by the check).
    static int open(const QString &path, int flags, const Check &check = {});

    // Whether openToRead() follows a symbolic link at the path or refuses it.
    enum class Links { Refused, Followed };
    // Opens a file only to read it, whoever owns it: anything but a regular file at the path
    // is refused before it is opened (as are links, unless followed), the open cannot block
    // (O_NONBLOCK, for a FIFO put there meanwhile), and fstat must find a regular file, whose
    // status is left in *status. Answers the descriptor, or -1 with errno set (EPERM for a
    // file of another kind). Whose the file is, the caller decides from *status.
    static int openToRead(const QString &path, Links links, struct stat *status);

    // True when nothing is at the path, or a regular file owned by this user (not a symbolic
    // link), for callers that open the file themselves.
    static bool acceptable(const QString &path);

    // An exclusive flock on the open file, waited for at most waitMs (a holder that was
    // stopped): false when it was not had by then.
    static bool lockBounded(int fd, int waitMs);
    // Whether the path still names the file open with that status, which another process may
    // have renamed or removed meanwhile.
    static bool stillNamed(const QString &path, const struct stat &status);
    // Whether the file, of that size, ends inside a line: one cut short by a writer that was
    // killed or ran out of room.
    static bool endsInsideLine(int fd, qint64 size);
};

} // namespace Ambervane

#endif // PRIVATEFILE_H
