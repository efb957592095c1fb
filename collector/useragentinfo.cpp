#include "useragentinfo.h"

namespace {

// The characters the stand-in keeps in each part; it writes "_" for any other.
bool isPart(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '.' || c == '_' || c == '-';
        if (!kept)
            return false;
    }
    return true;
}

} // namespace

UserAgentInfo UserAgentInfo::parse(const QByteArray &userAgent)
{
    static const QByteArray prefix("Ambervane/");
    static const QByteArray qtMark(") Qt/");
    // Longer than any the stand-in makes: not ours.
    if (userAgent.size() > 512 || !userAgent.startsWith(prefix))
        return {};
    const int open = userAgent.indexOf(" (", prefix.size());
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
    const int space = system.indexOf(' ');
    if (space < 0)
        return {};
    const QByteArray osName = system.left(space);
    const QByteArray osVersion = system.mid(space + 1);
    if (!isPart(version) || !isPart(osName) || !isPart(osVersion) || !isPart(cpu) || !isPart(qt))
        return {};
    return {QString::fromLatin1(osName + ' ' + osVersion), QString::fromLatin1(qt)};
}
