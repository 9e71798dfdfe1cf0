// The live model: the shift's counters from a run of outcomes, the failures kept, slots that
// leave and come back, and the Prometheus text.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "dashboard/live_model.h"
#include "dashboard/routes.h"

namespace {

// Drives a LiveModel with hand-made reports and explicit times, then checks what comes out: the
// status JSON, the pending changes and the metrics text. Time is an argument throughout, so hours
// pass without waiting. Every test builds its own model and calls model_start before feeding it.
// Live tests feed it through model_report; the database-view tests set live to false first, add
// rows to an UpdateTotals and hand that over with model_set_view.
constexpr std::int64_t kStart = 1700000000000;
constexpr std::int64_t kHour = 3600 * 1000;

SlotReport ended(const std::string& port, const std::string& serial, const std::string& result, double seconds) {
    SlotReport report;
    report.port = port;
    report.usb_serial = serial;
    report.finished = true;
    report.result = result;
    report.message = port + ": " + result;
    report.record_json = "{\"seconds\":{\"total\":" + std::to_string(seconds) + "}}";
    return report;
}

// A negative yield or median expects JSON null, while 0 is a real expectation: the record that is
// not JSON gives a median of 0.
struct ShiftCase {
    const char* name;
    // Reported in this order, which settles which update is a unit's first.
    std::vector<SlotReport> updates;
    int done;
    int failed_total;
    int interrupted;
    double yield;  // < 0: none
    double median;  // < 0: none
};

TEST(DashboardModel, ShiftCountersFromEndedUpdates) {
    // Medians cover successful updates only. In the failed-first case 11 and 12 give 11.5;
    // counting the failure's 5 s would give 11.
    const ShiftCase cases[] = {
        {"nothing yet", {}, 0, 0, 0, -1, -1},
        // Done counts every kind of success; a first pass only done and up_to_date, as stats does.
        {"every kind of success counts as done",
         {ended("a", "S1", "done", 10), ended("b", "S2", "verified", 2), ended("c", "S3", "up_to_date", 1)},
         3, 0, 0, 2.0 / 3, 2},
        // The unit's first update decides; its later good one does not raise the yield.
        {"a unit that failed first, then passed",
         {ended("a", "S1", "crc_mismatch", 5), ended("a", "S1", "done", 11), ended("b", "S2", "done", 12)},
         2, 1, 0, 0.5, 11.5},
        // Without a serial number there is no unit: such updates are left out of the yield.
        {"no serial: no unit, no yield",
         {ended("a", "", "no_answer", 3), ended("a", "", "done", 9), ended("a", "", "done", 13)},
         2, 1, 0, -1, 11},
        {"serial-less updates beside units",
         {ended("a", "", "no_answer", 3), ended("b", "S1", "done", 9), ended("c", "S2", "line_lost", 5)},
         1, 2, 0, 0.5, 9},
        // An interrupted update is neither done nor failed, but as a unit's first it is no pass.
        {"an interrupted first update",
         {ended("a", "S1", "interrupted", 4), ended("a", "S1", "done", 10), ended("b", "S2", "done", 8)},
         2, 0, 1, 0.5, 9},
        {"a record without seconds still counts", {{"a", "S9", "", -1, 0, -1, true, "done", "m", "not json"}}, 1, 0,
         0, 1.0, 0},
    };
    for (const ShiftCase& c : cases) {
        SCOPED_TRACE(c.name);
        LiveModel model;
        model_start(&model, kStart);
        for (const SlotReport& update : c.updates) {
            model_report(&model, update, kStart + 1000);
        }
        // Asked two hours after the start, so per_hour is the number of updates halved. The span
        // runs from model_start, not from the first report a second later.
        nlohmann::json status = model_status(&model, kStart + 2 * kHour);
        EXPECT_EQ(status["done"], c.done);
        EXPECT_EQ(status["failed_total"], c.failed_total);
        EXPECT_EQ(status["interrupted"], c.interrupted);
        EXPECT_EQ(status["without_serial"],
                  std::count_if(c.updates.begin(), c.updates.end(), [](const SlotReport& r) { return r.usb_serial.empty(); }));
        // Failed and interrupted updates count here too: three updates of any result give 1.5.
        // With no updates the rate is the number 0, not null.
        EXPECT_DOUBLE_EQ(status["per_hour"].get<double>(), c.updates.size() / 2.0);
        // The branch is needed because get<double>() throws on a null.
        if (c.yield < 0) {
            EXPECT_TRUE(status["first_pass_yield"].is_null());
        } else {
            EXPECT_DOUBLE_EQ(status["first_pass_yield"].get<double>(), c.yield);
        }
        if (c.median < 0) {
            EXPECT_TRUE(status["median_seconds"].is_null());
        } else {
            EXPECT_DOUBLE_EQ(status["median_seconds"].get<double>(), c.median);
        }
    }
}

TEST(DashboardModel, KeepsTheLastTwentyFailuresNewestFirst) {
    LiveModel model;
    model_start(&model, kStart);
    for (int i = 0; i < 25; ++i) {
        // Even i gives no_device (0 to 24, 13 of them) and odd i gives line_lost (12).
        model_report(&model, ended("p" + std::to_string(i), "", i % 2 ? "line_lost" : "no_device", 1), kStart + i);
    }
    // A later success must neither enter the failure list nor push one out, so p24 stays first.
    model_report(&model, ended("good", "", "done", 1), kStart + 30);
    nlohmann::json status = model_status(&model, kStart + kHour);
    ASSERT_EQ(status["failures"].size(), kFailuresShown);
    EXPECT_EQ(status["failures"][0]["port"], "p24");
    // Newest first, index k holds p(24 - k), so p0 to p4 have dropped out. This needs
    // kFailuresShown to be at least 20.
    EXPECT_EQ(status["failures"][19]["port"], "p5");
    EXPECT_EQ(status["failures"][0]["usb"], "-");
    // The counters cover all 25 failures, not just the ones still listed.
    EXPECT_EQ(status["failed"]["no_device"], 13);
    EXPECT_EQ(status["failed"]["line_lost"], 12);
}

TEST(DashboardModel, SlotsFollowTheirPortsAndGoTenMinutesAfterLeaving) {
    LiveModel model;
    model_start(&model, kStart);
    SlotReport busy;
    busy.port = "/dev/serial/by-path/a";
    busy.usb_serial = "S1";
    busy.phase = "programming";
    busy.percent = 40;
    model_report(&model, busy, kStart);
    // Reported after the busy slot and later in name order too; the indices below rely on a being
    // slot 0 and b slot 1.
    model_report(&model, ended("/dev/serial/by-path/b", "", "done", 1), kStart);

    model_present(&model, {}, kStart + 1000);  // both unplugged: only the idle one turns gone
    nlohmann::json slots = model_status(&model, kStart + 1000)["slots"];
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0]["state"], "programming");
    EXPECT_EQ(slots[0]["percent"], 40);
    EXPECT_EQ(slots[0]["usb"], "S1");
    EXPECT_EQ(slots[1]["state"], "gone");
    // A gone slot keeps its last result, which is what lets it come back as done.
    EXPECT_EQ(slots[1]["result"], "done");

    model_present(&model, {"/dev/serial/by-path/b"}, kStart + 2000);  // back: idle with its last result
    EXPECT_EQ(model_status(&model, kStart)["slots"][1]["state"], "done");

    model_present(&model, {}, kStart + 3000);
    // The wait counts from the second departure. One millisecond short of it the tile stays,
    // although the first departure, two seconds earlier, is already past the limit.
    model_prune(&model, kStart + 3000 + kGoneTileMs - 1);
    EXPECT_EQ(model_status(&model, kStart)["slots"].size(), 2u);
    model_prune(&model, kStart + 3000 + kGoneTileMs);
    // The slot still programming survives the prune: it never turned gone, however long its port
    // has been absent.
    EXPECT_EQ(model_status(&model, kStart)["slots"].size(), 1u);
    // First take in this test, so it covers everything since the start; b's first absence must not
    // show up as a removal.
    ModelChanges changes = model_take_changes(&model, kStart);
    EXPECT_EQ(changes.removed, std::vector<std::string>{"/dev/serial/by-path/b"});
}

