/*
 * Cuts a dimension text at the keys it recognises. ga3() and ga4() differ only in the prefix and
 * kind letters they give split(), which goes from one '&' to the next and asks keyLength() whether
 * a key starts there; isGa4Key() asks the same for a single position. A parameter is appended with
 * an empty value, which is filled in once the next key or the end of the text is reached.
 */
#include "dimensiontext.h"

#include <cstring>

namespace Ambervane {

namespace {

const char ga4Prefix[] = "&ep.";
const char ga4Kinds[] = "d";

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The length of a key "<prefix><kind><digits>=" at position, 0 when there is none there. The
// name ("cd1") starts right after the prefix.
int keyLength(const QByteArray &text, int position, const char *prefix, const char *kinds)
{
    const int prefixLength = int(std::strlen(prefix));
    // The shortest key has four bytes after the prefix ('c', a kind, one digit, '='), so this
    // check also keeps at(at + 1) below within the text.
    if (text.size() - position < prefixLength + 4
        || std::memcmp(text.constData() + position, prefix, size_t(prefixLength)) != 0)
        return 0;
    int at = position + prefixLength;
    const char kind = text.at(at + 1);
    // strchr() also finds the terminating zero of kinds, so a zero byte in the text is ruled out
    // first.
    if (text.at(at) != 'c' || kind == '\0' || !std::strchr(kinds, kind))
        return 0;
    at += 2;
    const int digits = at;
    while (at < text.size() && isDigit(text.at(at)))
        ++at;
    if (at == digits || at == text.size() || text.at(at) != '=')
        return 0;
    return at + 1 - position;
}

DimensionText split(const QByteArray &text, const char *prefix, const char *kinds)
{
    const int prefixLength = int(std::strlen(prefix));
    DimensionText split;
    int valueStart = -1; // of the parameter being read
    int at = 0;
    while (at < text.size()) {
        const int next = text.indexOf('&', at);
        if (next < 0)
            break;
        const int length = keyLength(text, next, prefix, kinds);
        if (length == 0) {
            at = next + 1;
            continue;
        }
        if (valueStart < 0)
            split.ignored = text.left(next);
        else
            split.parameters.last().second = text.mid(valueStart, next - valueStart);
        // Drops the prefix and the '=': "&ep.cd12=" has length 9, and 9 - 4 - 1 leaves the four
        // bytes "cd12".
        split.parameters.append(
            {text.mid(next + prefixLength, length - prefixLength - 1), QByteArray()});
        valueStart = next + length;
        at = valueStart;
    }
    if (valueStart < 0)
        split.ignored = text;
    else
        split.parameters.last().second = text.mid(valueStart);
    return split;
}

} // namespace

DimensionText DimensionText::ga3(const QByteArray &dimension)
{
    return split(dimension, "&", "dm");
}

DimensionText DimensionText::ga4(const QByteArray &rewritten)
{
    return split(rewritten, ga4Prefix, ga4Kinds);
}

bool DimensionText::isGa4Key(const QByteArray &text, int position)
{
    return keyLength(text, position, ga4Prefix, ga4Kinds) > 0;
}

} // namespace Ambervane
