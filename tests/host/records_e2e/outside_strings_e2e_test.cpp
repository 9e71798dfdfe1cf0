// Port names, firmware file names, USB strings and a station name that are not UTF-8: the run
// ends as it would with plain names, and every place the record goes (--json, both databases,
// the dashboard's /api/status) holds the same valid UTF-8, U+FFFD for each bad sequence.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "records_harness.h"

using namespace records_e2e;

namespace {

// Runs vxt7-flash with names that hold bad bytes and compares what comes out with the cleaned
// forms worked out by hand below. A case picks one sink: plain JSON and the two databases share a
// single update run, while the dashboard case keeps a watch running and asks it for its status.
// Each way leaves the first JSON line of standard output in one variable, and the checks at the
// end of the test apply to it. The fake USB identity travels through the environment, so it must
// be set after the device has its pty and before the program starts.
const std::string kReplacement = "\xEF\xBF\xBD";

// What the device and the command line give, and what the record must say for each.
const std::string kPortName = "dev\xFF";
// E9 opens a three-byte sequence, but the dot cannot continue it. One bad byte gives one U+FFFD,
// and the dot stays.
const std::string kFirmwareName = "f\xE9.bin";
// The literal is in two parts because a hex escape takes every hex digit after it: in one piece, 4
// and 2 would become part of the escape.
const std::string kSerial = "SN\xFF" "42";
const std::string kProduct = "VXT7 \xC3(Boot\xED\xA0\x80";  // a cut sequence, then a surrogate
const std::string kStation = "st\xE9";
const std::string kShownPortName = "dev" + kReplacement;
const std::string kShownFirmwareName = "f" + kReplacement + ".bin";
const std::string kShownSerial = "SN" + kReplacement + "42";
// C3 wants a continuation byte and meets a bracket, so it gives one mark and the bracket is kept.
// ED may not be followed by A0, so ED, A0 and 80 are bad one by one and give three marks, not one
// for the whole surrogate.
const std::string kShownProduct = "VXT7 " + kReplacement + "(Boot" + kReplacement + kReplacement + kReplacement;
const std::string kShownStation = "st" + kReplacement;

// The body of GET `path` from the dashboard at 127.0.0.1:`port`, or "" when it does not answer.
std::string http_get(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Connection: close makes the server end the stream after its reply, so the loop below can
        // read to the end without looking at a length.
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0) {
                reply.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
    close(fd);
    // The body starts after the blank line that ends the headers, four bytes on from where it is
    // found. A failed connection leaves the reply empty and gives "".
    std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

bool is_valid_utf8(const std::string& text) {
    // dump() throws on bytes that are not UTF-8, so bad text fails the test by an exception; good
    // text has to come back from the round trip as a string.
    return Json(text).dump().size() > 0 && Json::parse(Json(text).dump(), nullptr, false).is_string();
}

// A USB identity for the device's pty, as libserialport would give it (tests/host/records_e2e/fake_usb_port.c).
struct FakeUsb {
    // The listed port is the pty itself, not the link in the station's folder that the run is
    // given.
    FakeUsb(const std::string& pts, const std::string& serial, const std::string& product) {
        setenv("VXT7_FAKE_USB_PORT", pts.c_str(), 1);
        setenv("VXT7_FAKE_USB_SERIAL", serial.c_str(), 1);
        setenv("VXT7_FAKE_USB_PRODUCT", product.c_str(), 1);
        setenv("LD_PRELOAD", VXT7_FAKE_USB_LIBRARY, 1);
        // In the sanitizer build the preloaded library comes before ASan's runtime, which ASan
        // refuses unless told that the order is meant.
        const char* asan = std::getenv("ASAN_OPTIONS");
        asan_options = asan ? asan : "";
        // Keeps a variable that was unset apart from one set to an empty text, so the destructor
        // can put back exactly what was there.
        had_asan_options = asan != nullptr;
        // Options are separated by colons, so an earlier "a=1" becomes
        // "a=1:verify_asan_link_order=0", and with no earlier value there is no leading colon.
        setenv("ASAN_OPTIONS", (asan_options + (asan_options.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    }
    // The environment belongs to the whole test process; left set, these names would also reach
    // the programs that later tests start.
    ~FakeUsb() {
        for (const char* name : {"LD_PRELOAD", "VXT7_FAKE_USB_PORT", "VXT7_FAKE_USB_SERIAL", "VXT7_FAKE_USB_PRODUCT"}) {
            unsetenv(name);
        }
        if (had_asan_options) {
            setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
    }
    std::string asan_options;
    bool had_asan_options = false;
};

}  // namespace

enum class Sink { Json, Sqlite, Postgres, Serve };

struct StringsCase {
    const char* name;
    Sink sink;
};

class OutsideStringsTest : public ::testing::TestWithParam<StringsCase> {};

TEST_P(OutsideStringsTest, TheRecordHoldsValidUtf8Everywhere) {
    const StringsCase& c = GetParam();
    Station station;
    std::unique_ptr<TestDatabase> db;
    // The pointer stays null for the other two sinks, and the code below asks it whether to pass
    // --db and to check rows.
    if (c.sink == Sink::Sqlite || c.sink == Sink::Postgres) {
        db = std::make_unique<TestDatabase>(c.sink == Sink::Sqlite ? DbKind::Sqlite : DbKind::Postgres);
        ASSERT_TRUE(db->start());
    }
    // The device's link goes into this folder, which therefore has to exist before the device
    // starts.
    ASSERT_EQ(mkdir(station.dir.file("r1").c_str(), 0700), 0);
    Device device;
    ASSERT_TRUE(device.start(station.dir, "r1/" + kPortName, {"--no-pacing"}));
    std::string firmware = write_firmware(station.dir, kFirmwareName, make_firmware(kFirmwareSize));
    // Lives to the end of the test, so the history run further down has the same environment as
    // the update.
    FakeUsb usb(device.pts(), kSerial, kProduct);

    std::vector<std::string> args = {"--station", kStation, "--json", "-"};
    if (db) {
        args.insert(args.end(), {"--db", db->target()});
    }
    Json record;
    if (c.sink == Sink::Serve) {
        Child watch;
        args.insert(args.end(), {"--watch", "--port", device.link, "--serve", "127.0.0.1:0", firmware});
        ASSERT_TRUE(watch.start(VXT7_FLASH_PATH, args));
        // A newline means one whole record is out. The program's exit ends the wait too, so a
        // crash shows at once, and the next line tells the two apart.
        watch.pump(kRunLimitMs, [&] { return watch.out.find('\n') != std::string::npos || watch.exited_now(); });
        ASSERT_FALSE(watch.exited_now()) << watch.status << watch.err;
        std::smatch found;
        // Port 0 lets the system choose a free port; the number chosen is known only from this
        // line on standard error.
        ASSERT_TRUE(std::regex_search(watch.err, found, std::regex("dashboard: http://127\\.0\\.0\\.1:(\\d+)/")))
            << watch.err;
        // With exceptions off, an empty or broken body becomes a value that is no object, and the
        // ASSERT below stops with a message.
        Json status = Json::parse(http_get(std::stoi(found[1]), "/api/status"), nullptr, false);
        ASSERT_TRUE(status.is_object() && status["slots"].is_array()) << status;
        bool seen = false;
        for (const Json& slot : status["slots"]) {
            if (slot["port"] == station.dir.file("r1/" + kShownPortName)) {
                seen = true;
                EXPECT_EQ(slot["usb"], kShownSerial) << slot;
                EXPECT_TRUE(is_valid_utf8(slot["message"].get<std::string>())) << slot;
            }
        }
        EXPECT_TRUE(seen) << status;
        EXPECT_EQ(status["slots"].size(), 1u) << status;  // one tile: the port named alike throughout
        // The dashboard has to be asked before this, as it ends with the program; an interrupted
        // watch is expected to exit with 0.
        watch.signal(SIGINT);
        EXPECT_EQ(watch.wait_exit(), 0) << watch.err;
        record = Json::parse(lines_of(watch.out).at(0), nullptr, false);
    } else {
        args.insert(args.end(), {"--port", device.link, firmware});
        FlashRun run = run_flash(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        record = Json::parse(lines_of(run.out).at(0), nullptr, false);
        if (db) {
            EXPECT_EQ(db->sql("SELECT port, usb_serial, station FROM updates"),
                      station.dir.file("r1/" + kShownPortName) + "|" + kShownSerial + "|" + kShownStation + "\n");
            Json stored = Json::parse(db->sql("SELECT record FROM updates"), nullptr, false);
            // Compared as JSON values, so the database's copy must agree with standard output in
            // every field, whatever the spacing.
            EXPECT_EQ(stored, record);
            // Nothing is left in the spool, so the record did reach the database and was not set
            // aside for a later try.
            EXPECT_EQ(station.spool_count(), 0);
            EXPECT_EQ(run.err.find("records:"), std::string::npos) << run.err;
            // The same bytes given to history find the record, as the record names them.
            FlashRun found = run_flash({"history", "--db", db->target(), "--json", "-", "--station", kStation,
                                        "--serial", kSerial, "--port", station.dir.file("r1/" + kPortName)});
            EXPECT_EQ(found.exit_code, 0) << found.err;
            // The raw serial would match nothing in the table, where it stands with U+FFFD, so
            // history has to convert its filters just as the record's values were converted.
            EXPECT_EQ(lines_of(found.out).size(), 1u) << found.out << found.err;
        }
    }
    // A line that did not parse is no object and stops here, before the fields are looked up.
    ASSERT_TRUE(record.is_object()) << record;
    EXPECT_EQ(record["result"], "done");
    EXPECT_EQ(record["port"], station.dir.file("r1/" + kShownPortName));
    EXPECT_EQ(record["firmware"]["path"], station.dir.file(kShownFirmwareName));
    EXPECT_EQ(record["usb"]["serial"], kShownSerial);
    EXPECT_EQ(record["usb"]["product"], kShownProduct);
    EXPECT_EQ(record["station"], kShownStation);
    // Stopping the device comes last, since the runs above need it alive.
    EXPECT_EQ(device.stop_and_read_flash().size() > 0, true);
}

INSTANTIATE_TEST_SUITE_P(Records, OutsideStringsTest,
                         ::testing::Values(StringsCase{"json", Sink::Json}, StringsCase{"sqlite", Sink::Sqlite},
                                           StringsCase{"postgres", Sink::Postgres}, StringsCase{"serve", Sink::Serve}),
                         [](const auto& info) { return std::string(info.param.name); });
