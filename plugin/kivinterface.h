#ifndef KIVINTERFACE_H
#define KIVINTERFACE_H

// The public interface of the Kiv analytics plugin, the one header a host includes.
//
// A host loads the plugin with QPluginLoader, casts the instance with
// qobject_cast<KivInterface *>, calls init() once and then reports through dataReport(),
// coreFuncFlag() and reportSpecial(). init() and the destruction belong to the thread that
// owns the plugin object; the report calls may come from any thread. The layout of KivBag and the
// order of the virtual operations below are what a host is compiled against: they never change.

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

// One report. A plain value: copied field by field, every content valid.
struct KivBag
{
    QString ga3Tid; // tracking id of the GA3 property; no GA3 event when empty
    QString ga4Tid; // tracking id of the GA4 property; no GA4 hit when empty
    QString productName;
    QString productVersion;
    QString eventType;
    QString pid; // passed through to the own analytics backend
    QString account; // an e-mail address or a phone number
    bool isLogin = false;
    bool isVip = false;
    QString category;
    QString action;
    QStringList labels;
    QString dimension; // GA3 custom dimensions, "&cd1=...&cd2=..."
    QString keyPoint;
    int funcStep = 0;
    QString coreFuncName;
};

// How the product was entered in this run, as init() returns it.
enum KivEntryKind : int {
    KivEntryIcon = 0, // an ordinary start
    KivEntryInstall = 1, // the first start after installation
    KivEntryUpdate = 2, // the first start after the version went up
};

// The map of KivInterface::reportSpecial(): the keys it reads, each name as a host spells it.
// The text keys fill the report's fields of the same meaning; the two truth values choose
// where it goes.
namespace KivMapReport {
// The GA3 and the GA4 id joined by idSeparator, or a GA4 id alone.
constexpr char tid[] = "tid";
constexpr char idSeparator[] = "*Reveda*";
// True: the GA3 id of "tid" is used; else the report makes no GA3 event.
constexpr char sendGa3[] = "sendGa3";
constexpr char name[] = "name"; // the product name
constexpr char version[] = "version"; // the product version
constexpr char pid[] = "pid";
constexpr char category[] = "category";
constexpr char action[] = "action";
constexpr char label[] = "label"; // the one label
constexpr char dimension[] = "dimension";
constexpr char account[] = "account";
// True: the own analytics backend receives the report too.
constexpr char sendIt[] = "sendIt";
} // namespace KivMapReport

class KivInterface : public QObject
{
    Q_OBJECT
public:
    ~KivInterface() override = default;

    // The version of the plugin module itself, four parts ("major.minor.patch.tweak").
    virtual QString getVersion() = 0;

    // A report given as a map with the keys of KivMapReport; nothing of init() completes it.
    // Always delivered queued.
    virtual void reportSpecial(const QMap<QString, QVariant> &report) = 0;

    // Stores the defaults of every report, opens the install or update page when this is the
    // first start or the version went up, starts the dealers. Returns a KivEntryKind.
    virtual int init(const QString &ga3Tid, const QString &ga4Tid, const QString &productName,
                     const QString &productVersion, const QUrl &installUrl,
                     const QUrl &updateUrl) = 0;

    // The start (true) or the end (false) of a core function of the host.
    virtual void coreFuncFlag(KivBag record, bool start) = 0;

    // A report; with sync true it is delivered on the calling thread when the network is up
    // and that thread owns the plugin object, else queued like any other.
    virtual void dataReport(KivBag record, bool sync = false) = 0;

    // The user's cross-end id, sent with every own analytics report from then on. From another
    // thread it is carried over to the one that owns the plugin object.
    virtual void setTrackId(const QString &trackId) = 0;
};

#define KivInterface_iid "Plugin.PublicLibrary.Module.Kiv"
Q_DECLARE_INTERFACE(KivInterface, KivInterface_iid)

#endif // KIVINTERFACE_H
