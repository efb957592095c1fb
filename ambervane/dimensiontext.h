#ifndef DIMENSIONTEXT_H
#define DIMENSIONTEXT_H

#include <QByteArray>
#include <QPair>
#include <QVector>

namespace Ambervane {

// A report's custom-dimension text ("&cd1=x&cd2=y", for GA4 rewritten to "&ep.cd1=x&ep.cd2=y")
// split into its parameters by the keys a dimension may hold, so that no text inside a value
// becomes a key of its own.
struct DimensionText
{
    using Parameter = QPair<QByteArray, QByteArray>; // name ("cd1"), value as written

    // GA3: "&cd<digits>=" (a custom dimension) and "&cm<digits>=" (a custom metric) each start
    // a parameter.
    static DimensionText ga3(const QByteArray &dimension);
    // GA4, the text as the dealer rewrote it: "&ep.cd<digits>=" starts a parameter "cd<digits>".
    static DimensionText ga4(const QByteArray &rewritten);
    // Whether such a GA4 key starts at position.
    static bool isGa4Key(const QByteArray &text, int position);

    // A value runs from its key to the next key or the end, whatever "&" or "=" it holds, so
    // "&cd1=x&cid=forged" is one parameter cd1 with the value "x&cid=forged". Keys are case
    // sensitive ("&CD1=" is text) and need at least one digit. Text before the first key
    // belongs to no parameter: it is kept in ignored and not sent.
    QVector<Parameter> parameters;
    QByteArray ignored;
};

} // namespace Ambervane

#endif // DIMENSIONTEXT_H
