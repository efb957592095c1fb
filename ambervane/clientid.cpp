#include "clientid.h"

#include "filesizesignal.h"
#include "privatefile.h"
#include "storepath.h"

#include <QFile>
#include <QTemporaryFile>
#include <QUuid>

#include <mutex>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Ambervane {

namespace {

std::mutex clientIdLock;

QByteArray readId(const QString &path)
{
    const int fd = PrivateFile::open(path, O_RDONLY);
    if (fd < 0)
        return {};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    const QUuid id = QUuid::fromString(QLatin1String(file.read(64).trimmed()));
    return id.isNull() ? QByteArray() : id.toByteArray(QUuid::WithoutBraces);
}

} // namespace

QString ClientId::filePath(const QString &folder)
{
    return folder + QLatin1String("/client_id");
}

QByteArray ClientId::obtain(const QString &folder)
{
    if (folder.isEmpty() || !StorePath::folder(folder))
        return {};
    std::lock_guard<std::mutex> locker(clientIdLock);
    const QString path = filePath(folder);
    // A link, a FIFO, a folder or another user's file at the name is neither used nor replaced.
    if (!PrivateFile::acceptable(path))
        return {};
    QByteArray id = readId(path);
    if (!id.isEmpty())
        return id;
    if (!PrivateFile::makeFolder(folder))
        return {};

    // The new id is complete in a file of its own before it takes the name, so a reader never
    // sees half an id, and link() lets only the first of several writers take the name.
    // Made before the file, so that it outlives the file's last flush, when it is closed.
    const FileSizeSignalGuard guard;
    QTemporaryFile fresh(folder + QLatin1String("/client_id.XXXXXX"));
    const QByteArray candidate = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    if (!fresh.open() || fresh.write(candidate + '\n') != candidate.size() + 1 || !fresh.flush())
        return {};
    const QByteArray freshName = QFile::encodeName(fresh.fileName());
    const QByteArray name = QFile::encodeName(path);
    if (::link(freshName.constData(), name.constData()) == 0)
        return candidate;

    id = readId(path);
    if (!id.isEmpty())
        return id;
    // A damaged file of this user, or a file system without hard links: replace it.
    if (!PrivateFile::acceptable(path) || ::rename(freshName.constData(), name.constData()) != 0)
        return {};
    fresh.setAutoRemove(false);
    return readId(path);
}

} // namespace Ambervane
