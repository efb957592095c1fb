#ifndef PLANTEDFILES_H
#define PLANTEDFILES_H

#include <QString>

// What tests put where a file of the plugin belongs, to see that nothing opens it: besides
// what mkfifo(), mkdir() and mknod() make directly.
namespace PlantedFiles {

// A Unix socket bound at the path and closed again: the socket file stays. False when the
// path is too long for a socket address or the bind failed.
bool makeSocket(const QString &path);
// A file of the size given that takes no room on disk (made or grown with a truncate).
bool makeSparse(const QString &path, qint64 size);

} // namespace PlantedFiles

#endif // PLANTEDFILES_H
