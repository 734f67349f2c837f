// Forwarding into sandboxes against the same traffic sent straight to the app, on loopback, in
// one run: a large GET and a 16 MiB WebSocket echo through the subdomain path (an entry without
// host port, straight to the app, and one whose host port is a TCP forward), and small GETs per
// second, in rounds that take the paths in turn. The API runs in-process with a sandbox_exec
// sandbox; the app is a small Beast server.
// Usage: proxy_forward_bench [GET bytes] [small requests]   (bench/proxy_forward.sh runs it)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/app.hpp"
#include "api/server.hpp"
#include "http/client.hpp"
#include "proxy/tcp_proxy.hpp"
#include "runtime/io_shards.hpp"
#include "command_queue/dispatcher.hpp"
#include "sandbox/command_executor.hpp"
#include "sandbox/manager.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// GET /big?bytes=N (also after a link prefix) streams N zero bytes; anything else answers "ok";
// upgrades echo messages.
asio::awaitable<void> app_connection(tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.read_message_max(64u << 20);
      co_await ws.async_accept(req, asio::use_awaitable);
      for (;;) {
        beast::flat_buffer msg;
        auto [rec, rn] = co_await ws.async_read(msg, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        ws.binary(ws.got_binary());
        auto [wec, wn] = co_await ws.async_write(msg.data(), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
    }
    std::string_view target = req.target();
    // A share link hands the path on with its "/l/<id>/<slug>" prefix.
    if (auto big_at = target.find("/big?bytes="); big_at != std::string_view::npos) {
      const std::uint64_t total = std::stoull(std::string(target.substr(big_at + 11)));
      bhttp::response<bhttp::empty_body> res{bhttp::status::ok, 11};
      res.content_length(total);
      bhttp::response_serializer<bhttp::empty_body> sr(res);
      co_await bhttp::async_write_header(socket, sr, asio::use_awaitable);
      static const std::string zeros(256 * 1024, '\0');
      for (std::uint64_t left = total; left > 0;) {
        auto n2 = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(zeros.data(), n2), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        left -= n2;
      }
    } else {
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.body() = "ok";
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
}

asio::awaitable<void> app_server(tcp::acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, app_connection(std::move(socket)), asio::detached);
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double timed_get(const std::string& url, const kel_ctrl::http::Headers& headers, std::uint64_t expect) {
  kel_ctrl::http::Request req;
  req.url = url;
  req.headers = headers;
  req.total_timeout = std::chrono::seconds(600);
  std::uint64_t got = 0;
  req.body_sink = [&](std::string_view chunk, std::optional<std::uint64_t>) -> std::expected<void, std::string> {
    got += chunk.size();
    return {};
  };
  auto t = Clock::now();
  auto r = kel_ctrl::http::send_blocking(req);
  double s = seconds_since(t);
  if (!r || r->status != 200 || got != expect) {
    std::fprintf(stderr, "GET %s failed (%llu bytes)\n", url.c_str(), static_cast<unsigned long long>(got));
    std::exit(1);
  }
  return s;
}

double timed_echo(std::uint16_t port, const std::string& subdomain, std::size_t bytes, int rounds) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
  ws.read_message_max(64u << 20);
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
    if (!subdomain.empty()) r.set("X-Tovu-Subdomain", subdomain);
  }));
  ws.handshake("localhost", "/ws");
  ws.binary(true);
  std::string blob(bytes, 'w');
  auto t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    ws.write(asio::buffer(blob));
    beast::flat_buffer back;
    ws.read(back);
    if (back.size() != bytes) {
      std::fprintf(stderr, "echo through port %u came back short\n", port);
      std::exit(1);
    }
  }
  double s = seconds_since(t);
  ws.close(websocket::close_code::normal);
  return s;
}

// CPU seconds used so far by the threads named `name` (the API's shards).
double thread_cpu_seconds(std::string_view name) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name)
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Fields 14 and 15 (utime, stime) of proc(5), counted from the state after the name.
    for (int i = 3; i <= 13; ++i) rest >> field;
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

