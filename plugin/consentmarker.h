#ifndef CONSENTMARKER_H
#define CONSENTMARKER_H

#include <QString>

// The second place a denial of consent is kept, for a settings store that cannot take it: an
// empty private file per product, <generic data location>/molvera/<product>.consent-denied
// ($XDG_DATA_HOME/molvera/ on Linux, usually ~/.local/share/molvera/). Its presence means
// denied, whatever the store says.
//
// Only a regular file of the user counts. The folder is made with mode 0700, the file with
// 0600, opened without following a link and without waiting for the other end of a FIFO, and
// refused when anything but the user's own regular file is at its name.
namespace KivConsentMarker {

// Where the marker of the product is; empty when the system names no data location. The name
// is the product's, every character but letters, digits, "-", ".", "_" and "~" percent-encoded
// (a name too long for a file goes by its SHA-256).
QString path(const QString &productName);

bool present(const QString &productName);
// True once the marker is there.
bool place(const QString &productName);
// True once no marker is there (none was, or it has been removed).
bool remove(const QString &productName);

} // namespace KivConsentMarker

#endif // CONSENTMARKER_H
