#ifndef GA4QUERY_H
#define GA4QUERY_H

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

namespace Ambervane {

// The dealer's GA4 query text ("&tid=…&ep.ts_category=…&en=…"), split into its parts. The
// dealer does not encode its values, so the split follows the keys the dealer writes, in the
// order it writes them, and a value may hold "&", "=" and text that looks like a key.
struct Ga4Query
{
    using Parameter = QPair<QString, QString>;

    // A query that begins with "&tid=" is read by the dealer's template:
    //   &tid= &ep.ts_productname= &ep.ts_productversion= &ep.ts_category= &ep.ts_action=
    //   &ep.ts_label1= … &ep.ts_labelN=  &en=<the category>  <dimension>
    //   [&ep.key_point=] [&ep.core_func_name=] [&ep.func_step=<a positive number>]
    // Where text could be read two ways, the earlier value keeps it: each key is the last
    // occurrence of its text that still leaves the template for the rest, so a value holding a
    // later key ("Prod&ep.ts_category=Forged", "y&en=forged") stays a value. "&en=" must be
    // followed by the category and then the end or a key that may follow it (the dimension's
    // first "&ep.cd<digits>=" or one of the three last keys); only when no "&en=" is, one
    // followed by the category and anything. The dimension is split by DimensionText::ga4;
    // its text before the first parameter is not sent and kept in ignored. The key point and
    // core function name are never empty, and the step is the dealer's decimal number.
    //
    // Any other query (another host's, or one written by hand), and one with more than 65,536
    // pairs of action and category keys to try, is read the fallback way: split
    // on "&", then on the first "="; empty pieces are skipped and a piece without "=" has an
    // empty value. The first "tid" and the first "en" count; every "ep.NAME" becomes the
    // parameter NAME, in query order; anything else (a second "tid" or "en", "cid", "ep."
    // without a name, any other name) is not sent and only its name is kept in ignored.
    //
    // Values are taken verbatim and decoded as UTF-8 either way.
    static Ga4Query parse(const QByteArray &query);

    QString measurementId;
    QString eventName;
    bool hasMeasurementId = false;
    bool hasEventName = false;
    // How many of the parameters came before "en" in the query.
    int eventNamePosition = 0;
    QVector<Parameter> parameters;
    QStringList ignored;
    // Read by the dealer's template rather than the fallback way.
    bool followsTemplate = false;
};

} // namespace Ambervane

#endif // GA4QUERY_H