double small_rate(const std::string& url, const kel_ctrl::http::Headers& headers, int count) {
  kel_ctrl::http::Request req;
  req.url = url;
  req.headers = headers;
  req.pooled = true;
  auto t = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto r = kel_ctrl::http::send_blocking(req);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "small GET %d of %s failed: %s\n", i, url.c_str(),
                   r ? std::to_string(r->status).c_str() : r.error().message.c_str());
      std::exit(1);
    }
  }
  return count / seconds_since(t);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string listed(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += (out.empty() ? "" : " ") + fmt::format("{:.2f}", x);
  return out;
}

// Requests per second of `wrk` (2 threads, 32 keep-alive connections, 3 s) against `url`; 0
// when wrk is missing or printed no rate.
double wrk_rate(const std::string& url, const std::string& header) {
  std::string cmd = "wrk -t2 -c32 -d3s";
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " '" + url + "' 2>/dev/null";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return 0;
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof line, out))
    if (std::sscanf(line, "Requests/sec: %lf", &rate) == 1) break;
  while (std::fgets(line, sizeof line, out)) {
  }
  ::pclose(out);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t big = argc > 1 ? std::stoull(argv[1]) : (1ull << 30);
  const int small = argc > 2 ? std::atoi(argv[2]) : 5000;
  spdlog::set_level(spdlog::level::err);
  auto data = std::filesystem::temp_directory_path() / ("proxy-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  ::setenv("KEL_DATA_DIR", data.c_str(), 1);
  ::setenv("KEL_BACKENDS", "sandbox_exec", 1);

  // PROXY_BENCH_THREADS: the io threads of the app and the TCP forward (default 4); the API's
  // connections run on the daemon's one-thread shards.
  const char* threads_env = std::getenv("PROXY_BENCH_THREADS");
  const int io_threads = threads_env ? std::max(1, std::atoi(threads_env)) : 4;
  asio::io_context io(io_threads);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < io_threads; ++i) threads.emplace_back([&] { io.run(); });

  tcp::acceptor app(io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(io, app_server(app), asio::detached);
  const auto app_port = app.local_endpoint().port();

  using Startup = kel_ctrl::sandbox::SandboxManager::StartupResult;
  auto made = asio::co_spawn(
                  io, []() -> asio::awaitable<std::optional<Startup>> {
                    co_return co_await kel_ctrl::sandbox::SandboxManager::new_inner(false);
                  }(),
                  asio::use_future)
                  .get();
  if (!*made) {
    std::fprintf(stderr, "manager: %s\n", made->error().joined().c_str());
    return 1;
  }
  auto state = kel_ctrl::api::ApiState::from_env(0);
  state.manager.emplace(std::move(**made));
  auto pool = std::make_shared<asio::thread_pool>(2);
  state.dispatcher = std::make_shared<const kel_ctrl::command_queue::CommandDispatcher>(
      kel_ctrl::command_queue::CommandDispatcher::direct(kel_ctrl::sandbox::make_command_executor(*state.manager, pool)));
  tcp::acceptor api(io, {asio::ip::address_v4::loopback(), 0});
  // Connections on the one-thread shards, as the daemon serves them.
  kel_ctrl::api::ServerOptions served;
  served.shards = &kel_ctrl::runtime::connection_shards();
  asio::co_spawn(io, kel_ctrl::api::serve(api, kel_ctrl::api::create_app(state), served), asio::detached);
  const auto api_port = api.local_endpoint().port();
  const std::string api_url = "http://127.0.0.1:" + std::to_string(api_port);

  kel_ctrl::http::Request create;
  create.method = "POST";
  create.url = api_url + "/sandboxes";
  create.headers = {{"Content-Type", "application/json"}};
  create.body = R"({"name":"bench","backend_type":"sandboxexec","sandbox_type":"shell"})";
  auto created = kel_ctrl::http::send_blocking(create);
  if (!created || created->status != 201) {
    std::fprintf(stderr, "create failed: %s\n", created ? created->body.c_str() : created.error().message.c_str());
    return 1;
  }
  const auto id = nlohmann::json::parse(created->body).at("id").get<std::string>();

  // The TCP forward stands where a sandbox's host port would.
  tcp::acceptor probe_free(io, {asio::ip::address_v4::loopback(), 0});
  const auto forward_port = probe_free.local_endpoint().port();
  probe_free.close();
  asio::co_spawn(io,
                 kel_ctrl::proxy::run_tcp_proxy({asio::ip::address_v4::loopback(), forward_port},
                                                {asio::ip::address_v4::loopback(), app_port}, id, app_port),
                 asio::detached);
  auto& index = state.manager->state().proxy_index;
  kel_ctrl::persistence::ProxyEntry straight{.sandbox_id = id, .port = app_port};
  straight.is_public = true;
  auto forwarded = straight;
  forwarded.host_port = forward_port;
  asio::co_spawn(io, index.add_proxy("bench1", straight), asio::use_future).get();
  asio::co_spawn(io, index.add_proxy("bench2", forwarded), asio::use_future).get();
  // A port share link to the app.
  kel_ctrl::http::Request link;
  link.method = "POST";
  link.url = api_url + "/sandboxes/" + id + "/links";
  link.headers = {{"Content-Type", "application/json"}};
  link.body = R"({"link_config":{"port":)" + std::to_string(app_port) + "}}";
  auto linked = kel_ctrl::http::send_blocking(link);
  if (!linked || linked->status != 201) {
    std::fprintf(stderr, "link failed: %s\n", linked ? linked->body.c_str() : linked.error().message.c_str());
    return 1;
  }
  const auto link_url = api_url + nlohmann::json::parse(linked->body).at("url").get<std::string>();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const std::string app_url = "http://127.0.0.1:" + std::to_string(app_port);
  const std::string big_path = "/big?bytes=" + std::to_string(big);
  const kel_ctrl::http::Headers none;
  const kel_ctrl::http::Headers via1 = {{"X-Tovu-Subdomain", "bench1"}};
  const kel_ctrl::http::Headers via2 = {{"X-Tovu-Subdomain", "bench2"}};

  timed_get(api_url + big_path, via1, big);  // warm-up
  // Three rounds, the paths in a new order each time; times and ratios are the rounds' medians.
  // Each timed transfer follows a small request on its path: the readiness probe of a port not
  // seen for 2 s holds a request for 250 ms, a fixed cost that is not the forward's throughput.
  constexpr int kBigRounds = 3;
  struct Path {
    std::string base;
    kel_ctrl::http::Headers headers;
    std::vector<double> seconds;
  };
  std::vector<Path> gets = {{app_url, none, {}}, {api_url, via1, {}}, {api_url, via2, {}}, {link_url, none, {}}};
  for (int round = 0; round < kBigRounds; ++round)
    for (std::size_t k = 0; k < gets.size(); ++k) {
      auto& path = gets[(round + k) % gets.size()];
      small_rate(path.base + "/small", path.headers, 1);
      path.seconds.push_back(timed_get(path.base + big_path, path.headers, big));
    }
  constexpr std::size_t kEcho = 16u << 20;
  const std::vector<std::pair<std::uint16_t, std::string>> echo_paths = {
      {app_port, ""}, {api_port, "bench1"}, {api_port, "bench2"}};
  std::vector<std::vector<double>> echoes(echo_paths.size());
  for (int round = 0; round < kBigRounds; ++round)
    for (std::size_t k = 0; k < echo_paths.size(); ++k) {
      const auto at = (round + k) % echo_paths.size();
      echoes[at].push_back(timed_echo(echo_paths[at].first, echo_paths[at].second, kEcho, 4));
    }
  // Round by round, a's figure over b's: the direct path's time over another's, or another
  // path's rate over the direct one's.
  const auto ratios = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a[i] / b[i]);
    return out;
  };
  const double get_direct = median(gets[0].seconds), get_via1 = median(gets[1].seconds),
               get_via2 = median(gets[2].seconds), get_link = median(gets[3].seconds);
  const auto get_ratios1 = ratios(gets[0].seconds, gets[1].seconds);
  const auto get_ratios2 = ratios(gets[0].seconds, gets[2].seconds);
  const auto get_ratios_link = ratios(gets[0].seconds, gets[3].seconds);
  const double ws_direct = median(echoes[0]), ws_via1 = median(echoes[1]), ws_via2 = median(echoes[2]);
  const auto ws_ratios1 = ratios(echoes[0], echoes[1]), ws_ratios2 = ratios(echoes[0], echoes[2]);

  // One request each first: the subdomain path's readiness trust has lapsed during the echoes,
  // and its probe (a 250 ms hold) is not what a rate of steady requests should show.
  small_rate(app_url + "/small", none, 1);
  small_rate(api_url + "/small", via1, 1);
  small_rate(link_url + "/small", none, 1);
  // In rounds, each path's share in turn and the first path changing from round to round, so
  // that a machine whose speed drifts during the run weighs on all paths alike; the ratios are
  // the medians of the rounds'. Each share follows a few untimed requests on its path: threads
  // that sat idle while another path ran come back slowly (idle CPUs sleep deeper), and that
  // start-up is not the path's steady rate.
  constexpr int kRounds = 5;
  const int per_round = std::max(1, small / kRounds);
  // With `api_cpu`, the API's CPU time during the timed requests is added to it.
  const auto timed_rate = [&](const std::string& url, const kel_ctrl::http::Headers& headers,
                              double* api_cpu = nullptr) {
    small_rate(url, headers, std::max(1, per_round / 5));
    const double before = api_cpu ? thread_cpu_seconds("io-shard") : 0;
    const double rate = small_rate(url, headers, per_round);
    if (api_cpu) *api_cpu += thread_cpu_seconds("io-shard") - before;
    return rate;
  };
  std::vector<double> direct_rates, via_rates, link_rates;
  double api_cpu_seconds = 0;
  for (int round = 0; round < kRounds; ++round) {
    double direct = 0, via = 0, link_rate = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: direct = timed_rate(app_url + "/small", none); break;
        case 1: via = timed_rate(api_url + "/small", via1, &api_cpu_seconds); break;
        default: link_rate = timed_rate(link_url + "/small", none); break;
      }
    }
    direct_rates.push_back(direct);
    via_rates.push_back(via);
    link_rates.push_back(link_rate);
  }
  const auto via_ratios = ratios(via_rates, direct_rates), link_ratios = ratios(link_rates, direct_rates);
  const double rps_direct = median(direct_rates);
  const double rps_via = median(via_rates);
  const double rps_link = median(link_rates);
  const double api_cpu_us = api_cpu_seconds * 1e6 / (per_round * kRounds);
  // The same under load: many connections at once, spread over the API's shards.
  // Three rounds, the paths in a new order each time; the ratios are the rounds' medians. The
  // TCP forward alone relays bytes without reading HTTP: what one hop on this machine costs
  // by itself, the ceiling of any forward.
  std::vector<double> wrk_direct_rates, wrk_via_rates, wrk_link_rates, wrk_relay_rates;
  const std::string relay_url = "http://127.0.0.1:" + std::to_string(forward_port);
  for (int round = 0; round < kBigRounds; ++round) {
    double direct = 0, via = 0, link_rate = 0, relay = 0;
    for (int k = 0; k < 4; ++k) {
      switch ((round + k) % 4) {
        case 0: direct = wrk_rate(app_url + "/small", ""); break;
        case 1: via = wrk_rate(api_url + "/small", "X-Tovu-Subdomain: bench1"); break;
        case 2: link_rate = wrk_rate(link_url + "/small", ""); break;
        default: relay = wrk_rate(relay_url + "/small", ""); break;
      }
    }
    wrk_direct_rates.push_back(direct);
    wrk_via_rates.push_back(via);
    wrk_link_rates.push_back(link_rate);
    wrk_relay_rates.push_back(relay);
  }
  const double wrk_direct = median(wrk_direct_rates), wrk_via = median(wrk_via_rates),
               wrk_link = median(wrk_link_rates), wrk_relay = median(wrk_relay_rates);
  const auto wrk_via_ratios = ratios(wrk_via_rates, wrk_direct_rates),
             wrk_link_ratios = ratios(wrk_link_rates, wrk_direct_rates),
             wrk_relay_ratios = ratios(wrk_relay_rates, wrk_direct_rates),
             wrk_via_of_relay = ratios(wrk_via_rates, wrk_relay_rates);

  const double gib = static_cast<double>(big) / (1 << 30);
  std::printf("proxy_forward: GET %.2f GiB and WebSocket echo 4 x 16 MiB (3 rounds each), %d small GETs (5 rounds), %d "
              "io threads (load: %s)\n",
              gib, small, io_threads,
              [] {
                std::string l;
                if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                  char b[64] = {};
                  if (std::fgets(b, sizeof b, f)) l = std::string(b).substr(0, 14);
                  std::fclose(f);
                }
                return l;
              }()
                  .c_str());
  std::printf("  GET direct %.2f s, subdomain %.2f s, subdomain+TCP forward %.2f s -> ratios %.2f / %.2f (goal >= 0.9; "
              "rounds %s / %s)\n",
              get_direct, get_via1, get_via2, median(get_ratios1), median(get_ratios2), listed(get_ratios1).c_str(),
              listed(get_ratios2).c_str());
  std::printf("  WS  direct %.2f s, subdomain %.2f s, subdomain+TCP forward %.2f s -> ratios %.2f / %.2f (goal >= 0.9; "
              "rounds %s / %s)\n",
              ws_direct, ws_via1, ws_via2, median(ws_ratios1), median(ws_ratios2), listed(ws_ratios1).c_str(),
              listed(ws_ratios2).c_str());
  std::printf(
      "  small GETs direct %.0f/s, subdomain %.0f/s -> ratio %.2f (goal >= 0.5; rounds %s), %.0f us added per "
      "request, %.0f us of API CPU per request\n",
      rps_direct, rps_via, median(via_ratios), listed(via_ratios).c_str(), 1e6 / rps_via - 1e6 / rps_direct,
      api_cpu_us);
  std::printf("  share link: GET %.2f s -> ratio %.2f (goal >= 0.9; rounds %s); small GETs %.0f/s -> ratio %.2f "
              "(rounds %s), %.0f us added per request\n",
              get_link, median(get_ratios_link), listed(get_ratios_link).c_str(), rps_link, median(link_ratios),
              listed(link_ratios).c_str(), 1e6 / rps_link - 1e6 / rps_direct);
  if (wrk_direct > 0)
    std::printf("  wrk (32 connections, 3 rounds): direct %.0f/s, subdomain %.0f/s -> ratio %.2f (goal >= 0.7; rounds "
                "%s), share link %.0f/s -> ratio %.2f (rounds %s)\n",
                wrk_direct, wrk_via, median(wrk_via_ratios), listed(wrk_via_ratios).c_str(), wrk_link,
                median(wrk_link_ratios), listed(wrk_link_ratios).c_str());
  if (wrk_relay > 0)
    std::printf("  wrk through the TCP forward alone (a byte relay, one hop's ceiling): %.0f/s -> ratio %.2f (rounds "
                "%s); the subdomain reaches %.2f of it (rounds %s)\n",
                wrk_relay, median(wrk_relay_ratios), listed(wrk_relay_ratios).c_str(), median(wrk_via_of_relay),
                listed(wrk_via_of_relay).c_str());
  std::fflush(stdout);
  std::filesystem::remove_all(data);
  std::_Exit(0);
}
