// Records and dealer state to the own backend's JSON document, as one dealer makes them: a run
// of reports through one builder, each a change of the one before, so that the builder's kept
// parts are used and replaced. Every document is the reference document to the byte, always
// parses, and every field reads back as it went in.

#include "documentbuilder.h"
#include "fuzzinput.h"
#include "referencedocument.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

using ReportState = DocumentBuilder::ReportState;

// Reports in one run at most, so that an input takes a bounded time.
constexpr int maxReports = 64;

// A string as QJsonDocument's reader gives it back: whole, except that a U+FEFF at its very
// start may be taken for a byte order mark and dropped (when the string holds no escape). The
// document itself keeps it.
bool same(const QJsonValue &value, const QString &text)
{
    if (!value.isString())
        return false;
    const QString read = value.toString();
    return read == text || (text.startsWith(QChar(0xfeff)) && read == text.mid(1));
}

bool textOrNull(const QJsonValue &value, const QString &text)
{
    return text.isEmpty() ? value.isNull() : same(value, text);
}

KivEntryKind entryKind(FuzzedDataProvider &in)
{
    return KivEntryKind(in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-1, 3)
                                         : in.ConsumeIntegral<int>());
}

// One thing of the report or of the dealer's state made anew, or the whole report.
void change(FuzzedDataProvider &in, KivBag &r, ReportState &state, bool &includeEntry)
{
    switch (in.ConsumeIntegralInRange<int>(0, 18)) {
    case 0:
        state.isNew = !state.isNew;
        break;
    case 1:
        state.brand = FuzzInput::text(in);
        break;
    case 2:
        state.model = FuzzInput::text(in);
        break;
    case 3:
        state.crossEndId = FuzzInput::text(in);
        break;
    case 4:
        state.entryKind = entryKind(in);
        break;
    case 5:
        includeEntry = !includeEntry;
        break;
    case 6:
        r.productName = FuzzInput::text(in);
        break;
    case 7:
        r.productVersion = FuzzInput::text(in);
        break;
    case 8:
        r.account = FuzzInput::text(in);
        break;
    case 9:
        r.pid = FuzzInput::text(in);
        break;
    case 10:
        r.isVip = !r.isVip;
        break;
    case 11:
        r.isLogin = !r.isLogin;
        break;
    case 12:
        r.eventType = FuzzInput::text(in);
        break;
    case 13:
        r.category = FuzzInput::text(in);
        break;
    case 14:
        r.action = FuzzInput::text(in);
        break;
    case 15:
        r.keyPoint = FuzzInput::text(in);
        r.coreFuncName = FuzzInput::text(in);
        r.funcStep = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int>();
        break;
    case 16:
        r.labels = FuzzInput::labels(in);
        break;
    case 17:
        if (!r.labels.isEmpty())
            r.labels[in.ConsumeIntegralInRange<int>(0, r.labels.size() - 1)] = FuzzInput::text(in);
        break;
    default:
        r = FuzzInput::record(in);
        break;
    }
}

void check(DocumentBuilder &builder, const KivBag &r, const ReportState &state, bool includeEntry)
{
    const QByteArray json = builder.build(r, state, includeEntry);
    FUZZ_CHECK(json == ReferenceDocument::json(r, state, includeEntry));
    FUZZ_CHECK(json.indexOf('\0') < 0);
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(json, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && parsed.isObject());
    const QJsonObject document = parsed.object();

    const bool entry = includeEntry && state.entryKind >= 0 && state.entryKind < 3;
    FUZZ_CHECK(document.size() == 13 + (entry ? 1 : 0));
    if (entry) {
        static const char *const names[] = {"icon", "install", "update"};
        FUZZ_CHECK(document.value("entry").toString() == QLatin1String(names[state.entryKind]));
    }
    FUZZ_CHECK(document.value("is_new").toInt(-1) == (state.isNew ? 1 : 0));
    FUZZ_CHECK(same(document.value("brand"), state.brand));
    FUZZ_CHECK(same(document.value("model"), state.model));
    FUZZ_CHECK(same(document.value("cross_end_id"), state.crossEndId));
    FUZZ_CHECK(same(document.value("product"), r.productName));
    FUZZ_CHECK(same(document.value("product_version"), r.productVersion));
    FUZZ_CHECK(same(document.value("pid"), r.pid));
    FUZZ_CHECK(document.value("is_vip").toInt(-1) == (r.isVip ? 1 : 0));
    FUZZ_CHECK(document.value("is_login").toInt(-1) == (r.isLogin ? 1 : 0));
    FUZZ_CHECK(document.value("source_type").toString() == QLatin1String("product"));
    const bool email = r.account.contains(QLatin1Char('@'));
    FUZZ_CHECK(same(document.value("email"), email ? r.account : QString()));
    FUZZ_CHECK(same(document.value("phone"), email ? QString() : r.account));

    const QJsonObject actions = document.value("actions").toObject();
    FUZZ_CHECK(actions.size() == 6 + r.labels.size());
    FUZZ_CHECK(same(actions.value("event_type"), r.eventType));
    FUZZ_CHECK(same(actions.value("event_category"), r.category));
    FUZZ_CHECK(same(actions.value("event_action"), r.action));
    FUZZ_CHECK(textOrNull(actions.value("key_point"), r.keyPoint));
    FUZZ_CHECK(textOrNull(actions.value("core_func_name"), r.coreFuncName));
    const QJsonValue step = actions.value("func_step");
    FUZZ_CHECK(r.funcStep == 0 ? step.isNull() : step.toDouble() == double(r.funcStep));
    for (int i = 0; i < r.labels.size(); ++i) {
        const QJsonValue label = actions.value(QStringLiteral("event_label%1").arg(i + 1));
        FUZZ_CHECK(same(label, r.labels.at(i)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    ReportState state;
    state.isNew = in.ConsumeBool();
    state.brand = FuzzInput::text(in);
    state.model = FuzzInput::text(in);
    state.crossEndId = FuzzInput::text(in);
    state.entryKind = entryKind(in);
    bool includeEntry = in.ConsumeBool();
    KivBag r = FuzzInput::record(in);

    DocumentBuilder builder;
    check(builder, r, state, includeEntry);
    for (int report = 1; report < maxReports && in.remaining_bytes() > 0; ++report) {
        change(in, r, state, includeEntry);
        check(builder, r, state, includeEntry);
    }
    return 0;
}
