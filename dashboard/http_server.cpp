#include "dashboard/http_server.h"

#include <atomic>
#include <cerrno>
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
#include "dashboard/send_progress.h"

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
constexpr int kListenBacklog = 1024;  // a burst of connects waits here for the next accept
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
    std::size_t answering = 0;  // requests being answered, at most kMaxOthers
    unsigned ticks = 0;
    std::list<std::shared_ptr<Connection>> streams;
    // Connections that hold no place: without a whole head, waiting for a place, or lingering
    // after their answer. Oldest first; beyond kMaxIdleConnections the oldest is closed.
    std::list<std::shared_ptr<Connection>> idle;
    std::deque<std::weak_ptr<Connection>> waiting;  // a whole head, for a place to be answered in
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
    bool closed = false;
    bool head_only = false;  // a HEAD: every answer is its head alone
    std::function<void()> answer_when_placed;
    bool answering = false;  // holds one of the kMaxOthers places
    bool in_idle = false;
    std::list<std::shared_ptr<Connection>>::iterator idle_place;
    // The event stream.
    bool streaming = false;
    std::list<std::shared_ptr<Connection>>::iterator place;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t queued_bytes = 0;
    std::size_t snapshot_bytes = 0;  // still queued: the first message, however large, is always taken
    bool writing = false;
    Clock::time_point write_started;
    // Per tick while bytes are unacknowledged: when, and how many had been handed to the kernel
    // by then. The oldest not yet acknowledged says how long a byte has waited.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> unacknowledged;
    std::size_t lingered = 0;

    Connection(DashboardServer* owner, tcp::socket accepted)
        : server(owner), socket(std::move(accepted)), deadline(owner->io) {}

    void start() {
        join_idle();
        received.reserve(kHeadBuffer);
        deadline.expires_after(std::chrono::milliseconds(kHeadTimeoutMs));
        deadline.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec && !self->streaming) {
                self->close();  // no whole head in time, or an answer nobody takes
            }
        });
        read_head();
    }

    void join_idle() {
        if (in_idle || closed) {
            return;
        }
        in_idle = true;
        idle_place = server->idle.insert(server->idle.end(), shared_from_this());
        if (server->idle.size() > kMaxIdleConnections) {
            std::shared_ptr<Connection> oldest = server->idle.front();
            oldest->close();
        }
    }

    void leave_idle() {
        if (in_idle) {
            in_idle = false;
            server->idle.erase(idle_place);
        }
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
        HeadVerdict verdict = judge_head(received, &head);
        // Known from the first bytes, so a refusal while the head arrives is a head alone too.
        head_only = received.rfind("HEAD ", 0) == 0;
        switch (verdict) {
        case HeadVerdict::NeedMore: read_head(); return;
        case HeadVerdict::BadRequest: refuse(error_response(400, "bad request")); return;
        case HeadVerdict::UriTooLong: refuse(error_response(414, "request line too long")); return;
        case HeadVerdict::HeadersTooLarge: refuse(error_response(431, "request headers too large")); return;
        case HeadVerdict::Complete: break;
        }
        head_only = head.method == "HEAD";
        if (head.method != "GET" && head.method != "HEAD") {
            refuse(error_response(405, "read-only: GET and HEAD only", "Allow: GET, HEAD\r\n"));
            return;
        }
        if (head.target.empty() || head.target.front() != '/') {
            refuse(error_response(400, "bad request target"));
            return;
        }
        std::string_view path = target_path(head.target);
        if (path == "/events" && !head_only && server->streams.size() < kMaxStreams) {
            become_stream();  // a stream takes no answer's place
            return;
        }
        when_placed([this, method = head.method, target = head.target] { respond(method, target); });
    }

    void respond(const std::string& method, const std::string& target) {
        std::string_view path = target_path(target);
        if (is_records_api(path) && server->records) {
            ask_records(method, path, target);
        } else if (path != "/events") {
            reply(answer(method, target, server->model, server->has_database));
        } else if (server->streams.size() >= kMaxStreams) {
            refuse(error_response(503, "too many event streams: try again shortly", "Retry-After: 5\r\n"));
        } else {
            reply(events_head());  // HEAD
        }
    }

    // At most kMaxOthers answers at once; the rest wait, oldest first, among the idle. A waiting
    // action holds no reference to its connection (that would keep it for ever): it runs only
    // on a connection still there.
    void when_placed(std::function<void()> action) {
        if (server->answering < kMaxOthers) {
            take_place();
            action();
        } else {
            answer_when_placed = std::move(action);
            if (server->waiting.size() >= kMaxIdleConnections) {
                std::erase_if(server->waiting, [](const std::weak_ptr<Connection>& weak) {
                    std::shared_ptr<Connection> waiter = weak.lock();
                    return !waiter || waiter->closed;
                });
            }
            server->waiting.push_back(shared_from_this());
        }
    }

    void take_place() {
        leave_idle();
        answering = true;
        ++server->answering;
    }

    void release_place() {
        if (!answering) {
            return;
        }
        answering = false;
        --server->answering;
        while (!server->waiting.empty() && server->answering < kMaxOthers) {
            std::shared_ptr<Connection> next = server->waiting.front().lock();
            server->waiting.pop_front();
            if (next && !next->closed && next->answer_when_placed) {
                next->take_place();
                std::function<void()> action = std::move(next->answer_when_placed);
                next->answer_when_placed = nullptr;
                action();
            }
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
        bool head_alone = method == "HEAD";
        server->records_worker.add([owner, weak, request, head_alone] {
            Response response = owner->records(request);
            std::string text = response_head(response, response.body.size());
            if (!head_alone) {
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

    // An answer, then the connection ends. It holds its place until the kernel has taken it all.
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
    // A refusal of a HEAD is its head alone, with the length the GET's body has.
    void refuse(std::string text) {
        if (head_only) {
            text.resize(text.find("\r\n\r\n") + 4);
        }
        if (answering) {
            reply(std::move(text));
            return;
        }
        when_placed([this, text = std::move(text)]() mutable { reply(std::move(text)); });
    }

    void finish_sending() {
        release_place();
        join_idle();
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
        leave_idle();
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

    // Once a tick: true when a write has not moved for kStalledStreamMs, or a byte handed to
    // the kernel has waited that long for the client's machine to acknowledge it.
    bool stalled(Clock::time_point now) {
        const auto bound = std::chrono::milliseconds(kStalledStreamMs);
        if (writing && now - write_started > bound) {
            return true;
        }
        SendProgress progress;
        if (!send_progress(socket.native_handle(), &progress)) {
            return false;
        }
        while (!unacknowledged.empty() && unacknowledged.front().second <= progress.acknowledged) {
            unacknowledged.pop_front();
        }
        if (!unacknowledged.empty() && now - unacknowledged.front().first >= bound) {
            return true;
        }
        if (progress.handed > progress.acknowledged &&
            (unacknowledged.empty() || unacknowledged.back().second < progress.handed)) {
            unacknowledged.emplace_back(now, progress.handed);
        }
        return false;
    }

    void close() {
        if (closed) {
            return;
        }
        closed = true;
        answer_when_placed = nullptr;
        error_code ignored;
        deadline.cancel();
        socket.close(ignored);
        if (streaming) {
            server->streams.erase(place);
        }
        std::shared_ptr<Connection> keep = shared_from_this();  // the idle list may hold the last one
        leave_idle();
        release_place();
    }
};

// Every connection is taken at once; the idle bound, not the accepting, limits them. Out of
// descriptors counts as the bound reached: the oldest idle one goes and the accept is tried again.
void accept_next(DashboardServer* server) {
    server->acceptor.async_accept([server](const error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) {
            return;
        }
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
            if (!server->idle.empty()) {
                std::shared_ptr<Connection> oldest = server->idle.front();
                oldest->close();
                accept_next(server);
                return;
            }
        }
        if (ec) {
            // Nothing to give back, or another error: try again shortly rather than spin.
            server->accept_retry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
            server->accept_retry.async_wait([server](const error_code& wait) {
                if (!wait && server->acceptor.is_open()) {
                    accept_next(server);
                }
            });
            return;
        }
        std::make_shared<Connection>(server, std::move(socket))->start();
        accept_next(server);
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
    for (const std::shared_ptr<Connection>& connection : server->idle) {
        connection->socket.close(ignored);
    }
    server->idle.clear();
    server->waiting.clear();
    delete server;
}
