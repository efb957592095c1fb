/*
 * Stands in for the built plugin: calls that report something are appended to one list in the
 * order they arrive, while the consent and the sent record are plain fields that a test sets
 * beforehand and reads afterwards. init(), flush() and the consent calls add no entry to that
 * list.
 */
#ifndef FAKEPLUGIN_H
#define FAKEPLUGIN_H

#include "kivcontrol.h"
#include "kivinterface.h"

#include <QVector>

// A plugin object of the widgets' tests: both interfaces, every call recorded, answers as set.
class FakePlugin : public KivInterface, public KivControl
{
    Q_OBJECT
    Q_INTERFACES(KivInterface KivControl)
    Q_CLASSINFO("KivControlRevision", "2")
public:
    struct Call
    {
        enum Kind { Report, CoreStart, CoreEnd, Special, TrackId } kind;
        KivBag record;
        bool sync = false;
    };

    QString getVersion() override { return QStringLiteral("1.1.0.0"); }
    void reportSpecial(const QMap<QString, QVariant> &) override
    {
        // The arguments are dropped: the entry shows that the call came, with an empty bag.
        calls.append({Call::Special, {}, false});
    }
    int init(const QString &, const QString &, const QString &, const QString &, const QUrl &,
             const QUrl &) override
    {
        return KivEntryIcon;
    }
    void coreFuncFlag(KivBag record, bool start) override
    {
        calls.append({start ? Call::CoreStart : Call::CoreEnd, record, false});
    }
    void dataReport(KivBag record, bool sync) override
    {
        calls.append({Call::Report, record, sync});
    }
    void setTrackId(const QString &) override { calls.append({Call::TrackId, {}, false}); }

    bool setConsent(KivConsent consent) override
    {
        // Changes even when keeps is false, so a test can have an answer that applies now but is
        // not kept.
        current = consent;
        return keeps;
    }
    KivConsent consent() override { return current; }
    bool flush(int) override { return true; }
    KivSentRecord sentRecord() override { return record; }
    bool eraseSentRecord() override
    {
        // Only the payloads go; kept stays as the test set it and doubles as the answer.
        record.payloads.clear();
        return record.kept;
    }

    QVector<Call> calls;
    KivConsent current = KivConsent::Unknown;
    bool keeps = true; // what setConsent() answers
    KivSentRecord record;
};

#endif // FAKEPLUGIN_H
