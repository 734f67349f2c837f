#pragma once
// A client for the microsandbox server's JSON-RPC API: a sandbox object per language sandbox,
// addressed by name. Nothing is sent until an operation is called.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "driver/msb_reply.hpp"

namespace kel_ctrl::driver::msb {


inline constexpr std::string_view kDefaultServerUrl = "http://127.0.0.1:5555";

struct ClientSettings {
  std::string server_url{kDefaultServerUrl};
  std::optional<std::string> api_key;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // A first start may pull the sandbox's image.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(180)};

  // MSB_SERVER_URL and MSB_API_KEY; without MSB_API_KEY, the key a `.env` file in the working
  // directory gives (the process environment is left as it is).
  static ClientSettings from_env();
};

// The MSB_API_KEY line of a `.env` text (`KEY=value`, optional `export`, quotes, comments).
std::optional<std::string> api_key_from_dotenv(std::string_view text);

enum class Language { Python, Node };


class Sandbox {
 public:
  Sandbox(Language language, std::string name, ClientSettings settings = ClientSettings::from_env(),
          std::string ns = "default");

  Language language() const { return language_; }
  const std::string& name() const { return name_; }

  // Starts the sandbox with the client's defaults for its language.
  boost::asio::awaitable<ClientResult<void>> start() const;
  boost::asio::awaitable<ClientResult<void>> stop() const;
  boost::asio::awaitable<ClientResult<Execution>> run(std::string code) const;
  // Percent of a CPU, when the server knows it.
  boost::asio::awaitable<ClientResult<std::optional<float>>> cpu() const;
  // MiB, when the server knows it.
  boost::asio::awaitable<ClientResult<std::optional<std::uint64_t>>> memory() const;
  boost::asio::awaitable<ClientResult<bool>> is_running() const;

 private:
  // The params that name this sandbox.
  nlohmann::json target() const;

  Language language_;
  std::string name_;
  ClientSettings settings_;
  std::string namespace_;
};

}  // namespace kel_ctrl::driver::msb
