// vxt7-flash.exe's records under Wine: against SQLite files and the Linux test PostgreSQL
// server on loopback, beside the Linux build of the same program. Each test has its own spool
// folder (LOCALAPPDATA, set through with_env.exe: Wine sets it from the prefix's profile) and its
// own COM ports (100-110), whose other end is held open and never answers.
//
// Not tested here: the spool's DACL (Wine keeps none; tests/wine/records checks the descriptor
// the program builds) and a remote drive letter (Wine has none by default).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

#include "records_harness.h"

namespace {

using namespace records_e2e;

// An unset variable and an empty one both come back as "", so SetUp can test for either with one
// empty() check.
std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Wine maps drive Z: to the Unix root by default, so /tmp/a/fw.bin becomes Z:\tmp\a\fw.bin. The
// path must be absolute: the drive letter is put straight in front of it.
std::string windows_path(const std::string& path) {
    std::string out = "Z:" + path;
    for (char& c : out) {
        c = c == '/' ? '\\' : c;
    }
    return out;
}

// COM ports of the prefix that no device answers on. Each run gets new ones: Wine's second
// open of a pty refuses its line settings.
struct SilentComPorts {
    // Must outlive the program's run, since the links point at these ptys. Members are destroyed
    // after the destructor's body, so the links go while the ptys are still there.
    SilentPorts ptys;
    std::vector<std::string> names;
    std::vector<std::string> links;
    // Links com<N> in the prefix's dosdevices folder to one pty for each port: first = 100 and
    // count = 2 give COM100 and COM101. A port whose symlink fails is left out of names, so a test
    // can compare names.size() with the count it asked for.
    SilentComPorts(int first, int count) : ptys(count) {
        for (int i = 0; i < count; ++i) {
            std::string name = "COM" + std::to_string(first + i);
            std::string link = setting("WINEPREFIX") + "/dosdevices/com" + std::to_string(first + i);
            // symlink fails when the name is already taken, for example by a link left from a test
            // process that ended before its destructor ran.
            unlink(link.c_str());
            if (symlink(ptys.paths.at(i).c_str(), link.c_str()) == 0) {
                names.push_back(name);
                links.push_back(link);
            }
        }
    }
    // Removes the links by name, whatever they point at by then. Two objects for the same port
    // must therefore not overlap: the older one's destructor would take away the newer one's link.
    ~SilentComPorts() {
        for (const std::string& link : links) {
            unlink(link.c_str());
        }
    }
};

class RecordsUnderWine : public testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can rely on the three
    // settings, the folder and the firmware file.
    void SetUp() override {
        ASSERT_FALSE(setting("WINEPREFIX").empty()) << "run from the Windows build's ctest (tools/wine_env.sh)";
        ASSERT_FALSE(setting("VXT7_FLASH_EXE").empty());
        ASSERT_FALSE(setting("VXT7_WITH_ENV_EXE").empty());
        local_app_data = dir.file("appdata");
        ASSERT_EQ(mkdir(local_app_data.c_str(), 0700), 0);
        firmware = write_firmware(dir, "fw.bin", make_firmware(kFirmwareSize));
        // The tests give these two variables to single runs through exe_args. A value inherited
        // from the shell would choose a database, or end a run early, in tests that did not ask
        // for it.
        unsetenv("VXT7_DB");
        unsetenv("VXT7_TEST_KILL_AT");
    }

