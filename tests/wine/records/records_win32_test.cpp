// The records' Windows side. Wine does not keep a file's DACL, so the access list is checked
// as the code builds it; the spool itself is checked for working.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "flash/win32/utf16.h"
#include "records/spool.h"
#include "records/spool_lines.h"
#include "records/system.h"
#include "records/target.h"
#include "records/win32/private_acl.h"

namespace {

// A SID varies in length and is reached by pointer, so two of them are compared by copying their
// bytes. The SID must be valid, as its length is read from its own header.
std::vector<BYTE> sid_bytes(PSID sid) {
    return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

TEST(PrivateAcl, OnlyTheUserAndSystemNothingInherited) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // Meant to fail: with no buffer, the call only reports the size needed, and so its result is
    // not checked.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    // The Sid pointer leads into the `user` buffer, so it is copied while that buffer is still
    // there.
    std::vector<BYTE> user_sid = sid_bytes(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    std::vector<BYTE> system_sid(SECURITY_MAX_SID_SIZE);
    size = static_cast<DWORD>(system_sid.size());
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid.data(), &size));
    // The buffer was made for the largest possible SID. It is cut to the length really written, or
    // it would never equal the exact copy taken from the access list.
    system_sid.resize(size);

    // Both kinds get the same two entries; only the inheritance flags are expected to differ.
    for (bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        PrivateAcl built;
        std::string error;
        ASSERT_TRUE(build_private_acl(folder, &built, &error)) << error;
        EXPECT_TRUE(IsValidSecurityDescriptor(&built.descriptor));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(&built.descriptor, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the parent's entries must not be inherited";
        EXPECT_TRUE(control & SE_DACL_PRESENT);
        // The starting values are the opposite of what is expected, so a result that was never
        // written cannot pass.
        BOOL present = FALSE;
        BOOL defaulted = TRUE;
        PACL acl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(&built.descriptor, &present, &acl, &defaulted));
        ASSERT_TRUE(present);
        ASSERT_NE(acl, nullptr) << "a null DACL would let everyone in";
        EXPECT_FALSE(defaulted);
        ACL_SIZE_INFORMATION info{};
        ASSERT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
        // Exactly two: a further entry would let someone else in, and a missing one would shut out
        // the user or the system.
        ASSERT_EQ(info.AceCount, 2u);
        std::vector<std::vector<BYTE>> sids;
        for (DWORD i = 0; i < info.AceCount; ++i) {
            void* entry = nullptr;
            ASSERT_TRUE(GetAce(acl, i, &entry));
            auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
            EXPECT_EQ(ace->Header.AceFlags & INHERITED_ACE, 0) << "no entry comes from a parent";
            // On a folder, both flags are needed so that new files and subfolders receive the
            // entry too. A file has nothing below it, so neither may be set.
            EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                      folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0);
            // SidStart is the first part of a SID stored in place at the end of the entry, so its
            // address serves as a pointer to the whole SID.
            sids.push_back(sid_bytes(&ace->SidStart));
        }
        // The order is checked too: the user first, then the system account.
        EXPECT_EQ(sids, (std::vector<std::vector<BYTE>>{user_sid, system_sid}));
    }
}

