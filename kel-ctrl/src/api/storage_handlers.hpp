#pragma once
// Routes of object storage: a sandbox's mounts, the image prewarm, local archives, creating
// from and replacing mounts from archives, export, snapshot to image and the host upgrade.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "driver/backend_type.hpp"
#include "http_response.hpp"
#include "result.hpp"

namespace kel_ctrl::api {

boost::asio::awaitable<HttpResponse> list_mounts(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> add_mount(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> remove_mount(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> prewarm_image(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> prewarm_image_status(ApiState state, Request& req);

boost::asio::awaitable<HttpResponse> write_local_archive(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> create_from_archive(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> replace_mount(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> export_rootfs_tar(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> snapshot_sandbox_to_image(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> upgrade_host_tovvm(ApiState state, Request& req);

// The local archive store as the API sees it (the manager's rules exactly).
Result<std::filesystem::path> local_archive_storage_root();

// "prewarm:<image>:<format>", an absent format giving the empty text.
std::string prewarm_key(const std::string& image, const std::optional<std::string>& format);

// The prewarm's background task: the download, then its phase for `ready_hold` or
// `failed_hold`, then the entry cleared.
boost::asio::awaitable<void> run_prewarm_task(sandbox::SandboxManager manager, std::string key, std::string s3_key,
                                              std::string image, std::optional<std::string> format,
                                              driver::BackendType backend, std::chrono::milliseconds ready_hold,
                                              std::chrono::milliseconds failed_hold);

}  // namespace kel_ctrl::api
