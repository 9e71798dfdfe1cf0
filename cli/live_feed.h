// Inside the dashboard's library: the feed of a watch or station run's --serve. Each update's
// library events and its record go into the live model that the server shows.
#pragma once

#include <string>
#include <vector>

#include "flash/vxt7_flash.h"

struct LiveFeed;

// 0 with *feed set, or the exit code after a message (see dashboard_feed_start). The others
// take the feed it set, never null (the program's side skips them without --serve).
int live_feed_start(const std::string& address, const std::string& db, LiveFeed** feed);
void live_feed_stop(LiveFeed* feed);
void live_feed_started(LiveFeed* feed, int slot, const std::string& port);
void live_feed_event(LiveFeed* feed, int slot, const vxt7::Event& event);
void live_feed_finished(LiveFeed* feed, int slot, const vxt7::Record& record, const std::string& closing_line,
                        const std::string& record_json);
void live_feed_present(LiveFeed* feed, const std::vector<std::string>& ports);
