// The records library's pure parts: ids, targets, a record's row, query times, statistics.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "record_fixture.h"
#include "records/delivery.h"
#include "records/pq_library.h"
#include "records/query.h"
#include "records/schema.h"
#include "records/spool.h"
#include "records/spool_lines.h"
#include "records/store.h"
#include "records/target.h"
#include "records/uuid_v7.h"

using namespace records_test;

TEST(Uuid, VersionSevenTimeOrderedAndRandom) {
    std::string error;
    std::vector<std::string> ids;
    const std::uint64_t base = 0x0190'1234'5678ULL;
    for (std::uint64_t ms : {base, base, base + 1, base + 256, base + 0x10000}) {
        std::string id;
        ASSERT_TRUE(make_uuid_v7(ms, &id, &error)) << error;
        ASSERT_TRUE(is_uuid_text(id)) << id;
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%012llx", static_cast<unsigned long long>(ms));
        EXPECT_EQ(id.substr(0, 8) + id.substr(9, 4), stamp) << id;
        EXPECT_EQ(id[14], '7') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        ids.push_back(id);
    }
    EXPECT_EQ(ids[0].substr(0, 13), "01901234-5678");
    EXPECT_NE(ids[0], ids[1]);  // the same millisecond: the random bits differ
    for (std::size_t i = 2; i < ids.size(); ++i) {
        EXPECT_LT(ids[i - 1], ids[i]);
    }
    std::uint8_t ones[10];
    std::fill(std::begin(ones), std::end(ones), 0xFF);
    EXPECT_EQ(format_uuid_v7(0xFFFFFFFFFFFFULL, ones), "ffffffff-ffff-7fff-bfff-ffffffffffff");
}

struct TargetCase {
    const char* text;  // a URL, or key=value pairs (given to postgres_target)
    bool ok;
    TargetKind kind;
    const char* shown;     // or the start of the error
    const char* password;  // as libpq reads it
};