TEST(DashboardModel, PrometheusTextCountsEveryEndedUpdate) {
    LiveModel model;
    model_start(&model, kStart);
    model_report(&model, ended("a", "", "done", 12.5), kStart);
    model_report(&model, ended("b", "", "done", 0.5), kStart);
    model_report(&model, ended("c", "", "crc_mismatch", 40), kStart);
    model_report(&model, ended("d", "", "interrupted", 3), kStart);
    std::string text = model_metrics(&model);
    // Buckets are cumulative and include failed and interrupted updates: of 12.5, 0.5, 40 and 3 s,
    // one is within 1 s, three within 15 s and all four within 45 s. The newline ending each
    // string stops a count of 4 from matching 40.
    for (const char* line : {"vxt7_updates_total{result=\"done\"} 2\n", "vxt7_updates_total{result=\"crc_mismatch\"} 1\n",
                             "vxt7_updates_total{result=\"interrupted\"} 1\n", "vxt7_updates_total{result=\"no_device\"} 0\n",
                             "vxt7_update_seconds_bucket{le=\"1\"} 1\n", "vxt7_update_seconds_bucket{le=\"15\"} 3\n",
                             "vxt7_update_seconds_bucket{le=\"45\"} 4\n", "vxt7_update_seconds_bucket{le=\"+Inf\"} 4\n",
                             "vxt7_update_seconds_sum 56\n", "vxt7_update_seconds_count 4\n",
                             "vxt7_slots{phase=\"idle\"} 4\n", "vxt7_slots{phase=\"programming\"} 0\n",
                             "# TYPE vxt7_update_seconds histogram\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
}

// serve --db: the counts and the histogram come from the records; there are no slots, and a
// record without a time (or a bad one) still counts, as 0 s.
TEST(DashboardModel, PrometheusTextOfADatabaseView) {
    LiveModel model;
    model.live = false;
    model_start(&model, kStart);
    UpdateTotals totals;
    totals_add(&totals, "done", 14);
    totals_add(&totals, "done", 16);
    // Negative and NaN times go in as 0, giving 0, 0, 14 and 16: two within 1 s, three within 15
    // s, four within 20 s, sum 30. A NaN added as it is would turn the whole sum into NaN.
    totals_add(&totals, "crc_mismatch", -5);
    totals_add(&totals, "no_device", std::nan(""));
    model_set_view(&model, kStart, nlohmann::json::object(), totals);
    std::string text = model_metrics(&model);
    for (const char* line : {"vxt7_updates_total{result=\"done\"} 2\n", "vxt7_updates_total{result=\"no_device\"} 1\n",
                             "vxt7_update_seconds_bucket{le=\"1\"} 2\n", "vxt7_update_seconds_bucket{le=\"15\"} 3\n",
                             "vxt7_update_seconds_bucket{le=\"20\"} 4\n", "vxt7_update_seconds_sum 30\n",
                             "vxt7_update_seconds_count 4\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
    // Not even a HELP or TYPE line for the slots may appear.
    EXPECT_EQ(text.find("vxt7_slots"), std::string::npos) << text;
}

// Whatever time a database row holds, /metrics stays valid Prometheus text: one sample a line,
// its value a number Prometheus reads, the sum the one the rows give.
TEST(DashboardModel, PrometheusTextForAnyStoredTime) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        double stored;
        // For the huge values the 2.5 is lost to rounding: 1e34 + 2.5 is 1e34 in a double.
        double summed;  // with the other row's 2.5 s
    } cases[] = {
        {"zero", 0, 2.5},          {"negative: counted as 0", -5, 2.5},
        {"NaN: counted as 0", std::nan(""), 2.5},
        {"infinity", inf, inf},    {"minus infinity: counted as 0", -inf, 2.5},
        {"1e34", 1e34, 1e34},      {"1e40", 1e40, 1e40},
        {"1e300", 1e300, 1e300},   {"a fraction", 0.125, 2.625},
    };
    // Either a comment line, or a name, at most one label, one space and a value. A blank line, a
    // lower-case inf or a decimal comma does not match.
    const std::regex line(R"((# (HELP|TYPE) .*)|([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-z]+="[^"\n]*"\})? )"
                          R"((NaN|[+-]Inf|[+-]?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?)))");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveModel model;
        model.live = false;
        model_start(&model, kStart);
        UpdateTotals totals;
        totals_add(&totals, "done", c.stored);
        totals_add(&totals, "done", 2.5);
        model_set_view(&model, kStart, nlohmann::json::object(), totals);
        std::string text = model_metrics(&model);
        // Must stop here on an empty text, since back() on an empty string is undefined.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        std::istringstream lines(text);
        std::string one;
        int sums = 0;
        while (std::getline(lines, one)) {
            EXPECT_TRUE(std::regex_match(one, line)) << one;
            if (one.rfind("vxt7_update_seconds_sum ", 0) == 0) {
                ++sums;
                // 24 is the length of the prefix with its space. The comparison is exact, so the
                // text must carry enough digits to read back as the same double; strtod also reads
                // +Inf.
                EXPECT_EQ(std::strtod(one.c_str() + 24, nullptr), c.summed) << one;
            }
        }
        // Without this, a missing sum line would skip the comparison above unnoticed.
        EXPECT_EQ(sums, 1) << text;
        EXPECT_NE(text.find("vxt7_update_seconds_count 2\n"), std::string::npos) << text;
    }
}

// A port name or message with bytes that are not UTF-8 still gives a status, never an exception.
TEST(DashboardModel, StatusOfStringsThatAreNotUtf8) {
    LiveModel model;
    model_start(&model, kStart);
    // Two bytes that can never occur in UTF-8, and a two-byte sequence cut short. By default
    // nlohmann::json throws when it dumps such strings.
    model_report(&model, ended("/dev/tty\xff\xfe", "S\xc3", "no_answer", 1), kStart);
    std::string response = answer("GET", "/api/status", &model, false);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // EF BF BD is U+FFFD, the replacement character, standing where the first bad byte was.
    EXPECT_NE(response.find("/dev/tty\xef\xbf\xbd"), std::string::npos);
}

}  // namespace
