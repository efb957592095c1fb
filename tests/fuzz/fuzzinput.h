/*
 * Draws strings, label lists, whole records and map values out of one FuzzedDataProvider, each
 * call going on where the last one stopped. The order of the draws therefore decides which bytes
 * end up in which field, and a changed order gives stored inputs another meaning. record() builds
 * on text() and labels(), while labels() and value() build on text().
 */
#ifndef FUZZINPUT_H
#define FUZZINPUT_H

// Turns fuzz bytes into the values the payload builders take, with the shapes that matter to
// them: text with "%", "&", "=", "*Reveda*" and "@", raw UTF-16 with lone surrogates and NULs,
// many or empty labels, any number.

#include "kivinterface.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

// A broken invariant: say which and stop, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) { \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort(); \
        } \
    } while (false)

namespace FuzzInput {

// Picks one of four shapes: random bytes read as UTF-8, raw code units, joined pieces or an empty
// string. The limit holds for the first two; up to six joined pieces ignore it. With no bytes left
// the choice is 0 and the result is empty.
inline QString text(FuzzedDataProvider &in, size_t maxLength = 48)
{
    static const char *const pieces[] = {
        "%", "%1", "%2", "%10", "&",  "=", "&cd", "&cd1=", "&tid=", "&en=", "*Reveda*", "*",
        "@", ".",  "_",  "\"",  "\\", " ", "0",   "9",     "é",     "€",    "😀"};
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return QString::fromStdString(in.ConsumeRandomLengthString(maxLength));
    case 1: {
        // Raw UTF-16 code units: lone surrogates, NULs, noncharacters.
        QString units;
        // Two bytes make one unit, so a limit of 48 allows at most 24 units.
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, maxLength / 2); n > 0; --n)
            units.append(QChar(in.ConsumeIntegral<quint16>()));
        return units;
    }
    case 2: {
        QString joined;
        for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
            joined += QString::fromUtf8(
                pieces[in.ConsumeIntegralInRange<size_t>(0, std::size(pieces) - 1)]);
        }
        return joined;
    }
    default:
        return QString();
    }
}

inline QStringList labels(FuzzedDataProvider &in)
{
    QStringList list;
    const int count = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(0, 4)
                                       : in.ConsumeIntegralInRange<int>(0, 300);
    // Without the check on the remaining bytes, a drained input could still append hundreds of
    // empty labels.
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i)
        list.append(in.ConsumeBool() ? QString() : text(in, 12));
    return list;
}

inline KivBag record(FuzzedDataProvider &in)
{
    KivBag r;
    r.ga3Tid = text(in);
    r.ga4Tid = text(in);
    r.productName = text(in);
    r.productVersion = text(in);
    r.eventType = text(in);
    r.pid = text(in);
    r.account = text(in);
    r.isLogin = in.ConsumeBool();
    r.isVip = in.ConsumeBool();
    r.category = text(in);
    r.action = text(in);
    r.dimension = text(in);
    r.keyPoint = text(in);
    // The full int range, so negative steps and zero can occur as well.
    r.funcStep = in.ConsumeIntegral<int>();
    r.coreFuncName = text(in);
    r.labels = labels(in);
    return r;
}

inline QVariant value(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        return QVariant();
    case 1:
        return in.ConsumeBool();
    case 2:
        return in.ConsumeIntegral<int>();
    case 3:
        return in.ConsumeFloatingPoint<double>();
    case 4:
        // Braces evaluate left to right, so the same bytes fill the same element with every
        // compiler.
        return QStringList{text(in), text(in)};
    case 5:
        return QByteArray::fromStdString(in.ConsumeRandomLengthString(32));
    case 6:
        return QVariantMap{{text(in), text(in)}};
    default:
        return text(in);
    }
}

} // namespace FuzzInput

#endif // FUZZINPUT_H
