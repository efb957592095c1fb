/*
 * Finds the library's built-in translation files and keeps at most one of them installed on the
 * application. install() and languages() both register the resources first, since either may be
 * the first call. The installed translator is held by a QPointer, which turns null when it is
 * deleted, by remove() or with the application.
 */
#include "kivwidgetstranslation.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTranslator>

namespace {

const QLatin1String folder(":/kivwidgets/translations");
const QLatin1String prefix("kivwidgets_");

QPointer<QTranslator> &installed()
{
    static QPointer<QTranslator> translator;
    return translator;
}

} // namespace

// Outside any namespace, as Q_INIT_RESOURCE needs: the resources of a static library are
// registered when it is first asked.
static void initResources()
{
    Q_INIT_RESOURCE(kivwidgets);
}

bool KivWidgetsTranslation::install(const QLocale &locale)
{
    initResources();
    QCoreApplication *const application = QCoreApplication::instance();
    if (!application)
        return false;
    auto translator = new QTranslator(application);
    // For de_AT this tries kivwidgets_de_AT.qm before kivwidgets_de.qm.
    if (!translator->load(locale, QLatin1String("kivwidgets"), QLatin1String("_"), folder)) {
        delete translator;
        return false;
    }
    // Only after a successful load, so a locale without a translation leaves the earlier one in
    // place.
    remove();
    application->installTranslator(translator);
    installed() = translator;
    return true;
}

void KivWidgetsTranslation::remove()
{
    if (QTranslator *const translator = installed()) {
        QCoreApplication::removeTranslator(translator);
        // Deleting it clears the QPointer, so a second remove() does nothing.
        delete translator;
    }
}

QStringList KivWidgetsTranslation::languages()
{
    initResources();
    QStringList found;
    for (const QString &name : QDir(folder).entryList({prefix + QLatin1String("*.qm")}))
        found.append(name.mid(prefix.size()).chopped(3));
    return found;
}
