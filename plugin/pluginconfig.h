#ifndef PLUGINCONFIG_H
#define PLUGINCONFIG_H

#include "kivcontrol.h"

#include <QString>

// What an application that ships the plugin may set beside it: kiv.conf, an INI file in the
// plugin's folder, read once a process. Its one key so far, consent_default = granted |
// unknown, says what the consent is before the user has been asked (granted unless it says
// otherwise, as before the key existed). KIV_CONSENT_DEFAULT, set and not empty, overrides it.
//
// The file is used only when it is a regular file of at most 64 KiB, owned by the user or
// root and writable by neither group nor others, in a folder of the same kind: a file others
// could write changes nothing. Nothing is opened blocking.
namespace KivPluginConfig {

constexpr const char fileName[] = "kiv.conf";
constexpr const char consentDefaultKey[] = "consent_default";
constexpr const char consentDefaultVariable[] = "KIV_CONSENT_DEFAULT";

// "granted" or "unknown" (any case, spaces around); anything else gives *valid false and
// Granted.
KivConsent consentDefaultFromText(const QString &text, bool *valid);

// The consent before the user is asked, from the environment or the file beside the plugin.
KivConsent consentDefault();
// The same from the file at path (for the tests).
KivConsent consentDefaultFrom(const QString &path);

} // namespace KivPluginConfig

#endif // PLUGINCONFIG_H
