// Random bytes for record ids from the system's generator (ADVAPI32's RtlGenRandom).
#include <windows.h>
#include <ntsecapi.h>

#include "records/uuid_v7.h"

bool system_random_bytes(std::uint8_t* bytes, std::size_t count, std::string* error) {
    if (!RtlGenRandom(bytes, static_cast<ULONG>(count))) {
        *error = "no random bytes for a record id";
        return false;
    }
    return true;
}
