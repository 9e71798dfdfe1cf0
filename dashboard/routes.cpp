/*
 * Turns a request target into a response and renders it as one HTTP/1.1 string. answer() passes
 * the target to route(), which picks a compiled-in page asset, the model's status or metrics, or a
 * 404; response_head() then puts the status line and headers in front. Error answers are rendered
 * the same way, while the event stream gets a head of its own and an opening event with the
 * model's status as JSON.
 */
#include "dashboard/routes.h"

#include <chrono>

#include "dashboard/live_model.h"
#include "dashboard/page_assets.h"

namespace {

// The page loads nothing from elsewhere and runs no inline script.
const char* const kCommonHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
    "Connection: close\r\n";

// A status missing from this list still goes out with its number, followed by the word Error.
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    }
    return "Error";
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Device and file strings may hold bytes that are not UTF-8: they are replaced, never a reason to fail.
std::string dump(const nlohmann::json& value) {
    // The indent of -1 keeps the JSON on one line, which snapshot_event needs: a line break inside
    // it would end the data field early.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_records_route(std::string_view path) {
    return path == "/history" || path == "/stats" || path == "/api/history" || path == "/api/stats";
}

Response route(std::string_view target, LiveModel* model, bool has_database) {
    std::string_view path = target_path(target);
    Response response;
    if (path == "/history" || path == "/stats") {
        // One page for both: it asks /api/history or /api/stats as its path says.
        if (has_database) {
            // The pointer is used at once, so an asset must exist under /history; /stats has no
            // lookup of its own.
            const PageAsset* asset = find_page_asset("/history");
            response.content_type = std::string(asset->content_type);
            response.body = std::string(asset->body);
        } else {
            response.status = 404;
            response.content_type = "text/plain; charset=utf-8";
            response.body = "no records database in this process: start it with --db\n";
        }
    } else if (const PageAsset* asset = find_page_asset(path)) {
        response.content_type = std::string(asset->content_type);
        response.body = std::string(asset->body);
    } else if (path == "/api/status") {
        response.content_type = "application/json";
        response.body = dump(model_status(model, now_ms())) + "\n";
    } else if (path == "/metrics") {
        response.content_type = "text/plain; version=0.0.4; charset=utf-8";
        response.body = model_metrics(model);
    } else if (is_records_route(path) && !has_database) {
        // Just the two /api paths get here, since /history and /stats were taken by the first
        // branch.
        response.status = 404;
        response.content_type = "text/plain; charset=utf-8";
        response.body = "no records database in this process: start it with --db\n";
    } else {
        response.status = 404;
        response.content_type = "text/plain; charset=utf-8";
        response.body = "not found\n";
    }
    return response;
}

}  // namespace

// Without ? or # the search gives npos and substr keeps the whole target; /stats?a=1 gives /stats.
// The view points into the caller's target and must not outlive it.
std::string_view target_path(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

std::string response_head(const Response& response, std::size_t body_length) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    if (!response.content_type.empty()) {
        head += "Content-Type: " + response.content_type + "\r\n";
    }
    head += "Content-Length: " + std::to_string(body_length) + "\r\n";
    head += kCommonHeaders;
    // These lines must bring their own CRLF endings, because the bare CRLF that follows is what
    // closes the head.
    head += response.extra_headers;
    head += "\r\n";
    return head;
}

std::string error_response(int status, const std::string& text, const std::string& extra_headers) {
    Response response;
    response.status = status;
    response.content_type = "text/plain; charset=utf-8";
    response.body = text + "\n";
    response.extra_headers = extra_headers;
    return response_head(response, response.body.size()) + response.body;
}

std::string answer(std::string_view method, std::string_view target, LiveModel* model, bool has_database) {
    Response response = route(target, model, has_database);
    std::string head = response_head(response, response.body.size());
    // HEAD still runs the whole route, so its Content-Length is that of the body a GET would get.
    // Methods are not checked here: everything but HEAD gets the body.
    return method == "HEAD" ? head : head + response.body;
}

std::string events_head() {
    // No length: the stream lasts as long as the connection.
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/event-stream\r\n" +
           std::string(kCommonHeaders) + "\r\n";
}

// The empty line ends the event; retry asks the client to wait 2000 ms before it reconnects.
std::string snapshot_event(LiveModel* model) {
    return "retry: 2000\nevent: snapshot\ndata: " + dump(model_status(model, now_ms())) + "\n\n";
}