// %LOCALAPPDATA% with a non-ASCII name: the spool is made there and takes a record.
TEST(Spool, UnderAUtf16LocalAppData) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // The process id keeps test runs going on at the same time apart. A folder left by an earlier
    // run is accepted below.
    std::wstring base = std::wstring(temp) + L"vxt7-w\u00fcrde-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    // Changes this process's environment only. It is not put back afterwards, but no later test in
    // this file asks for the default path; they name their own.
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", base.c_str()));
    std::string path;
    std::string error;
    ASSERT_TRUE(default_spool_path(&path, &error)) << error;
    EXPECT_EQ(path, *utf8_from_utf16(base) + "\\vxt7-flash\\spool.sqlite");
    Spool spool;
    // The test has made only the base folder, so on a fresh run open must create both vxt7-flash
    // and the database in it.
    ASSERT_TRUE(spool.open(path, &error)) << error;
    ASSERT_TRUE(spool.add("id-1", "key", "{}", nullptr, &error)) << error;
    std::uint64_t mine = 0;
    std::uint64_t others = 0;
    ASSERT_TRUE(spool.count("key", &mine, &others, &error)) << error;
    EXPECT_EQ(mine, 1u);
    EXPECT_NE(GetFileAttributesW((base + L"\\vxt7-flash\\spool.sqlite").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the file is under the UTF-16 name, not a mangled one";

    // A relative folder would make the spool's place depend on the current directory, so it is
    // refused with the message that asks for the variable to be set.
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", L"relative\\folder"));
    EXPECT_FALSE(default_spool_path(&path, &error));
    EXPECT_EQ(error, "no place for the record spool: set LOCALAPPDATA");
}

// The fallback file through LockFileEx: appended after a torn line, moved into the spool in
// one go and gone after; a spool replaced under an open connection takes no record.
TEST(Spool, LinesFileMovedInAndAReplacedSpoolRefused) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    std::wstring base = std::wstring(temp) + L"vxt7-lines-\u00fc-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    std::string folder = *utf8_from_utf16(base);
    std::string spool_path = folder + "\\vxt7-flash\\spool.sqlite";
    std::string error;
    Spool spool;
    ASSERT_TRUE(spool.open(spool_path, &error)) << error;
    std::string lines = spool_lines_path(spool_path);
    EXPECT_EQ(lines, folder + "\\vxt7-flash\\spool.jsonl");
    ASSERT_TRUE(spool_lines_append(lines, "key", R"({"id":"a"})", &error)) << error;
    {
        // A torn line at the end, as a run cut off mid-write leaves it.
        HANDLE file = CreateFileW(utf16_from_utf8(lines)->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD wrote = 0;
        // Ten bytes and no line break. The next append must start a new line first, or record b
        // would be glued to this fragment and both would be lost.
        ASSERT_TRUE(WriteFile(file, "{\"target\":", 10, &wrote, nullptr));
        CloseHandle(file);
    }
    ASSERT_TRUE(spool_lines_append(lines, "key", R"({"id":"b"})", &error)) << error;
    LinesMoved moved;
    ASSERT_TRUE(spool_lines_move(lines, spool_unreadable_lines_path(spool_path), &spool, &moved, &error)) << error;
    // The file now has three lines: record a, the fragment and record b. Two are moved and one is
    // counted as unreadable, and the torn line must not stop the whole move.
    EXPECT_EQ(moved.records, 2u);
    EXPECT_EQ(moved.unreadable, 1u);
    EXPECT_EQ(GetFileAttributesW(utf16_from_utf8(lines)->c_str()), INVALID_FILE_ATTRIBUTES) << "moved, then removed";
    std::uint64_t mine = 0;
    std::uint64_t others = 0;
    ASSERT_TRUE(spool.count("key", &mine, &others, &error)) << error;
    EXPECT_EQ(mine, 2u);
    ASSERT_TRUE(spool_lines_move(lines, spool_unreadable_lines_path(spool_path), &spool, &moved, &error)) << error;
    // `moved` still held 2 from the first call, so a 0 here shows that the counts are set afresh
    // even when there is no file.
    EXPECT_EQ(moved.records, 0u) << "no file: nothing to do";

    // Another file in the spool's place: SQLite's handles share no delete, so Windows refuses the
    // move; where it is allowed, what this connection commits no later run would see: refused.
    std::wstring wide = *utf16_from_utf8(spool_path);
    // The spool is still open here. Which branch runs depends on whether the system lets an open
    // database be renamed, and both outcomes are acceptable.
    if (MoveFileW(wide.c_str(), (wide + L".aside").c_str())) {
        // An empty file takes the old name, while the open connection still belongs to the one
        // moved aside. CREATE_NEW fails if the name is still taken.
        HANDLE fresh = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
        CloseHandle(fresh);
        EXPECT_FALSE(spool.add("id-2", "key", "{}", nullptr, &error));
        EXPECT_NE(error.find("replaced"), std::string::npos) << error;
    } else {
        // Comes first in this branch, because any later call could overwrite the error code.
        EXPECT_TRUE(GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED)
            << GetLastError();
        // The refused move must leave the open spool fully usable.
        EXPECT_TRUE(spool.add("id-2", "key", "{}", nullptr, &error)) << error;
    }
}

TEST(SqliteTarget, OneKeyHoweverTheFileIsWritten) {
    struct Case {
        std::string text;
        std::string full;
    };
    // The first four rows name one file with different case, slashes, dot segments and a "\\?\"
    // prefix. The full path drops dot segments and turns slashes round, but keeps the case and
    // prefix as written; only the spool key must be the same for all four.
    const Case cases[] = {
        {"C:\\data\\Line3.sqlite", "C:\\data\\Line3.sqlite"},
        {"c:\\DATA\\line3.SQLITE", "c:\\DATA\\line3.SQLITE"},
        {"C:/data/./x/../line3.sqlite", "C:\\data\\line3.sqlite"},
        {"\\\\?\\C:\\data\\line3.sqlite", "\\\\?\\C:\\data\\line3.sqlite"},
        {"C:\\data\\l\xc3\xbc" "ne3.sqlite", "C:\\data\\l\xc3\xbc" "ne3.sqlite"},
    };
    std::string first_key;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Target target;
        std::string error;
        ASSERT_TRUE(parse_target(c.text, &target, &error)) << error;
        EXPECT_EQ(target.kind, TargetKind::Sqlite);
        EXPECT_EQ(target.connect, c.full);
        EXPECT_EQ(target.shown, c.full);
        if (c.text.find("\xc3\xbc") != std::string::npos) {
            // In UTF-8, the small u with diaeresis is C3 BC and the capital is C3 9C, so
            // upper-casing ASCII letters alone would leave BC here.
            EXPECT_EQ(target.spool_key, "C:\\DATA\\L\xc3\x9c" "NE3.SQLITE") << "upper case beyond ASCII too";
        } else if (first_key.empty()) {
            // The first row supplies the key that later rows must repeat, so for these rows the
            // test fixes that the keys are equal, not how they are spelled.
            first_key = target.spool_key;
        } else {
            EXPECT_EQ(target.spool_key, first_key);
        }
    }
    Target target;
    std::string error;
    // The byte FF cannot occur in UTF-8, so the name has no UTF-16 form to open and must be
    // refused instead of altered.
    EXPECT_FALSE(parse_target("C:\\data\\\xff.sqlite", &target, &error)) << "not UTF-8";
    EXPECT_NE(error.find("not a valid file name"), std::string::npos) << error;
}

