#include "records/pq_library.h"

#include <dlfcn.h>

namespace {

constexpr const char* kNeedLibpq = "PostgreSQL targets need libpq (Debian package libpq5): ";

std::string load_error() {
    const char* cause = dlerror();
    return std::string(kNeedLibpq) + (cause ? cause : "unknown error");
}

template <typename Function>
bool take(void* handle, const char* name, Function* slot) {
    *slot = reinterpret_cast<Function>(dlsym(handle, name));
    return *slot != nullptr;
}

}  // namespace

std::unique_ptr<PqLibrary> PqLibrary::load(const char* file, std::string* error) {
    // Once mapped, libpq stays: unloading it unloads the Kerberos, LDAP and GnuTLS libraries it
    // brought, which leak what they allocated at start-up (150 bytes by LeakSanitizer's count)
    // and take about 4 ms to load again; a delivery that retries or a dashboard that reads
    // again would pay both each time. dlclose then only counts the handle down.
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        *error = load_error();
        return nullptr;
    }
    std::unique_ptr<PqLibrary> library(new PqLibrary(handle));
    // The name written once: the symbol looked up is the member it fills.
#define VXT7_TAKE(function) take(handle, #function, &library->function)
    bool complete = VXT7_TAKE(PQconninfoParse) && VXT7_TAKE(PQconninfoFree) && VXT7_TAKE(PQfreemem) &&
                    VXT7_TAKE(PQconnectdbParams) && VXT7_TAKE(PQfinish) && VXT7_TAKE(PQstatus) &&
                    VXT7_TAKE(PQerrorMessage) && VXT7_TAKE(PQsetnonblocking) && VXT7_TAKE(PQsocket) &&
                    VXT7_TAKE(PQsendQueryParams) && VXT7_TAKE(PQflush) && VXT7_TAKE(PQconsumeInput) &&
                    VXT7_TAKE(PQisBusy) && VXT7_TAKE(PQgetResult) && VXT7_TAKE(PQresultStatus) &&
                    VXT7_TAKE(PQresultErrorMessage) && VXT7_TAKE(PQntuples) && VXT7_TAKE(PQgetvalue) &&
                    VXT7_TAKE(PQgetlength) && VXT7_TAKE(PQgetisnull) && VXT7_TAKE(PQclear) &&
                    VXT7_TAKE(PQsetNoticeProcessor);
#undef VXT7_TAKE
    if (!complete) {
        *error = load_error();
        return nullptr;
    }
    return library;
}

PqLibrary::~PqLibrary() {
    dlclose(handle_);
}
