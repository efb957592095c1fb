/*
 * Takes the OS and the Qt version out of a User-Agent by cutting it at fixed marks. A text that
 * lacks a mark, or has a part that is not a plain word, gives the empty result, so a caller never
 * gets one of the two without the other.
 */
#include "useragentinfo.h"

#include "plainword.h"

UserAgentInfo UserAgentInfo::parse(const QByteArray &userAgent)
{
    static const QByteArray prefix("Ambervane/");
    static const QByteArray qtMark(") Qt/");
    // Longer than any the stand-in makes: not ours.
    if (userAgent.size() > 512 || !userAgent.startsWith(prefix))
        return {};
    const int open = userAgent.indexOf(" (", prefix.size());
    // Without " (" open is -1 and this search starts at 1; its result does not matter then, as the
    // check below tests open too.
    const int close = userAgent.indexOf(qtMark, open + 2);
    if (open < 0 || close < 0)
        return {};
    const QByteArray version = userAgent.mid(prefix.size(), open - prefix.size());
    const QByteArray inside = userAgent.mid(open + 2, close - open - 2);
    const QByteArray qt = userAgent.mid(close + qtMark.size());
    const int semicolon = inside.indexOf("; ");
    if (semicolon < 0)
        return {};
    const QByteArray system = inside.left(semicolon);
    const QByteArray cpu = inside.mid(semicolon + 2);
    // Cut at the first space: a further one stays in osVersion.
    const int space = system.indexOf(' ');
    if (space < 0)
        return {};
    const QByteArray osName = system.left(space);
    const QByteArray osVersion = system.mid(space + 1);
    // The stand-in keeps only plain words in each part ("_" for any other character).
    if (!PlainWord::is(version) || !PlainWord::is(osName) || !PlainWord::is(osVersion)
        || !PlainWord::is(cpu) || !PlainWord::is(qt))
        return {};
    return {QString::fromLatin1(osName + ' ' + osVersion), QString::fromLatin1(qt)};
}
