/*
 * Turns a GA4 event into a stored request body, joins stored bodies into one request, and journals
 * what a validation server answers. next() works on text: storedText() slices the pieces out of a
 * body in the form storedBody() writes, and parsedText() first brings another form into that shape
 * through storedEvent(). The indexes next() returns refer to the entries handed in; an entry in
 * neither list was left out of this request.
 */
#include "ga4delivery.h"

#include "ambervanelogging.h"
#include "ga4batch.h"
#include "ga4endpoint.h"
#include "journalfields.h"
#include "operationnames.h"
#include "resultcode.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUuid>

namespace Ambervane {

namespace {

const QLatin1String clientIdKey(Ga4Batch::clientIdKey);
const QLatin1String eventsKey(Ga4Batch::eventsKey);
const QLatin1String timestampKey(Ga4Batch::timestampKey);
const QLatin1String messagesKey("validationMessages");

} // namespace

QByteArray Ga4Delivery::storedBody(const Ga4Event &event)
{
    return Ga4Batch::body({event});
}

// Writes to event only once every check has passed. The measurement id comes from the URL, because
// the body does not hold it.
bool Ga4Delivery::storedEvent(const QByteArray &url, const QByteArray &body, Ga4Event *event)
{
    const QJsonObject request = QJsonDocument::fromJson(body).object();
    const QJsonValue clientId = request.value(clientIdKey);
    const QJsonArray events = request.value(eventsKey).toArray();
    if (!clientId.isString() || clientId.toString().isEmpty() || events.size() != 1
        || !events.first().isObject())
        return false;
    QJsonObject object = events.first().toObject();
    // take() also removes the time from the object, so json holds the event without it and
    // Ga4Batch::body() puts it back.
    const QJsonValue timestamp = object.take(timestampKey);
    if (!timestamp.isDouble() || !object.value(QLatin1String("name")).isString())
        return false;
    event->measurementId = Ga4Endpoint::measurementId(QUrl::fromEncoded(url));
    event->clientId = clientId.toString().toUtf8();
    event->json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // Microseconds since the epoch stay far below 2^53, where doubles are exact.
    event->timestampMicros = qint64(timestamp.toDouble());
    // The stored body does not tell how many parameters were dropped.
    event->droppedParameters = 0;
    return true;
}

namespace {

// What a request's body needs of a stored entry, taken from its text as storedBody() wrote it
// ({"client_id":"…","events":[{…}],"timestamp_micros":…}), without a JSON parse: the client
// id, the event object's text (with its own timestamp) and the report's time, as text.
struct StoredText
{
    QByteArray clientId;
    QByteArray event;
    QByteArray timestamp;
    qint64 timestampMicros = 0;
};

// These pieces spell out the compact JSON of Ga4Batch::body(), sorted keys included. If a key
// changes there but not here, storedText() matches no body, and parsedText(), which ends in it,
// fails as well.
constexpr char clientPrefix[] = "{\"client_id\":\"";
constexpr char eventsInfix[] = "\",\"events\":[";
constexpr char timestampInfix[] = "],\"timestamp_micros\":";

// The object spans the whole text: braces balance only at its end, strings respected.
bool oneObject(const QByteArray &text)
{
    if (text.size() < 2 || text.front() != '{' || text.back() != '}')
        return false;
    // With {"a":1},{"b":2} the depth is back at 0 at the first closing brace, before the end, so
    // the text is refused; in a batch it would pass for two events.
    int depth = 0;
    bool inString = false;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (inString) {
            // Steps over the escaped character, so that an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0 && i != text.size() - 1)
            return false;
    }
    return depth == 0 && !inString;
}

// The contents of stored count only when this returns true: they are filled in before the last
// checks.
bool storedText(const QByteArray &body, StoredText *stored)
{
    if (!body.startsWith(clientPrefix) || !body.endsWith('}'))
        return false;
    const int idStart = int(sizeof clientPrefix - 1);
    const int idEnd = body.indexOf('"', idStart);
    // After a backslash the quote found may be an escaped one, so such an id is not sliced.
    if (idEnd <= idStart || body.mid(idStart, idEnd - idStart).contains('\\')
        || body.mid(idEnd, int(sizeof eventsInfix - 1)) != eventsInfix)
        return false;
    const int eventStart = idEnd + int(sizeof eventsInfix - 1);
    // The event has a timestamp of its own, which may also follow a list; searching from the end
    // finds the request's.
    const int eventEnd = body.lastIndexOf(timestampInfix);
    if (eventEnd <= eventStart)
        return false;
    const int timeStart = eventEnd + int(sizeof timestampInfix - 1);
    stored->timestamp = body.mid(timeStart, body.size() - 1 - timeStart);
    bool number = false;
    stored->timestampMicros = stored->timestamp.toLongLong(&number);
    stored->event = body.mid(eventStart, eventEnd - eventStart);
    stored->clientId = body.mid(idStart, idEnd - idStart);
    return number && !stored->clientId.isEmpty() && oneObject(stored->event)
        && stored->event.contains("\"name\":") && stored->event.contains("\"timestamp_micros\":");
}

// The same from an entry in any other form, through the JSON parse.
bool parsedText(const QByteArray &url, const QByteArray &body, StoredText *stored)
{
    Ga4Event event;
    if (!Ga4Delivery::storedEvent(url, body, &event))
        return false;
    // Writing the body afresh removes differences in spacing and key order, so the slicing can
    // work on it.
    const QByteArray one = Ga4Batch::body({event});
    return storedText(one, stored);
}

} // namespace

// The first entry sets the URL, the first readable one the client id; entries that differ are
// passed over. With fixed set, neither the event count nor the body size leaves an entry out.
Ga4Delivery::Request Ga4Delivery::next(const QVector<OutboxEntry> &entries, bool fixed)
{
    Request request;
    if (entries.isEmpty())
        return request;
    const QByteArray &url = entries.first().url;
    // What the body holds besides its events: the client id and the earliest time.
    constexpr int bodyFrame = int(sizeof clientPrefix + sizeof eventsInfix + sizeof timestampInfix);
    QVector<StoredText> picked;
    qint64 size = 0;
    int earliest = -1;
    for (int i = 0; i < entries.size() && (fixed || picked.size() < Ga4Batch::maxEvents); ++i) {
        const OutboxEntry &entry = entries.at(i);
        if (entry.url != url)
            continue;
        StoredText text;
        if (!storedText(entry.body, &text) && !parsedText(entry.url, entry.body, &text)) {
            request.damaged.append(i);
            continue;
        }
        if (!picked.isEmpty() && text.clientId != picked.first().clientId)
            continue;
        // The 20 has room for the sign and 19 digits of a qint64; a later event adds its text and
        // a comma. With bodyFrame 50, a 10-byte id and events of 300 bytes, size is 380 after the
        // first and 681 after the second.
        const qint64 grown = (picked.isEmpty() ? bodyFrame + text.clientId.size() + 20 : size + 1)
            + text.event.size();
        // The first event is taken whatever its size, so one that is over the limit alone still
        // makes a request. Later ones that do not fit are skipped without ending the loop, as a
        // smaller one may follow.
        if (!fixed && !picked.isEmpty() && grown > Ga4Batch::maxBodyBytes)
            continue;
        size = grown;
        // Runs before the append, so picked.size() is the index this entry is about to get.
        if (earliest < 0 || text.timestampMicros < picked.at(earliest).timestampMicros)
            earliest = picked.size();
        picked.append(text);
        request.picked.append(i);
    }
    if (picked.isEmpty())
        return request;
    QByteArray body;
    body.reserve(int(size) + 32);
    body += clientPrefix;
    body += picked.first().clientId;
    body += eventsInfix;
    for (int i = 0; i < picked.size(); ++i) {
        if (i > 0)
            body += ',';
        body += picked.at(i).event;
    }
    body += timestampInfix;
    body += picked.at(earliest).timestamp;
    body += '}';
    request.body = body;
    return request;
}

// One entry keeps its own id as the key. For several, the version 5 UUID is a hash of the ids, so
// the same ids in the same order give the same key again, and a retried batch can be recognised by
// it.
QByteArray Ga4Delivery::requestKey(const QVector<QByteArray> &ids)
{
    if (ids.isEmpty())
        return {};
    if (ids.size() == 1)
        return ids.first();
    QByteArray names;
    for (const QByteArray &id : ids)
        names += id + ' ';
    return QUuid::createUuidV5(QUuid(ids.first()), names).toByteArray(QUuid::WithoutBraces);
}

// An empty list is an answer too and returns true. On false, messages is left as it was.
bool Ga4Delivery::validationMessages(const QByteArray &answer, QJsonArray *messages)
{
    const QJsonDocument document = QJsonDocument::fromJson(answer);
    const QJsonValue list = document.object().value(messagesKey);
    if (!document.isObject() || !list.isArray())
        return false;
    *messages = list.toArray();
    return true;
}

Journal::Fields Ga4Delivery::validationRecord(const Answer &answer)
{
    Journal::Fields fields{{QLatin1String(JournalFields::url), answer.url},
                           {QLatin1String(JournalFields::status), QString::number(answer.status)},
                           {QLatin1String(JournalFields::events), QString::number(answer.events)}};
    QJsonArray messages;
    if (validationMessages(answer.body, &messages)) {
        fields.append({QLatin1String(JournalFields::validationMessages),
                       QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact))});
    } else {
        fields.append({QLatin1String(JournalFields::error),
                       QStringLiteral("the answer holds no validationMessages list")});
    }
    return fields;
}

int Ga4Delivery::journalAnswer(const QString &journalPath, const Answer &answer)
{
    QJsonArray messages;
    if (validationMessages(answer.body, &messages)) {
        // The log gets only the number of messages; their text goes into the journal record.
        qCWarning(ambervaneDelivery,
                  "%s: validation answer to %d events: HTTP %ld, validation messages: %d",
                  OperationNames::ga4Hit, answer.events, answer.status, int(messages.size()));
    } else {
        qCWarning(ambervaneDelivery,
                  "%s: the validation server answered HTTP %ld without validation messages",
                  OperationNames::ga4Hit, answer.status);
    }
    // The result of the append is returned as it is, after a failure has been logged.
    const int result = Journal(journalPath)
                           .append(Journal::line(QDateTime::currentDateTimeUtc(),
                                                 QLatin1String(OperationNames::ga4Validation),
                                                 validationRecord(answer)));
    if (result != Ok)
        qCWarning(ambervaneDelivery, "%s: a validation answer could not be journalled",
                  OperationNames::ga4Hit);
    return result;
}

} // namespace Ambervane
