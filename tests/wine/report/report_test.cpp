// Reporting on Windows: the status field, formatting with this runtime, and the
// fatal error report end to end (box found, read, dismissed; exit code 1).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ui/main_window.h"
#include "ui/report.h"

namespace {

// The length -1 converts up to and including the terminator, so out comes back as a finished C
// string. A conversion that fails, for instance because the text needs more than 4096 bytes,
// returns 0 and gives an empty string.
std::string narrow(const wchar_t* text) {
    char out[4096];
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, out, sizeof out, nullptr, nullptr);
    return n > 0 ? std::string(out) : std::string();
}

// Another process's window text, read with the wide message.
std::string window_text(HWND window) {
    wchar_t text[4096] = {};
    // WM_GETTEXT takes its size in characters, not bytes, hence the division. The system carries
    // this message's buffer across the process boundary, whereas GetWindowText cannot read a
    // control in another process.
    SendMessageW(window, WM_GETTEXT, sizeof text / sizeof text[0], reinterpret_cast<LPARAM>(text));
    return narrow(text);
}

TEST(StatusField, KeepsAtMost103CharactersAndOnlyTheLastText) {
    // The field has to be a child of main_window with the id kStatusControlId, because
    // GetDlgItemTextA below looks it up by that pair.
    main_window = CreateWindowExA(0, "STATIC", "status test", WS_OVERLAPPEDWINDOW, 0, 0, 400, 100, nullptr,
                                  nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(main_window, nullptr);
    HWND field = CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE | ES_READONLY | ES_AUTOHSCROLL, 0, 0, 380,
                                 20, main_window, reinterpret_cast<HMENU>(kStatusControlId),
                                 GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(field, nullptr);

    const std::string exact(103, 'a');
    // 110 characters, of which the first 103 are expected back.
    const std::string longer = std::string(103, 'b') + "cut off";
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {exact, exact},
        {longer, longer.substr(0, 103)},
        {"Contacting Device...", "Contacting Device..."},
    };
    // The cases share one field, so the last one, 20 characters long, also shows that a short text
    // leaves nothing of the 103 before it.
    for (const Case& c : cases) {
        set_status("%s", c.text.c_str());
        char shown[512] = {};
        GetDlgItemTextA(main_window, kStatusControlId, shown, sizeof shown);
        EXPECT_EQ(std::string(shown), c.shown);
    }
    set_status("programming %#x", 0x8008000u);
    set_status("Verifying...");
    char shown[512] = {};
    GetDlgItemTextA(main_window, kStatusControlId, shown, sizeof shown);
    EXPECT_STREQ(shown, "Verifying...");

    // Destroying the window takes its child field along; the global is cleared so that no dead
    // handle stays behind for a later test.
    DestroyWindow(main_window);
    main_window = nullptr;
}

// This runtime's formatting, as the tool uses it.
TEST(FormatText, BoundedCutsButCountsTheWholeText) {
    const std::string text(300, 'x');
    char buffer[256];
    // The result counts all 300 characters, while the buffer of 256 holds 255 of them and the
    // terminator.
    EXPECT_EQ(format_text(buffer, sizeof buffer, "%s", text.c_str()), 300);
    EXPECT_EQ(std::string(buffer), text.substr(0, 255));

    char name[256];
    EXPECT_EQ(format_text(name, sizeof name, "\\\\.\\com%d", 17), 9);
    EXPECT_STREQ(name, "\\\\.\\com17");
    // 16 is 1 + 4 + 2 + 6 characters for the four values plus three bars.
    EXPECT_EQ(format_text(name, "%ld|%4d|%02x|%#x", 2L, 7, 10, 0x4000), 16);
    EXPECT_STREQ(name, "2|   7|0a|0x4000");
}

// Passed through the LPARAM of EnumWindows: process_id goes in, box comes out and stays null until
// a window matches.
struct FoundBox {
    DWORD process_id;
    HWND box;
};

BOOL CALLBACK find_box(HWND window, LPARAM context) {
    auto* found = reinterpret_cast<FoundBox*>(context);
    DWORD owner_process = 0;
    GetWindowThreadProcessId(window, &owner_process);
    // The caption is asked for last, so windows of other processes are sent no message; one that
    // did not answer would block the search.
    if (owner_process == found->process_id && IsWindowVisible(window) &&
        window_text(window) == "Terminate Program") {
        found->box = window;
        return FALSE;
    }
    return TRUE;
}

// Stops at the first child whose text holds the phrase. With no match the caller's string stays as
// it was, here empty.
BOOL CALLBACK find_report_text(HWND child, LPARAM context) {
    auto* text = reinterpret_cast<std::string*>(context);
    std::string candidate = window_text(child);
    if (candidate.find("An Error has occurred") != std::string::npos) {
        *text = candidate;
        return FALSE;
    }
    return TRUE;
}

// Starts the helper program from this test's own folder, waits for its box, compares the text with
// a report composed here, then dismisses the box and checks the exit code.
TEST(FatalError, MissingPortShowsTheReportAndExitsWithOne) {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::strcpy(std::strrchr(path, '\\') + 1, "open_missing_port.exe");
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessA(path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << path;

    FoundBox found = {process.dwProcessId, nullptr};
    // Up to 300 rounds with a 50 ms wait each, about 15 seconds. Waiting on the process serves as
    // the pause and also ends the search early if the program exits without a box.
    for (int i = 0; i < 300 && found.box == nullptr; ++i) {
        EnumWindows(find_box, reinterpret_cast<LPARAM>(&found));
        if (found.box == nullptr && WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
            break;
        }
    }
    ASSERT_NE(found.box, nullptr) << "no box captioned \"Terminate Program\"";

    HWND owner = GetWindow(found.box, GW_OWNER);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(window_text(owner), "VXT7 owner window");

    std::string shown;
    EnumChildWindows(found.box, find_report_text, reinterpret_cast<LPARAM>(&shown));
    long code = 0;
    const char* number = std::strstr(shown.c_str(), "Error number ");
    ASSERT_NE(number, nullptr) << shown;
    // If no number can be read, code keeps its 0 and the next check fails.
    std::sscanf(number, "Error number %ld reported", &code);
    EXPECT_NE(code, 0);
    // The same composition with the system's text for that code.
    char system_text[kFatalReportSize];
    // Returns 0 when the system has no text for the code; the report is then composed with a null
    // text.
    DWORD system_length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(code), 0,
                                         system_text, sizeof system_text, nullptr);
    char expected[kFatalReportSize];
    compose_fatal_report(expected, "Unable to open serial port. In use already, or not present",
                         static_cast<std::uint32_t>(code), system_length > 0 ? system_text : nullptr);
    EXPECT_EQ(shown, std::string(expected));
    std::printf("box text: %s", shown.c_str());

    DWORD dismissed = GetTickCount();
    // Posted rather than sent, so the test goes on without waiting for the box to handle it. IDOK
    // in wParam is what a press of the OK button delivers.
    PostMessageW(found.box, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
    std::printf("process ended %lu ms after the box was dismissed\n", GetTickCount() - dismissed);
    // Read after the wait has succeeded, since a process still running would report STILL_ACTIVE
    // instead of its exit code.
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    EXPECT_EQ(exit_code, 1u);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace
