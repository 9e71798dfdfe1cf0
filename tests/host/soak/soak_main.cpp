// vxt7-soak: RUNS seeded runs from SEED on, JOBS side by side. A run that breaks a rule is
// printed with its seed, its mix and the command that runs it again; the exit status is 1
// when any did.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soak_mix.h"
#include "soak_run.h"

namespace {

// Accepts plain decimal digits. The first character is checked because strtoull itself would take
// " 5", "+5" and "-1"; an empty text fails the same check, and "0x10" fails because parsing stops
// at the x.
bool parse(const char* text, std::uint64_t* value) {
    char* end = nullptr;
    *value = std::strtoull(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 0, seed = 0, jobs = 0;
    if (argc != 4 || !parse(argv[1], &runs) || !parse(argv[2], &seed) || !parse(argv[3], &jobs) || jobs == 0) {
        std::fprintf(stderr, "usage: vxt7-soak RUNS SEED JOBS\n");
        return 2;
    }
    std::printf("soak: %llu runs from seed %llu, %llu side by side\n", static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(jobs));
    std::fflush(stdout);

    // Guards the totals below and the printing; the counter next is atomic and needs no lock.
    std::mutex lock;
    std::atomic<std::uint64_t> next{0};
    std::map<std::string, int> results;
    std::vector<std::uint64_t> failed;
    int recoverable = 0;
    double worst_share = 0;  // the longest run against its bound
    auto started = std::chrono::steady_clock::now();
    auto work = [&] {
        // Each index is handed out once, and the mix depends on seed + i alone, so the number of
        // jobs changes the order of the runs but not which mixes are drawn.
        for (std::uint64_t i; (i = next++) < runs;) {
            soak::Mix mix = soak::draw_mix(seed + i);
            soak::RunReport report = soak::run_mix(mix);
            // Taken after the run, so the runs themselves overlap, and held while printing, so
            // that the lines of two failures do not mix.
            std::lock_guard<std::mutex> hold(lock);
            ++results[report.result];
            recoverable += mix.recoverable ? 1 : 0;
            worst_share = std::max(worst_share, report.seconds / mix.bound_seconds);
            if (report.violations.empty()) {
                continue;
            }
            failed.push_back(mix.seed);
            std::printf("FAILED seed %llu: %s\n  ended %s, exit %d, after %.2f s\n",
                        static_cast<unsigned long long>(mix.seed), soak::describe(mix).c_str(), report.result.c_str(),
                        report.exit_code, report.seconds);
            for (const std::string& violation : report.violations) {
                std::printf("  - %s\n", violation.c_str());
            }
            std::printf("  files: %s\n  run it again: tools/soak.sh 1 %llu\n", report.kept_dir.c_str(),
                        static_cast<unsigned long long>(mix.seed));
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> workers;
    // No more threads than runs: 3 runs with 8 jobs start 3. With 0 runs one thread starts and
    // finds nothing to do.
    for (std::uint64_t j = 0; j < std::min(jobs, std::max<std::uint64_t>(runs, 1)); ++j) {
        workers.emplace_back(work);
    }
    for (std::thread& worker : workers) {
        // After the joins no worker is left, so the totals are read below without the lock.
        worker.join();
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string ended;
    for (const auto& [result, count] : results) {
        ended += " " + result + " " + std::to_string(count);
    }
    std::printf("soak: %llu runs in %.1f s, %zu broke a rule; %d of only recoverable faults; ended:%s; "
                "longest run %.0f%% of its bound\n",
                static_cast<unsigned long long>(runs), wall, failed.size(), recoverable, ended.c_str(),
                worst_share * 100);
    return failed.empty() ? 0 : 1;
}
