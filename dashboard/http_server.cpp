#include "dashboard/http_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <list>
#include <memory>
#include <thread>
#include <utility>  // Asio 1.74's coroutine header uses std::exchange without it

#include <boost/asio.hpp>

#include "dashboard/live_model.h"
#include "dashboard/request_head.h"
#include "dashboard/routes.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kHeadBuffer = kMaxHead + 4;
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;  // a stream further behind than this is dropped
constexpr int kStreamSendBuffer = 32 * 1024;         // so a stream that stops reading shows soon
constexpr int kLingerMs = 1000;                      // reading what a refused client still sends
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr int kListenBacklog = 64;
constexpr int kTickMs = 1000;
constexpr int kAcceptRetryMs = 100;

struct Connection;

// The records queries' own thread: jobs in order, at most one per counted connection.
struct RecordsWorker {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> hold(lock);
                wake.wait(hold, [this] { return stopping || !jobs.empty(); });
                if (stopping) {
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
    void add(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> hold(lock);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }
    void stop() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
            jobs.clear();
        }
        wake.notify_one();
        if (thread.joinable()) {
            thread.join();
        }
    }
};

}  // namespace

struct DashboardServer {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer ticker{io};
    asio::steady_timer accept_retry{io};
    LiveModel* model = nullptr;
    bool has_database = false;
    std::function<Response(const RecordsRequest&)> records;
    RecordsWorker records_worker;
    std::thread thread;
    std::atomic<bool> wake_pending{false};
    std::size_t others = 0;
    bool accepting = false;
    unsigned ticks = 0;
    std::list<std::shared_ptr<Connection>> streams;
};

namespace {

void accept_next(DashboardServer* server);

// One client's connection: its head read within the time-out, then one answer, or the event
// stream for as long as it keeps up.
struct Connection : std::enable_shared_from_this<Connection> {
    DashboardServer* server;
    tcp::socket socket;
    asio::steady_timer deadline;
    std::string received;
    std::array<char, kReadChunk> chunk{};
    bool counted_as_other = true;
    bool closed = false;
    // The event stream.
    bool streaming = false;
    std::list<std::shared_ptr<Connection>>::iterator place;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t queued_bytes = 0;
    std::size_t snapshot_bytes = 0;  // still queued: the first message, however large, is always taken
    bool writing = false;
    Clock::time_point write_started;
    std::size_t lingered = 0;

    Connection(DashboardServer* owner, tcp::socket accepted)
        : server(owner), socket(std::move(accepted)), deadline(owner->io) {}