TEST(NetworkStorage, UncAndRemoteDrivesAreNamed) {
    struct Case {
        std::string path;
        std::string says;  // empty: local
    };
    // Two leading backslashes are not enough to mean a network path: "\\?\UNC\server" is the long
    // form of a share, but "\\?\C:\data" is a local drive.
    const Case cases[] = {
        {"\\\\server\\share\\line3.sqlite", "a network share: UNC path"},
        {"\\\\?\\UNC\\server\\share\\line3.sqlite", "a network share: UNC path"},
        {"\\\\?\\C:\\data\\line3.sqlite", ""},
        {"C:\\data\\line3.sqlite", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(network_storage(c.path), c.says) << c.path;
    }
}

TEST(PostgresOptions, TlsGssapiAndSocketFoldersRefused) {
    struct Case {
        std::string keyword;
        std::string value;
        std::string says;  // empty: taken
    };
    // In libpq, prefer and allow can fall back to a plain connection, so they are taken, while
    // require and the verify modes insist on TLS. A host starting with a slash is a socket folder.
    // In the list "db1,/tmp/pg" each entry counts, and the message names only the offending one.
    const Case cases[] = {
        {"sslmode", "require", "has no TLS"},
        {"sslmode", "verify-ca", "has no TLS"},
        {"sslmode", "verify-full", "has no TLS"},
        {"sslmode", "prefer", ""},
        {"sslmode", "allow", ""},
        {"sslmode", "disable", ""},
        {"sslcert", "client.crt", "has no TLS"},
        {"sslkey", "client.key", "has no TLS"},
        {"sslrootcert", "root.crt", "has no TLS"},
        {"gssencmode", "require", "has no GSSAPI encryption"},
        {"gssencmode", "prefer", ""},
        {"host", "/run/postgresql", "a socket folder (host=/run/postgresql) is for Linux only"},
        {"host", "db1,/tmp/pg", "a socket folder (host=/tmp/pg) is for Linux only"},
        {"host", "db.plant.example", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword + "=" + c.value);
        std::string refused = refused_postgres_option(c.keyword, c.value);
        // Needs its own branch: searching for an empty text succeeds in any string, so an option
        // refused by mistake would otherwise pass.
        if (c.says.empty()) {
            EXPECT_EQ(refused, "");
        } else {
            EXPECT_NE(refused.find(c.says), std::string::npos) << refused;
        }
    }
}

}  // namespace
