// The records benchmark's worker: delivers records through the tool's own spool and delivery
// code, or fills a database with rows for the query timings.
//   records_load deliver TARGET COUNT    keep COUNT records, wait for their delivery
//   records_load fill TARGET ROWS        ROWS rows of 100 stations, about ROWS/2 units
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "records/delivery.h"
#include "records/schema.h"
#include "records/store.h"
#include "records/uuid_v7.h"

namespace {

// Indexed by n % 10: of ten consecutive records seven are "done" and each of the three failures
// comes once. bench_record derives exit_code from the same text, 0 for "done" and 6 for the rest.
const char* const kResults[] = {"done", "done", "done", "done", "done", "done", "done", "crc_mismatch",
                                "no_device", "line_lost"};

// Apart from the id the record depends on n and rows alone, so two runs with the same count build
// the same data.
nlohmann::json bench_record(const std::string& id, std::uint64_t n, std::uint64_t rows) {
    char serial[32], station[32], started[40], sha[80];
    // Serials repeat after rows / 2 + 1 records, which gives a unit about two rows. With rows =
    // 1000 the modulus is 501: n = 1 gives 7919 % 501 = 404, "SN00000404", and n = 502 gives it
    // again. The + 1 keeps the modulus above zero for rows of 0 or 1.
    std::snprintf(serial, sizeof serial, "SN%08llu", static_cast<unsigned long long>((n * 7919) % (rows / 2 + 1)));
    std::snprintf(station, sizeof station, "station-%02llu", static_cast<unsigned long long>(n % 100));
    std::uint64_t seconds = n * 2;  // one update every 2 s across the plant
    // Months are counted as 28 days, so no date is ever invalid. n = 43200 is 86400 seconds and
    // gives 2026-01-02T00:00:00; after twelve such months the dates start again.
    std::snprintf(started, sizeof started, "2026-%02llu-%02lluT%02llu:%02llu:%02llu.000Z",
                  static_cast<unsigned long long>(1 + seconds / (86400 * 28) % 12),
                  static_cast<unsigned long long>(1 + seconds / 86400 % 28),
                  static_cast<unsigned long long>(seconds / 3600 % 24),
                  static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    // Five different hashes in turn, each padded with zeros to 64 hex digits.
    std::snprintf(sha, sizeof sha, "%064llx", static_cast<unsigned long long>(n % 5));
    const char* result = kResults[n % 10];
    return {{"id", id},
            {"station", station},
            {"host", station},
            {"port", "/dev/serial/by-id/usb-VXT7_Boot_" + std::string(serial) + "-if00"},
            {"usb", {{"vid", "1209"}, {"pid", "7a01"}, {"serial", serial}, {"product", "VXT7 Boot"}}},
            {"firmware",
             {{"path", "/srv/fw/vxt7-2.4.1.hex"}, {"format", "hex"}, {"size", 823388}, {"extended_size", 835584},
              {"sha256", sha}, {"image_sha256", sha}}},
            {"local_crc", 49930},
            {"remote_crc", 49930},
            {"before_crc", nullptr},
            {"result", result},
            {"exit_code", std::string(result) == "done" ? 0 : 6},
            {"blocks", 51},
            {"skipped", 0},
            {"resends", 0},
            {"seconds",
             {{"link", 1.2}, {"compare", 0.0}, {"program", 10.1}, {"verify", 0.4}, {"reset", 0.01},
              {"total", 11.0 + static_cast<double>(n % 37) / 10}}},
            {"started", started},
            {"version", "1.0.0"}};
}

// Exit code 0 means that finish reported nothing waiting; a failed start, a failed keep or records
// still waiting give 1.
int deliver(const Target& target, std::uint64_t count) {
    std::string spool_path, error;
    if (!default_spool_path(&spool_path, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Delivery delivery;
    DeliveryEvents events;
    events.say = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    if (!delivery.start(target, spool_path, events, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (std::uint64_t n = 0; n < count; ++n) {
        std::string id;
        std::uint64_t now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count());
        // The id needs the current time in milliseconds, so it is made per record just before
        // keep. Any answer but InSpool ends the run.
        if (!make_uuid_v7(now, &id, &error) ||
            delivery.keep(id, bench_record(id, n, count).dump(), &error) != Kept::InSpool) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    DeliveryReport report = delivery.finish(std::chrono::seconds(600));
    // The count goes to stdout and messages go to stderr, so a caller can read the number by
    // itself.
    std::printf("%llu\n", static_cast<unsigned long long>(report.waiting));
    return report.waiting == 0 ? 0 : 1;
}

// Rows go straight to the store, without the spool that deliver uses.
int fill(const Target& target, std::uint64_t rows) {
    std::unique_ptr<Store> store = make_store(target);
    std::string error;
    if (!store->open(true, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<RowValues> batch;
    std::uint8_t random[10] = {};
    for (std::uint64_t n = 0; n < rows; ++n) {
        for (int i = 0; i < 8; ++i) {
            // The row number goes in low byte first and the first two bytes stay zero: n = 258
            // sets random[2] = 2 and random[3] = 1. No two rows share these bytes, and the ids are
            // the same in every run.
            random[2 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        }
        // The id's time moves on 2000 ms a row, in step with the two seconds a row of "started" in
        // bench_record.
        std::string id = format_uuid_v7(1790000000000ULL + n * 2000, random);
        RowValues row;
        if (!record_row(bench_record(id, n, rows).dump(), &row, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        batch.push_back(std::move(row));
        // The second test sends the last, shorter batch: 250 rows are inserted as 100, 100 and 50.
        if (batch.size() == 100 || n + 1 == rows) {
            if (!store->insert(batch, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            batch.clear();
        }
    }
    return 0;
}

}  // namespace

// Exit code 2 is for a wrong argument count or a target that does not parse; 1 comes from a run
// that failed.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: records_load deliver|fill TARGET COUNT\n");
        return 2;
    }
    Target target;
    std::string error;
    if (!parse_target(argv[2], &target, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
    return std::string(argv[1]) == "fill" ? fill(target, count) : deliver(target, count);
}
