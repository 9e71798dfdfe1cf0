// with_env.exe NAME=VALUE... -- PROGRAM ARGS...: runs PROGRAM with the variables set, and exits
// with its exit code. Wine sets LOCALAPPDATA from the prefix's profile over whatever the Unix
// environment says, so the tests set it here, in UTF-16, as Windows would.
#include <windows.h>

#include <string>

namespace {

// One argument quoted as CommandLineToArgvW and the C run-time read it back.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int i = 1;
    for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
        std::wstring setting = argv[i];
        std::size_t equals = setting.find(L'=');
        if (equals == std::wstring::npos) {
            return 125;
        }
        SetEnvironmentVariableW(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str());
    }
    if (i + 1 >= argc) {
        return 125;
    }
    std::wstring command;
    for (int a = i + 1; a < argc; ++a) {
        command += (command.empty() ? L"" : L" ") + quoted(argv[a]);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(argv[i + 1], command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return 126;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}
