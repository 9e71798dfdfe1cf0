// What each route answers. No route reads a file: the page is compiled in.
#pragma once

#include <string>
#include <string_view>

struct LiveModel;

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string extra_headers;  // whole lines, each ending in \r\n
};

// The path of a request target, without its query.
std::string_view target_path(std::string_view target);
// The whole answer to a GET or HEAD of any route but the event stream (HEAD: the same head,
// no body).
std::string answer(std::string_view method, std::string_view target, LiveModel* model, bool has_database);
// The status line and headers alone.
std::string response_head(const Response& response, std::size_t body_length);
std::string error_response(int status, const std::string& text, const std::string& extra_headers = {});
// The event stream's head, and its opening event (the whole state).
std::string events_head();
std::string snapshot_event(LiveModel* model);
