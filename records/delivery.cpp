/*
 * Puts each record into a spool file first and lets a background thread carry it from there to the
 * target's database, so that a slow or absent database does not hold up the caller that keeps it.
 * keep commits to the spool and wakes the thread, which reads the oldest records in batches,
 * inserts them and only then removes them from the spool. Failed attempts are retried after
 * growing waits. The callers and the thread share one DeliveryState but use separate spool
 * connections. start must have succeeded before keep is called; finish stops the thread and
 * reports what is left.
 */
#include "records/delivery.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "records/schema.h"
#include "records/spool_lines.h"
#include "records/store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstRetry = std::chrono::milliseconds(1000);
constexpr auto kLongestRetry = std::chrono::milliseconds(30000);
constexpr std::size_t kBatch = 100;

}  // namespace

// One caller's record on its way into the spool. It lives on the stack of that caller's keep,
// which does not return before done is set, so the pointers in queued stay valid.
struct Keeping {
    SpoolEntry entry;
    bool done = false;
    bool ok = false;
    std::string cause;
};

// Owned jointly by Delivery and its thread, which holds a shared_ptr of its own. None of the three
// mutexes is recursive.
struct DeliveryState {
    Target target;
    DeliveryEvents events;
    std::string spool_path;
    Spool spool;  // the callers' connection (keep, finish); the thread has its own
    std::mutex spool_lock;

    // Records being kept: the first caller commits every record queued meanwhile in one
    // transaction, one sync for all, while the others wait for it.
    std::mutex keep_lock;
    std::condition_variable keep_done;
    std::vector<Keeping*> queued;
    bool committing = false;
    std::uint64_t in_lines = 0;  // under keep_lock
    std::uint64_t not_kept = 0;

    // Guards the flags from pending to ended. changed goes both ways: it tells the thread of new
    // records or a stop, and finish that the thread has ended.
    std::mutex lock;
    std::condition_variable changed;
    bool pending = true;   // there may be records to deliver
    bool stopping = false;
    bool silenced = false;  // after finish: no more calls into the caller
    bool drained = false;   // the last attempt left nothing of this target's
    bool attempting = false;     // an attempt is under way
    bool failure_said = false;   // the failure line came, and no success since
    bool ended = false;
    // Set when finish's wait ran out: the thread leaves its attempt at its next wait (a step
    // of milliseconds), so that no thread of ours is inside a library as the process ends.
    std::atomic<bool> abandoned{false};
    std::uint64_t damaged = 0;  // the thread's count of this target's damaged records
    std::thread thread;

    // The lock is held during the callback: once finish has set silenced under it, no call is
    // running and none can start. So the callback must not call keep or finish, which take the
    // same lock.
    void say(const std::string& line) {
        std::lock_guard<std::mutex> hold(lock);
        if (!silenced && events.say) {
            events.say(line);
        }
    }
    // The first failure's line, said once until delivery works again.
    void say_failure(const std::string& cause) {
        std::lock_guard<std::mutex> hold(lock);
        say_failure_locked(cause);
    }
    // For a caller that already holds lock, as finish does.
    void say_failure_locked(const std::string& cause) {
        if (!failure_said && !silenced && events.say) {
            events.say("records: cannot deliver to " + target.shown + ": " + cause);
        }
        failure_said = true;
    }
    void test_point(const char* point) {
        if (events.test_point) {
            events.test_point(point);
        }
    }
};

// 1 s, doubled for each failure in a row after the first, 30 s at most: 1 failure gives 1 s, 2
// give 2 s, 5 give 16 s; 6 reach 32 s in the loop and are cut to 30 s. The loop stops at the
// limit, so a long outage cannot overflow the value.
std::chrono::milliseconds delivery_backoff(int failures) {
    auto wait = kFirstRetry;
    for (int i = 1; i < failures && wait < kLongestRetry; ++i) {
        wait *= 2;
    }
    return std::min(wait, kLongestRetry);
}