    void start() {
        received.reserve(kHeadBuffer);
        deadline.expires_after(std::chrono::milliseconds(kHeadTimeoutMs));
        deadline.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec && !self->streaming) {
                self->close();  // no whole head in time, or an answer nobody takes
            }
        });
        read_head();
    }

    void read_head() {
        std::size_t room = std::min(chunk.size(), kHeadBuffer - received.size());
        socket.async_read_some(asio::buffer(chunk.data(), room),
                               [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                   if (ec || self->closed) {
                                       self->close();
                                       return;
                                   }
                                   self->received.append(self->chunk.data(), n);
                                   self->judge();
                               });
    }

    void judge() {
        RequestHead head;
        switch (judge_head(received, &head)) {
        case HeadVerdict::NeedMore: read_head(); return;
        case HeadVerdict::BadRequest: refuse(error_response(400, "bad request")); return;
        case HeadVerdict::UriTooLong: refuse(error_response(414, "request line too long")); return;
        case HeadVerdict::HeadersTooLarge: refuse(error_response(431, "request headers too large")); return;
        case HeadVerdict::Complete: break;
        }
        if (head.method != "GET" && head.method != "HEAD") {
            refuse(error_response(405, "read-only: GET and HEAD only", "Allow: GET, HEAD\r\n"));
            return;
        }
        if (head.target.empty() || head.target.front() != '/') {
            refuse(error_response(400, "bad request target"));
            return;
        }
        std::string_view path = target_path(head.target);
        if (is_records_api(path) && server->records) {
            ask_records(head.method, path, head.target);
            return;
        }
        if (path != "/events") {
            reply(answer(head.method, head.target, server->model, server->has_database));
            return;
        }
        bool full = server->streams.size() >= kMaxStreams;
        if (full) {
            refuse(error_response(503, "too many event streams: try again shortly", "Retry-After: 5\r\n"));
        } else if (head.method == "HEAD") {
            reply(events_head());
        } else {
            become_stream();
        }
    }

    // A history or stats query goes to the records' thread; its answer comes back here. The
    // connection keeps its place meanwhile, so at most kMaxOthers queries wait.
    void ask_records(const std::string& method, std::string_view path, std::string_view target) {
        std::size_t mark = target.find('?');
        std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
        query = query.substr(0, query.find('#'));
        RecordsRequest request;
        std::string error;
        if (!parse_records_request(path, query, &request, &error)) {
            refuse(error_response(400, error));
            return;
        }
        deadline.expires_after(std::chrono::milliseconds(kRecordsAnswerMs));
        deadline.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) {
                self->close();
            }
        });
        std::weak_ptr<Connection> weak = shared_from_this();
        DashboardServer* owner = server;
        bool head_only = method == "HEAD";
        server->records_worker.add([owner, weak, request, head_only] {
            Response response = owner->records(request);
            std::string text = response_head(response, response.body.size());
            if (!head_only) {
                text += response.body;
            }
            asio::post(owner->io, [weak, text = std::move(text)]() mutable {
                if (std::shared_ptr<Connection> self = weak.lock(); self && !self->closed) {
                    self->deadline.cancel();
                    self->reply(std::move(text));
                }
            });
        });
    }

    // An answer, then the connection ends.
    void reply(std::string text) {
        auto body = std::make_shared<std::string>(std::move(text));
        asio::async_write(socket, asio::buffer(*body),
                          [self = shared_from_this(), body](const error_code& ec, std::size_t) {
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->finish_sending();
                          });
    }

    // A refusal may come while the client is still sending: its answer goes first, then what
    // it sends is read and dropped for a moment, so the close does not reset the answer away.
    void refuse(std::string text) { reply(std::move(text)); }

    void finish_sending() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        deadline.expires_after(std::chrono::milliseconds(kLingerMs));
        deadline.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) {
                self->close();
            }
        });
        drain();
    }

    void drain() {
        socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            self->lingered += n;
            if (ec || self->closed || self->lingered > kLingerBytes) {
                self->close();
                return;
            }
            self->drain();
        });
    }

    void become_stream() {
        release_other();
        streaming = true;
        deadline.cancel();
        error_code ignored;
        socket.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
        socket.set_option(tcp::no_delay(true), ignored);
        place = server->streams.insert(server->streams.end(), shared_from_this());
        auto first = std::make_shared<const std::string>(events_head() + snapshot_event(server->model));
        snapshot_bytes = first->size();
        send(std::move(first));
        watch_for_close();
    }

    // A client sends nothing on a stream: a read that ends means it has gone.
    void watch_for_close() {
        socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec || self->closed) {
                self->close();
                return;
            }
            self->watch_for_close();
        });
    }

    void send(std::shared_ptr<const std::string> text) {
        if (closed) {
            return;
        }
        queued_bytes += text->size();
        queue.push_back(std::move(text));
        if (queued_bytes - snapshot_bytes > kMaxQueuedBytes) {
            close();  // too slow for the changes: it reconnects and starts from a snapshot
            return;
        }
        write_next();
    }

    void write_next() {
        if (writing || queue.empty() || closed) {
            return;
        }
        writing = true;
        write_started = Clock::now();
        asio::async_write(socket, asio::buffer(*queue.front()),
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                              self->writing = false;
                              if (ec || self->closed) {
                                  self->close();
                                  return;
                              }
                              self->queued_bytes -= self->queue.front()->size();
                              self->snapshot_bytes = 0;
                              self->queue.pop_front();
                              self->write_next();
                          });
    }

    bool stalled(Clock::time_point now) const {
        return writing && now - write_started > std::chrono::milliseconds(kStalledStreamMs);
    }

    void release_other() {
        if (counted_as_other) {
            counted_as_other = false;
            --server->others;
            if (!server->accepting && server->acceptor.is_open()) {
                accept_next(server);
            }
        }
    }

    void close() {
        if (closed) {
            return;
        }
        closed = true;
        error_code ignored;
        deadline.cancel();
        socket.close(ignored);
        if (streaming) {
            server->streams.erase(place);
        }
        release_other();
    }
};

