#pragma once
// The user JWT the daemon acts with: the stored token while it is valid, else a fresh one
// exchanged for the API key in .env.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "general_error.hpp"
#include "utils/data_dir.hpp"

namespace tovvmd {

// Stored token when valid; else the .env API key exchanged (at the .env's auth URL when it
// names one) and saved. A failed save is logged and the new token used all the same.
boost::asio::awaitable<kel_ctrl::general::Result<std::string>> refresh_user_token(
    kel_ctrl::utils::DataDirSource data_dir, std::string auth_url);

// Start-up: TOVU_ACCESS_TOKEN when set, non-empty and not expired; else refresh_user_token.
boost::asio::awaitable<kel_ctrl::general::Result<std::string>> resolve_user_token(
    kel_ctrl::utils::DataDirSource data_dir, std::string auth_url);

}  // namespace tovvmd