namespace {

struct Attempt {
    bool ok = true;
    std::string error;
    std::uint64_t delivered = 0;
};

// Delivers every spooled record of the target, a batch at a time.
Attempt deliver(DeliveryState* state, Spool* spool, std::unique_ptr<Store>* store, std::set<std::string>* damaged) {
    Attempt attempt;
    TestPoint test_point = [state](const char* point) { state->test_point(point); };
    for (;;) {
        if (state->abandoned) {
            attempt.ok = false;
            attempt.error = "stopped";
            return attempt;
        }
        std::vector<SpooledRecord> records;
        // Damaged records stay in the spool and are read again each time. Asking for that many
        // more, 103 with 3 known ones, keeps them from crowding out the records behind them.
        if (!spool->oldest(state->target.spool_key, kBatch + damaged->size(), &records, &attempt.error)) {
            attempt.ok = false;
            return attempt;
        }
        std::vector<RowValues> rows;
        std::vector<std::string> ids;
        for (const SpooledRecord& record : records) {
            if (damaged->count(record.id) || rows.size() == kBatch) {
                continue;
            }
            RowValues row;
            std::string why;
            if (!record_row(record.record, &row, &why)) {
                // Remembered for the life of the thread, so the line below is said once a run for
                // each damaged record.
                damaged->insert(record.id);
                state->say("records: the spooled record " + record.id.substr(0, 64) + " in " + spool->path() +
                           " is damaged (" + why + "): it stays there, undelivered");
                continue;
            }
            rows.push_back(std::move(row));
            ids.push_back(record.id);
        }
        if (rows.empty()) {
            return attempt;
        }
        // The connection is kept between attempts. A failed open or insert drops it, and the next
        // attempt makes a new one.
        if (!*store) {
            *store = make_store(state->target, [state] { return state->abandoned.load(); });
            if (!(*store)->open(true, &attempt.error)) {
                store->reset();
                attempt.ok = false;
                return attempt;
            }
        }
        if (!(*store)->insert(rows, &attempt.error)) {
            store->reset();
            attempt.ok = false;
            return attempt;
        }
        state->test_point("db-commit");
        // Only after the insert succeeded: a failure between the two leaves the records in the
        // spool, to be inserted again by a later attempt rather than lost.
        if (!spool->remove(ids, test_point, &attempt.error)) {
            attempt.ok = false;
            return attempt;
        }
        attempt.delivered += rows.size();
    }
}

void delivery_thread(std::shared_ptr<DeliveryState> state) {
    SpoolWaits waits;
    // A raw pointer is enough: this function's own shared_ptr outlives the spool that is given the
    // callback.
    waits.give_up = [raw = state.get()] { return raw->abandoned.load(); };
    Spool spool;
    std::string spool_error;
    bool spool_open = spool.open(state->spool_path, &spool_error, waits);
    std::unique_ptr<Store> store;
    std::set<std::string> damaged;
    int failures = 0;
    Clock::time_point retry_at = Clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(state->lock);
            // A newly kept record sets pending and so ends a retry wait early. Without one, a
            // timeout at retry_at leaves the loop for the next try. Stopping alone does not cut
            // the retry wait short; abandoned does.
            while (!state->pending && !(state->stopping && state->drained) && !state->abandoned) {
                if (failures > 0) {
                    if (state->changed.wait_until(hold, retry_at) == std::cv_status::timeout) {
                        break;
                    }
                } else {
                    state->changed.wait(hold);
                }
            }
            // pending counts here too: a record kept during the last attempt set it again, though
            // that attempt then marked the spool drained.
            if (state->abandoned || (state->stopping && state->drained && !state->pending)) {
                break;
            }
            // Cleared before the spool is read, not after: a record that arrives during the
            // attempt sets it again and gets another pass.
            state->pending = false;
            state->attempting = true;
        }
        Attempt attempt;
        // A spool that does not open counts as a failed attempt, with the same line and the same
        // waits as a failing database.
        if (!spool_open) {
            spool_open = spool.open(state->spool_path, &spool_error, waits);
        }
        if (!spool_open) {
            attempt.ok = false;
            attempt.error = spool_error;
        } else {
            attempt = deliver(state.get(), &spool, &store, &damaged);
        }
        if (attempt.ok) {
            // The number is this attempt's alone. If 250 records wait and the third batch fails,
            // 200 are already delivered, and the line after the retry says 50.
            if (failures > 0) {
                state->say("records: delivery to " + state->target.shown + " works again: delivered " +
                           std::to_string(attempt.delivered));
            }
            failures = 0;
        } else {
            if (failures == 0) {
                state->say_failure(scrub_message(state->target, attempt.error) + "; the records wait in the spool " +
                                   state->spool_path + " and are retried");
            }
            ++failures;
            retry_at = Clock::now() + delivery_backoff(failures);
        }
        std::lock_guard<std::mutex> hold(state->lock);
        state->damaged = damaged.size();
        state->attempting = false;
        state->drained = attempt.ok;
        if (attempt.ok) {
            state->failure_said = false;
        }
        state->changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(state->lock);
    state->ended = true;
    state->changed.notify_all();
}

}  // namespace

bool Delivery::start(const Target& target, const std::string& spool_path, DeliveryEvents events, std::string* error) {
    auto state = std::make_shared<DeliveryState>();
    state->target = target;
    state->events = std::move(events);
    state->spool_path = spool_path;
    SpoolWaits waits;
    waits.say = state->events.say;
    waits.give_up_opening = state->events.give_up_opening;
    // On failure state_ stays empty, so finish and the destructor have nothing to stop.
    if (!state->spool.open(spool_path, error, waits) || !state->spool.check(error)) {
        return false;
    }
    // What an earlier run could not put into the spool goes there now, before delivery looks.
    std::string lines = spool_lines_path(spool_path);
    std::string unreadable = spool_unreadable_lines_path(spool_path);
    LinesMoved moved;
    std::string why;
    if (!spool_lines_move(lines, unreadable, &state->spool, &moved, &why)) {
        state->say("records: " + why + "; its records stay there for the next run");
    } else if (moved.records > 0 || moved.unreadable > 0) {
        state->say("records: moved " + std::to_string(moved.records) + " records from " + lines + " into the spool" +
                   (moved.unreadable > 0 ? "; " + std::to_string(moved.unreadable) +
                                               " lines that are not a record went to " + unreadable
                                         : ""));
    }
    // Started last, when the spool has been checked and the earlier lines moved. Until here
    // nothing else uses the state, so no lock is taken above.
    state->thread = std::thread(delivery_thread, state);
    state_ = state;
    return true;
}

