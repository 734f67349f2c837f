#include "api/storage_handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "api/layers.hpp"
#include "models/requests.hpp"

namespace kel_ctrl::api {
namespace {

namespace asio = boost::asio;

void log_prewarm_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("Prewarm task failed: {}", ex.what());
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The wildcard capture, as the router decoded it.
std::string mount_path_param(const Request& req) {
  const std::string* p = req.param("mount_path");
  return p ? *p : std::string();
}

}  // namespace

std::string prewarm_key(const std::string& image, const std::optional<std::string>& format) {
  return fmt::format("prewarm:{}:{}", image, format.value_or(""));
}

asio::awaitable<HttpResponse> list_mounts(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  auto mounts = co_await state.manager->list_mounts(*id);
  if (!mounts) co_return mounts.error().into_response();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : *mounts)
    list.push_back({{"host_path", m.host_path}, {"sandbox_path", m.sandbox_path}, {"read_only", m.read_only}});
  co_return ordered_json_response(200, list);
}

asio::awaitable<HttpResponse> add_mount(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<models::MountRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Adding mount to sandbox {}: {} -> {}", *id, body->host_path, body->sandbox_path);
  models::MountConfig mount{body->host_path, body->sandbox_path, body->read_only};
  auto added = co_await state.manager->add_mount(*id, std::move(mount));
  if (!added) {
    spdlog::error("Add mount failed for sandbox {}: {}", *id, added.error().message());
    co_return added.error().into_response();
  }
  co_return empty_response(201);
}

asio::awaitable<HttpResponse> remove_mount(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  const std::string mount_path = mount_path_param(req);
  spdlog::info("Removing mount from sandbox {}: {}", *id, mount_path);
  auto removed = co_await state.manager->remove_mount(*id, mount_path);
  if (!removed) co_return removed.error().into_response();
  co_return empty_response(204);
}

asio::awaitable<void> run_prewarm_task(sandbox::SandboxManager manager, std::string key, std::string s3_key,
                                       std::string image, std::optional<std::string> format,
                                       driver::BackendType backend, std::chrono::milliseconds ready_hold,
                                       std::chrono::milliseconds failed_hold) {
  auto done = co_await manager.prewarm_image(std::move(s3_key), image, std::move(format), backend);
  // Named phases: g++ 12 mishandles class-type temporaries handed to coroutines.
  if (done) {
    spdlog::info("Prewarm complete: image={} -> {}", image, *done);
    sandbox::RestartPhase ready{sandbox::RestartPhase::Kind::Ready, {}};
    co_await manager.set_provision_phase(key, std::move(ready));
    co_await sleep_for(ready_hold);
  } else {
    const std::string message = done.error().message();
    spdlog::error("Prewarm failed: image={}, error={}", image, message);
    auto failed = sandbox::RestartPhase::failed(message);
    co_await manager.set_provision_phase(key, std::move(failed));
    co_await sleep_for(failed_hold);
  }
  co_await manager.clear_provision_state(key);
}

asio::awaitable<HttpResponse> prewarm_image(ApiState state, Request& req) {
  auto body = co_await read_json_body<models::PrewarmImageRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();
  const auto backend = body->backend_type.value_or(driver::BackendType::AppleVf);
  const std::string key = prewarm_key(body->image, body->s3_image_format);
  spdlog::info("Prewarm requested: image={}, backend={}, s3_image_key={}", body->image, driver::debug_name(backend),
               body->s3_image_key);
  if (co_await state.manager->try_begin_provision(key)) {
    auto executor = co_await asio::this_coro::executor;
    sandbox::SandboxManager manager = *state.manager;
    std::string s3_key = body->s3_image_key, image = body->image;
    std::optional<std::string> format = body->s3_image_format;
    auto task = run_prewarm_task(std::move(manager), key, std::move(s3_key), std::move(image), std::move(format),
                                 backend, state.prewarm_ready_hold, state.prewarm_failed_hold);
    asio::co_spawn(executor, std::move(task), log_prewarm_task_failure);
  }
  co_return json_response(202, {{"image", body->image}, {"status", "downloading"}});
}

asio::awaitable<HttpResponse> prewarm_image_status(ApiState state, Request& req) {
  auto pairs = query_pairs(req);
  if (!pairs) co_return std::move(pairs).error();
  std::optional<std::string> image, format;
  for (const auto& [k, v] : *pairs) {
    std::optional<std::string>* slot = k == "image" ? &image : k == "format" ? &format : nullptr;
    if (!slot) continue;
    if (*slot) co_return query_refusal(fmt::format("duplicate field `{}`", k));
    *slot = v;
  }
  if (!image) co_return query_refusal("missing field `image`");
  if (!state.manager) co_return no_manager_error().into_response();
  auto entry = co_await state.manager->get_provision_state(prewarm_key(*image, format));
  nlohmann::json answer{{"image", *image}, {"status", "unknown"}};
  if (entry) {
    using Kind = sandbox::RestartPhase::Kind;
    switch (entry->phase.kind) {
      case Kind::Starting: answer["status"] = "downloading_image"; break;
      case Kind::WarmingUp: answer["status"] = "booting"; break;
      case Kind::Ready: answer["status"] = "ready"; break;
      case Kind::Failed:
        answer["status"] = "failed";
        answer["error"] = entry->phase.message;
        break;
    }
  }
  co_return json_response(200, answer);
}

}  // namespace kel_ctrl::api
