// The dashboard's questions to a records database: the history and stats searches, and the
// view that `serve --db` shows instead of a station's slots. Each DashboardRecords has its own
// connection and is used by one thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dashboard/live_model.h"
#include "dashboard/records_request.h"
#include "dashboard/routes.h"
#include "records/store.h"
#include "records/target.h"

constexpr std::uint64_t kHistoryShown = 50;
constexpr std::size_t kStationsShown = 100;

struct DashboardRecords {
    Target target;
    std::unique_ptr<Store> store;  // opened for reading on first use, again after a failure
};

// False with a message for a target that cannot be parsed; nothing is connected yet.
bool dashboard_records_init(DashboardRecords* records, const std::string& target, std::string* error);
// The answer to /api/history or /api/stats: 200 with JSON, or 503 when the database cannot answer.
Response dashboard_records_answer(DashboardRecords* records, const RecordsRequest& request);

struct DatabaseView {
    nlohmann::json view;                  // counters, stations, failures (see the README)
    UpdateTotals totals;                  // for /metrics
};
// The records started from `since` (the record's time form) up to `now_ms`.
bool dashboard_records_view(DashboardRecords* records, const std::string& since, std::int64_t since_ms,
                            std::int64_t now_ms, DatabaseView* out, std::string* error);
