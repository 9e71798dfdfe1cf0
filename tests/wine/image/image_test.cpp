// The tool's resources read back from the built vxt7-update.exe, its start-up run
// with stdout redirected, and start-up without a usable image. This executable
// itself carries the 823,388-byte demo image for the in-process load.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/load_image.h"
#include "loaded_image_check.h"

namespace {

// Limits two separate things in run_tool: the sum of its 100 ms waits, and a single
// WaitForInputIdle call, whose time is not added to that sum.
constexpr DWORD kToolTimeoutMs = 30000;

// ---- in-process load of this executable's own demo image

TEST(ImageLoad, DemoImageExtendedToWholeBlocks)
{
    std::string firmware = read_whole_file(DEMO_FIRMWARE_FILE);
    // The expected size further down is worked out from this length, so a changed demo file fails
    // here first.
    ASSERT_EQ(firmware.size(), 823388u);
    UpdateJob job{};
    // Set by hand so that the check after the load shows load_image left the handle as it was.
    job.port_handle = kNoPort;
    load_image(&job, GetModuleHandleA(nullptr));
    // Blocks are 16384 bytes. 823388 bytes fill 50 of them (819200) and part of one more, so the
    // size becomes 51 * 16384 = 835584 = 0xCC000, with 12196 zero bytes at the end.
    expect_loaded_image(job, firmware, 0xCC000);
    EXPECT_EQ(job.port_handle, kNoPort);
    EXPECT_EQ(job.next_offset, 0);
}

// ---- resources of the built tool

class ToolResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Mapped as a data file: the resources can be read, but none of the tool's code runs in
        // the test process.
        module_ = LoadLibraryExA(UPDATE_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr) << UPDATE_EXE;
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when the assertion in SetUp failed, and then there is no
        // module to free.
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }

    // The bytes of one resource in one language; empty when it is missing.
    std::string resource(LPCSTR type, LPCSTR name, WORD language)
    {
        HRSRC found = FindResourceExA(module_, type, name, language);
        if (found == nullptr) {
            return {};
        }
        // The pointer leads into the mapped module and ends with it, so the bytes are copied out.
        // The copy goes by the resource's size, not up to a zero byte, because firmware and
        // templates contain zeros.
        const void* bytes = LockResource(LoadResource(module_, found));
        return std::string(static_cast<const char*>(bytes), SizeofResource(module_, found));
    }

    HMODULE module_ = nullptr;
};

// Resources are filed by type, name and language. The firmware and the dialog are looked up under
// UK English, the manifest under US English, so a resource moved to another language can make a
// test fail though its bytes are unchanged.
const WORD kEnglishUk = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_UK);
const WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

TEST_F(ToolResources, CarriesTheConfiguredFirmware)
{
    std::string firmware = read_whole_file(TOOL_FIRMWARE_FILE);
    // A missing resource is also read as an empty string, so without this check an empty firmware
    // file would match a tool that carries none.
    ASSERT_FALSE(firmware.empty());
    std::string embedded = resource(RT_RCDATA, "BINFILE", kEnglishUk);
    EXPECT_EQ(embedded.size(), firmware.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not both
    // binaries.
    EXPECT_TRUE(embedded == firmware) << "BINFILE differs from " << TOOL_FIRMWARE_FILE;
}

TEST_F(ToolResources, ManifestRunsAsInvoker)
{
    std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEA(1), kEnglishUs);
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\""), std::string::npos);
    EXPECT_NE(manifest.find("<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">"), std::string::npos);
    std::size_t level = manifest.find("<requestedExecutionLevel ");
    ASSERT_NE(level, std::string::npos);
    // The search starts one character after the first hit, so it finds only a second element.
    // There must be exactly one, or the attributes checked next might not be the ones that count.
    EXPECT_EQ(manifest.find("<requestedExecutionLevel ", level + 1), std::string::npos);
    // Cuts out the text from "<" up to, but not including, the next ">", so that level and
    // uiAccess are found in this element and not somewhere else in the manifest.
    std::string element = manifest.substr(level, manifest.find('>', level) - level);
    EXPECT_NE(element.find("level=\"asInvoker\""), std::string::npos) << element;
    EXPECT_NE(element.find("uiAccess=\"false\""), std::string::npos) << element;
    // A dependency entry is how a manifest asks for side-by-side assemblies, such as version 6 of
    // the common controls. The tool must ask for none.
    EXPECT_EQ(manifest.find("<dependency"), std::string::npos);
}

// Reads a DLGTEMPLATEEX field by field.
struct TemplateReader {
    // Only a reference: the string handed in must outlive the reader.
    const std::string& bytes;
    std::size_t offset = 0;
    // Once set it stays set, so one check after the last read covers all the reads before it.
    bool overrun = false;

    // Takes `width` bytes, at most 4, as a little-endian number: they land in the low end of a
    // zeroed value, which fits Windows' byte order. A read that would pass the end returns 0,
    // leaves the offset where it was and sets `overrun`.
    std::uint32_t take(std::size_t width)
    {
        if (offset + width > bytes.size()) {
            overrun = true;
            return 0;
        }
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data() + offset, width);
        offset += width;
        return value;
    }
    std::uint16_t word() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t dword() { return take(4); }
    std::int16_t coordinate() { return static_cast<std::int16_t>(take(2)); }
    std::wstring text()
    {
        std::wstring result;
        // Reads 16-bit characters up to the closing zero and consumes that zero too. Past the end
        // of the data word() gives 0, so a text without a terminator also ends the loop.
        for (std::uint16_t c = word(); c != 0 && !overrun; c = word()) {
            result += static_cast<wchar_t>(c);
        }
        return result;
    }
    // A name, or an ordinal written as "#n".
    std::wstring name_or_ordinal()
    {
        // Looks at the next two bytes without consuming them, since they may already be the first
        // character of a name. 0xFFFF marks an ordinal: 0xFFFF followed by 0x0080 gives "#128".
        // The casts are needed because a plain char of 0xFF may be negative.
        if (offset + 2 <= bytes.size() && static_cast<std::uint8_t>(bytes[offset]) == 0xFF &&
            static_cast<std::uint8_t>(bytes[offset + 1]) == 0xFF) {
            word();
            return L"#" + std::to_wstring(word());
        }
        return text();
    }
    // Rounds the offset up to a multiple of four: 53 becomes 56, and 56 stays. Offsets count from
    // the start of the template, which is also what its alignment refers to.
    void align_dword() { offset = (offset + 3) & ~std::size_t{3}; }
};

