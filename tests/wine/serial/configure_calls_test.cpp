// What configure_port hands to the system, seen by replacing the serial calls in
// this program's import table: the pty under Wine cannot carry every setting back.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "serial/serial_port.h"

namespace {

// Points this program's import of `function` at `replacement`; returns the old target.
void* replace_import(const char* function, void* replacement) {
    // A module handle is the address the image is loaded at, and the offsets in its headers count
    // from there. Passing nullptr picks the running program itself, so the import tables of loaded
    // DLLs stay untouched.
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleA(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
    // The descriptor list ends with a zeroed entry, recognised by its Name.
    for (; module->Name != 0; ++module) {
        // Two parallel arrays: the first still holds the import names, the second was overwritten
        // by the loader with the functions' addresses. The name found at an index in one tells
        // which slot to change in the other.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            auto* named = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(named->Name), function) != 0) {
                continue;
            }
            DWORD protection;
            // The loader may leave the table read-only, and writing to it would then fault. The
            // old protection is saved here and put back after the slot is changed.
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
            void* previous = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return previous;
        }
    }
    // Reached when the program does not import the function by name; SetUp turns this into a
    // failure.
    return nullptr;
}

// The driver as the replaced calls play it.
struct FakeDriver {
    // The results of the two reading calls; FALSE plays a driver that refuses.
    BOOL state_readable;
    BOOL timeouts_readable;
    DCB reported;
    COMMTIMEOUTS reported_timeouts;
    DCB written;
    COMMTIMEOUTS written_timeouts;
    DWORD written_mask;
    std::string calls;  // one letter per write: S state, T time-outs, M mask
};

// Global because the replaced functions have fixed signatures with no room for a context. SetUp
// resets it before each test.
FakeDriver driver;

// Fills the structure even when it reports failure, so the caller has to go by the return value.
BOOL WINAPI fake_get_state(HANDLE, DCB* dcb) {
    *dcb = driver.reported;
    return driver.state_readable;
}
BOOL WINAPI fake_get_timeouts(HANDLE, COMMTIMEOUTS* timeouts) {
    *timeouts = driver.reported_timeouts;
    return driver.timeouts_readable;
}
BOOL WINAPI fake_set_state(HANDLE, DCB* dcb) {
    driver.written = *dcb;
    driver.calls += 'S';
    return TRUE;
}
BOOL WINAPI fake_set_timeouts(HANDLE, COMMTIMEOUTS* timeouts) {
    driver.written_timeouts = *timeouts;
    driver.calls += 'T';
    return TRUE;
}
BOOL WINAPI fake_set_mask(HANDLE, DWORD mask) {
    driver.written_mask = mask;
    driver.calls += 'M';
    return TRUE;
}

// real holds the address to put back and stays null while nothing has been replaced.
struct Replacement {
    const char* function;
    void* fake;
    void* real;
};

// The casts to void* hide the types from the compiler, so each fake must match its system function
// in parameters and in WINAPI, or the call would corrupt the stack or registers.
Replacement replacements[] = {
    {"GetCommState", reinterpret_cast<void*>(fake_get_state), nullptr},
    {"GetCommTimeouts", reinterpret_cast<void*>(fake_get_timeouts), nullptr},
    {"SetCommState", reinterpret_cast<void*>(fake_set_state), nullptr},
    {"SetCommTimeouts", reinterpret_cast<void*>(fake_set_timeouts), nullptr},
    {"SetCommMask", reinterpret_cast<void*>(fake_set_mask), nullptr},
};

// The 32-bit word of DCB flags behind BaudRate.
constexpr std::size_t kFlagsOffset = offsetof(DCB, BaudRate) + sizeof(DWORD);

// Copies the bit-fields out as one number, so that reserved bits without a usable name can be
// compared too.
DWORD flag_word(const DCB& dcb) {
    DWORD flags;
    std::memcpy(&flags, reinterpret_cast<const char*>(&dcb) + kFlagsOffset, sizeof flags);
    return flags;
}

