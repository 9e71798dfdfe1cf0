// libpq, opened only when a PostgreSQL target needs it: a run that records to SQLite, or to
// nothing, never maps it and the two dozen libraries it brings (TLS, Kerberos, LDAP, SASL).
// Each user holds its own table; dlopen counts the handles, and the first one keeps libpq
// mapped for the rest of the process, so another one is cheap.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

class PqLibrary {
public:
    // Opens `file` (the soname: see kPqLibraryName) and takes the functions below. Null with a
    // message that says what to install when it is missing or lacks one of them.
    static std::unique_ptr<PqLibrary> load(const char* file, std::string* error);
    // Closes the handle: every PGconn, PGresult and option array from it must be freed first.
    // libpq itself stays mapped (see load).
    ~PqLibrary();
    PqLibrary(const PqLibrary&) = delete;
    PqLibrary& operator=(const PqLibrary&) = delete;

    decltype(&::PQconninfoParse) PQconninfoParse = nullptr;
    decltype(&::PQconninfoFree) PQconninfoFree = nullptr;
    decltype(&::PQfreemem) PQfreemem = nullptr;
    decltype(&::PQconnectStartParams) PQconnectStartParams = nullptr;
    decltype(&::PQconnectPoll) PQconnectPoll = nullptr;
    decltype(&::PQfinish) PQfinish = nullptr;
    decltype(&::PQstatus) PQstatus = nullptr;
    decltype(&::PQerrorMessage) PQerrorMessage = nullptr;
    decltype(&::PQsetnonblocking) PQsetnonblocking = nullptr;
    decltype(&::PQsocket) PQsocket = nullptr;
    decltype(&::PQsendQueryParams) PQsendQueryParams = nullptr;
    decltype(&::PQflush) PQflush = nullptr;
    decltype(&::PQconsumeInput) PQconsumeInput = nullptr;
    decltype(&::PQisBusy) PQisBusy = nullptr;
    decltype(&::PQgetResult) PQgetResult = nullptr;
    decltype(&::PQresultStatus) PQresultStatus = nullptr;
    decltype(&::PQresultErrorMessage) PQresultErrorMessage = nullptr;
    decltype(&::PQntuples) PQntuples = nullptr;
    decltype(&::PQgetvalue) PQgetvalue = nullptr;
    decltype(&::PQgetlength) PQgetlength = nullptr;
    decltype(&::PQgetisnull) PQgetisnull = nullptr;
    decltype(&::PQclear) PQclear = nullptr;
    decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor = nullptr;

private:
    explicit PqLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};
