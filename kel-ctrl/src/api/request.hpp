#pragma once
// The API's handlers and layers work on the HTTP server's view of a request.
#include <cstddef>

#include "http/server_request.hpp"

namespace kel_ctrl::api {

using http::server::BodyReadError;
using http::server::BodySource;
using http::server::CallerIdentity;
using http::server::ClientLink;
using http::server::daemon_uid;
using http::server::DepartureWatch;
using http::server::find_header;
using http::server::HeaderList;
using http::server::iequals;
using http::server::is_visible_ascii;
using http::server::kDefaultBodyLimit;
using http::server::PeerInfo;
using http::server::Request;
using http::server::StringBody;

// The two routes that take large uploads: local archives and host upgrades.
inline constexpr std::size_t kArchiveBodyLimit = 134'217'728;
inline constexpr std::size_t kUpgradeBodyLimit = 805'306'368;

}  // namespace kel_ctrl::api