// The 0x5A fill gives the fields not set here a recognisable value, which shows whether they
// survive. Speed, byte size, parity and stop bits all differ from what the test expects to be
// written, so a setting left alone is noticed.
DCB reported_dcb(DWORD flags) {
    DCB dcb;
    std::memset(&dcb, 0x5A, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 9600;
    dcb.ByteSize = 7;
    dcb.Parity = ODDPARITY;
    dcb.StopBits = TWOSTOPBITS;
    std::memcpy(reinterpret_cast<char*>(&dcb) + kFlagsOffset, &flags, sizeof flags);
    return dcb;
}

class ConfigureCalls : public ::testing::Test {
protected:
    void SetUp() override {
        driver = FakeDriver{};
        driver.state_readable = TRUE;
        driver.timeouts_readable = TRUE;
        // Sevens match none of the expected time-outs, so a value merely passed through shows up.
        driver.reported_timeouts = COMMTIMEOUTS{7, 7, 7, 7, 7};
        for (Replacement& replacement : replacements) {
            replacement.real = replace_import(replacement.function, replacement.fake);
            // A failure here skips the test body, but TearDown still runs and puts back the
            // imports replaced so far.
            ASSERT_NE(replacement.real, nullptr) << replacement.function;
        }
    }
    void TearDown() override {
        for (Replacement& replacement : replacements) {
            if (replacement.real != nullptr) {
                replace_import(replacement.function, replacement.real);
            }
        }
    }

    // A made-up value; the fakes ignore their handle argument.
    PortHandle const port = reinterpret_cast<PortHandle>(0x1234);
};

// Bits 15 to 31 are reserved and must survive, while the lower 15 become 0x81, fBinary being bit 0
// and fTXContinueOnXoff bit 7. So 0x12345678 keeps 0x12340000 and becomes 0x12340081. The last
// case, 0x7F7E, has each of the lower 15 bits the wrong way round.
TEST_F(ConfigureCalls, WritesTheLineSettingsAndKeepsTheRest) {
    struct Case {
        DWORD reported_flags;
        DWORD written_flags;  // every flag off but fBinary and fTXContinueOnXoff; reserved bits kept
    };
    const Case cases[] = {
        {0xFFFFFFFF, 0xFFFF8081},
        {0x00000000, 0x00000081},
        {0x12345678, 0x12340081},
        {0x00007F7E, 0x00000081},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "reported flags 0x" << c.reported_flags);
        driver.reported = reported_dcb(c.reported_flags);
        driver.calls.clear();
        ASSERT_EQ(configure_port(port, kBaudRate, 20), 0);
        // Pins the order as well as the count: state, time-outs, mask, once each.
        EXPECT_EQ(driver.calls, "STM");

        const DCB& out = driver.written;
        EXPECT_EQ(out.BaudRate, 921600u);
        EXPECT_EQ(out.ByteSize, 8);
        EXPECT_EQ(out.Parity, EVENPARITY);
        EXPECT_EQ(out.StopBits, ONESTOPBIT);
        EXPECT_EQ(flag_word(out), c.written_flags);
        // Everything else as the driver reported it.
        DCB expected = driver.reported;
        // Takes over just the fields checked above, so the byte comparison fails on a change
        // anywhere else in the structure.
        expected.BaudRate = out.BaudRate;
        expected.ByteSize = out.ByteSize;
        expected.Parity = out.Parity;
        expected.StopBits = out.StopBits;
        std::memcpy(reinterpret_cast<char*>(&expected) + kFlagsOffset, &c.written_flags, sizeof(DWORD));
        EXPECT_EQ(std::memcmp(&expected, &out, sizeof out), 0);

        EXPECT_EQ(driver.written_timeouts.ReadIntervalTimeout, 20u);
        EXPECT_EQ(driver.written_timeouts.ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(driver.written_timeouts.ReadTotalTimeoutConstant, 100u);
        EXPECT_EQ(driver.written_timeouts.WriteTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(driver.written_timeouts.WriteTotalTimeoutConstant, 0u);
        EXPECT_EQ(driver.written_mask, 0u);
    }
}

// In the second case the state is readable and still must not be written, which requires both
// reads to come before the first write.
TEST_F(ConfigureCalls, UnreadableSettingsOrTimeoutsWriteNothing) {
    struct Case {
        BOOL state_readable;
        BOOL timeouts_readable;
        const char* complaint;
    };
    const Case cases[] = {
        {FALSE, TRUE, "Could not get Port State\n"},
        {TRUE, FALSE, "Could not read comm timeouts\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.complaint);
        driver.reported = reported_dcb(0);
        // Both results are set in every round, so the FALSE of the first case does not carry over
        // into the second.
        driver.state_readable = c.state_readable;
        driver.timeouts_readable = c.timeouts_readable;
        driver.calls.clear();
        testing::internal::CaptureStderr();
        std::int32_t result = configure_port(port, kBaudRate, 20);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.complaint);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(driver.calls, "");
    }
}

}  // namespace
