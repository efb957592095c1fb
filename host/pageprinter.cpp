/*
 * Takes over http and https addresses from QDesktopServices for as long as the object lives and
 * writes them as lines to the given stream.
 */
#include "pageprinter.h"

#include <QDesktopServices>
#include <QTextStream>

namespace {

const char *const schemes[] = {"http", "https"};

} // namespace

PagePrinter::PagePrinter(QTextStream &out, QObject *parent)
    : QObject(parent)
    , out(out)
{
    for (const char *scheme : schemes)
        QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
}

PagePrinter::~PagePrinter()
{
    // Otherwise Qt would go on calling a destroyed object.
    for (const char *scheme : schemes)
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
}

void PagePrinter::open(const QUrl &url)
{
    out << "page: " << url.toString() << " (printed, not opened)" << Qt::endl;
}
