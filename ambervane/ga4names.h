#ifndef GA4NAMES_H
#define GA4NAMES_H

#include <QString>

namespace Ambervane {

// GA4's rules for event and parameter names and values, applied by one deterministic mapping
// (README.md, "GA4 names"). A name that already follows the rules is kept as it is; any other
// name is changed only as far as the rules need, so that it stays readable in GA4's reports:
// "Edit Menu" becomes "Edit_Menu". Only a name cut to the length GA4 takes gets a short hash
// of the original.
class Ga4Names
{
public:
    static constexpr int maxNameLength = 40;
    static constexpr int maxValueLength = 100;
    static constexpr int maxParameters = 25;

    static QString eventName(const QString &name);
    static QString parameterName(const QString &name);

    // At most maxValueLength UTF-16 code units, never cutting a character in two.
    static QString value(const QString &value);
};

} // namespace Ambervane

#endif // GA4NAMES_H
