// GET /sandboxes/:id/shell-stream (and the deployed-sandboxes alias): makes sure the sandbox
// runs, then takes the connection over and lets the shell-stream registry serve it.
#include "api/shell_stream.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "http_stream.hpp"
#include "pty_session/registry.hpp"
#include "pty_session/ws_connection.hpp"

namespace kel_ctrl::api {

namespace asio = boost::asio;

namespace {

// Whether a comma-separated header holds `token` (any case).
bool has_token(const std::string* value, std::string_view token) {
  if (!value) return false;
  std::string_view rest(*value);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // On the last item `comma` is npos and substr takes all that remains. For "keep-alive,
    // Upgrade" the first pass compares "keep-alive", the second trims " Upgrade" and matches
    // "upgrade".
    auto item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Why the request is not a WebSocket upgrade, or nothing.
std::optional<std::string> upgrade_refusal(const Request& req) {
  // The first check that fails supplies the text of the 400 answer. Connection and Upgrade may be
  // lists, so they are searched item by item.
  if (!has_token(req.header("connection"), "upgrade")) return "Connection header did not include 'upgrade'";
  if (!has_token(req.header("upgrade"), "websocket")) return "`Upgrade` header did not include 'websocket'";
  const std::string* version = req.header("sec-websocket-version");
  // Compared as a whole, unlike the lists above: "13" passes, "13, 8" does not.
  if (!version || *version != "13") return "`Sec-WebSocket-Version` header did not include '13'";
  const std::string* key = req.header("sec-websocket-key");
  if (!key || key->empty() || !is_visible_ascii(*key)) return "`Sec-WebSocket-Key` header missing";
  return std::nullopt;
}

// The request head again, as the WebSocket accept reads it.
std::string request_text(const Request& req) {
  // A request line needs a target, so an empty one becomes "/".
  std::string text = fmt::format("GET {} HTTP/1.1\r\n", req.target.empty() ? "/" : req.target);
  for (const auto& [name, value] : req.headers) text += fmt::format("{}: {}\r\n", name, value);
  text += "\r\n";
  return text;
}

// Carries what the session needs from the handler to the moment the server gives up the socket. It
// holds its own strings and handles because `run` comes after `shell_stream_ws` has returned, so
// it must not refer to the Request.
class ShellStreamTakeover final : public ConnectionTakeover {
 public:
  ShellStreamTakeover(std::shared_ptr<PtySessionRegistry> registry, sandbox::SandboxManager manager,
                      std::string sandbox_id, std::string request)
      : registry_(std::move(registry)),
        manager_(std::move(manager)),
        sandbox_id_(std::move(sandbox_id)),
        request_(std::move(request)) {}

  // Beast's accept writes the 101 itself (with the layers' headers).
  bool server_writes_head() const override { return false; }

  asio::awaitable<void> run(asio::ip::tcp::socket socket, std::string already_read, const HttpResponse& head) override {
    // The server has already taken the head off the socket, so the accept is fed the rebuilt head
    // first and then the bytes read past it, in the order the client sent them.
    auto ws = co_await pty_session::WsConnection::accept(std::move(socket), request_ + already_read, head.headers,
                                                         registry_->timings.ws);
    // A failed handshake ends the takeover before a session is touched.
    if (!ws) co_return;
    co_await pty_session::handle_socket(registry_, std::move(ws), sandbox_id_, manager_);
  }

  void abandoned(std::string_view why) override {
    spdlog::debug("shell-stream: upgrade for sandbox {} abandoned: {}", sandbox_id_, why);
  }

 private:
  std::shared_ptr<PtySessionRegistry> registry_;
  sandbox::SandboxManager manager_;
  std::string sandbox_id_;
  std::string request_;
};

}  // namespace

asio::awaitable<HttpResponse> shell_stream_ws(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (auto why = upgrade_refusal(req)) co_return body_refusal(400, *why);
  if (!state.manager) co_return no_manager_error().into_response();
  if (auto ok = checked_id(*id); !ok) co_return ok.error().into_response();
  // Done before the 101 is returned, since a failure can be answered with an ordinary HTTP error
  // only until the connection is handed over.
  auto running = co_await state.manager->ensure_running(*id);
  if (!running) co_return running.error().into_response();
  // A slug in the path: the session is kept under the sandbox's own id.
  std::string sandbox_id = *id;
  // A failed look-up is not an error here: the id from the path is kept and the upgrade goes on.
  auto info = co_await state.manager->get_sandbox(*id);
  if (info) sandbox_id = info->id;
  HttpResponse resp;
  resp.status = 101;
  // The head is rebuilt now, while `req` is still at hand.
  resp.takeover = std::make_shared<ShellStreamTakeover>(state.pty_sessions, *state.manager, std::move(sandbox_id),
                                                        request_text(req));
  co_return resp;
}

}  // namespace kel_ctrl::api
