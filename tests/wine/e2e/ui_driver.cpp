// Drives the tool's window the way an operator would, for the end-to-end tests.
// It reads one command per line on standard input (fields separated by tabs) and
// answers each with one line: "ok<TAB>..." or "error<TAB>...".
//
//   start <exe> <log file>      start the tool with stdout and stderr to the log; wait until its
//                               window answers; answers the milliseconds that took
//   items                       the port list's items, tab-separated
//   selected                    the text of the selected item ("" when none)
//   select <text>               select the item with exactly this text
//   type <text>                 type into the list's edit field
//   click                       press "Update Firmware"; answers the status text right after it
//   status                      the status field's text
//   wait_status <ms> <text>     until the status field shows text; answers the last text seen and
//                               the milliseconds since the last click
//   close                       close the main window with its close box
//   wait_exit <ms>              until the tool ends; answers its exit code
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kPortListId = 3;
constexpr int kUpdateButtonId = 4;
constexpr int kStatusId = 5;
constexpr UINT kSendTimeoutMs = 5000;

PROCESS_INFORMATION tool{};
HWND main_window;
DWORD clicked_at;

std::string utf8(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Line breaks and tabs inside a text are written as \n, \r and \t.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

void answer(const std::string& status, const std::string& text = "") {
    std::string line = status + "\t" + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::wstring window_text(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, kSendTimeoutMs, &length)) {
        return L"";  // busy or gone
    }
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_NORMAL,
                        kSendTimeoutMs, &copied);
    text.resize(copied);
    return text;
}

std::wstring list_item(HWND list, WPARAM index) {
    DWORD_PTR length = 0;
    SendMessageTimeoutW(list, CB_GETLBTEXTLEN, index, 0, SMTO_NORMAL, kSendTimeoutMs, &length);
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(list, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text.data()), SMTO_NORMAL,
                        kSendTimeoutMs, &copied);
    text.resize(copied);
    return text;
}

struct WindowSearch {
    DWORD process;
    const wchar_t* class_name;
    HWND found;
};

