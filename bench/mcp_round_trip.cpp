// A tools/call round trip on the local MCP endpoint: get_task_result of a
// finished task, over HTTP and through the stdio bridge program, beside a
// bare cpp-httplib handler that answers a POST with the same reply bytes.
// The bare server has the endpoint's settings (worker pool and its order,
// backlog, one request per connection, waits, Nagle off, body limit), so the
// two differ only in the work of the request; their calls alternate one by
// one, with a call through the bridge after every fourth pair. Both close
// the connection after each request, so every call opens a new one.
// Beside them, the request handling alone (no HTTP) and the look-up of a
// caller's owner in the socket table alone, which the endpoint makes once
// per connection. Then 100 concurrent callers collecting their own finished
// tasks, on each server in turn. A small timing program (not Google Benchmark): it prints
// a table.
//
//   bench_mcp_round_trip [calls=3000] [screenshot_kib=120]
//
// Each task is started through the real task bridge and finished by a
// receiver standing in for the main window; every call collects a task of
// its own, since a result is handed out once. The stdio bridge must be the
// program built beside this one (<build>/bin/pipe_conduit); it forwards to
// the endpoint on the normal port, which must be free.
#include "app/mcp/bridge.h"
#include "app/mcp/life_cycle.h"
#include "app/mcp/server.h"
#include "app/platform/socket_owner.h"
#include "app/utils/heap_tuning.h"
#include "app/utils/http_pool.h"
#include "app/utils/json_text.h"

#include <QCoreApplication>
#include <QObject>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "load_average.h"

using namespace zephra;
using Clock = std::chrono::steady_clock;

namespace {

using zephra::bench::load_average;

// Finishes every task it is handed with a completed record carrying a
// screenshot of the given size, as the main window does after a task turn.
class FinishingWindow : public QObject {
public:
    explicit FinishingWindow(std::size_t shot_bytes) : shot_(shot_bytes, 'A') {}
    void take(const QString&, const QString&, mcp::TaskSlotPtr slot) {
        Json r = Json::object();
        r["status"] = "completed";
        r["summary"] = "Opened the settings and switched the theme to dark.";
        r["observations"] = Json::array();
        Json shots = Json::array();
        if (!shot_.empty()) shots.push_back(Json{{"caption", "post-task screen state"}, {"data", shot_}});
        r["screenshots"] = std::move(shots);
        r["duration"] = 12.5;
        r["error"] = nullptr;
        slot->finish(std::move(r));
        ++finished;
    }
    int finished = 0;

private:
    std::string shot_;
};

std::vector<std::string> finished_tasks(int n, FinishingWindow& window) {
    std::vector<std::string> ids;
    ids.reserve(n);
    for (int i = 0; i < n; ++i) ids.push_back(mcp::bridge().start("task " + std::to_string(i), ""));
    const int target = window.finished + n;
    while (window.finished < target) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return ids;
}

std::string call_body(const std::string& task_id, int id) {
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = "tools/call";
    msg["params"] = Json{{"name", "get_task_result"}, {"arguments", Json{{"task_id", task_id}}}};
    return utils::dump_compact(msg);
}

const httplib::Headers kHeaders = {{"Accept", "application/json, text/event-stream"}};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// One call over a kept-alive connection; microseconds. `expect_result`:
// the reply must hold the finished task's record.
double time_call(httplib::Client& cli, const std::string& task, int id, bool expect_result,
                 std::string* sample_reply = nullptr) {
    const std::string body = call_body(task, id);
    const auto t0 = Clock::now();
    auto r = cli.Post("/mcp", kHeaders, body, "application/json");
    const double us = us_since(t0);
    if (!r || r->status != 200 || (expect_result && r->body.find("completed") == std::string::npos)) {
        std::fprintf(stderr, "unexpected reply: %s\n", r ? r->body.substr(0, 200).c_str() : httplib::to_string(r.error()).c_str());
        std::exit(1);
    }
    if (sample_reply) *sample_reply = r->body;
    return us;
}

void keep_alive(httplib::Client& cli) {
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
}

// The bridge program with pipes on its standard input and output.
struct Conduit {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;

