/*
 * Loads libpq at run time and fills a table with its functions, all or nothing: a caller gets
 * either a table with every entry set or null with a message.
 */
#include "records/pq_library.h"

#include "records/system.h"

namespace {

// Function is deduced from the slot, so each pointer is cast to the type of its own member.
template <typename Function>
bool take(void* handle, const char* name, Function* slot, const char** missing) {
    *slot = reinterpret_cast<Function>(pq_library_symbol(handle, name));
    if (!*slot) {
        *missing = name;
    }
    return *slot != nullptr;
}

}  // namespace

std::unique_ptr<PqLibrary> PqLibrary::load(const char* file, std::string* error) {
    void* handle = open_pq_library(file, error);
    if (!handle) {
        return nullptr;
    }
    // The table owns the handle from here, so the early return below closes it through the
    // destructor.
    std::unique_ptr<PqLibrary> library(new PqLibrary(handle));
    // The name written once: the symbol looked up is the member it fills.
    const char* missing = nullptr;
#define VXT7_TAKE(function) take(handle, #function, &library->function, &missing)
    // The chain stops at the first absent symbol, so missing names that one and no later lookup
    // replaces the loader's error.
    bool complete = VXT7_TAKE(PQconninfoParse) && VXT7_TAKE(PQconninfoFree) && VXT7_TAKE(PQfreemem) &&
                    VXT7_TAKE(PQconnectStartParams) &&
                    VXT7_TAKE(PQconnectPoll) && VXT7_TAKE(PQfinish) && VXT7_TAKE(PQstatus) &&
                    VXT7_TAKE(PQerrorMessage) && VXT7_TAKE(PQsetnonblocking) && VXT7_TAKE(PQsocket) &&
                    VXT7_TAKE(PQsendQueryParams) && VXT7_TAKE(PQflush) && VXT7_TAKE(PQconsumeInput) &&
                    VXT7_TAKE(PQisBusy) && VXT7_TAKE(PQgetResult) && VXT7_TAKE(PQresultStatus) &&
                    VXT7_TAKE(PQresultErrorMessage) && VXT7_TAKE(PQntuples) && VXT7_TAKE(PQgetvalue) &&
                    VXT7_TAKE(PQgetlength) && VXT7_TAKE(PQgetisnull) && VXT7_TAKE(PQclear) &&
                    VXT7_TAKE(PQsetNoticeProcessor);
#undef VXT7_TAKE
    if (!complete) {
        *error = pq_library_missing(missing);
        return nullptr;
    }
    return library;
}

PqLibrary::~PqLibrary() {
    close_pq_library(handle_);
}