BOOL CALLBACK match_tool_window(HWND window, LPARAM context) {
    WindowSearch* search = reinterpret_cast<WindowSearch*>(context);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[64];
    if (process == search->process && IsWindowVisible(window) && GetClassNameW(window, name, 64) &&
        lstrcmpiW(name, search->class_name) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The tool's top-level window whose class is `class_name`, or null.
HWND find_tool_window(const wchar_t* class_name) {
    WindowSearch search{tool.dwProcessId, class_name, nullptr};
    EnumWindows(match_tool_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

template <typename Ready>
bool wait_for(DWORD timeout_ms, Ready ready) {
    DWORD start = GetTickCount();
    while (!ready()) {
        if (GetTickCount() - start > timeout_ms) {
            return false;
        }
        Sleep(5);
    }
    return true;
}

void start(const std::string& exe, const std::string& log_path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE log = CreateFileW(wide(log_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        return answer("error", "cannot create the log file");
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = log;
    startup.hStdError = log;
    std::wstring command = L"\"" + wide(exe) + L"\"";
    BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &tool);
    CloseHandle(log);
    if (!started) {
        return answer("error", "cannot start the tool");
    }
    DWORD started_at = GetTickCount();
    // Ready once the port probe is over and the loop answers: the status field shows its first text.
    bool ready = wait_for(60000, [] {
        main_window = find_tool_window(L"DWB");
        return main_window != nullptr && !window_text(GetDlgItem(main_window, kStatusId)).empty();
    });
    if (!ready) {
        return answer("error", "no window");
    }
    answer("ok", std::to_string(GetTickCount() - started_at));
}

void run(const std::vector<std::string>& command) {
    const std::string& verb = command[0];
    auto argument = [&](size_t i) { return i < command.size() ? command[i] : std::string(); };
    HWND list = main_window ? GetDlgItem(main_window, kPortListId) : nullptr;
    HWND status = main_window ? GetDlgItem(main_window, kStatusId) : nullptr;

    if (verb == "start") {
        start(argument(1), argument(2));
    } else if (verb == "items") {
        DWORD_PTR count = 0;
        SendMessageTimeoutW(list, CB_GETCOUNT, 0, 0, SMTO_NORMAL, kSendTimeoutMs, &count);
        std::string items;
        for (DWORD_PTR i = 0; i < count; ++i) {
            items += (i ? "\t" : "") + escaped(utf8(list_item(list, i)));
        }
        answer("ok", items);
    } else if (verb == "selected") {
        DWORD_PTR index = 0;
        SendMessageTimeoutW(list, CB_GETCURSEL, 0, 0, SMTO_NORMAL, kSendTimeoutMs, &index);
        answer("ok", static_cast<LRESULT>(index) == CB_ERR ? "" : escaped(utf8(list_item(list, index))));
    } else if (verb == "select") {
        DWORD_PTR index = 0;
        std::wstring text = wide(argument(1));
        SendMessageTimeoutW(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()),
                            SMTO_NORMAL, kSendTimeoutMs, &index);
        if (static_cast<LRESULT>(index) == CB_ERR) {
            return answer("error", "no such item");
        }
        SendMessageTimeoutW(list, CB_SETCURSEL, index, 0, SMTO_NORMAL, kSendTimeoutMs, nullptr);
        answer("ok");
    } else if (verb == "type") {
        // Key by key into the list's edit field, replacing what it shows.
        HWND edit = FindWindowExW(list, nullptr, L"Edit", nullptr);
        if (edit == nullptr) {
            return answer("error", "the list has no edit field");
        }
        SendMessageTimeoutW(edit, EM_SETSEL, 0, -1, SMTO_NORMAL, kSendTimeoutMs, nullptr);
        for (wchar_t c : wide(argument(1))) {
            SendMessageTimeoutW(edit, WM_CHAR, c, 1, SMTO_NORMAL, kSendTimeoutMs, nullptr);
        }
        answer("ok");
    } else if (verb == "click") {
        // Returns once the button's handler has run (or it is stuck in a message box).
        clicked_at = GetTickCount();
        SendMessageTimeoutW(GetDlgItem(main_window, kUpdateButtonId), BM_CLICK, 0, 0, SMTO_NORMAL, 2000, nullptr);
        answer("ok", escaped(utf8(window_text(status))));
    } else if (verb == "status") {
        answer("ok", escaped(utf8(window_text(status))));
    } else if (verb == "wait_status") {
        std::wstring wanted = wide(argument(2));
        std::wstring seen;
        bool found = wait_for(std::stoul(argument(1)), [&] { return (seen = window_text(status)) == wanted; });
        answer(found ? "ok" : "error", escaped(utf8(seen)) + "\t" + std::to_string(GetTickCount() - clicked_at));
    } else if (verb == "close") {
        PostMessageW(main_window, WM_CLOSE, 0, 0);
        answer("ok");
    } else if (verb == "wait_exit") {
        if (WaitForSingleObject(tool.hProcess, std::stoul(argument(1))) != WAIT_OBJECT_0) {
            return answer("error", "still running");
        }
        DWORD code = 0;
        GetExitCodeProcess(tool.hProcess, &code);
        answer("ok", std::to_string(code));
    } else {
        answer("error", "unknown command " + verb);
    }
}

}  // namespace

int main() {
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        std::vector<std::string> fields;
        size_t from = 0;
        for (size_t tab; (tab = text.find('\t', from)) != std::string::npos; from = tab + 1) {
            fields.push_back(text.substr(from, tab - from));
        }
        fields.push_back(text.substr(from));
        if (!fields[0].empty()) {
            run(fields);
        }
    }
    if (tool.hProcess) {
        TerminateProcess(tool.hProcess, 99);
    }
    return 0;
}
