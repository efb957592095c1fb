#ifndef REPORTDOCUMENT_H
#define REPORTDOCUMENT_H

// Reads the own dealer's JSON document: checks that it is what the dealer makes (an object
// with "product", "product_version" and "actions", each known member of its type) and puts
// its values into a row. The personal values are put in as given; ReportIntake decides what
// is kept of them.

#include "eventrow.h"
#include "rejection.h"

#include <QByteArray>

class ReportDocument
{
public:
    // Most labels a document may carry (event_label1 ... event_label256).
    static constexpr int maxLabels = 256;

    // Fills the document's fields of row; on a document that is not acceptable, says why.
    static bool read(const QByteArray &body, EventRow *row, Rejection *why);
};

#endif // REPORTDOCUMENT_H
