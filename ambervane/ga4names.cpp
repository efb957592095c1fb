#include "ga4names.h"

#include <QCryptographicHash>
#include <QVector>

#include <algorithm>
#include <iterator>

namespace Ambervane {

namespace {

// Google's lists for web and app streams together (README.md, "GA4 names").
const char *const reservedEventNames[] = {"ad_activeview",
                                          "ad_click",
                                          "ad_exposure",
                                          "ad_impression",
                                          "ad_query",
                                          "ad_reward",
                                          "adunit_exposure",
                                          "app_background",
                                          "app_clear_data",
                                          "app_exception",
                                          "app_install",
                                          "app_remove",
                                          "app_store_refund",
                                          "app_store_subscription_cancel",
                                          "app_store_subscription_convert",
                                          "app_store_subscription_renew",
                                          "app_update",
                                          "app_upgrade",
                                          "click",
                                          "dynamic_link_app_open",
                                          "dynamic_link_app_update",
                                          "dynamic_link_first_open",
                                          "error",
                                          "file_download",
                                          "firebase_campaign",
                                          "first_open",
                                          "first_visit",
                                          "form_start",
                                          "form_submit",
                                          "in_app_purchase",
                                          "notification_dismiss",
                                          "notification_foreground",
                                          "notification_open",
                                          "notification_receive",
                                          "os_update",
                                          "page_view",
                                          "scroll",
                                          "session_start",
                                          "session_start_with_rollout",
                                          "user_engagement",
                                          "video_progress",
                                          "video_start",
                                          "view_complete",
                                          "view_search_results"};
const char *const reservedEventPrefixes[] = {"firebase_", "ga_", "google_", "query_id"};

// session_id and engagement_time_msec are the ones this library sets itself. The reserved
// prefixes "_" and "gtag." need no entry: a valid name starts with a letter and has no ".".
const char *const reservedParameterNames[] = {"engagement_time_msec", "gclid", "session_id",
                                              "session_number"};
const char *const reservedParameterPrefixes[] = {"firebase_", "ga_", "google_"};

// Put in front of a rewritten name that does not start with a letter or starts with a
// reserved prefix.
const QLatin1String leadIn("ts_");
// "_" and 8 hex digits: the first 32 bits of the SHA-256 of the original name in UTF-8.
constexpr int suffixLength = 9;

template<size_t N>
bool contains(const char *const (&list)[N], const QString &name)
{
    return std::any_of(std::begin(list), std::end(list),
                       [&name](const char *entry) { return name == QLatin1String(entry); });
}

template<size_t N>
bool startsWithAny(const char *const (&list)[N], const QString &name)
{
    return std::any_of(std::begin(list), std::end(list), [&name](const char *entry) {
        return name.startsWith(QLatin1String(entry));
    });
}

bool isAsciiLetter(uint c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isNameCharacter(uint c)
{
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_';
}

bool followsCharacterRules(const QString &name)
{
    return !name.isEmpty() && name.size() <= Ga4Names::maxNameLength
        && isAsciiLetter(name.at(0).unicode())
        && std::all_of(name.cbegin(), name.cend(),
                       [](QChar c) { return isNameCharacter(c.unicode()); });
}

// Accented Latin letters lose their accents; every run of other characters becomes one "_".
QString asciiName(const QString &name)
{
    QString ascii;
    bool replacing = false;
    const QVector<uint> codePoints = name.normalized(QString::NormalizationForm_KD).toUcs4();
    for (const uint c : codePoints) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining
            || category == QChar::Mark_Enclosing)
            continue;
        if (isNameCharacter(c)) {
            ascii += QChar(ushort(c));
            replacing = false;
        } else if (!replacing) {
            ascii += QLatin1Char('_');
            replacing = true;
        }
    }
    return ascii;
}

// Changed only as far as the rules need: other characters become "_", a name that does not
// start with a letter, or is reserved, gets the lead-in, and only a name longer than GA4 takes
// is cut and gets a short hash of the original, so that long names that share a beginning stay
// apart. Names that differ only in what the rules take out meet in one name, as their category
// is still in ts_category.
QString rewritten(const QString &name, bool reserved(const QString &))
{
    QString base = asciiName(name);
    if (base.isEmpty() || !isAsciiLetter(base.at(0).unicode()) || reserved(base))
        base.prepend(leadIn);
    if (base.size() <= Ga4Names::maxNameLength)
        return base;
    base.truncate(Ga4Names::maxNameLength - suffixLength);
    const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256);
    return base + QLatin1Char('_') + QString::fromLatin1(digest.left(4).toHex());
}

bool reservedEventPrefix(const QString &name)
{
    return startsWithAny(reservedEventPrefixes, name);
}

bool reservedParameterPrefix(const QString &name)
{
    return startsWithAny(reservedParameterPrefixes, name);
}

bool reservedEvent(const QString &name)
{
    return contains(reservedEventNames, name) || reservedEventPrefix(name);
}

bool reservedParameter(const QString &name)
{
    return contains(reservedParameterNames, name) || reservedParameterPrefix(name);
}

} // namespace

QString Ga4Names::eventName(const QString &name)
{
    if (followsCharacterRules(name) && !reservedEvent(name))
        return name;
    return rewritten(name, reservedEvent);
}

QString Ga4Names::parameterName(const QString &name)
{
    if (followsCharacterRules(name) && !reservedParameter(name))
        return name;
    return rewritten(name, reservedParameter);
}

QString Ga4Names::value(const QString &value)
{
    if (value.size() <= maxValueLength)
        return value;
    const bool splitsPair = value.at(maxValueLength - 1).isHighSurrogate();
    return value.left(splitsPair ? maxValueLength - 1 : maxValueLength);
}

} // namespace Ambervane