void accept_next(DashboardServer* server) {
    server->accepting = true;
    server->acceptor.async_accept([server](const error_code& ec, tcp::socket socket) {
        server->accepting = false;
        if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors, most likely: try again shortly rather than spin.
            server->accept_retry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
            server->accept_retry.async_wait([server](const error_code& wait) {
                if (!wait && !server->accepting && server->acceptor.is_open()) {
                    accept_next(server);
                }
            });
            return;
        }
        ++server->others;
        std::make_shared<Connection>(server, std::move(socket))->start();
        if (server->others < kMaxOthers) {
            accept_next(server);
        }
    });
}

void broadcast(DashboardServer* server, const std::string& text) {
    if (text.empty()) {
        return;
    }
    auto shared = std::make_shared<const std::string>(text);
    // A stream may close while it is sent to: walk a copy.
    std::vector<std::shared_ptr<Connection>> streams(server->streams.begin(), server->streams.end());
    for (const std::shared_ptr<Connection>& stream : streams) {
        stream->send(shared);
    }
}

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_changes(DashboardServer* server) {
    server->wake_pending.store(false);
    ModelChanges changes = model_take_changes(server->model, wall_ms());
    std::string text;
    for (const nlohmann::json& slot : changes.slots) {
        text += "event: slot\ndata: " + dump(slot) + "\n\n";
    }
    for (const std::string& port : changes.removed) {
        text += "event: removed\ndata: " + dump(nlohmann::json{{"port", port}}) + "\n\n";
    }
    if (changes.shift) {
        text += "event: shift\ndata: " + dump(changes.shift_json) + "\n\n";
    }
    broadcast(server, text);
}

// Once a second: tiles gone long enough go, stalled streams are dropped; every other second
// a heartbeat, so a closed connection shows and proxies keep it open.
void tick(DashboardServer* server) {
    server->ticker.expires_after(std::chrono::milliseconds(kTickMs));
    server->ticker.async_wait([server](const error_code& ec) {
        if (ec) {
            return;
        }
        model_prune(server->model, wall_ms());
        Clock::time_point now = Clock::now();
        std::vector<std::shared_ptr<Connection>> streams(server->streams.begin(), server->streams.end());
        for (const std::shared_ptr<Connection>& stream : streams) {
            if (stream->stalled(now)) {
                stream->close();
            }
        }
        if (++server->ticks % (kHeartbeatMs / kTickMs) == 0) {
            broadcast(server, ":\n\n");
        }
        tick(server);
    });
}

}  // namespace

DashboardServer* dashboard_start(ServerOptions* options, std::string* error) {
    auto server = std::make_unique<DashboardServer>();
    server->model = options->model;
    server->has_database = options->has_database || static_cast<bool>(options->records);
    server->records = options->records;
    error_code ec;
    asio::ip::address ip = asio::ip::make_address(options->address.host, ec);
    tcp::endpoint endpoint(ip, options->address.port);
    const std::string where = listen_url(options->address);
    auto failed = [&](const char* what) {
        *error = std::string("cannot serve the dashboard on ") + options->address.host + ":" +
                 std::to_string(options->address.port) + ": " + what + ": " + ec.message();
        return nullptr;
    };
    if (ec) {
        return failed("bad address");
    }
    server->acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        return failed("open");
    }
    // Address reuse lets a restart bind past old connections; no SO_REUSEPORT, so a second
    // process cannot bind the same port.
    server->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.protocol() == tcp::v6()) {
        server->acceptor.set_option(asio::ip::v6_only(true), ec);
    }
    server->acceptor.bind(endpoint, ec);
    if (ec) {
        return failed("bind");
    }
    server->acceptor.listen(kListenBacklog, ec);
    if (ec) {
        return failed("listen");
    }
    options->address.port = server->acceptor.local_endpoint().port();

    DashboardServer* raw = server.get();
    options->model->on_change = [raw] {
        if (!raw->wake_pending.exchange(true)) {
            asio::post(raw->io, [raw] { send_changes(raw); });
        }
    };
    accept_next(raw);
    tick(raw);
    if (raw->records) {
        raw->records_worker.thread = std::thread([raw] { raw->records_worker.run(); });
    }
    raw->thread = std::thread([raw] { raw->io.run(); });
    return server.release();
}

void dashboard_stop(DashboardServer* server) {
    if (!server) {
        return;
    }
    server->io.stop();
    server->thread.join();
    server->records_worker.stop();
    server->model->on_change = nullptr;
    // Connections go with the io_context's queued handlers that hold them.
    error_code ignored;
    server->acceptor.close(ignored);
    for (const std::shared_ptr<Connection>& stream : server->streams) {
        stream->socket.close(ignored);
    }
    server->streams.clear();
    delete server;
}
