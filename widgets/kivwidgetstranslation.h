#ifndef KIVWIDGETSTRANSLATION_H
#define KIVWIDGETSTRANSLATION_H

#include <QLocale>
#include <QStringList>

// The translations of the widgets' texts that come with the library, built into it.
class KivWidgetsTranslation
{
public:
    // Installs the translation for the locale's languages (the first one there is) on the
    // application, replacing one installed before. False when there is none for them: the
    // texts stay English. Call it after the QApplication is made.
    static bool install(const QLocale &locale = QLocale());
    // Takes the installed one away again.
    static void remove();
    // The languages there are translations for, as "de".
    static QStringList languages();
};

#endif // KIVWIDGETSTRANSLATION_H
