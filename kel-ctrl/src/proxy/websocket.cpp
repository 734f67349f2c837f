// WebSocket forwarding: our own client handshake with the app, the 101 for the client, and the
// frame relay between them.
#include "proxy/websocket.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http_stream.hpp"
#include "proxy/frame_scanner.hpp"
#include "proxy/proxy_manager.hpp"
#include "runtime/splice.hpp"
#include "runtime/whole_writes.hpp"
#include "utils/base64.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Makes operations return their error code in a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The fixed GUID of RFC 6455, appended to the key when the accept value is computed.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kRelayBuffer = 64 * 1024;
// From this much remaining payload on, the pump has the kernel move the bytes instead of reading
// them into its buffer.
constexpr std::uint64_t kSplicePayloadFrom = 64 * 1024;

// Splits a comma-separated header value, trims spaces and tabs and drops empty items: "chat, , v2"
// gives "chat" and "v2". Letter case is kept, which matters for subprotocol names.
std::vector<std::string> split_offers(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The extension names of a Sec-WebSocket-Extensions list ("permessage-deflate; x=1, y" -> both
// names), lower-cased: names are tokens compared without regard to case.
std::vector<std::string> extension_names(std::string_view list) {
  std::vector<std::string> names;
  for (auto& item : split_offers(list)) {
    std::string name = item.substr(0, item.find(';'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// A close frame of ours: masked toward the app (we are its client), plain toward the client.
std::string close_frame(std::optional<std::uint16_t> code, bool masked) {
  // The code goes out high byte first: 1002 is 0x03EA, so the payload is 03 EA. Without a code the
  // payload stays empty.
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xff));
  }
  std::string frame;
  // 0x88 is the final-fragment bit together with opcode 8, close.
  frame.push_back(static_cast<char>(0x88));
  // The payload is 0 or 2 bytes, so it fits the 7-bit length field. The second byte is 0x82 for a
  // masked frame with a code and 0x00 for a plain one without.
  frame.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
  if (masked) {
    std::array<unsigned char, 4> key{};
    if (RAND_bytes(key.data(), 4) != 1) key = {0x5a, 0x17, 0xc3, 0x9e};
    frame.append(reinterpret_cast<const char*>(key.data()), 4);
    // Masking XORs each payload byte with the key byte at its index modulo 4. The key itself
    // stands in front of the payload.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  return frame + payload;
}

// How one direction of the relay finished. protocol_error is set only when the scanner found a
// fault; a failed read, write or splice sets just the error text.
struct PumpEnd {
  std::optional<std::string> error;  // empty: the reading side ended cleanly
  bool protocol_error = false;
};

// Copies frames from `from` to `to` until `from` ends.
asio::awaitable<PumpEnd> pump(tcp::socket& from, std::string pending, tcp::socket& to, FrameScanner& scanner) {
  // Each pass takes its bytes from one of three sources: what was read along with the handshake, a
  // kernel splice inside a large frame, or a normal read. Everything but spliced payload goes
  // through the scanner, which says how many bytes may be forwarded. Errors are returned and not
  // thrown, because websocket_relay waits for the first direction to return.
  std::vector<char> buf(kRelayBuffer);
  std::string held;  // an incomplete frame header
  for (;;) {
    std::string_view data;
    // Declared outside the branches because data may point into it until the end of the pass.
    std::string joined;
    if (!pending.empty()) {
      joined = std::move(held) + std::move(pending);
      held.clear();
      pending.clear();
      data = joined;
    } else if (held.empty() && scanner.payload_left() >= kSplicePayloadFrom) {
      // The inside of a large frame needs no scanning: the kernel moves it.
      auto moved = co_await runtime::splice_between(from, to, scanner.payload_left(), std::chrono::milliseconds(0));
      // The scanner did not see these bytes, so it has to be told how many went by, even when the
      // splice failed. The splice was limited to the rest of this frame, so the next header is
      // read and scanned normally; a shorter move simply leads to another pass.
      scanner.skip(moved.moved);
      if (moved.error) co_return PumpEnd{moved.error.message()};
      if (moved.source_ended) co_return PumpEnd{};
      continue;
    } else {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (ec == asio::error::eof) co_return PumpEnd{};
      if (ec) co_return PumpEnd{ec.message()};
      // The usual case scans the buffer in place; bytes are copied only when the start of a header
      // was kept from the pass before.
      if (held.empty()) {
        data = std::string_view(buf.data(), n);
      } else {
        joined = std::move(held) + std::string(buf.data(), n);
        held.clear();
        data = joined;
      }
    }
    auto cut = scanner.scan(data);
    // Bytes ahead of a fault are still forwarded before the fault ends the pump.
    if (cut.forward > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(data.data(), cut.forward), runtime::whole_writes, kTuple);
      if (wec) co_return PumpEnd{wec.message()};
    }
    if (cut.fault) co_return PumpEnd{std::move(cut.fault), true};
    // If 4,999 of 5,000 bytes may go, the last one waits here and is put in front of the next
    // read. data points into buf or joined, not into held, so the assignment does not overwrite
    // its own source.
    held.assign(data.substr(cut.forward));
  }
}

asio::awaitable<void> send_close(tcp::socket& socket, std::optional<std::uint16_t> code, bool masked) {
  // Kept in a local so that the bytes outlive the asynchronous write. The result is dropped
  // because the connection is ending anyway.
  auto frame = close_frame(code, masked);
  co_await asio::async_write(socket, asio::buffer(frame), kTuple);
}

// Carries the app's connection from the finished handshake to the moment the client's socket is
// handed over. It owns the socket and any bytes the app sent right after its answer.
class WebSocketHandoff final : public ConnectionTakeover {
 public:
  WebSocketHandoff(tcp::socket app, std::string app_pending, std::string sandbox_id, bool extension_negotiated)
      : app_(std::move(app)),
        app_pending_(std::move(app_pending)),
        sandbox_id_(std::move(sandbox_id)),
        extension_negotiated_(extension_negotiated) {}

  // Moves the members out, so it can be run only once.
  asio::awaitable<void> run(tcp::socket socket, std::string already_read, const HttpResponse&) override {
    co_await websocket_relay(std::move(app_), std::move(app_pending_), std::move(socket), std::move(already_read),
                             std::move(sandbox_id_), extension_negotiated_);
  }

  // Only logs; the app's socket is closed when this object is destroyed.
  void abandoned(std::string_view why) override {
    spdlog::error("WebSocket proxy: client upgrade failed for sandbox {}: {}", sandbox_id_, why);
  }

 private:
  tcp::socket app_;
  std::string app_pending_;
  std::string sandbox_id_;
  bool extension_negotiated_;
};

// Returns a pointer to store, or null when the header is missing or its value is not visible
// ASCII. store has to outlive the returned pointer.
const std::string* visible_header(const bhttp::fields& fields, std::string_view name, std::string& store) {
  auto it = fields.find(name);
  if (it == fields.end()) return nullptr;
  store = std::string(it->value());
  return http::server::is_visible_ascii(store) ? &store : nullptr;
}

}  // namespace

// Base64 of the SHA-1 of key and GUID; the 20 digest bytes become 28 characters. It serves both to
// check the app's answer and to answer the client.
std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input += kGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return utils::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

asio::awaitable<void> websocket_relay(tcp::socket app, std::string app_pending, tcp::socket client,
                                      std::string client_pending, std::string sandbox_id,
                                      bool extension_negotiated) {
  using namespace asio::experimental::awaitable_operators;
  // Each direction has its own scanner, told who sends, because client frames are masked and
  // server frames are not. Both know whether an extension was agreed, since that changes which
  // header bits are allowed.
  FrameScanner from_client(FrameScanner::Sender::Client, extension_negotiated);
  FrameScanner from_app(FrameScanner::Sender::Server, extension_negotiated);
  // The || operator finishes with the first direction that returns and cancels the other, so
  // neither pump is using the sockets when the close frames below are written.
  auto ended = co_await (pump(client, std::move(client_pending), app, from_client) ||
                         pump(app, std::move(app_pending), client, from_app));
  // The index follows the order of the operands: 0 is the pump that reads from the client.
  const bool client_side = ended.index() == 0;
  const PumpEnd& end = client_side ? std::get<0>(ended) : std::get<1>(ended);
  if (end.error)
    spdlog::debug("WebSocket proxy: {} closed for {}: {}", client_side ? "client->sandbox" : "sandbox->client",
                  sandbox_id, *end.error);
  if (end.protocol_error) {
    // Each side is told 1002, protocol error, unless a close frame has already come from the
    // opposite side. from_client guards the app because the client's frames are the ones that go
    // there.
    if (!from_client.close_seen()) co_await send_close(app, 1002, true);
    if (!from_app.close_seen()) co_await send_close(client, 1002, false);
  } else if (client_side) {
    // The client's stream ended without a close frame, so the app gets one without a status code
    // in its place.
    if (!from_client.close_seen()) co_await send_close(app, std::nullopt, true);
  } else {
    if (!from_app.close_seen()) co_await send_close(client, std::nullopt, false);
  }
  spdlog::info("WebSocket proxy: connection closed for sandbox {}", sandbox_id);
  boost::system::error_code ec;
  // Errors are ignored: either peer may have closed first.
  app.shutdown(tcp::socket::shutdown_both, ec);
  client.shutdown(tcp::socket::shutdown_both, ec);
}

// Makes its own handshake with the app before the client gets an answer, so a refused upgrade can
// still be reported as an ordinary error. On success it returns a 101 whose takeover object starts
// the relay once the client's socket is handed over.
asio::awaitable<Result<HttpResponse>> ProxyManager::proxy_websocket_to_sandbox(std::string sandbox_id, std::string ip,
                                                                              std::uint16_t port,
                                                                              http::server::Request& request,
                                                                              std::chrono::milliseconds connect_timeout) {
  std::string key;
  // The app gets the client's own key, so one accept value is right for both handshakes. A missing
  // or unreadable key stays empty.
  if (const std::string* k = request.header("sec-websocket-key"); k && http::server::is_visible_ascii(*k)) key = *k;
  // The request line needs a path that starts with a slash: "" becomes "/" and "?x=1" becomes
  // "/?x=1".
  const std::string target = request.target.empty() || request.target.front() != '/' ? "/" + request.target
                                                                                       : request.target;
  // The query may carry tokens: log lines show the path only.
  const std::string url_for_log = fmt::format("ws://{}:{}{}", ip, port, request.path.empty() ? "/" : request.path);

  // Built from scratch: of the client's headers only the key, the subprotocols and the extensions
  // reach the app, so cookies, for example, are not passed on.
  bhttp::request<bhttp::empty_body> hs;
  hs.version(11);
  hs.method(bhttp::verb::get);
  hs.target(target);
  hs.insert("Host", "localhost");
  hs.insert("Connection", "Upgrade");
  hs.insert("Upgrade", "websocket");
  hs.insert("Sec-WebSocket-Version", "13");
  hs.insert("Sec-WebSocket-Key", key);
  std::vector<std::string> offered, offered_extensions;
  for (const auto& [name, value] : request.headers) {
    const bool protocol = http::server::iequals(name, "sec-websocket-protocol");
    const bool extensions = http::server::iequals(name, "sec-websocket-extensions");
    // A value that is not visible ASCII is neither sent nor recorded as offered, which keeps the
    // lists equal to what the app was shown.
    if (!(protocol || extensions) || !http::server::is_visible_ascii(value)) continue;
    // insert adds a field and does not replace one, so an offer spread over several headers stays
    // complete.
    hs.insert(name, value);
    for (auto& p : protocol ? split_offers(value) : extension_names(value))
      (protocol ? offered : offered_extensions).push_back(std::move(p));
  }

  // Logs the failure and builds the error in one place. It reads sandbox_id by reference, so it
  // must not be called after that string is moved into the handoff.
  auto fail = [&](std::string why) -> Result<HttpResponse> {
    spdlog::error("WebSocket proxy: failed to connect to sandbox {}:{} at {}: {}", sandbox_id, port, url_for_log, why);
    return std::unexpected(AppError::proxy_error(fmt::format("WebSocket backend connection failed: {}", why)));
  };

  auto connected = co_await http::connect_with_timeout(ip, port, connect_timeout);
  if (!connected) co_return fail(connected.error().message);
  tcp::socket app = std::move(*connected);
  auto [wec, wn] = co_await bhttp::async_write(app, hs, kTuple);
  if (wec) co_return fail(fmt::format("send handshake: {}", wec.message()));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  // An answer whose header exceeds 65,536 bytes fails the read below.
  parser.header_limit(64 * 1024);
  // The read may fetch more than the header. Such bytes are the app's first frames; they stay in
  // buffer and are passed to the handoff.
  auto [rec, rn] = co_await bhttp::async_read_header(app, buffer, parser, kTuple);
  if (rec) co_return fail(fmt::format("read handshake answer: {}", rec.message()));
  const auto& answer = parser.get();
  if (answer.result_int() != 101)
    co_return fail(fmt::format("HTTP error: {} {}", answer.result_int(), std::string(answer.reason())));
  std::string upgrade, connection, accept, protocol;
  if (!visible_header(answer, "upgrade", upgrade) || !http::server::iequals(upgrade, "websocket"))
    co_return fail("handshake answer lacks \"Upgrade: websocket\"");
  if (!visible_header(answer, "connection", connection) || !http::server::iequals(connection, "Upgrade"))
    co_return fail("handshake answer lacks \"Connection: Upgrade\"");
  // Shows that the app processed this very key as a WebSocket handshake and did not just send a
  // 101.
  if (!visible_header(answer, "sec-websocket-accept", accept) || accept != websocket_accept(key))
    co_return fail("handshake answer has a wrong Sec-WebSocket-Accept");
  const bool has_protocol = answer.find("sec-websocket-protocol") != answer.end();
  if (has_protocol) {
    protocol = std::string(answer["sec-websocket-protocol"]);
    if (offered.empty()) co_return fail("app chose a subprotocol although none was offered");
    // The choice must equal one offered name exactly, including case: after an offer of "chat,
    // v2", "v2" passes and "V2" fails.
    if (std::find(offered.begin(), offered.end(), protocol) == offered.end())
      co_return fail(fmt::format("app chose subprotocol {} that was not offered", protocol));
  } else if (!offered.empty()) {
    // Offering subprotocols and getting none back counts as a failed handshake, not as a
    // connection without one.
    co_return fail("app chose none of the offered subprotocols");
  }
  // An extension the app accepted changes the frames it sends (compressed ones carry RSV1): the
  // client must hear of it, and it may only be one the client offered.
  std::vector<std::string> accepted_extensions;
  // Walks all fields because the extensions header may occur more than once; a lookup by name
  // would give only the first.
  for (const auto& field : answer) {
    if (!http::server::iequals(field.name_string(), "sec-websocket-extensions")) continue;
    std::string value(field.value());
    if (!http::server::is_visible_ascii(value)) co_return fail("handshake answer has an unreadable Sec-WebSocket-Extensions");
    for (const auto& name : extension_names(value))
      if (std::find(offered_extensions.begin(), offered_extensions.end(), name) == offered_extensions.end())
        co_return fail(fmt::format("app accepted extension {} that was not offered", name));
    // The whole value is kept, parameters included, because the client needs them to decode the
    // frames. Only the names were compared with the offer.
    accepted_extensions.push_back(std::move(value));
  }
  spdlog::info("WebSocket proxy: connected to sandbox {} at {}", sandbox_id, url_for_log);

  HttpResponse resp;
  resp.status = 101;
  resp.headers.emplace_back("upgrade", "websocket");
  resp.headers.emplace_back("connection", "Upgrade");
  resp.headers.emplace_back("sec-websocket-accept", websocket_accept(key));
  if (has_protocol && http::server::is_visible_ascii(protocol)) resp.headers.emplace_back("sec-websocket-protocol", protocol);
  for (auto& value : accepted_extensions) resp.headers.emplace_back("sec-websocket-extensions", value);
  // The leftover bytes go along so that frames sent right behind the app's answer reach the client
  // first. One accepted extension is enough to set the flag for both scanners.
  resp.takeover = std::make_shared<WebSocketHandoff>(std::move(app), beast::buffers_to_string(buffer.data()),
                                                     std::move(sandbox_id), !accepted_extensions.empty());
  co_return resp;
}

}  // namespace kel_ctrl::proxy
