#ifndef SETTINGNAMES_H
#define SETTINGNAMES_H

namespace Ambervane::SettingNames {

// Every setting of the transport, by its environment variable. The configuration file's key
// for each is the name without the prefix, in lower case (see ConfigSource::keyFor()).
inline constexpr char configFile[] = "AMBERVANE_CONFIG"; // no file key: it names the file
inline constexpr char journal[] = "AMBERVANE_JOURNAL";
inline constexpr char journalMaxBytes[] = "AMBERVANE_JOURNAL_MAX_BYTES";
inline constexpr char ga3Url[] = "AMBERVANE_GA3_URL";
inline constexpr char ga4Url[] = "AMBERVANE_GA4_URL";
inline constexpr char reportUrl[] = "AMBERVANE_REPORT_URL";
inline constexpr char ga4ApiSecret[] = "AMBERVANE_GA4_API_SECRET";
inline constexpr char ga4Validate[] = "AMBERVANE_GA4_VALIDATE";
inline constexpr char connectTimeoutMs[] = "AMBERVANE_CONNECT_TIMEOUT_MS";
inline constexpr char timeoutMs[] = "AMBERVANE_TIMEOUT_MS";
inline constexpr char outbox[] = "AMBERVANE_OUTBOX";
inline constexpr char outboxMaxEntries[] = "AMBERVANE_OUTBOX_MAX_ENTRIES";
inline constexpr char outboxMaxBytes[] = "AMBERVANE_OUTBOX_MAX_BYTES";
inline constexpr char flushMs[] = "AMBERVANE_FLUSH_MS";
inline constexpr char sharedOutbox[] = "AMBERVANE_SHARED_OUTBOX";
inline constexpr char orphanGraceS[] = "AMBERVANE_ORPHAN_GRACE_S";
inline constexpr char laneRequests[] = "AMBERVANE_LANE_REQUESTS";
inline constexpr char sentRecordEntries[] = "AMBERVANE_SENT_RECORD_ENTRIES";
inline constexpr char sentRecordDays[] = "AMBERVANE_SENT_RECORD_DAYS";

// The settings a configuration file may hold.
inline constexpr const char *fileSettings[] = {
    journal,          journalMaxBytes,   ga3Url,           reportUrl,    ga4Url,
    ga4ApiSecret,     ga4Validate,       connectTimeoutMs, timeoutMs,    outbox,
    outboxMaxEntries, outboxMaxBytes,    flushMs,          sharedOutbox, orphanGraceS,
    laneRequests,     sentRecordEntries, sentRecordDays,
};

} // namespace Ambervane::SettingNames

#endif // SETTINGNAMES_H