const TargetCase kTargetCases[] = {
    {"postgresql://line:pw0rd@db.plant:5432/records", true, TargetKind::Postgres,
     "postgresql://line@db.plant:5432/records", "pw0rd"},
    {"postgres://line:pw0rd@db1:5432,db2:5433/records?sslmode=prefer&target_session_attrs=read-write", true,
     TargetKind::Postgres, "postgres://line@db1:5432,db2:5433/records", "pw0rd"},
    {"postgresql://line@db/records?password=pw0rd&connect_timeout=3", true, TargetKind::Postgres,
     "postgresql://line@db/records", "pw0rd"},
    {"postgresql:///records?host=/run/postgresql&user=line", true, TargetKind::Postgres,
     "postgresql://line@%2Frun%2Fpostgresql/records", ""},
    {"postgresql://%2Frun%2Fpostgresql/records", true, TargetKind::Postgres, "postgresql://%2Frun%2Fpostgresql/records",
     ""},
    {"postgresql://[::1]:5432/records", true, TargetKind::Postgres, "postgresql://[::1]:5432/records", ""},
    {"postgresql://", true, TargetKind::Postgres, "postgresql://", ""},
    // Passwords with the URL's own characters: libpq reads the user info up to the first '@'.
    {"postgresql://u:pa?ss-pw0rd@127.0.0.1:1/db", true, TargetKind::Postgres, "postgresql://u@127.0.0.1:1/db",
     "pa?ss-pw0rd"},
    {"postgresql://u:pw#0rd@h/db", true, TargetKind::Postgres, "postgresql://u@h/db", "pw#0rd"},
    {"postgresql://u:pw0rd@x@h/db", true, TargetKind::Postgres, "postgresql://u@x%40h/db", "pw0rd"},
    {"postgresql://u:pw%250rd%40@h/db", true, TargetKind::Postgres, "postgresql://u@h/db", "pw%0rd@"},
    // Percent-encoded keys are the keys they spell.
    {"postgresql://h/db?passw%6Frd=pw0rd&us%65r=bob", true, TargetKind::Postgres, "postgresql://bob@h/db", "pw0rd"},
    {"postgresql://a:1,b:2/db?user=x&password=pw0rd", true, TargetKind::Postgres, "postgresql://x@a:1,b:2/db",
     "pw0rd"},
    {"postgresql://a,b:2/db", true, TargetKind::Postgres, "postgresql://a,b:2/db", ""},
    {"postgresql://a,b/db?port=5", true, TargetKind::Postgres, "postgresql://a:5,b:5/db", ""},
    {"postgresql://h/db?service=plant&options=-c%20password%3Dpw0rd", true, TargetKind::Postgres,
     "postgresql://h/db?service=plant", ""},
    {"host=h port=5433 dbname=d user=u password=pw0rd", true, TargetKind::Postgres, "postgresql://u@h:5433/d",
     "pw0rd"},
    {"host=h options='-c password=pw0rd' password='a b'", true, TargetKind::Postgres, "postgresql://h", "a b"},
    // libpq takes these, but a connection never could be made with them.
    {"postgresql://u:pw0rd@h:notaport/db", false, TargetKind::Postgres,
     "the PostgreSQL target postgresql://u@h:notaport/db cannot be used: port 'notaport' is not a port number "
     "(1-65535)", ""},
    {"postgresql://u:pw0rd@h:99999/db", false, TargetKind::Postgres,
     "the PostgreSQL target postgresql://u@h:99999/db cannot be used: port '99999' is not a port number", ""},
    {"postgresql://u:pw0rd@h:0/db", false, TargetKind::Postgres,
     "the PostgreSQL target postgresql://u@h:0/db cannot be used: port '0'", ""},
    {"postgresql://u:pw0rd@h/db?sslmode=bogus", false, TargetKind::Postgres,
     "the PostgreSQL target postgresql://u@h/db cannot be used: sslmode 'bogus' is none of disable, allow", ""},
    {"postgresql://u:pw0rd@h/db?connect_timeout=soon", false, TargetKind::Postgres,
     "the PostgreSQL target postgresql://u@h/db cannot be used: connect_timeout 'soon' is not a whole number", ""},
    {"postgresql://a,b/db?port=1,2,3&password=pw0rd", false, TargetKind::Postgres,
     "the PostgreSQL target postgresql://a:1,b:2/db cannot be used: 3 ports for 2 hosts", ""},
    // What libpq cannot parse; its message quotes the text, password and all.
    {"postgresql://line:pw0rd@db/records?no_such_option=1", false, TargetKind::Postgres,
     "the PostgreSQL target is not a URL libpq can read: invalid URI query parameter: \"no_such_option\"", ""},
    {"postgresql://line:pw0rd@[::1/records", false, TargetKind::Postgres,
     "the PostgreSQL target is not a URL libpq can read: ", ""},
    {"postgresql://line:pw%zz0rd@db/records", false, TargetKind::Postgres,
     "the PostgreSQL target is not a URL libpq can read: invalid percent-encoded token: (left out)", ""},
    {"/var/lib/vxt7/../vxt7/records.sqlite", true, TargetKind::Sqlite, "/var/lib/vxt7/records.sqlite", ""},
    {"", false, TargetKind::Sqlite, "the database target is empty", ""},
};

