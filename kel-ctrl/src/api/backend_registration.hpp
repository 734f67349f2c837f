#pragma once
// Announces the in-process API to the cloud as a shared back-end server and keeps the
// announcement fresh with a heartbeat.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "registration/registration.hpp"

namespace kel_ctrl::api {

struct SharedBackendRegistration {
  std::string cloud_url;
  std::string internal_key;
  std::string backend_server_id;
  std::string hostname;
  // The connection URL, kind and name stay out of this one.
  registration::BackendServerRegistrationRequest request;
};

// Reads the settings from the environment; nullopt when registration is skipped (no cloud
// URL or id: silently; no internal key: with a warning).
std::optional<SharedBackendRegistration> build_shared_backend_registration(const std::optional<std::string>& cloud_url,
                                                                           const std::optional<std::string>& backend_server_id,
                                                                           std::uint16_t port);

// One attempt; logs its outcome and never fails.
boost::asio::awaitable<void> register_shared_backend(const SharedBackendRegistration& reg, std::string_view verb);

// BACKEND_SERVER_HEARTBEAT_SECS: digits with at most one leading '+', not 0; else 60 s.
std::chrono::seconds heartbeat_period_from_env();

// Starts the detached heartbeat: a registration every period, the first one period from now.
// `period` replaces the environment's (tests).
void spawn_shared_backend_heartbeat(boost::asio::any_io_executor executor, SharedBackendRegistration reg,
                                    std::optional<std::chrono::milliseconds> period = std::nullopt);

// Registers once and then keeps the heartbeat, all in detached tasks; returns at once.
void maybe_register_backend_server(boost::asio::any_io_executor executor, const std::optional<std::string>& cloud_url,
                                   const std::optional<std::string>& backend_server_id, std::uint16_t port,
                                   std::optional<std::chrono::milliseconds> period = std::nullopt);

}  // namespace kel_ctrl::api
