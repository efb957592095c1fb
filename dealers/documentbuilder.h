#ifndef DOCUMENTBUILDER_H
#define DOCUMENTBUILDER_H

#include "kivinterface.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QVector>

// Makes the own dealer's JSON documents. A QJsonObject::insert costs about as much as writing
// the value out again, and most of a document is the same from one report to the next: the
// part made of the dealer's state, the product and the user, and the keys of "actions" for
// each number of labels seen, are kept as built, and only the values that change are put in.
// The documents are the same as if every one were built afresh.
class DocumentBuilder
{
public:
    // What the document takes from the dealer besides the report.
    struct ReportState
    {
        bool isNew = true;
        QString brand;
        QString model;
        QString crossEndId;
        // Any value: a kind but the known ones (KivEntryKind) gives no "entry".
        KivEntryKind entryKind = KivEntryIcon;
    };

    // Every input of the part of a document that is kept from one report to the next. That
    // part is built from this alone, and built again whenever the next report's key differs.
    // No member has a default value, so that an of() that leaves one out is a compiler warning.
    struct CommonKey
    {
        bool isNew;
        QString brand;
        QString model;
        QString crossEndId;
        QString productName;
        QString productVersion;
        QString account;
        QString pid;
        bool isVip;
        bool isLogin;

        static CommonKey of(const KivBag &report, const ReportState &state);
        bool operator==(const CommonKey &other) const;
        bool operator!=(const CommonKey &other) const { return !(*this == other); }
    };

    // The compact JSON document of a report, as UTF-8. "entry" is added when includeEntry is
    // set and the entry kind is one of the known ones.
    QByteArray build(const KivBag &report, const ReportState &state, bool includeEntry);

private:
    // Every key of "actions" for a number of labels, each value null, and where each is.
    struct ActionsLayout
    {
        QJsonObject actions;
        int typeSlot = 0;
        int categorySlot = 0;
        int actionSlot = 0;
        int keyPointSlot = 0;
        int coreFuncSlot = 0;
        int funcStepSlot = 0;
        QVector<int> labelSlots;
    };

    void buildCommon(CommonKey key);
    static ActionsLayout actionsLayout(int labelCount);

    // Everything but "entry", with "actions" empty, and what it was built from.
    QJsonObject common;
    int actionsSlot = -1;
    CommonKey commonKey{};

    QHash<int, ActionsLayout> layouts;
};

#endif // DOCUMENTBUILDER_H
