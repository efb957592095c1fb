#ifndef EXPORTOBJ_H
#define EXPORTOBJ_H

// The entry points of the Ambervane event transport library, as the dealers use them.
//
// The library is linked by name at load time (libAmbervane.so, Ambervane.dll). An ExportObj
// is obtained with CreateExportObj() and handed back with DestroyExportObj() (exportobjptr.h
// holds one so); it is never deleted through this declaration, so it has no virtual destructor
// and its table of virtual operations is exactly the operations below, in this order.
//
// Every string is NUL-terminated UTF-8, owned by the caller and valid only during the call.
// Every send answers 0 for success and any other value for failure.

#if defined(_WIN32)
#    if defined(AMBERVANE_BUILDING_LIBRARY)
#        define AMBERVANE_EXPORT __declspec(dllexport)
#    else
#        define AMBERVANE_EXPORT __declspec(dllimport)
#    endif
#else
#    define AMBERVANE_EXPORT __attribute__((visibility("default")))
#endif

class ExportObj
{
public:
    // Reserved operations: part of the object's layout, never called by the plugin.
    virtual int reserved0() = 0;
    virtual int reserved1() = 0;
    virtual int reserved2() = 0;
    virtual int reserved3() = 0;
    virtual int reserved4() = 0;
    virtual int reserved5() = 0;
    virtual int reserved6() = 0;
    virtual int reserved7() = 0;
    virtual int reserved8() = 0;
    virtual int reserved9() = 0;

    virtual int sendGa3Event(const char *trackingId, const char *productName,
                             const char *productVersion, const char *category, const char *action,
                             const char *label, const char *dimension) = 0;
    virtual int sendReportJson(const char *json) = 0;
    virtual int sendGa4Hit(const char *query) = 0;

protected:
    // Released through DestroyExportObj() only.
    ~ExportObj() = default;
};

// What callers build for an operation, checked against it at compile time.
namespace ExportObjParameters {
// How many parameters the operation takes.
template<typename... Parameters>
constexpr int count(int (ExportObj::*)(Parameters...))
{
    return int(sizeof...(Parameters));
}
} // namespace ExportObjParameters

extern "C" {
AMBERVANE_EXPORT ExportObj *CreateExportObj();
AMBERVANE_EXPORT void DestroyExportObj(ExportObj *object);
}

#endif // EXPORTOBJ_H