// The predefined classes may be stored by name or by their ordinal.
std::wstring class_name(const std::wstring& stored)
{
    if (stored == L"#128") return L"BUTTON";
    if (stored == L"#129") return L"EDIT";
    if (stored == L"#130") return L"STATIC";
    if (stored == L"#133") return L"COMBOBOX";
    // Any other class comes back unchanged, so a failed comparison shows what the template really
    // holds.
    return stored;
}

struct ExpectedControl {
    // 32 bits wide in an extended template. 0xFFFFFFFF is the id of static texts that nothing
    // looks up, and the test trace prints it as -1.
    std::uint32_t id;
    const wchar_t* class_name;
    std::uint32_t style;
    std::int16_t x, y, width, height;
    const wchar_t* text;
};

// Listed in template order, because the test walks both side by side. The doubled quotation marks
// in the texts are expected literally. Ids 3, 4 and 5 are also the ones ui_driver.cpp uses to find
// the port list, the button and the status field.
const ExpectedControl kControls[] = {
    {3, L"COMBOBOX", 0x50210302, 109, 133, 56, 216, L""},
    {4, L"BUTTON", 0x50010001, 173, 133, 100, 14, L"Update Firmware"},
    {5, L"EDIT", 0x50010880, 109, 156, 100, 14, L""},
    {0xFFFFFFFF, L"STATIC", 0x50020000, 13, 7, 314, 57,
     L"NOTE: The VXT7 must already be plugged into the computer USB port. If not, close this window, connect to "
     L"the VXT7 and restart this installer. \n\nChoose the COM port corresponding to the VXT7.\n\nPress the "
     L"\"\"Update Firmware\"\" button when ready."},
    {0xFFFFFFFF, L"STATIC", 0x50020000, 13, 66, 301, 27,
     L"The VXT7 should then be power-cycled in order to start the firmware update process. it is important that "
     L"this is done AFTER the \"\"Update Firmware\"\" button is pressed. To cycle the power, unplug any power "
     L"adapter."},
    {0xFFFFFFFF, L"STATIC", 0x50020000, 12, 94, 295, 17,
     L"Then turn the unit off and on using the power button on the side."},
};

