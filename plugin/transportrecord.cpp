/*
 * Looks up the transport's optional record functions at run time and calls them through typed
 * pointers. transportSymbol() starts from the address of CreateExportObj(), finds the module
 * holding it and asks that module for the name. read() and erase() take a null result as a
 * transport that keeps no record.
 */
#include "transportrecord.h"

#include "sentrecordexports.h"

#if defined(Q_OS_WIN)
#    include <windows.h>
#else
#    include <dlfcn.h>
#endif

namespace {

// The address of an entry point of the library that CreateExportObj() comes from, or null.
void *transportSymbol(const char *name)
{
    void *const create = reinterpret_cast<void *>(&CreateExportObj);
#if defined(Q_OS_WIN)
    // The handle is borrowed: UNCHANGED_REFCOUNT takes no reference, so no FreeLibrary() has to
    // follow.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                                | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(create), &module))
        return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(module, name));
#else
    Dl_info info;
    if (::dladdr(create, &info) == 0 || !info.dli_fname)
        return nullptr;
    // Loaded already, as the plugin's own dependency: RTLD_NOLOAD loads nothing new.
    void *library = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return nullptr;
    void *symbol = ::dlsym(library, name);
    // The plugin's own reference keeps the library loaded.
    ::dlclose(library);
    return symbol;
#endif
}

// The visitor that read() passes on; context is its payload list. The strings are copied into
// QStrings, so the list does not depend on the transport's buffers.
void collect(void *context, const char *sentAt, const char *operation, const char *destination,
             const char *body)
{
    KivSentPayload payload;
    payload.sentAt = QDateTime::fromString(QString::fromUtf8(sentAt), Qt::ISODateWithMs).toUTC();
    payload.operation = QString::fromUtf8(operation);
    payload.destination = QString::fromUtf8(destination);
    payload.body = QString::fromUtf8(body);
    static_cast<QList<KivSentPayload> *>(context)->append(payload);
}

} // namespace

namespace KivTransportRecord {

KivSentRecord read()
{
    KivSentRecord record;
    const auto visit =
        reinterpret_cast<AmbervaneVisitSentFunction>(transportSymbol(AmbervaneVisitSentName));
    if (!visit)
        return record;
    // A negative result means not kept, though payloads collected up to then stay in the record.
    record.kept = visit(collect, &record.payloads) >= 0;
    return record;
}

bool erase()
{
    const auto erase =
        reinterpret_cast<AmbervaneEraseSentFunction>(transportSymbol(AmbervaneEraseSentName));
    // The local pointer hides this function's name, so the call goes to the transport and does not
    // recurse.
    return erase && erase() == 0;
}

} // namespace KivTransportRecord