// What libpq reads of `text`: keyword -> value, for the keywords given a value.
std::map<std::string, std::string> libpq_reading(const std::string& text) {
    std::string error;
    std::unique_ptr<PqLibrary> pq = PqLibrary::load(kPqLibraryName, &error);
    EXPECT_TRUE(pq) << error;
    std::map<std::string, std::string> values;
    if (!pq) {
        return values;
    }
    char* message = nullptr;
    PQconninfoOption* options = pq->PQconninfoParse(text.c_str(), &message);
    EXPECT_TRUE(options) << text << ": " << (message ? message : "");
    pq->PQfreemem(message);
    for (PQconninfoOption* option = options; option && option->keyword; ++option) {
        if (option->val) {
            values[option->keyword] = option->val;
        }
    }
    pq->PQconninfoFree(options);
    return values;
}

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, KindShownFormAndPassword) {
    const TargetCase& c = GetParam();
    Target target;
    std::string error;
    std::string text = c.text;
    bool is_url = text.empty() || text.find("://") != std::string::npos || text[0] == '/';
    bool ok = is_url ? parse_target(text, &target, &error) : postgres_target(text, &target, &error);
    ASSERT_EQ(ok, c.ok) << error;
    if (!ok) {
        EXPECT_EQ(error.rfind(c.shown, 0), 0u) << error;
        EXPECT_EQ(error.find("pw"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        return;
    }
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.shown, c.shown);
    EXPECT_EQ(target.password, c.password);
    EXPECT_EQ(target.shown.find("pw"), std::string::npos);
    EXPECT_EQ(scrub_message(target, "failed for " + target.password + "\nsecond line\n"),
              target.password.empty() ? "failed for ; second line" : "failed for ***; second line");
    if (c.kind != TargetKind::Postgres) {
        return;
    }
    // The shown form names the same server, database and user as libpq reads in what was
    // given, and nothing that carries a password.
    std::map<std::string, std::string> given = libpq_reading(text);
    std::map<std::string, std::string> shown = libpq_reading(target.shown);
    EXPECT_EQ(given["password"], c.password);
    for (const char* key : {"host", "dbname", "user", "service"}) {
        EXPECT_EQ(shown[key], given[key]) << key;
    }
    if (given["port"].find(',') == std::string::npos && given["host"].find(',') != std::string::npos) {
        EXPECT_NE(shown["port"].find(given["port"]), std::string::npos);  // one port, written for each host
    } else {
        EXPECT_EQ(shown["port"], given["port"]);
    }
    EXPECT_EQ(shown.count("password"), 0u);
    EXPECT_EQ(shown.count("options"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Records, TargetTest, ::testing::ValuesIn(kTargetCases));

TEST(Target, RelativeFileIsMadeAbsolute) {
    Target target;
    std::string error;
    ASSERT_TRUE(parse_target("records.sqlite", &target, &error));
    EXPECT_EQ(target.kind, TargetKind::Sqlite);
    EXPECT_EQ(target.shown.front(), '/');
    EXPECT_EQ(target.shown.substr(target.shown.size() - 15), "/records.sqlite");
}

// Where libpq cannot be loaded, PostgreSQL targets are refused with what to install, both
// when parsed and when a store is opened, and file targets do not need it.
TEST(Target, WithoutLibpqPostgresIsRefusedAndFilesStillWork) {
    struct Case {
        const char* library;
        const char* cause;
    };
    const Case cases[] = {
        {"libpq-not-installed.so.5", "libpq-not-installed.so.5: cannot open shared object file"},
        {"libsqlite3.so.0", "undefined symbol: PQconninfoParse"},  // a library, but not libpq
    };
    const std::string need = "PostgreSQL targets need libpq (Debian package libpq5): ";
    const std::string url = "postgresql://line:pw0rd@db.plant/records";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        Target target;
        std::string error;
        EXPECT_FALSE(parse_target(url, &target, &error, c.library));
        EXPECT_EQ(error.rfind(need, 0), 0u) << error;
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        EXPECT_EQ(error.find("pw0rd"), std::string::npos) << error;

        ASSERT_TRUE(parse_target(url, &target, &error)) << error;
        std::unique_ptr<Store> store = make_postgres_store(target, c.library);
        error.clear();
        EXPECT_FALSE(store->open(true, &error));
        EXPECT_EQ(error.rfind(need, 0), 0u) << error;
        EXPECT_FALSE(store->insert({}, &error));
        EXPECT_EQ(error, "lost the connection to postgresql://line@db.plant/records");

        ASSERT_TRUE(parse_target("records.sqlite", &target, &error, c.library)) << error;
        EXPECT_EQ(target.kind, TargetKind::Sqlite);
    }
}

TEST(RecordRow, ColumnsFollowTheRecordAndTheTextIsKept) {
    nlohmann::json record = make_record({test_id(1), "2026-03-01T08:00:00.250Z", "done", "0042", "st1", "ab"});
    std::string text = record.dump();
    RowValues row;
    std::string error;
    ASSERT_TRUE(record_row(text, &row, &error)) << error;
    const std::vector<Column>& columns = update_columns();
    ASSERT_EQ(row.size(), columns.size() + 1);
    auto value = [&](const char* name) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (std::string_view(columns[i].name) == name) {
                return row[i];
            }
        }
        return std::optional<std::string>("no such column");
    };
    EXPECT_EQ(value("id"), test_id(1));
    EXPECT_EQ(value("usb_serial"), "0042");
    EXPECT_EQ(value("firmware_sha256"), "ab");
    EXPECT_EQ(value("blocks"), "3");
    EXPECT_EQ(value("seconds_total"), "10.0");
    EXPECT_EQ(value("before_crc"), std::nullopt);
    EXPECT_EQ(value("started"), "2026-03-01T08:00:00.250Z");
    EXPECT_EQ(row.back(), text);
}

