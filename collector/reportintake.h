#ifndef REPORTINTAKE_H
#define REPORTINTAKE_H

// Turns a report as it arrived into the row to store, or says why it is refused: the headers
// (key, made-at time, client id, User-Agent), the document, the product allow-list, and the
// personal-field rules (e-mail and phone dropped, only whether an account was given kept; the
// cross-end id as a keyed hash), unless the policy keeps them.

#include "eventrow.h"
#include "incomingreport.h"
#include "intakepolicy.h"
#include "keyedhash.h"
#include "rejection.h"

class ReportIntake
{
public:
    // How far ahead of its receipt a report may say it was made.
    static constexpr qint64 maxAheadMs = 86400000;
    static constexpr int maxKeyLength = 128;
    static constexpr int maxClientIdLength = 64;

    explicit ReportIntake(const IntakePolicy &policy);

    bool take(const IncomingReport &report, EventRow *row, Rejection *why) const;

    // The first UTC day still kept on the day of now: older days are refused and deleted.
    qint64 firstKeptDay(qint64 nowMs) const;
    const IntakePolicy &policy() const { return rules; }

private:
    IntakePolicy rules;
    KeyedHash hash;
};

#endif // REPORTINTAKE_H
