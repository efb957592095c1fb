#ifndef GA4PARAMETERS_H
#define GA4PARAMETERS_H

// The names in the GA4 query the Google dealer writes: the dealer writes them, the transport
// reads and ranks them, and kivhost writes its sample hits with them. A name without its
// prefix, as the transport reads it; in the query every event parameter carries eventPrefix
// ("&ep.ts_category=...").
namespace KivGa4Parameters {

// Not event parameters: the measurement id and the event name.
inline constexpr char trackingId[] = "tid";
inline constexpr char eventName[] = "en";

inline constexpr char eventPrefix[] = "ep.";

inline constexpr char productName[] = "ts_productname";
inline constexpr char productVersion[] = "ts_productversion";
inline constexpr char category[] = "ts_category";
inline constexpr char action[] = "ts_action";
// Followed by the label's number, counted from 1: "ts_label1".
inline constexpr char labelPrefix[] = "ts_label";
inline constexpr char keyPoint[] = "key_point";
inline constexpr char coreFuncName[] = "core_func_name";
inline constexpr char funcStep[] = "func_step";
// The GA3 form of a custom dimension in the report's dimension text ("&cd1=..."), which the
// query carries as an event parameter ("&ep.cd1=...").
inline constexpr char customDimension[] = "cd";

// The parameters an event keeps first when it has too many: the product and the event's
// category and action, then what says where in a function the user is.
inline constexpr const char *productParameters[] = {productName, productVersion, category, action};
inline constexpr const char *functionParameters[] = {keyPoint, coreFuncName, funcStep};

} // namespace KivGa4Parameters

#endif // GA4PARAMETERS_H