    // The exe with LOCALAPPDATA and the other `variables` set the Windows way.
    std::vector<std::string> exe_args(const std::vector<std::string>& args,
                                      const std::vector<std::string>& variables = {}) const {
        // Builds the line in the order with_env.exe needs: the NAME=value settings, then "--",
        // then the program and its arguments. args are passed on unchanged, so callers turn file
        // paths into Windows form themselves, while a PostgreSQL URL goes in as it is.
        std::vector<std::string> all = {"wine", setting("VXT7_WITH_ENV_EXE"),
                                        "LOCALAPPDATA=" + windows_path(local_app_data)};
        all.insert(all.end(), variables.begin(), variables.end());
        all.push_back("--");
        all.push_back(windows_path(setting("VXT7_FLASH_EXE")));
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    FlashRun run_exe(const std::vector<std::string>& args, const std::vector<std::string>& variables = {}) const {
        return run_flash(exe_args(args, variables));
    }
    std::string spool() const { return local_app_data + "/vxt7-flash/spool.sqlite"; }
    // Counts the records still waiting for delivery. A spool file that does not exist counts as 0,
    // so a 0 alone does not show that the program ever made a spool; NonAsciiPaths checks for the
    // file separately.
    int spool_count() const {
        if (access(spool().c_str(), F_OK) != 0) {
            return 0;
        }
        return std::atoi(sqlite_file_sql(spool(), "SELECT count(*) FROM spool").c_str());
    }

    // GoogleTest builds a new fixture for each test, so each starts with a new folder and no
    // spool. Loops inside one test share the spool between their rounds.
    TempDir dir;
    // Kept as a Unix path. exe_args and spool() read it on each call, so a test may change it
    // before its first run, as NonAsciiPaths does.
    std::string local_app_data;
    std::string firmware;
};

// The database's rows, each one's record text parsed, by id.
std::map<std::string, Json> rows_by_id(const TestDatabase& db) {
    // Expects one row a line, as id|record. The cut is at the first bar, so bars inside the JSON
    // text stay in the record.
    std::map<std::string, Json> rows;
    std::string text = db.sql("SELECT id || '|' || record FROM updates");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Without a final newline end is npos, and the length is then large enough for substr to
        // take the rest of the text.
        std::string line = text.substr(start, end - start);
        std::size_t bar = line.find('|');
        if (bar != std::string::npos) {
            // With false as the last argument, text that is not JSON gives a discarded value
            // instead of an exception, so the test goes on to its comparison and fails there.
            rows[line.substr(0, bar)] = Json::parse(line.substr(bar + 1), nullptr, false);
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return rows;
}

// Standard output on Windows ends its lines in CR LF.
std::string without_carriage_returns(const std::string& text) {
    // Drops a CR only when an LF follows: "a\r\nb\r" becomes "a\nb\r". A stray CR in the output
    // therefore still shows up as a difference from Linux.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

// Compares what the program printed with what it stored. Both sides are parsed first, so spacing
// in the stored text does not matter, but each field's value does.
TEST_F(RecordsUnderWine, RowsEqualTheJsonRecords) {
    for (DbKind kind : {DbKind::Sqlite, DbKind::Postgres}) {
        SCOPED_TRACE(kind_name(kind));
        TestDatabase db(kind);
        ASSERT_TRUE(db.start());
        // An SQLite target is a file path and needs the Windows form; a PostgreSQL target is a
        // URL, whose slashes must stay.
        std::string target = kind == DbKind::Sqlite ? windows_path(db.target()) : db.target();
        SilentComPorts ports(100, 2);
        ASSERT_EQ(ports.names.size(), 2u);
        FlashRun run = run_exe({"--port", ports.names[0], "--port", ports.names[1], "--wait", "1", "--db", target,
                                "--station", "bench-7", "--json", "-", windows_path(firmware)});
        // Neither port answers, and a run with several such ports ends in 8. The tests with a
        // single silent port expect 4.
        EXPECT_EQ(run.exit_code, 8) << run.err;
        std::vector<Json> records = parse_records(run.out);
        ASSERT_EQ(records.size(), 2u) << run.out;
        std::map<std::string, Json> rows = rows_by_id(db);
        ASSERT_EQ(rows.size(), 2u);
        for (const Json& record : records) {
            EXPECT_EQ(record["station"], "bench-7");
            // operator[] adds a null for an id the database lacks, so a missing row fails this
            // comparison too.
            EXPECT_EQ(rows[record["id"].get<std::string>()], record);
        }
        EXPECT_EQ(spool_count(), 0);
    }
}

// The first run finds the server stopped and leaves its record in the spool. The second, with the
// server back, must deliver that record as well as its own: two ids, two rows, an empty spool.
TEST_F(RecordsUnderWine, ServerOutageLosesNothing) {
    TestDatabase db(DbKind::Postgres);
    ASSERT_TRUE(db.start());
    // The target is taken once, while the server is up, and used for both runs, so the server has
    // to come back at the same address.
    std::vector<std::string> args = {"--port", "COM102", "--wait", "1", "--db", db.target(), "--json", "-",
                                     windows_path(firmware)};
    ASSERT_TRUE(db.server->stop());
    // The ports live only as long as the run, so the link to the first pty is gone before the
    // second run makes its own.
    auto run_once = [&] {
        SilentComPorts port(102, 1);
        return run_exe(args);
    };
    FlashRun away = run_once();
    // The outage does not change the exit code: the run with the server back ends in 4 as well. It
    // shows only in the messages and the spool.
    EXPECT_EQ(away.exit_code, 4) << away.err;
    EXPECT_EQ(count_of(away.err, "records: cannot deliver to "), 1) << away.err;
    EXPECT_NE(away.err.find("records: 1 for "), std::string::npos) << away.err;
    EXPECT_EQ(spool_count(), 1);
    ASSERT_TRUE(db.server->resume_start());
    FlashRun back = run_once();
    EXPECT_EQ(back.exit_code, 4) << back.err;
    std::set<std::string> ids;
    for (const FlashRun* run : {&away, &back}) {
        for (const Json& record : parse_records(run->out)) {
            ids.insert(record["id"].get<std::string>());
        }
    }
    EXPECT_EQ(ids.size(), 2u);
    std::map<std::string, Json> rows = rows_by_id(db);
    EXPECT_EQ(rows.size(), 2u);
    for (const std::string& id : ids) {
        EXPECT_EQ(rows.count(id), 1u) << id;
    }
    EXPECT_EQ(spool_count(), 0);
}

// Each test point ends the process with TerminateProcess; a later run delivers each record once.
TEST_F(RecordsUnderWine, EachTestPointThenALaterRunDeliversOnce) {
    struct Case {
        const char* point;
        int rows_after;
        int spooled_after;
    };
    // Ended at spool-commit, the run leaves nothing in either place. At the other two points the
    // row is in the database while the spool still holds the same record, so the next run meets a
    // record that was already delivered.
    const Case cases[] = {{"spool-commit", 0, 0}, {"db-commit", 1, 1}, {"spool-delete", 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        // The database is new for each case but the spool is shared, so each case has to end with
        // an empty spool for the next one's counts to hold.
        TestDatabase db(DbKind::Sqlite);
        ASSERT_TRUE(db.start());
        std::string target = windows_path(db.target());
        std::vector<std::string> args = {"--port", "COM103", "--wait", "1", "--db", target, "--json", "-",
                                         windows_path(firmware)};
        auto run_once = [&](const std::vector<std::string>& variables) {
            SilentComPorts port(103, 1);
            return run_exe(args, variables);
        };
        FlashRun ended = run_once({std::string("VXT7_TEST_KILL_AT=") + c.point});
        EXPECT_EQ(ended.exit_code, 137) << ended.err;
        std::vector<Json> lines = parse_records(ended.out);
        // point is a C string; making one side a std::string compares the text and not the
        // pointers.
        if (c.point == std::string("spool-commit")) {
            EXPECT_EQ(lines.size(), 0u) << "a record is reported only once the spool has it";
        }
        // A run ended early may not have created the database file, which counts as no rows.
        int rows = access(db.target().c_str(), F_OK) == 0
                       ? std::atoi(db.sql("SELECT count(*) FROM updates").c_str())
                       : 0;
        EXPECT_EQ(rows, c.rows_after);
        EXPECT_EQ(spool_count(), c.spooled_after);
        FlashRun later = run_once({});
        EXPECT_EQ(later.exit_code, 4) << later.err;
        // The later run adds its own record. After db-commit that makes 1 + 1 = 2: the spooled
        // copy is sent again but must not become a second row. After spool-commit it is 0 + 1 = 1.
        int expected = c.rows_after + 1;
        EXPECT_EQ(db.sql("SELECT count(*), count(DISTINCT id) FROM updates"),
                  std::to_string(expected) + "|" + std::to_string(expected) + "\n");
        std::map<std::string, Json> delivered = rows_by_id(db);
        for (const Json& record : parse_records(later.out)) {
            lines.push_back(record);
        }
        // lines now holds the records printed by both runs. Counting rows alone would not show
        // that the printed ids are the stored ones.
        for (const Json& record : lines) {
            EXPECT_EQ(delivered.count(record["id"].get<std::string>()), 1u) << "every reported record is delivered";
        }
        EXPECT_EQ(spool_count(), 0);
    }
}

// Wine's locks and Linux's agree on one SQLite file: both write at once, nothing lost or doubled.
TEST_F(RecordsUnderWine, WindowsAndLinuxWriteOneFileAtOnce) {
    TestDatabase db(DbKind::Sqlite);
    ASSERT_TRUE(db.start());
    constexpr int kRounds = 3;
    // These ptys serve all the rounds; only the COM ports have to be new for each.
    SilentPorts linux_ports(20);
    std::string state = dir.file("linux-state");
    // Puts the Linux build's state in the test's own folder, apart from the Windows spool, so the
    // database file is what the two programs share.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::set<std::string> ids;
    for (int round = 0; round < kRounds; ++round) {
        SilentComPorts com(104, 4);
        ASSERT_EQ(com.names.size(), 4u);
        std::vector<std::string> windows_args = {"wine", setting("VXT7_WITH_ENV_EXE"),
                                                 "LOCALAPPDATA=" + windows_path(local_app_data), "--",
                                                 windows_path(setting("VXT7_FLASH_EXE"))};
        for (const std::string& name : com.names) {
            windows_args.insert(windows_args.end(), {"--port", name});
        }
        windows_args.insert(windows_args.end(), {"--wait", "1", "--db", windows_path(db.target()), "--json", "-",
                                                 windows_path(firmware)});
        std::vector<std::string> linux_args = linux_ports.port_args();
        linux_args.insert(linux_args.end(), {"--wait", "1", "--db", db.target(), "--json", "-", firmware});
        Child windows;
        Child linux_run;
        // Both are started before either is waited for, so that their writes can overlap.
        ASSERT_TRUE(windows.start(VXT7_FLASH_PATH, windows_args));
        ASSERT_TRUE(linux_run.start(VXT7_LINUX_FLASH_PATH, linux_args));
        EXPECT_EQ(windows.wait_exit(), 8) << windows.err;
        EXPECT_EQ(linux_run.wait_exit(), 8) << linux_run.err;
        for (Child* run : {&windows, &linux_run}) {
            for (const Json& record : parse_records(run->out)) {
                EXPECT_EQ(record["result"], "no_device") << "each port was opened and waited on";
                ids.insert(record["id"].get<std::string>());
            }
        }
    }
    // Each round gives 4 records from the COM ports and 20 from the Linux ports, so three rounds
    // make 3 * 24 = 72 different ids, and the query below must answer 72|72.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRounds * 24));
    EXPECT_EQ(db.sql("SELECT count(*), count(DISTINCT id) FROM updates"),
              std::to_string(ids.size()) + "|" + std::to_string(ids.size()) + "\n");
    // SQLite answers with the single row "ok" when it finds no damage in the file; a list of
    // problems would come back otherwise.
    EXPECT_EQ(db.sql("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(spool_count(), 0);
}

// history and stats answer as the Linux build does, on the same databases.
TEST_F(RecordsUnderWine, HistoryAndStatsEqualLinux) {
    for (DbKind kind : {DbKind::Sqlite, DbKind::Postgres}) {
        SCOPED_TRACE(kind_name(kind));
        TestDatabase db(kind);
        ASSERT_TRUE(db.start());
        SilentPorts linux_ports(6);
        setenv("XDG_STATE_HOME", dir.file("linux-state").c_str(), 1);
        std::vector<std::string> args = linux_ports.port_args();
        // All six records get this station, so the query with --station line-3 has more matches
        // than its limit of 2.
        args.insert(args.end(), {"--wait", "1", "--db", db.target(), "--station", "line-3", firmware});
        Child fill;
        ASSERT_TRUE(fill.start(VXT7_LINUX_FLASH_PATH, args));
        EXPECT_EQ(fill.wait_exit(), 8) << fill.err;
        std::string windows_target = kind == DbKind::Sqlite ? windows_path(db.target()) : db.target();
        const std::vector<std::vector<std::string>> queries = {
            {"history"},
            {"history", "--json", "-"},
            {"history", "--station", "line-3", "--limit", "2"},
            {"stats"},
            {"stats", "--json", "-", "--by", "station"},
            {"stats", "--by", "day"},
        };
        for (const auto& query : queries) {
            SCOPED_TRACE(query.back());
            std::vector<std::string> windows_query = query;
            windows_query.insert(windows_query.end(), {"--db", windows_target});
            std::vector<std::string> linux_query = query;
            linux_query.insert(linux_query.end(), {"--db", db.target()});
            FlashRun windows = run_exe(windows_query);
            Child linux_run;
            ASSERT_TRUE(linux_run.start(VXT7_LINUX_FLASH_PATH, linux_query));
            int linux_code = linux_run.wait_exit();
            EXPECT_EQ(windows.exit_code, linux_code) << windows.err;
            // Two empty answers would also be equal, so the comparison below needs this check to
            // mean anything.
            EXPECT_FALSE(windows.out.empty());
            EXPECT_EQ(without_carriage_returns(windows.out), linux_run.out) << "the same but for Windows' CR LF";
        }
    }
}

// Refused before any port is opened (COM109 does not exist, so a run that went on would end in 3).
TEST_F(RecordsUnderWine, TargetsThisProgramCannotUse) {
    struct Case {
        std::string target;
        std::string says;
    };
    // Each of these is refused for what its URL asks for, with exit code 2 and a message that
    // names the reason.
    const Case cases[] = {
        {"postgresql://u@127.0.0.1:1/db?sslmode=require", "vxt7-flash.exe has no TLS"},
        {"postgresql://u@127.0.0.1:1/db?sslmode=verify-full", "vxt7-flash.exe has no TLS"},
        {"postgres://u@127.0.0.1:1/db?sslrootcert=root.crt", "vxt7-flash.exe has no TLS"},
        {"postgresql://u@127.0.0.1:1/db?gssencmode=require", "has no GSSAPI encryption"},
        {"postgresql:///db?host=/run/postgresql", "a socket folder (host=/run/postgresql) is for Linux only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        FlashRun run = run_exe({"--port", "COM109", "--db", c.target, windows_path(firmware)});
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("cannot open"), std::string::npos) << run.err;
    }
    // A UNC path: the reason, as for a network file system on Linux.
    for (const char* unc : {"\\\\server\\share\\line3.sqlite", "\\\\?\\UNC\\server\\share\\line3.sqlite"}) {
        FlashRun run = run_exe({"history", "--db", unc});
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_NE(run.err.find("is on a network file system (a network share: UNC path)"), std::string::npos)
            << run.err;
    }
}

// The spool's own checks under Wine: a damaged spool is refused before any port opens; records
// in the JSON Lines file beside it (as a run that could not spool them leaves them) are moved
// into the spool by the next run and delivered once, and the file goes.
TEST_F(RecordsUnderWine, DamagedSpoolAndTheLinesFile) {
    TestDatabase db(DbKind::Sqlite);
    ASSERT_TRUE(db.start());
    std::string target = windows_path(db.target());
    std::vector<std::string> args = {"--port", "COM110", "--wait", "1", "--db", target, windows_path(firmware)};
    std::string folder = local_app_data + "/vxt7-flash";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    {
        // A file of nothing but x has no SQLite header, so it cannot be read as a database. The
        // block closes the stream, which puts the bytes in the file before the program starts.
        std::ofstream damaged(spool(), std::ios::binary);
        damaged << std::string(8192, 'x');
    }
    // No SilentComPorts exists yet, so COM110 has no link and the refusal has to come before the
    // port is tried.
    FlashRun refused = run_exe({"--port", "COM110", "--db", target, windows_path(firmware)});
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_NE(refused.err.find("is damaged"), std::string::npos) << refused.err;
    // With the damaged file gone, the next run can start a new spool.
    ASSERT_EQ(unlink(spool().c_str()), 0);

    // A record left in the spool (the run ends itself after the database's commit), turned into
    // a line of the file under a new id, as the spool's key for the target has it.
    {
        SilentComPorts port(110, 1);
        // Leaves one row in the database and the same record in the spool, which gives the steps
        // below a real spool row to copy.
        EXPECT_EQ(run_exe(args, {"VXT7_TEST_KILL_AT=db-commit"}).exit_code, 137);
    }
    // The same id but its last digit: another UUID.
    const char* kOtherId = "substr(id, 1, 35) || CASE substr(id, 36, 1) WHEN '0' THEN '1' ELSE '0' END";
    // Keeps the first 35 characters and swaps the last: an id ending in 0 ends in 1, and one
    // ending in 7 ends in 0, so the result always differs from the original.
    std::string other_id = sqlite_file_sql(spool(), std::string("SELECT ") + kOtherId + " FROM spool");
    // json() makes the record a nested object in the line and not a quoted string. The id inside
    // the record is changed too, to the same value as other_id.
    std::string spooled = sqlite_file_sql(spool(), std::string("SELECT json_object('target', target, 'record', "
                                                               "json(json_set(record, '$.id', ") + kOtherId +
                                                               "))) FROM spool");
    ASSERT_FALSE(spooled.empty());
    // 36 characters of UUID and the newline that ends the query's output. It also shows that the
    // spool held exactly one row.
    ASSERT_EQ(other_id.size(), 37u) << other_id;
    other_id.pop_back();
    // Now the new id exists only in the lines file, so it can reach the database by no other way.
    sqlite_file_sql(spool(), "DELETE FROM spool");
    {
        std::ofstream lines(folder + "/spool.jsonl", std::ios::binary);
        // spooled still ends in the query's newline, so "not a record" is a line of its own. The
        // run must move the first line and set the second aside in spool-unreadable.jsonl.
        lines << spooled << "not a record\n";
    }
    SilentComPorts port(110, 1);
    FlashRun later = run_exe(args);
    EXPECT_EQ(later.exit_code, 4) << later.err;
    EXPECT_NE(later.err.find("moved 1 records from"), std::string::npos) << later.err;
    EXPECT_EQ(db.sql("SELECT count(*) FROM updates WHERE id = '" + other_id + "'"), "1\n") << later.err;
    // One row from the run that was ended, one moved from the lines file and one from this last
    // run.
    EXPECT_EQ(db.sql("SELECT count(*) FROM updates"), "3\n");
    EXPECT_EQ(spool_count(), 0);
    EXPECT_NE(access((folder + "/spool.jsonl").c_str(), F_OK), 0) << "its lines are in the spool";
    EXPECT_EQ(access((folder + "/spool-unreadable.jsonl").c_str(), F_OK), 0);
}

// LOCALAPPDATA, --db and VXT7_DB with a non-ASCII name, read as UTF-16 (LANG=C.UTF-8 makes Wine
// turn the Unix bytes into the same characters).
TEST_F(RecordsUnderWine, NonAsciiPaths) {
    // Set in the test's own environment, so it has to come before the first run starts Wine.
    setenv("LANG", "C.UTF-8", 1);
    local_app_data = dir.file("app-d\xc3\xbc" "r");
    ASSERT_EQ(mkdir(local_app_data.c_str(), 0700), 0);
    std::string option_db = dir.file("line-\xc3\xbc-option.sqlite");
    std::string env_db = dir.file("line-\xc3\xbc-env.sqlite");
    // Held by pointer so that it can be destroyed before its successor is made. Assigning a new
    // object directly would build that one first, and the old one's destructor would then remove
    // the new com108 link.
    std::unique_ptr<SilentComPorts> port = std::make_unique<SilentComPorts>(108, 1);
    FlashRun by_option = run_exe({"--port", "COM108", "--wait", "1", "--db", windows_path(option_db),
                                  windows_path(firmware)});
    EXPECT_EQ(by_option.exit_code, 4) << by_option.err;
    port.reset();  // its links go first
    port = std::make_unique<SilentComPorts>(108, 1);
    // There is no --db here, so VXT7_DB alone names the database.
    FlashRun by_env = run_exe({"--port", "COM108", "--wait", "1", windows_path(firmware)},
                              {"VXT7_DB=" + windows_path(env_db)});
    EXPECT_EQ(by_env.exit_code, 4) << by_env.err;
    for (const std::string& file : {option_db, env_db}) {
        // One row in each file shows that each run wrote to the database it was given and not to
        // the other's.
        EXPECT_EQ(sqlite_file_sql(file, "SELECT count(*) FROM updates"), "1\n") << file;
    }
    // Looks the file up by its Unix bytes, so it is found only if Wine turned the program's UTF-16
    // name back into the same bytes.
    EXPECT_EQ(access(spool().c_str(), F_OK), 0) << "the spool is under the UTF-16 LOCALAPPDATA";
    EXPECT_EQ(spool_count(), 0);
    FlashRun history = run_exe({"history", "--json", "-"}, {"VXT7_DB=" + windows_path(env_db)});
    EXPECT_EQ(history.exit_code, 0) << history.err;
    EXPECT_EQ(parse_records(history.out).size(), 1u);
}

// libpq.dll and Winsock are loaded for a PostgreSQL target only; without libpq.dll beside the
// program, a PostgreSQL target is refused naming the file, and SQLite still works.
TEST_F(RecordsUnderWine, LibpqOnlyForPostgres) {
    TestDatabase db(DbKind::Postgres);
    ASSERT_TRUE(db.start());
    auto loaded = [&](const std::vector<std::string>& args) {
        SilentComPorts port(109, 1);
        // Wine writes this channel to standard error, which is why the checks below search err.
        // Afterwards the variable is set to -all, which turns Wine's debug output off, and not
        // back to its earlier value.
        setenv("WINEDEBUG", "+loaddll", 1);
        FlashRun run = run_exe(args);
        setenv("WINEDEBUG", "-all", 1);
        return run;
    };
    // Wine's loaddll channel names each DLL a process loads.
    auto has = [](const std::string& log, const char* dll) {
        // Windows file names ignore case and the log may use either, so the text is lowered first.
        // The dll argument must already be in lower case.
        std::string lower;
        for (char c : log) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        for (std::size_t start = 0; start < lower.size();) {
            std::size_t end = lower.find('\n', start);
            std::string line = lower.substr(start, end - start);
            // Both words must be on one line, so a message of the program that merely mentions
            // libpq.dll does not count as a load.
            if (line.find("loaddll") != std::string::npos && line.find(dll) != std::string::npos) {
                return true;
            }
            start = end == std::string::npos ? lower.size() : end + 1;
        }
        return false;
    };
    FlashRun plain = loaded({"--port", "COM109", "--wait", "1", "--db", windows_path(dir.file("r.sqlite")),
                             windows_path(firmware)});
    EXPECT_EQ(plain.exit_code, 4);
    EXPECT_FALSE(has(plain.err, "libpq.dll")) << plain.err;
    EXPECT_FALSE(has(plain.err, "ws2_32")) << plain.err;
    FlashRun postgres = loaded({"--port", "COM109", "--wait", "1", "--db", db.target(), windows_path(firmware)});
    EXPECT_EQ(postgres.exit_code, 4);
    EXPECT_TRUE(has(postgres.err, "libpq.dll")) << postgres.err;
    EXPECT_TRUE(has(postgres.err, "ws2_32")) << postgres.err;

    // The program alone in a folder of its own.
    std::string alone = dir.file("alone");
    ASSERT_EQ(mkdir(alone.c_str(), 0700), 0);
    std::string copy = alone + "/vxt7-flash.exe";
    {
        // The block closes both streams, so the copy is complete before Wine runs it.
        std::ifstream in(setting("VXT7_FLASH_EXE"), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    // Written out in full because exe_args always runs the program from VXT7_FLASH_EXE, and this
    // run needs the copy.
    std::vector<std::string> args = {"wine", setting("VXT7_WITH_ENV_EXE"),
                                     "LOCALAPPDATA=" + windows_path(local_app_data), "--", windows_path(copy), "--port",
                                     "COM109", "--wait", "1", "--db", db.target(), windows_path(firmware)};
    // COM109 has no link at this point, since each loaded() call removed its own. The refusal
    // therefore cannot depend on a port being there.
    FlashRun missing = run_flash(args);
    EXPECT_EQ(missing.exit_code, 2) << missing.err;
    EXPECT_NE(missing.err.find("PostgreSQL targets need libpq.dll beside vxt7-flash.exe: there is no " +
                               windows_path(alone) + "\\libpq.dll"),
              std::string::npos)
        << missing.err;
    // The firmware path is last and the value of --db comes just before it, so size() - 2 replaces
    // the target and nothing else.
    args[args.size() - 2] = windows_path(dir.file("alone.sqlite"));
    // This run is meant to go on past the target check and wait on the port, so COM109 has to
    // exist now.
    SilentComPorts port(109, 1);
    EXPECT_EQ(run_flash(args).exit_code, 4) << "SQLite needs no libpq.dll";
}

}  // namespace
