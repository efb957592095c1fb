/*
 * Reads the journal line by line and passes each report line on as an IncomingReport. Each line
 * that is not blank is counted once, as unreadable, as another operation's or as a report. The
 * body and the made-at time come from the record, the key from the line's bytes; the client id and
 * the time of receipt are the caller's and the same for all reports.
 */
#include "journalimport.h"

#include "journalfields.h"
#include "kivnames.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace {

// The namespace of the keys of imported lines.
const QUuid importNamespace(QStringLiteral("{6f1f4d1e-2b8a-4c61-9a57-3f0c9e5d2b70}"));

} // namespace

// The same bytes under the same namespace always give the same key. Changing the namespace would
// give lines already imported new keys, and a second import would no longer find them as copies.
QByteArray JournalImport::keyOf(const QByteArray &line)
{
    return QUuid::createUuidV5(importNamespace, line).toByteArray(QUuid::WithoutBraces);
}

// 64 bytes are enough for a UUID, which takes 36 characters or 38 with braces. A missing,
// unreadable or malformed file gives an empty id.
QByteArray JournalImport::clientIdBeside(const QString &journalPath)
{
    QFile file(QFileInfo(journalPath).absolutePath() + QStringLiteral("/client_id"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QUuid id = QUuid::fromString(QLatin1String(file.read(64).trimmed()));
    return id.isNull() ? QByteArray() : id.toByteArray(QUuid::WithoutBraces);
}

bool JournalImport::read(const QString &path, const QByteArray &clientId, qint64 nowMs,
                         const std::function<void(const IncomingReport &)> &take, Tally *tally,
                         QString *error)
{
    *tally = Tally();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the journal %1: %2").arg(path, file.errorString());
        return false;
    }
    const QLatin1String reportOperation(KivNames::reportJson);
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        // Cut off before the key is made, so a last line without a newline keeps its key once more
        // lines follow it.
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        const QJsonObject record = document.object();
        const QJsonValue operation =
            record.value(QLatin1String(Ambervane::JournalFields::operation));
        // A line that does not parse gives an empty object, so looking up the operation before
        // this check does no harm.
        if (!document.isObject() || !operation.isString()) {
            ++tally->unreadable;
            continue;
        }
        if (operation.toString() != reportOperation) {
            ++tally->otherLines;
            continue;
        }
        ++tally->reports;
        IncomingReport report;
        report.body =
            record.value(QLatin1String(Ambervane::JournalFields::json)).toString().toUtf8();
        report.madeAt =
            record.value(QLatin1String(Ambervane::JournalFields::time)).toString().toLatin1();
        // Made from the whole line, not the document alone, so equal documents journalled at
        // different times stay separate reports.
        report.idempotencyKey = keyOf(line);
        report.clientId = clientId;
        report.receivedAtMs = nowMs;
        take(report);
    }
    return true;
}