Kept Delivery::keep(const std::string& id, const std::string& record, std::string* message) {
    Keeping mine;
    mine.entry = {id, state_->target.spool_key, record};
    std::unique_lock<std::mutex> hold(state_->keep_lock);
    state_->queued.push_back(&mine);
    // Whoever finds no commit running takes the whole queue, its own record included. While A
    // commits, B and C queue up; the first of them to wake commits both, and the other finds its
    // record done.
    while (!mine.done) {
        if (state_->committing) {
            state_->keep_done.wait(hold);
            continue;
        }
        state_->committing = true;
        std::vector<Keeping*> batch;
        batch.swap(state_->queued);
        // Let go during the commit, so that other callers can queue for the next batch.
        hold.unlock();
        std::vector<SpoolEntry> entries;
        for (const Keeping* keeping : batch) {
            entries.push_back(keeping->entry);
        }
        std::string cause;
        bool ok;
        {
            std::lock_guard<std::mutex> spool_hold(state_->spool_lock);
            TestPoint test_point = [this](const char* point) { state_->test_point(point); };
            ok = state_->spool.add_all(entries, test_point, &cause);
        }
        hold.lock();
        // The batch is one transaction, so its result and cause hold for every record in it.
        for (Keeping* keeping : batch) {
            keeping->done = true;
            keeping->ok = ok;
            keeping->cause = cause;
        }
        state_->committing = false;
        state_->keep_done.notify_all();
    }
    // keep_lock is still held here: callers whose batch failed append to the lines file one at a
    // time, each its own record, and the counters stay exact.
    if (!mine.ok) {
        std::string not_spooled = "cannot keep the record in the spool " + state_->spool_path + ": " + mine.cause;
        std::string lines = spool_lines_path(state_->spool_path);
        std::string cause;
        if (spool_lines_append(lines, state_->target.spool_key, record, &cause)) {
            ++state_->in_lines;
            *message = not_spooled + "; kept in " + lines + " instead: the next run moves it into the spool";
            return Kept::InLinesFile;
        }
        ++state_->not_kept;
        *message = not_spooled + ", nor in " + lines + ": " + cause;
        return Kept::Not;
    }
    // Released before taking lock, which a log callback may be holding, so that other callers can
    // go on committing meanwhile.
    hold.unlock();
    std::lock_guard<std::mutex> wake(state_->lock);
    state_->pending = true;
    state_->drained = false;
    state_->changed.notify_all();
    return Kept::InSpool;
}

DeliveryReport Delivery::finish(std::chrono::milliseconds wait) {
    DeliveryReport report;
    // Never started or already finished: the report stays unfilled. This lets the destructor run
    // after an explicit finish.
    if (!state_) {
        return report;
    }
    report.spool_path = state_->spool_path;
    bool ended;
    {
        std::unique_lock<std::mutex> hold(state_->lock);
        state_->stopping = true;
        state_->changed.notify_all();
        ended = state_->changed.wait_for(hold, wait, [this] { return state_->ended; });
        // An attempt still hanging at the end (a database that accepted and never answered)
        // would otherwise leave its records spooled without a word of why.
        if (!ended && state_->attempting) {
            // Turns milliseconds into seconds for the line: 2500 ms reads "2.5 s".
            std::chrono::duration<double> seconds = wait;
            char within[32];
            std::snprintf(within, sizeof within, "%g", seconds.count());
            state_->say_failure_locked("no answer from " + state_->target.shown + " within " + within + " s");
        }
        // Set in the same hold of the lock as abandoned, so that the attempt cut short by it is
        // not reported as a delivery failure.
        state_->silenced = true;
        state_->abandoned = true;
        state_->changed.notify_all();
    }
    // Returns once the thread has left its attempt; after that nothing else writes damaged, which
    // is read without the lock.
    state_->thread.join();
    report.damaged = state_->damaged;
    std::string ignored;
    std::lock_guard<std::mutex> hold(state_->spool_lock);
    report.counted = state_->spool.count(state_->target.spool_key, &report.waiting, &report.for_others, &ignored);
    report.damaged = std::min(report.damaged, report.waiting);
    std::lock_guard<std::mutex> keep_hold(state_->keep_lock);
    report.in_lines = state_->in_lines;
    report.not_kept = state_->not_kept;
    report.lines_path = spool_lines_path(state_->spool_path);
    state_.reset();
    return report;
}

Delivery::~Delivery() {
    finish(std::chrono::milliseconds(0));
}
