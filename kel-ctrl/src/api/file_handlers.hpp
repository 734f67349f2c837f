#pragma once
// Handlers of a sandbox's mount files (listing, multipart upload, download, deletion), its
// command log, and the two macOS guest routes (bootstrap command, SSH and screen-sharing status).
#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "http_response.hpp"

namespace kel_ctrl::api {

boost::asio::awaitable<HttpResponse> list_files(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> upload_file_multipart(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> download_file(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> delete_file(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> get_logs(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> get_macos_bootstrap_command(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> get_macos_status(ApiState state, Request& req);

}  // namespace kel_ctrl::api