TEST_F(ToolResources, DialogTemplateAsDesigned)
{
    std::string bytes = resource(RT_DIALOG, "DWB", kEnglishUk);
    ASSERT_FALSE(bytes.empty()) << "no dialog DWB in English (United Kingdom)";
    TemplateReader t{bytes};

    // From here each read moves the offset, so the checks must stay in the format's field order,
    // and none can be dropped without skipping its bytes some other way.
    EXPECT_EQ(t.word(), 1);       // version
    EXPECT_EQ(t.word(), 0xFFFF);  // extended template
    EXPECT_EQ(t.dword(), 0u);     // help id
    // In the extended format the extended style comes before the style.
    EXPECT_EQ(t.dword(), 0x40000u);
    EXPECT_EQ(t.dword(), 0x90C800C0u);
    std::uint16_t control_count = t.word();
    // Fatal on a mismatch, since the loop below reads one record for each expected control and
    // would run into wrong data.
    ASSERT_EQ(control_count, std::size(kControls));
    EXPECT_EQ(t.coordinate(), 32);
    EXPECT_EQ(t.coordinate(), 32);
    EXPECT_EQ(t.coordinate(), 347);
    EXPECT_EQ(t.coordinate(), 185);
    EXPECT_EQ(t.name_or_ordinal(), L"");  // no menu
    EXPECT_EQ(t.name_or_ordinal(), L"dwb");
    EXPECT_EQ(t.text(), L"VXT7 Firmware Update Tool");
    EXPECT_EQ(t.word(), 8);  // points
    EXPECT_EQ(t.word(), 0);  // weight
    // The italic flag and the character set are single bytes. Reading either as a word would shift
    // everything after it.
    EXPECT_EQ(t.take(1), 0u);  // italic
    EXPECT_EQ(t.take(1), 0u);  // character set
    EXPECT_EQ(t.text(), L"MS Sans Serif");

    for (const ExpectedControl& want : kControls) {
        // The three static texts share one id, so the position is what tells them apart in a
        // failure.
        SCOPED_TRACE(testing::Message() << "control " << static_cast<std::int32_t>(want.id) << " at "
                                        << want.x << "," << want.y);
        // Every control record starts on a four-byte boundary, but the text before it can end
        // anywhere. This applies to the first record too, which follows the font name.
        t.align_dword();
        EXPECT_EQ(t.dword(), 0u);  // help id
        EXPECT_EQ(t.dword(), 0u);  // extended style
        EXPECT_EQ(t.dword(), want.style);
        EXPECT_EQ(t.coordinate(), want.x);
        EXPECT_EQ(t.coordinate(), want.y);
        EXPECT_EQ(t.coordinate(), want.width);
        EXPECT_EQ(t.coordinate(), want.height);
        EXPECT_EQ(t.dword(), want.id);
        EXPECT_EQ(class_name(t.name_or_ordinal()), want.class_name);
        EXPECT_EQ(t.name_or_ordinal(), want.text);
        EXPECT_EQ(t.word(), 0);  // no creation data
    }
    // Reads past the end return 0, which equals many expected values, so a template cut short
    // could pass some checks above unnoticed.
    EXPECT_FALSE(t.overrun) << "template ends early";
}

// ---- running the tool

struct ToolRun {
    // Stays STILL_ACTIVE when run_tool gives up before the process starts, which matches neither
    // exit code the tests expect.
    DWORD exit_code = STILL_ACTIVE;
    std::string log;           // standard output and error
    std::wstring fatal_report; // the text of the "Terminate Program" box, if one came
};

struct WindowSearch {
    DWORD process_id;
    HWND fatal_box = nullptr;
    HWND main_window = nullptr;
};

// Called by EnumWindows for each top-level window. It returns TRUE even after a hit, so that one
// pass can find both the fatal box and the main window. The box is known by its title, the main
// window by its class, compared without regard to case.
BOOL CALLBACK find_tool_window(HWND window, LPARAM context)
{
    auto* search = reinterpret_cast<WindowSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->process_id || !IsWindowVisible(window)) {
        return TRUE;
    }
    wchar_t text[64] = {};
    GetWindowTextW(window, text, 64);
    wchar_t window_class[64] = {};
    GetClassNameW(window, window_class, 64);
    if (std::wstring(text) == L"Terminate Program") {
        search->fatal_box = window;
    } else if (_wcsicmp(window_class, L"DWB") == 0) {
        search->main_window = window;
    }
    return TRUE;
}

// Appends the text of each child control, with nothing between them. It sends WM_GETTEXT because
// GetWindowTextW does not read a control's text in another process, and it gives up on a hung one
// after two seconds.
BOOL CALLBACK collect_text(HWND control, LPARAM context)
{
    wchar_t text[1024] = {};
    DWORD_PTR length = 0;
    SendMessageTimeoutW(control, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &length);
    *reinterpret_cast<std::wstring*>(context) += text;
    return TRUE;
}

