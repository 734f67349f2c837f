// Raw request bytes through the server's HTTP parser, then the router, the layers, the body
// reader and the authentication layer (JWTs included) of the API, in-process and without a
// sandbox manager: any bytes give an answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/app.hpp"

namespace {

const std::shared_ptr<const kel_ctrl::api::App>& app() {
  static const auto made = [] {
    kel_ctrl::api::ApiState state;
    state.jwt_secret = std::string("fuzz-secret");
    return kel_ctrl::api::create_app(std::move(state));
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.body_limit(4u << 20);
  parser.header_limit(64u << 10);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_header_done()) return 0;
  auto& msg = parser.get();
  kel_ctrl::api::HeaderList headers;
  for (const auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  auto req = kel_ctrl::api::Request::make(std::string(msg.method_string()), std::string(msg.target()),
                                          std::move(headers), msg.body());
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<const kel_ctrl::api::App> a, kel_ctrl::api::Request r) -> boost::asio::awaitable<void> {
        (void)co_await a->handle(r);
      }(app(), std::move(req)),
      boost::asio::detached);
  io.run();
  return 0;
}
