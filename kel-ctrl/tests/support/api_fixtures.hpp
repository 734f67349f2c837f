#pragma once
// Shared fixtures of the API tests: a recording fake HTTP peer, the API served on a
// loopback port, environment overrides, and running one request through an App in-process.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/app.hpp"
#include "api/server.hpp"
#include "http/client.hpp"
#include "http/forward_client.hpp"

namespace kel_ctrl::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  api::HeaderList headers;
  std::string body;
  std::string header(std::string_view name) const;  // empty when absent
};

struct CannedReply {
  unsigned status = 200;
  api::HeaderList headers;
  std::string body;
};

// An HTTP server on 127.0.0.1 that records every request and answers with the responder.
class LoopbackHttpServer {
 public:
  using Responder = std::function<CannedReply(const RecordedRequest&)>;
  explicit LoopbackHttpServer(Responder responder = {});
  ~LoopbackHttpServer();
  std::string url() const;
  std::vector<RecordedRequest> requests() const;
  // Waits until `n` requests have arrived; false after `timeout`.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Responder responder_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// The API served by the real server on a loopback port, on two threads of its own.
class ApiTestServer {
 public:
  explicit ApiTestServer(api::ApiState state, std::optional<std::vector<api::Route>> routes = std::nullopt,
                         api::ServerOptions options = {}, const char* address = "127.0.0.1");
  ~ApiTestServer();
  std::string url() const;
  std::uint16_t port() const;
  // Sends one request with the libcurl client.
  http::Response send(std::string method, std::string path, http::Headers headers = {}, std::string body = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  // Shared with the caller's state, which outlives this server: its pooled app connections
  // belong to io_ and are closed with it.
  std::shared_ptr<http::ForwardClient> forward_client_;
  // Likewise: the port forwards it started hold strands of io_.
  proxy::PortProxies port_proxies_;
};

// Sets (or, with nullopt, removes) environment variables and restores them on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars);
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A header of an answer, empty when absent.
std::string header_or_empty(const http::Response& r, std::string_view name);

// Runs one request through the whole stack of `app` without a socket.
HttpResponse run_request(const api::App& app, api::Request req);
// Runs any awaitable to completion on a fresh io_context.
template <class T>
T run_awaitable(boost::asio::awaitable<T> op);

}  // namespace kel_ctrl::testing

#include <boost/asio/co_spawn.hpp>

template <class T>
T kel_ctrl::testing::run_awaitable(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}
