#pragma once
// A tov_proxy client of a connection URL on its own thread: a loopback port that leads through
// the tunnel to the far side's service.
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tov_proxy/client.hpp"

namespace kel_ctrl::test {

class TunnelClient {
 public:
  explicit TunnelClient(const std::string& url, std::optional<std::string> relay = std::nullopt) {
    auto got = ready_.get_future();
    boost::asio::co_spawn(io_, connect_and_run(this, url, std::move(relay)), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    error_ = got.get();
  }
  ~TunnelClient() {
    io_.stop();
    thread_.join();
  }
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // Empty once the local port listens; else why not.
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static boost::asio::awaitable<void> connect_and_run(TunnelClient* self, std::string url,
                                                      std::optional<std::string> relay) {
    tov_proxy::EndpointOptions opts;
    opts.bind = "127.0.0.1:0";
    auto c = co_await tov_proxy::Client::connect_with_options(url, relay, "127.0.0.1", 0, opts);
    if (!c) {
      self->ready_.set_value("error: " + c.error().joined());
      co_return;
    }
    self->port_ = c->local_endpoint().port();
    self->ready_.set_value("");
    (void)co_await tov_proxy::Client::run(std::move(*c));
  }
  boost::asio::io_context io_;
  std::promise<std::string> ready_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace kel_ctrl::test
