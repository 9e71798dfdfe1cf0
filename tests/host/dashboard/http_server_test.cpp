// The dashboard's server over loopback sockets: the routes and methods, the bounds, the
// event stream's places and what it sends, one process per port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dashboard/http_server.h"
#include "dashboard/live_model.h"

namespace {

using Clock = std::chrono::steady_clock;

// A client connection to the server under test.
struct Client {
    int fd = -1;
    std::string received;

    explicit Client(std::uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // False when the server has stopped taking bytes (it answered and closed).
    bool send_all(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until `until` is in what was received, the server closes, or the time-out; true
    // when the connection was closed by then.
    bool read(int timeout_ms, const std::string& until = {}) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        char buffer[65536];
        for (;;) {
            if (!until.empty() && received.find(until) != std::string::npos) {
                return false;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, std::max(left, 0)) <= 0) {
                return false;
            }
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return true;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::string status_line() const { return received.substr(0, received.find("\r\n")); }
    std::string body() const {
        std::size_t end = received.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : received.substr(end + 4);
    }
};

class DashboardServerTest : public ::testing::Test {
protected:
    LiveModel model;
    DashboardServer* server = nullptr;
    std::uint16_t port = 0;

    void SetUp() override {
        model_start(&model, 1700000000000);
        SlotReport report;
        report.port = "/dev/ttyACM0";
        report.phase = "waiting";
        model_report(&model, report, 1700000000000);
        ServerOptions options;
        options.address.host = "127.0.0.1";
        options.model = &model;
        std::string error;
        server = dashboard_start(&options, &error);
        ASSERT_NE(server, nullptr) << error;
        port = options.address.port;
    }
    void TearDown() override { dashboard_stop(server); }

    // One whole exchange: the request, then everything until the server closes.
    std::unique_ptr<Client> exchange(const std::string& request) {
        auto client = std::make_unique<Client>(port);
        client->send_all(request);
        EXPECT_TRUE(client->read(10000)) << "no close after: " << request.substr(0, 60);
        return client;
    }
    // The status line of a request's answer, read until the head is in.
    std::string exchange_head(const std::string& request) {
        Client client(port);
        client.send_all(request);
        client.read(10000, "\r\n\r\n");
        return client.status_line();
    }
    std::unique_ptr<Client> open_stream() {
        auto client = std::make_unique<Client>(port);
        client->send_all("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        client->read(10000, "event: snapshot");
        return client;
    }
};

struct RouteCase {
    std::string request;
    const char* status_line;
    const char* expected;  // in the response's head or body
};

TEST_F(DashboardServerTest, RoutesAndMethods) {
    const RouteCase cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Content-Type: text/html; charset=utf-8"},
        {"GET /?from=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "<title>VXT7 station</title>"},
        {"GET /app.js HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Content-Type: text/javascript"},
        {"GET /app.css HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Content-Type: text/css"},
        {"GET /api/status HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\"port\":\"/dev/ttyACM0\""},
        {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "vxt7_slots{phase=\"waiting\"} 1"},
        {"GET /history?serial=A1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "no records database"},
        {"GET /stats HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "no records database"},
        {"GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found"},
        {"GET /../../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found"},
        {"GET /app.js/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found"},
        {"GET http://x/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request"},
        {"POST / HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         "Allow: GET, HEAD\r\n"},
        {"PUT /api/status HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
        {"DELETE /events HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
        {"OPTIONS * HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request"},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        std::unique_ptr<Client> client = exchange(c.request);
        EXPECT_EQ(client->status_line(), c.status_line);
        EXPECT_NE(client->received.find(c.expected), std::string::npos) << client->received.substr(0, 400);
        EXPECT_NE(client->received.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
}

TEST_F(DashboardServerTest, HeadGivesTheHeadAlone) {
    std::unique_ptr<Client> get = exchange("GET / HTTP/1.1\r\n\r\n");
    std::unique_ptr<Client> head = exchange("HEAD / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head->status_line(), "HTTP/1.1 200 OK");
    EXPECT_EQ(head->body(), "");
    std::string length = "Content-Length: " + std::to_string(get->body().size()) + "\r\n";
    EXPECT_NE(head->received.find(length), std::string::npos) << head->received;
    // HEAD on the stream answers at once and takes no place.
    std::unique_ptr<Client> events = exchange("HEAD /events HTTP/1.1\r\n\r\n");
    EXPECT_EQ(events->status_line(), "HTTP/1.1 200 OK");
    EXPECT_NE(events->received.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_EQ(events->body(), "");
}

// Every answer to a HEAD is the head the same GET gets, Content-Length and all, and nothing
// after it: the refusals while the head arrives, a bad search, a full stream place, a 404.
TEST(DashboardHeadAnswers, TheGetsHeadAlone) {
    LiveModel model;
    model_start(&model, 1700000000000);
    ServerOptions options;
    options.address.host = "127.0.0.1";
    options.model = &model;
    options.records = [](const RecordsRequest&) {
        Response response;
        response.content_type = "application/json";
        response.body = "{\"groups\":[]}\n";
        return response;
    };
    std::string error;
    DashboardServer* server = dashboard_start(&options, &error);
    ASSERT_NE(server, nullptr) << error;
    std::uint16_t port = options.address.port;
    auto exchange = [port](const std::string& request) {
        auto client = std::make_unique<Client>(port);
        client->send_all(request);
        EXPECT_TRUE(client->read(10000)) << request.substr(0, 60);
        return client;
    };
    std::vector<std::unique_ptr<Client>> streams;  // every place taken: /events is 503
    for (std::size_t i = 0; i < kMaxStreams; ++i) {
        streams.push_back(std::make_unique<Client>(port));
        streams.back()->send_all("GET /events HTTP/1.1\r\n\r\n");
        streams.back()->read(10000, "event: snapshot");
    }
    const struct {
        std::string rest;  // the request after its method
        const char* status_line;
    } cases[] = {
        {" / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {" /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {" /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {" http://x/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {" / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {" /api/history?firmware=abc HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {" /api/stats?by=day HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {" /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
        {" / HTTP/1.1\r\nX: " + std::string(9000, 'v') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {" /events HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest.substr(0, 40));
        std::unique_ptr<Client> get = exchange("GET" + c.rest);
        std::unique_ptr<Client> head = exchange("HEAD" + c.rest);
        EXPECT_EQ(get->status_line(), c.status_line);
        std::size_t end = get->received.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << get->received;
        EXPECT_NE(get->body(), "");
        EXPECT_NE(get->received.find("Content-Length: " + std::to_string(get->body().size()) + "\r\n"),
                  std::string::npos) << get->received.substr(0, end);
        EXPECT_EQ(head->received, get->received.substr(0, end + 4));
    }
    streams.clear();
    dashboard_stop(server);
}

TEST_F(DashboardServerTest, OversizedHeadsAreRefusedWhileTheyArrive) {
    // A request line far over its bound: the answer comes before the client has sent it all.
    Client line(port);
    ASSERT_GE(line.fd, 0);
    std::string start = "GET /" + std::string(64 * 1024, 'a');
    line.send_all(start);
    line.read(10000, "\r\n\r\n");
    EXPECT_EQ(line.status_line(), "HTTP/1.1 414 URI Too Long");

    std::unique_ptr<Client> many = exchange("GET / HTTP/1.1\r\n" + std::string(70 * 1024, 'h') + "\r\n\r\n");
    EXPECT_EQ(many->status_line(), "HTTP/1.1 431 Request Header Fields Too Large");
    std::string fields;
    for (int i = 0; i < 65; ++i) {
        fields += "X-" + std::to_string(i) + ": 1\r\n";
    }
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n" + fields + "\r\n")->status_line(),
              "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST_F(DashboardServerTest, AHeadNotDoneInTimeIsClosed) {
    Client slow(port);
    ASSERT_TRUE(slow.send_all("GET / HTTP/1.1\r\nHost: x\r\n"));
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(slow.read(kHeadTimeoutMs + 5000)) << "still open";
    EXPECT_EQ(slow.received, "");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kHeadTimeoutMs - 1000));
}

TEST_F(DashboardServerTest, StreamStartsWithTheSnapshotThenChanges) {
    std::unique_ptr<Client> stream = open_stream();
    EXPECT_EQ(stream->status_line(), "HTTP/1.1 200 OK");
    EXPECT_NE(stream->received.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(stream->received.find("\"state\":\"waiting\""), std::string::npos);

    SlotReport report;
    report.port = "/dev/ttyACM0";
    report.phase = "programming";
    report.percent = 25;
    model_report(&model, report, 1700000001000);
    EXPECT_FALSE(stream->read(5000, "\"percent\":25"));
    std::size_t slot = stream->received.find("event: slot\ndata: ");
    ASSERT_NE(slot, std::string::npos) << stream->received;
    EXPECT_NE(stream->received.find("\"state\":\"programming\"", slot), std::string::npos);

    // Heartbeats keep coming while nothing changes.
    stream->received.clear();
    EXPECT_FALSE(stream->read(kHeartbeatMs * 3, ":\n\n"));
    EXPECT_EQ(stream->received, ":\n\n");
}

TEST_F(DashboardServerTest, SixtyFourStreamsThenRefusalsAndAPlaceFreedOnClose) {
    std::vector<std::unique_ptr<Client>> streams;
    for (std::size_t i = 0; i < kMaxStreams; ++i) {
        streams.push_back(open_stream());
        ASSERT_EQ(streams.back()->status_line(), "HTTP/1.1 200 OK") << "stream " << i;
    }
    std::unique_ptr<Client> refused = exchange("GET /events HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused->status_line(), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused->received.find("Retry-After: 5\r\n"), std::string::npos);
    EXPECT_EQ(exchange("HEAD /events HTTP/1.1\r\n\r\n")->status_line(), "HTTP/1.1 503 Service Unavailable");
    // Other requests still answer beside the full streams.
    EXPECT_EQ(exchange("GET /api/status HTTP/1.1\r\n\r\n")->status_line(), "HTTP/1.1 200 OK");

    streams.pop_back();  // its client closes
    Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    std::string status;
    while (Clock::now() < end) {
        std::unique_ptr<Client> again = open_stream();
        status = again->status_line();
        if (status == "HTTP/1.1 200 OK") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

// A thousand connections that send nothing or half a head hold up no one: a real request is
// answered at once beside them, and the oldest of them are closed beyond the idle bound. (The
// answer is due within a second; the bound below is generous for a loaded machine, and still
// far under the tens of seconds a server that stops accepting makes it wait.)
TEST_F(DashboardServerTest, IdleConnectionsHoldUpNoRequest) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1500) {
        GTEST_SKIP() << "the hard RLIMIT_NOFILE (" << limit.rlim_cur << ") leaves too few descriptors for 1,000 clients";
    }
    constexpr int kIdle = 1000;
    std::vector<int> idle;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kIdle; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // EINPROGRESS
        idle.push_back(fd);
    }
    // Wait until every connect is done (bounded: a server that stops accepting fills its backlog).
    Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    std::vector<bool> connected(kIdle, false);
    for (int done = 0; done < kIdle && Clock::now() < end;) {
        std::vector<pollfd> waiting;
        std::vector<int> which;
        for (int i = 0; i < kIdle; ++i) {
            if (!connected[i]) {
                waiting.push_back({idle[i], POLLOUT, 0});
                which.push_back(i);
            }
        }
        poll(waiting.data(), waiting.size(), 100);
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents & POLLOUT) {
                connected[which[k]] = true;
                ++done;
                if (which[k] % 2 == 1) {
                    ::send(idle[which[k]], "GET / HTTP/1.1\r\nHost:", 21, MSG_NOSIGNAL);
                }
            }
        }
    }
    Clock::time_point start = Clock::now();
    Client status(port);
    ASSERT_GE(status.fd, 0);
    status.send_all("GET /api/status HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(status.read(15000)) << "no whole answer";
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("GET /api/status beside %d idle connections: answered in %lld ms\n", kIdle,
                static_cast<long long>(waited.count()));
    EXPECT_EQ(status.status_line(), "HTTP/1.1 200 OK");
    EXPECT_NE(status.received.find("Content-Length: " + std::to_string(status.body().size()) + "\r\n"),
              std::string::npos);
    EXPECT_LT(waited, std::chrono::seconds(10));
    // Beyond the bound the oldest went; the server holds no more than that many idle.
    int closed = 0;
    for (int fd : idle) {
        char byte;
        ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);  // an end, or a reset where bytes went unread
        closed += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? 1 : 0;
    }
    EXPECT_GE(closed, kIdle - static_cast<int>(kMaxIdleConnections));
    for (int fd : idle) {
        close(fd);
    }
}

// The bound of eight counts requests being answered: eight database queries under way make a
// ninth request wait, and it is answered as soon as one of them is.
TEST(DashboardRecordsServer, EightAnswersAtOnce) {
    LiveModel model;
    model_start(&model, 1700000000000);
    std::mutex lock;
    std::condition_variable changed;
    int asked = 0;
    bool release = false;
    ServerOptions options;
    options.address.host = "127.0.0.1";
    options.model = &model;
    options.records = [&](const RecordsRequest&) {
        std::unique_lock<std::mutex> hold(lock);
        ++asked;
        changed.notify_all();
        changed.wait(hold, [&] { return release; });
        Response response;
        response.content_type = "application/json";
        response.body = "{}\n";
        return response;
    };
    std::string error;
    DashboardServer* server = dashboard_start(&options, &error);
    ASSERT_NE(server, nullptr) << error;
    std::vector<std::unique_ptr<Client>> queries;
    for (std::size_t i = 0; i < kMaxOthers; ++i) {
        queries.push_back(std::make_unique<Client>(options.address.port));
        queries.back()->send_all("GET /api/stats HTTP/1.1\r\n\r\n");
    }
    {
        // One query at a time reaches the database; the rest keep their places meanwhile.
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return asked == 1; }));
    }
    Client waiting(options.address.port);
    waiting.send_all("GET /api/status HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(waiting.read(500));
    EXPECT_EQ(waiting.received, "");
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
        changed.notify_all();
    }
    EXPECT_TRUE(waiting.read(4000));
    EXPECT_EQ(waiting.status_line(), "HTTP/1.1 200 OK");
    for (const std::unique_ptr<Client>& query : queries) {
        EXPECT_TRUE(query->read(10000));
        EXPECT_EQ(query->status_line(), "HTTP/1.1 200 OK");
    }
    dashboard_stop(server);
}

// A client that stops reading is dropped once it falls behind, and its place is free again;
// a newcomer's snapshot is taken whole however large it is.
TEST_F(DashboardServerTest, AStreamThatStopsReadingIsDropped) {
    std::unique_ptr<Client> stalled = open_stream();
    ASSERT_EQ(stalled->status_line(), "HTTP/1.1 200 OK");
    int small = 4096;
    setsockopt(stalled->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<std::unique_ptr<Client>> others;
    for (std::size_t i = 1; i < kMaxStreams; ++i) {
        others.push_back(open_stream());
    }
    for (int i = 0; i < 400; ++i) {  // every other stream reads these as they come
        SlotReport report;
        report.port = "/dev/slot" + std::to_string(i);
        report.phase = "waiting";
        report.usb_serial = std::string(2000, 'S');
        model_report(&model, report, 1700000000000);
        for (const std::unique_ptr<Client>& other : others) {
            other->read(0);
        }
    }
    Clock::time_point end = Clock::now() + std::chrono::seconds(kStalledStreamMs / 1000 + 10);
    std::string status;
    while (Clock::now() < end && status != "HTTP/1.1 200 OK") {
        for (const std::unique_ptr<Client>& other : others) {
            other->read(0);
        }
        status = open_stream()->status_line();
    }
    // The new stream's snapshot (400 slots, far over the lag bound) is taken whole.
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << "the stalled stream kept its place";
    EXPECT_TRUE(stalled->read(10000)) << "the stalled stream is still open";
}

// Eight slots whose long serials make a snapshot larger than a small receive window.
void eight_slots(LiveModel* model, int percent) {
    for (int i = 0; i < 8; ++i) {
        SlotReport report;
        report.port = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:" + std::to_string(i + 1) + ":1.0";
        report.phase = "programming";
        report.percent = percent;
        report.usb_serial = std::string(400, static_cast<char>('A' + i));
        model_report(model, report, 1700000000000);
    }
}

// Streams whose clients stop reading while their machine still acknowledges what fits its
// receive buffer: the server's own queue never fills (a snapshot, then heartbeats), but the
// bytes past that buffer stay unacknowledged, and after 5 s the stream is dropped. (Due within a few seconds; the bound is
// generous, and a server that keeps such streams never frees a place.)
TEST_F(DashboardServerTest, StreamsWhoseClientsStopReadingAreDropped) {
    eight_slots(&model, 1);
    std::vector<int> stopped;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < kMaxStreams; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int smallest = 1;  // the system raises it to its minimum
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const char request[] = "GET /events HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::send(fd, request, sizeof request - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request - 1));
        stopped.push_back(fd);
    }
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + std::chrono::seconds(30);
    std::string status;
    // No change after the snapshot, only heartbeats: the server's queue never fills.
    while (Clock::now() < end && status != "HTTP/1.1 200 OK") {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        status = exchange_head("GET /events HTTP/1.1\r\n\r\n");
    }
    std::printf("a place freed %lld ms after 64 streams stopped reading\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << "streams that stopped reading kept every place";
    for (int fd : stopped) {
        close(fd);
    }
}

// Clients that read as the bytes come keep their streams however long the changes go on.
TEST_F(DashboardServerTest, StreamsThatReadStayConnected) {
    eight_slots(&model, 1);
    std::vector<std::unique_ptr<Client>> readers;
    for (std::size_t i = 0; i < kMaxStreams; ++i) {
        readers.push_back(open_stream());
        ASSERT_EQ(readers.back()->status_line(), "HTTP/1.1 200 OK");
    }
    std::atomic<bool> stop{false};
    std::thread changes([&] {
        for (int percent = 2; !stop; ++percent) {
            eight_slots(&model, percent % 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    std::vector<bool> ended(readers.size(), false);
    while (Clock::now() < end) {
        std::vector<pollfd> waiting;
        for (const std::unique_ptr<Client>& reader : readers) {
            waiting.push_back({reader->fd, POLLIN, 0});
        }
        poll(waiting.data(), waiting.size(), 100);
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (waiting[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[65536];
                ssize_t n = recv(readers[i]->fd, buffer, sizeof buffer, MSG_DONTWAIT);
                ended[i] = ended[i] || n == 0 || (n < 0 && errno != EAGAIN);
            }
        }
    }
    stop = true;
    changes.join();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        EXPECT_FALSE(ended[i]) << "reader " << i << " was dropped";
    }
    // Every place is still theirs.
    EXPECT_EQ(exchange_head("GET /events HTTP/1.1\r\n\r\n"), "HTTP/1.1 503 Service Unavailable");
}

// With a database: the pages answer, the searches go to the records' own thread, and a slow
// query holds up neither the page nor the status.
TEST(DashboardRecordsServer, SearchesAnsweredBesideThePage) {
    LiveModel model;
    model_start(&model, 1700000000000);
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    std::vector<RecordsRequest> asked;
    ServerOptions options;
    options.address.host = "127.0.0.1";
    options.model = &model;
    options.records = [&](const RecordsRequest& request) {
        std::unique_lock<std::mutex> hold(lock);
        asked.push_back(request);
        changed.notify_all();
        changed.wait(hold, [&] { return release; });
        Response response;
        response.content_type = "application/json";
        response.body = "{\"records\":[\"" + request.serial + "\"]}\n";
        return response;
    };
    std::string error;
    DashboardServer* server = dashboard_start(&options, &error);
    ASSERT_NE(server, nullptr) << error;
    auto exchange = [&](const std::string& request) {
        auto client = std::make_unique<Client>(options.address.port);
        client->send_all(request);
        EXPECT_TRUE(client->read(10000)) << request;
        return client;
    };

    Client slow(options.address.port);
    slow.send_all("GET /api/history?serial=A%2F1 HTTP/1.1\r\n\r\n");
    {
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return !asked.empty(); }));
    }
    // The query is under way: the rest of the server answers meanwhile.
    for (const char* path : {"/api/status", "/history", "/stats"}) {
        std::unique_ptr<Client> page = exchange(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(page->status_line(), "HTTP/1.1 200 OK") << path;
    }
    EXPECT_NE(exchange("GET /stats HTTP/1.1\r\n\r\n")->received.find("/records.js"), std::string::npos);
    EXPECT_NE(exchange("GET /api/status HTTP/1.1\r\n\r\n")->received.find("\"records\":false"),
              std::string::npos);  // the model says whether to link the pages; this one was not told
    // A bad search is refused at once, and never reaches the database.
    std::unique_ptr<Client> bad = exchange("GET /api/history?firmware=abc HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bad->status_line(), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(bad->body().find("8 to 64 hex digits"), std::string::npos) << bad->body();
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
        changed.notify_all();
    }
    EXPECT_TRUE(slow.read(10000));
    EXPECT_EQ(slow.status_line(), "HTTP/1.1 200 OK");
    EXPECT_EQ(slow.body(), "{\"records\":[\"A/1\"]}\n");
    std::unique_ptr<Client> head = exchange("HEAD /api/stats?by=day HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head->status_line(), "HTTP/1.1 200 OK");
    EXPECT_EQ(head->body(), "");
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].serial, "A/1");
    EXPECT_EQ(asked[1].kind, RecordsRequest::Kind::Stats);
    EXPECT_EQ(asked[1].by, "day");
}

TEST_F(DashboardServerTest, OneProcessPerPort) {
    LiveModel other;
    model_start(&other, 0);
    ServerOptions options;
    options.address.host = "127.0.0.1";
    options.address.port = port;
    options.model = &other;
    std::string error;
    EXPECT_EQ(dashboard_start(&options, &error), nullptr);
    EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
}

TEST_F(DashboardServerTest, StopsWithEveryStreamOpen) {
    std::vector<std::unique_ptr<Client>> streams;
    for (std::size_t i = 0; i < kMaxStreams; ++i) {
        streams.push_back(open_stream());
    }
    dashboard_stop(server);
    server = nullptr;
    for (const std::unique_ptr<Client>& stream : streams) {
        EXPECT_TRUE(stream->read(2000)) << "a stream stayed open";
    }
}

}  // namespace
