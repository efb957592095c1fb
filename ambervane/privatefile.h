#ifndef PRIVATEFILE_H
#define PRIVATEFILE_H

#include <QString>

namespace Ambervane {

// Files and folders only this user may read, opened so that nothing planted at their paths (a
// symbolic link, a FIFO, a folder, another user's file) can redirect or block a write.
class PrivateFile
{
public:
    // Creates the folder and its missing parents, each new one with mode 0700 whatever the
    // umask. Existing folders are taken as they are, also through symbolic links.
    static bool makeFolder(const QString &path);

    // open(2) with O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added and mode 0600 for a new file. The
    // result must be a regular file owned by this user; its mode is set to 0600 and O_NONBLOCK
    // is cleared again. O_TRUNC takes effect only on an accepted file. Answers the descriptor,
    // or -1 with errno set (EPERM for a file of another kind or of another user).
    static int open(const QString &path, int flags);

    // True when nothing is at the path, or a regular file owned by this user (not a symbolic
    // link), for callers that open the file themselves.
    static bool acceptable(const QString &path);
};

} // namespace Ambervane

#endif // PRIVATEFILE_H