TEST(RecordRow, DamagedRecordsAreRefused) {
    nlohmann::json good = make_record({test_id(2), "2026-03-01T08:00:00.250Z", "done", "0042", "st1", "ab"});
    struct Damage {
        const char* what;
        std::function<void(nlohmann::json*)> apply;
        const char* error;
    };
    const Damage damages[] = {
        {"no id", [](nlohmann::json* r) { r->erase("id"); }, "the record has no id"},
        {"id not a UUID", [](nlohmann::json* r) { (*r)["id"] = "1; DROP TABLE updates"; }, "the record's id"},
        {"no result", [](nlohmann::json* r) { (*r)["result"] = nullptr; }, "the record has no result"},
        {"started in another form", [](nlohmann::json* r) { (*r)["started"] = "2026-03-01 08:00"; }, "the record's started"},
        {"blocks as text", [](nlohmann::json* r) { (*r)["blocks"] = "3"; }, "the record's blocks"},
        {"serial as a number", [](nlohmann::json* r) { (*r)["usb"]["serial"] = 42; }, "the record's usb_serial"},
        {"not an object", [](nlohmann::json* r) { *r = nlohmann::json::array({1}); }, "the record is not a JSON object"},
    };
    for (const Damage& damage : damages) {
        nlohmann::json record = good;
        damage.apply(&record);
        RowValues row;
        std::string error;
        EXPECT_FALSE(record_row(record.dump(), &row, &error)) << damage.what;
        EXPECT_EQ(error.rfind(damage.error, 0), 0u) << damage.what << ": " << error;
    }
    RowValues row;
    std::string error;
    EXPECT_FALSE(record_row("{\"id\": ", &row, &error));
}

struct TimeCase {
    const char* text;
    const char* record_time;  // nullptr: refused
};

const TimeCase kTimeCases[] = {
    {"2026-03-01", "2026-03-01T00:00:00.000Z"},
    {"2026-03-01T08:30", "2026-03-01T08:30:00.000Z"},
    {"2026-03-01T08:30:15", "2026-03-01T08:30:15.000Z"},
    {"2026-03-01 08:30:15.25", "2026-03-01T08:30:15.250Z"},
    {"2026-03-01T08:30:15.123456Z", "2026-03-01T08:30:15.123Z"},
    {"2026-03-01T01:30:00+02:00", "2026-02-28T23:30:00.000Z"},
    {"2026-03-01T23:30:00-0130", "2026-03-02T01:00:00.000Z"},
    {"2024-02-29", "2024-02-29T00:00:00.000Z"},
    {"2026-02-29", nullptr},
    {"2026-13-01", nullptr},
    {"2026-3-1", nullptr},
    {"2026-03-01T25:00", nullptr},
    {"2026-03-01T08:30:15.", nullptr},
    {"2026-03-01T08:30Zjunk", nullptr},
    {"yesterday", nullptr},
    {"", nullptr},
};

TEST(QueryTime, DatesAndIsoTimesBecomeUtc) {
    for (const TimeCase& c : kTimeCases) {
        std::string out, error;
        bool ok = parse_query_time(c.text, &out, &error);
        EXPECT_EQ(ok, c.record_time != nullptr) << c.text;
        if (ok && c.record_time) {
            EXPECT_EQ(out, c.record_time) << c.text;
        }
        if (!ok) {
            EXPECT_NE(error.find("is not a date"), std::string::npos) << error;
        }
    }
}

TEST(Stats, GroupsYieldAndNearestRank) {
    // Units A, B and C; A's first update failed, B's passed, C passed up_to_date. A port
    // without a serial counts in the totals but not in the yield.
    StatsTally tally;
    struct Row {
        const char* group;
        const char* result;
        double seconds;
        const char* serial;
        const char* started;
        const char* id;
    };
    const Row rows[] = {
        {"fw1", "crc_mismatch", 9.0, "A", "2026-03-01T08:00", "1"},
        {"fw1", "done", 10.0, "A", "2026-03-01T09:00", "2"},
        {"fw1", "done", 12.0, "B", "2026-03-01T08:30", "3"},
        {"fw1", "done", 11.0, "", "2026-03-01T08:40", "4"},
        {"fw2", "done", 30.0, "B", "2026-03-02T08:00", "5"},
        {"fw2", "up_to_date", 1.0, "C", "2026-03-02T09:00", "6"},
        {"fw2", "no_device", 60.0, "C", "2026-03-02T10:00", "7"},
        {"fw2", "verified", 2.0, nullptr, "2026-03-02T11:00", "8"},
        {nullptr, "no_device", 60.0, nullptr, "2026-03-02T11:00", "9"},
    };
    for (const Row& row : rows) {
        StatsInput input;
        input.group = row.group ? std::optional<std::string_view>(row.group) : std::nullopt;
        input.result = row.result;
        input.seconds_total = row.seconds;
        input.usb_serial = row.serial ? row.serial : "";
        input.started = row.started;
        input.id = row.id;
        tally.add(input);
    }
    std::vector<GroupStats> groups = tally.groups();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(stats_json(groups[0]),
              nlohmann::json::parse(R"({"group":"fw1","updates":4,"done":3,"failed":{"crc_mismatch":1},
                                        "first_pass_yield":0.5,"median_s":11.0,"p95_s":12.0})"));
    EXPECT_EQ(stats_json(groups[1]),
              nlohmann::json::parse(R"({"group":"fw2","updates":4,"done":1,"failed":{"no_device":1},
                                        "first_pass_yield":1.0,"median_s":30.0,"p95_s":30.0})"));
    EXPECT_EQ(stats_json(groups[2]),
              nlohmann::json::parse(R"({"group":null,"updates":1,"done":0,"failed":{"no_device":1},
                                        "first_pass_yield":null,"median_s":null,"p95_s":null})"));
}