    explicit Conduit(const std::string& program) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            ::unsetenv("ZEPHRA_DEV");
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
    }
    ~Conduit() {
        if (to) std::fclose(to);
        if (from) std::fclose(from);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    std::string exchange(const std::string& line) {
        std::fputs(line.c_str(), to);
        std::fputc('\n', to);
        std::fflush(to);
        char* line_buf = nullptr;
        std::size_t cap = 0;
        const ssize_t n = ::getline(&line_buf, &cap, from);
        std::string answer = n > 0 ? std::string(line_buf, static_cast<std::size_t>(n)) : std::string();
        std::free(line_buf);
        return answer;
    }
};

void initialize(Conduit& conduit) {
    conduit.exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                     R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
}

double time_conduit_call(Conduit& conduit, const std::string& task, int id) {
    const std::string body = call_body(task, id);
    const auto t0 = Clock::now();
    const std::string answer = conduit.exchange(body);
    const double us = us_since(t0);
    if (answer.find("completed") == std::string::npos) {
        std::fprintf(stderr, "unexpected reply through the bridge: %.200s\n", answer.c_str());
        std::exit(1);
    }
    return us;
}

// `callers` threads, each collecting its own tasks over its own connection.
void concurrent(int port, int callers, const std::vector<std::string>& ids, bool expect_result, int& errors,
                double& seconds) {
    std::atomic<int> failed{0};
    const std::size_t per = ids.size() / callers;
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client cli("127.0.0.1", port);
            keep_alive(cli);
            for (std::size_t i = 0; i < per; ++i) {
                auto r = cli.Post("/mcp", kHeaders, call_body(ids[c * per + i], static_cast<int>(i)), "application/json");
                if (!r || r->status != 200 ||
                    (expect_result && r->body.find("completed") == std::string::npos)) {
                    if (++failed == 1)
                        std::fprintf(stderr, "first failure: %s\n",
                                     r ? (std::to_string(r->status) + " " + r->body.substr(0, 200)).c_str()
                                       : httplib::to_string(r.error()).c_str());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    errors = failed.load();
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 3000;
    const std::size_t shot_kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 120;
    ::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path home = std::filesystem::temp_directory_path() / "zephra-bench-mcp";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    utils::keep_large_buffers_in_heap();  // as the program does at start
    QCoreApplication app(argc, argv);

    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    const std::string conduit_program = (self.parent_path().parent_path() / "bin" / "pipe_conduit").string();

    FinishingWindow window(shot_kib * 1024);
    mcp::bridge().connect_main_window(&window, &FinishingWindow::take);

    // The endpoint on the normal port: the bridge program knows no other.
    mcp::start_mcp_server();
    for (int i = 0; i < 500 && !mcp::mcp_server_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!mcp::mcp_server_running()) {
        std::fprintf(stderr, "the MCP endpoint did not start (is port %d taken?)\n", mcp::MCP_PORT());
        return 1;
    }
    const int port = mcp::MCP_PORT();

    // Learn the exact reply bytes once, for the bare handler to send.
    std::string reply;
    {
        httplib::Client cli("127.0.0.1", port);
        keep_alive(cli);
        time_call(cli, finished_tasks(1, window).front(), 1, true, &reply);
    }

    // The bare server, set up as the endpoint is (src/app/mcp/server.cpp,
    // life_cycle.cpp): only the handler differs.
    httplib::Server bare;
    bare.set_payload_max_length(mcp::MAX_BODY_BYTES);
    bare.set_keep_alive_max_count(1);
    bare.set_keep_alive_timeout(mcp::IDLE_WAIT_SECONDS);
    bare.set_read_timeout(mcp::IDLE_WAIT_SECONDS, 0);
    bare.set_tcp_nodelay(true);
    bare.new_task_queue = [] {
        return new utils::GrowingTaskQueue(8, mcp::MAX_WORKERS, utils::GrowingTaskQueue::Order::NewestFirst);
    };
    bare.Post("/mcp", [&reply](const httplib::Request&, httplib::Response& res) {
        res.set_content(reply, "application/json");
    });
    int bare_port = port + 1;
    while (bare_port < port + 200 && !utils::bind_loopback(bare, bare_port)) ++bare_port;
    if (bare_port >= port + 200) {
        std::fprintf(stderr, "no free port for the bare server\n");
        return 1;
    }
    std::thread bare_thread([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::string load_start = load_average();
    std::vector<double> ours, base, piped;
    {
        httplib::Client to_bare("127.0.0.1", bare_port), to_ours("127.0.0.1", port);
        keep_alive(to_bare);
        keep_alive(to_ours);
        Conduit conduit(conduit_program);
        initialize(conduit);
        // Warm-up: 200 calls each, not counted.
        int id = 1;
        for (const auto& task : finished_tasks(200, window)) {
            time_call(to_bare, task, id, false);
            time_call(to_ours, task, id++, true);
        }
        // Tasks are made in batches between the timed calls (the window
        // finishes them on this thread's event loop).
        const int batch = 100;
        for (int done = 0; done < calls; done += batch) {
            const int n = std::min(batch, calls - done);
            const auto tasks = finished_tasks(n, window);
            const auto piped_tasks = finished_tasks((n + 3) / 4, window);
            for (int i = 0; i < n; ++i) {
                base.push_back(time_call(to_bare, tasks[std::size_t(i)], id, false));
                ours.push_back(time_call(to_ours, tasks[std::size_t(i)], id++, true));
                if (i % 4 == 3) piped.push_back(time_conduit_call(conduit, piped_tasks[std::size_t(i / 4)], id++));
            }
        }
    }
    const std::string load_end = load_average();
    // The endpoint's own work per call, without HTTP.
    std::vector<double> inproc;
    {
        auto server = mcp::build_mcp_server();
        int id = 1;
        for (const auto& task : finished_tasks(calls, window)) {
            const std::string body = call_body(task, id++);
            const auto t0 = Clock::now();
            auto answer = server->handle_body(body);
            const std::string text = utils::dump_compact(*answer);
            inproc.push_back(us_since(t0));
        }
    }
    // The caller's owner, looked up as the endpoint looks up each caller:
    // one open loopback connection, asked about `calls` times.
    std::vector<double> lookup;
    {
        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(l, 1);
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int s = ::accept(l, nullptr, nullptr);
        const auto here = platform::connected_ends(s);
        if (!here) {
            std::fprintf(stderr, "no loopback connection for the look-up\n");
            return 1;
        }
        const platform::TcpEnds caller{here->remote_host, here->remote_port, here->local_host, here->local_port};
        for (int i = 0; i < calls; ++i) {
            const auto t0 = Clock::now();
            const bool mine = platform::caller_is_this_user(caller);
            lookup.push_back(us_since(t0));
            if (!mine) {
                std::fprintf(stderr, "the look-up did not find this process's own connection\n");
                return 1;
            }
        }
        ::close(s);
        ::close(c);
        ::close(l);
    }

    const int callers = 100;
    int errors_ours = 0, errors_bare = 0;
    double secs_ours = 0, secs_bare = 0;
    concurrent(bare_port, callers, finished_tasks(callers * 20, window), false, errors_bare, secs_bare);
    concurrent(port, callers, finished_tasks(callers * 20, window), true, errors_ours, secs_ours);

    std::printf("get_task_result of a finished task, reply %zu bytes, medians of %zu / %zu / %zu calls,"
                " alternating; load average %s at the start, %s at the end\n",
                reply.size(), base.size(), ours.size(), piped.size(), load_start.c_str(), load_end.c_str());
    std::printf("%-46s %10s\n", "", "us/call");
    std::printf("%-46s %10.1f\n", "bare cpp-httplib handler, same reply, same settings", median(base));
    std::printf("%-46s %10.1f\n", "MCP request handling alone (no HTTP)", median(inproc));
    std::printf("%-46s %10.1f\n", "caller's owner look-up alone (socket table)", median(lookup));
    std::printf("%-46s %10.1f\n", "MCP endpoint over HTTP", median(ours));
    std::printf("%-46s %10.1f\n", "through pipe_conduit (stdio -> HTTP)", median(piped));
    std::printf("overhead over the bare handler: HTTP %.1f us, pipe_conduit %.1f us\n", median(ours) - median(base),
                median(piped) - median(base));
    std::printf("%d concurrent callers x 20 calls: bare %d errors in %.3f s, endpoint %d errors in %.3f s\n", callers,
                errors_bare, secs_bare, errors_ours, secs_ours);

    bare.stop();
    bare_thread.join();
    mcp::stop_mcp_server();
    for (int i = 0; i < 500 && mcp::mcp_server_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return errors_ours == 0 ? 0 : 1;
}
