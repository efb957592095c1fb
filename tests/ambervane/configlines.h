#ifndef CONFIGLINES_H
#define CONFIGLINES_H

#include <QStringList>

// The lines the transport says in its "ambervane.config" category, kept for a test to look at.
namespace ConfigLines {

// Installs the message handler that keeps them; every other message is dropped.
void capture();
// The lines kept since the last call.
QStringList take();

} // namespace ConfigLines

#endif // CONFIGLINES_H