// Starts `exe` with standard output and error in a file. Closes a fatal report's box
// (reading its text first), or the main window once there is one; returns when the
// process has ended.
ToolRun run_tool(const char* exe)
{
    ToolRun run;
    char temp_dir[MAX_PATH];
    char log_path[MAX_PATH];
    GetTempPathA(MAX_PATH, temp_dir);
    // With 0 as the number, Windows picks a unique name and creates the file, which is why the
    // open below must accept an existing one.
    GetTempFileNameA(temp_dir, "vxt", 0, log_path);
    // The child can only write to the log if the handle is inheritable and CreateProcessA is told
    // to pass handles on; both are needed.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE log = CreateFileA(log_path, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << log_path;
        return run;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = log;
    startup.hStdError = log;
    PROCESS_INFORMATION process{};
    std::string command = std::string("\"") + exe + "\"";
    BOOL started = CreateProcessA(exe, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // The child holds its own copy. This one was opened without delete sharing, so if it stayed
    // open the log could not be deleted at the end.
    CloseHandle(log);
    if (!started) {
        ADD_FAILURE() << "cannot start " << exe << ": error " << GetLastError();
        DeleteFileA(log_path);
        return run;
    }

    bool closed = false;
    DWORD waited = 0;
    // The wait doubles as the polling interval: while the process lives, each timeout leads to one
    // look at its windows.
    while (WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT) {
        waited += 100;
        if (waited > kToolTimeoutMs) {
            ADD_FAILURE() << exe << " did not end";
            // 99 differs from the 0 and 1 that the tests expect. Termination finishes after the
            // call returns, hence the further wait before the exit code and the log are read.
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, 5000);
            break;
        }
        // The request to close is posted once. After that the loop only waits for the process to
        // end.
        if (closed) {
            continue;
        }
        WindowSearch search{process.dwProcessId};
        EnumWindows(find_tool_window, reinterpret_cast<LPARAM>(&search));
        if (search.fatal_box == nullptr && search.main_window != nullptr) {
            // The window shows before the image is loaded: wait until start-up waits for
            // input, in the message loop or in a fatal report's box, then look again.
            WaitForInputIdle(process.hProcess, kToolTimeoutMs);
            // Starts from empty handles, as the first look may be out of date: a fatal box may
            // have come up since.
            search = WindowSearch{process.dwProcessId};
            EnumWindows(find_tool_window, reinterpret_cast<LPARAM>(&search));
        }
        // Tested before the main window, because both can be open at once and the report is what
        // the test wants. Its text must be read before OK is posted, since the controls go away
        // with the box.
        if (search.fatal_box != nullptr) {
            EnumChildWindows(search.fatal_box, collect_text, reinterpret_cast<LPARAM>(&run.fatal_report));
            PostMessageW(search.fatal_box, WM_COMMAND, IDOK, 0);
            closed = true;
        } else if (search.main_window != nullptr) {
            PostMessageW(search.main_window, WM_CLOSE, 0, 0);
            closed = true;
        }
    }
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Read only after the process has ended, when everything it wrote is in the file.
    run.log = read_whole_file(log_path);
    DeleteFileA(log_path);
    return run;
}

TEST(ToolStartup, LogsFlashBaseAndExtendedSize)
{
    ToolRun run = run_tool(UPDATE_EXE);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.fatal_report, L"");
    // A window program's redirected stdout is in text mode.
    std::string expected = std::string("\r\nFlash Image Base 0x8008000\r\nFlash Image Size ") +
                           TOOL_EXTENDED_SIZE + " bytes\r\n";
    // Searches for the lines instead of comparing the whole log, so the tool may print other
    // things around them.
    EXPECT_NE(run.log.find(expected), std::string::npos) << run.log;
}

struct UnusableImage {
    // Becomes the end of the test's name, where GoogleTest allows only letters, digits and
    // underscores.
    const char* what;
    const char* exe;
};

class ToolWithoutImage : public ::testing::TestWithParam<UnusableImage> {};

TEST_P(ToolWithoutImage, EndsThroughTheFatalReport)
{
    ToolRun run = run_tool(GetParam().exe);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_NE(run.fatal_report.find(L"Firmware image missing or empty"), std::wstring::npos) << run.fatal_report;
    EXPECT_NE(run.fatal_report.find(L"The program will now abort"), std::wstring::npos) << run.fatal_report;
    // The base and size lines must not appear: the tool has to stop before it reports an image.
    EXPECT_EQ(run.log.find("Flash Image"), std::string::npos) << "no image may be entered: " << run.log;
}

// Gives two tests, whose names end in /no_resource and /empty_resource: one tool without the
// resource, one with a resource of no bytes.
INSTANTIATE_TEST_SUITE_P(Variants, ToolWithoutImage,
                         ::testing::Values(UnusableImage{"no_resource", NO_IMAGE_EXE},
                                           UnusableImage{"empty_resource", EMPTY_IMAGE_EXE}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
