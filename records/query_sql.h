// The queries' SQL for either database: every value a bound parameter, never formatted in.
#pragma once

#include <string>
#include <vector>

#include "records/schema.h"
#include "records/store.h"

struct SqlQuery {
    std::string sql;
    std::vector<std::string> params;
};

// Selects id, record; newest first.
SqlQuery history_sql(const HistoryQuery& query, Dialect dialect);
// Selects group, result, seconds_total, usb_serial, started, id (see StatsInput).
SqlQuery stats_sql(const StatsQuery& query, Dialect dialect);
