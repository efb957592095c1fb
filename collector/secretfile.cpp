/*
 * Reads the key from its file, or writes a new one when the file is empty. loadOrCreate() holds an
 * exclusive lock from before the read until it returns, so a second process waits and then finds
 * the key the first one wrote. Other content that is not a key is refused, never overwritten. The
 * secret is set only on success.
 */
#include "secretfile.h"

#include "privatefile.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int secretBytes = 32;

// Closes the descriptor, its lock with it.
struct Descriptor
{
    // Negative when the open failed. A copy of this struct would close the same descriptor twice.
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Lowercase only, as toHex() writes it. Empty text passes, so the caller checks the length as
// well.
bool isHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool writeAll(int fd, const QByteArray &data)
{
    qint64 done = 0;
    while (done < data.size()) {
        // write() may take only part of the data, so each round goes on from done.
        const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    // The key has to reach the disk before it is used: hashes made with a key lost in a crash
    // could not be matched again.
    return ::fsync(fd) == 0;
}

} // namespace

bool SecretFile::loadOrCreate(const QString &path, QByteArray *secret, QString *error)
{
    if (!Ambervane::PrivateFile::makeFolder(QFileInfo(path).absolutePath())) {
        *error = QStringLiteral("cannot make the folder of the key file %1").arg(path);
        return false;
    }
    Descriptor file{Ambervane::PrivateFile::open(path, O_RDWR | O_CREAT)};
    if (file.fd < 0) {
        *error = errno == EPERM || errno == ELOOP
            ? QStringLiteral("the key file %1 is not a regular file of this user: remove it or "
                             "name another with --key-file")
                  .arg(path)
            : QStringLiteral("cannot open the key file %1: %2")
                  .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Two collectors starting at once (serve and import) make one secret between them.
    if (::flock(file.fd, LOCK_EX) != 0) {
        *error = QStringLiteral("cannot lock the key file %1").arg(path);
        return false;
    }
    // Larger than the 65 bytes of a key and its newline, so an overlong file fails the length
    // check instead of being cut to fit.
    char buffer[256];
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
        *error = QStringLiteral("cannot read the key file %1").arg(path);
        return false;
    }
    const QByteArray text = QByteArray(buffer, int(got)).trimmed();
    if (text.isEmpty()) {
        QByteArray made(secretBytes, '\0');
        for (int i = 0; i < secretBytes; ++i)
            made[i] = char(QRandomGenerator::system()->bounded(256));
        // A file of blanks also counts as empty, and reading it moved the offset, so the file is
        // cut and rewound before writing.
        if (::ftruncate(file.fd, 0) != 0 || ::lseek(file.fd, 0, SEEK_SET) != 0
            || !writeAll(file.fd, made.toHex() + '\n')) {
            *error = QStringLiteral("cannot write the key file %1").arg(path);
            return false;
        }
        *secret = made;
        return true;
    }
    // Checked before decoding because fromHex() skips characters that are not hex digits, and
    // would give a shorter key without an error.
    if (text.size() != 2 * secretBytes || !isHex(text)) {
        *error = QStringLiteral("the key file %1 does not hold a key (64 hex digits); restore it "
                                "from a backup, or remove it to start with a new key (stored "
                                "cross-end ids will then no longer match new ones)")
                     .arg(path);
        return false;
    }
    *secret = QByteArray::fromHex(text);
    return true;
}