TEST(Stats, NearestRankOfTwentyValues) {
    std::vector<double> values;
    for (int i = 20; i >= 1; --i) {
        values.push_back(i);
    }
    EXPECT_EQ(nearest_rank(&values, 0.5), 10.0);
    EXPECT_EQ(nearest_rank(&values, 0.95), 19.0);
    std::vector<double> one = {7.5};
    EXPECT_EQ(nearest_rank(&one, 0.95), 7.5);
    std::vector<double> none;
    EXPECT_EQ(nearest_rank(&none, 0.5), std::nullopt);
}

TEST(Delivery, BackoffDoublesFromOneSecondToThirty) {
    std::vector<long> seen;
    for (int failures = 1; failures <= 8; ++failures) {
        seen.push_back(static_cast<long>(delivery_backoff(failures).count()));
    }
    EXPECT_EQ(seen, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

// The JSON Lines file beside the spool: a line appended after a torn one starts a line of its
// own; moving puts each record into the spool with its own text, sets apart the lines that are
// not a record, and removes the file.
TEST(SpoolLines, AppendedAfterATornLineMovedWithTheirOwnText) {
    char folder[] = "/tmp/vxlinesXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string spool_path = std::string(folder) + "/spool.sqlite";
    std::string lines = spool_lines_path(spool_path);
    std::string unreadable = spool_unreadable_lines_path(spool_path);
    const std::string torn = "{\"target\":\"t\",\"record\":{\"id\":\"a\"";
    std::ofstream(lines, std::ios::binary) << torn;
    std::string error;
    const std::string b = "{\"id\":\"b\",\"seconds\":{\"total\":1.50},\"port\":\"/dev/ttyACM0\"}";
    ASSERT_TRUE(spool_lines_append(lines, "t", b, &error)) << error;
    std::ofstream(lines, std::ios::binary | std::ios::app) << "not json\n\n";
    ASSERT_TRUE(spool_lines_append(lines, "postgresql://line@db/x", "{\"id\":\"c\"}", &error)) << error;

    Spool spool;
    ASSERT_TRUE(spool.open(spool_path, &error)) << error;
    LinesMoved moved;
    ASSERT_TRUE(spool_lines_move(lines, unreadable, &spool, &moved, &error)) << error;
    EXPECT_EQ(moved.records, 2u);
    EXPECT_EQ(moved.unreadable, 2u);
    std::vector<SpooledRecord> records;
    ASSERT_TRUE(spool.oldest("t", 10, &records, &error)) << error;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, "b");
    EXPECT_EQ(records[0].record, b);  // 1.50 as written, not as a number read back
    ASSERT_TRUE(spool.oldest("postgresql://line@db/x", 10, &records, &error)) << error;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].record, "{\"id\":\"c\"}");
    std::stringstream set_apart;
    set_apart << std::ifstream(unreadable).rdbuf();
    EXPECT_EQ(set_apart.str(), torn + "\nnot json\n");
    struct stat info;
    EXPECT_NE(stat(lines.c_str(), &info), 0);
    ASSERT_TRUE(spool_lines_move(lines, unreadable, &spool, &moved, &error)) << error;
    EXPECT_EQ(moved.records, 0u);
    std::system(("rm -rf " + std::string(folder)).c_str());
}
