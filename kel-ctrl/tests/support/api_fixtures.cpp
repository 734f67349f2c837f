/*
 * Runs small HTTP servers inside the test process and talks to them over real sockets. The
 * recording server parses requests on one thread, passes each to a responder and stores it under a
 * mutex, while the API server runs the app's accept loop on two threads and is queried through a
 * blocking client. Both bind port 0, so the system picks a free port and the URL is read back from
 * the acceptor. Their destructors stop the io_context before joining, since a pending accept would
 * keep run() from returning.
 */
#include "support/api_fixtures.hpp"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace kel_ctrl::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

std::string RecordedRequest::header(std::string_view name) const {
  const std::string* v = api::find_header(headers, name);
  return v ? *v : std::string();
}

namespace {

asio::awaitable<void> fake_session(tcp::socket socket, std::function<void(RecordedRequest&, CannedReply&)> on_request) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A parser holds one message, so each request gets a new one. The buffer lives outside the
    // loop because a read may already have taken in the start of the next request.
    bhttp::request_parser<bhttp::string_body> parser;
    // Lifts Beast's default body limit, which would turn large uploads into read errors.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto& m = parser.get();
    RecordedRequest rec{std::string(m.method_string()), std::string(m.target()), {}, m.body()};
    for (const auto& f : m) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    CannedReply reply;
    on_request(rec, reply);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), m.version()};
    for (auto& [k, v] : reply.headers) res.insert(k, v);
    res.body() = reply.body;
    res.keep_alive(m.keep_alive());
    // Derives Content-Length from the body, so it has to follow the body assignment.
    res.prepare_payload();
    auto [wec, w] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !m.keep_alive()) co_return;
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Responder responder)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), responder_(std::move(responder)) {
  auto on_request = [this](RecordedRequest& rec, CannedReply& reply) {
    // The responder runs before the lock is taken, so it may call requests() itself without
    // deadlock. The request is recorded before the reply is written, so a client holding its
    // answer finds it in the list. With no responder the reply stays an empty 200.
    if (responder_) reply = responder_(rec);
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    cv_.notify_all();
  };
  asio::co_spawn(io_, [this, on_request]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, fake_session(std::move(s), on_request), asio::detached);
    }
  }, asio::detached);
  // Started after the accept loop is queued: run() returns at once on a context without work.
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  io_.stop();
  thread_.join();
}

std::string LoopbackHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool LoopbackHttpServer::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so requests that came earlier count too.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

ApiTestServer::ApiTestServer(api::ApiState state, std::optional<std::vector<api::Route>> routes,
                             api::ServerOptions options, const char* address)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)),
      forward_client_(state.forward_client),
      port_proxies_(state.manager ? state.manager->state().port_forwards : nullptr) {
  // state is moved from here, which is why the initializers above copy the two shared pointers
  // first.
  auto app = routes ? api::create_app(std::move(state), std::move(*routes)) : api::create_app(std::move(state));
  asio::co_spawn(io_, api::serve(acceptor_, app, options), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

ApiTestServer::~ApiTestServer() {
  io_.stop();
  for (auto& t : threads_) t.join();
  if (forward_client_) forward_client_->clear_idle();
  // The io_context is stopped: nothing else touches the map now.
  if (port_proxies_) port_proxies_->map.clear();
}

std::uint16_t ApiTestServer::port() const { return acceptor_.local_endpoint().port(); }
std::string ApiTestServer::url() const {
  auto address = acceptor_.local_endpoint().address();
  auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(port());
}

http::Response ApiTestServer::send(std::string method, std::string path, http::Headers headers, std::string body,
                                   std::chrono::milliseconds timeout) const {
  http::Request req;
  req.method = std::move(method);
  // path is appended unchanged, so it must begin with a slash.
  req.url = url() + path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.total_timeout = timeout;
  auto resp = http::send_blocking(req);
  if (!resp) throw std::runtime_error("request failed: " + resp.error().message);
  return std::move(*resp);
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // Undone in reverse so that a name listed twice gets its first value back: X unset, then set to
  // 1 and 2, saves nothing and 1, and ends unset again.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

std::string header_or_empty(const http::Response& r, std::string_view name) {
  const std::string* v = r.header(name);
  return v ? *v : std::string();
}

HttpResponse run_request(const api::App& app, api::Request req) {
  // req is a coroutine parameter and so lives in its frame while handle() is suspended; app can
  // stay a reference because run_awaitable blocks until the end.
  return run_awaitable([](const api::App& app, api::Request req) -> asio::awaitable<HttpResponse> {
    co_return co_await app.handle(req);
  }(app, std::move(req)));
}

}  // namespace kel_ctrl::testing
