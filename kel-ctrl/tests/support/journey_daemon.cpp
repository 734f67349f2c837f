/*
 * Gives journey tests a daemon to talk to and a record of how far they got. A test picks a row
 * with backend(), readies the machine with prepare_engine(), builds a JourneyDaemon from the row,
 * calls start() and sends requests through call(), grouped into Road steps. The row supplies the
 * engine to set up, the daemon's settings and the shell lines that count and remove a sandbox's
 * instances. For the Vm engine prepare_engine() has to run before the constructor, which copies
 * the image folder left in g_images.
 */
#include "support/journey_daemon.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/daemon_fixtures.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "support/containers.hpp"

extern char** environ;

namespace kel_ctrl::test::journey {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Adding a back end to the journeys is a row here and a program naming it.
const std::vector<Backend>& table() {
  // The rows are static because backend() hands out references and JourneyDaemon keeps one. A
  // field that a row leaves out takes its default from Backend: docker, for one, has
  // lookup_rebuilds true and mounts_at_host_path false.
  static const std::vector<Backend> rows{
      {.name = "sandbox_exec",
       .backend_type = "sandboxexec",
       .kel_backends = "sandbox_exec",
       .engine = Engine::Host,
       .stop_bound = 1000ms,
       .start_bound = 30s,
       .mounts_at_host_path = true,
       .instances = "pgrep -f -- '{re}'",
       .remove = "pkill -KILL -f -- '{re}'"},
      {.name = "docker",
       .backend_type = "docker",
       .kel_backends = "docker",
       .image = "localhost/bookworm",
       .engine = Engine::Containers,
       .stop_bound = 15s,
       .start_bound = 120s,
       .instances = "docker ps -a --format '{{.Names}}' | grep -F -- '{id}'",
       .remove = "docker rm -f -- '{id}'"},
      {.name = "apple_container",
       .backend_type = "apple_container",
       .kel_backends = "apple_container",
       .image = "localhost/bookworm",
       .engine = Engine::Containers,
       .stop_bound = 15s,
       .start_bound = 120s,
       .lookup_rebuilds = false,
       .instances = "container list --all | grep -F -- '{id}'",
       .remove = "container delete --force '{id}'"},
      {.name = "apple_virt",
       .backend_type = "apple_virt",
       .kel_backends = "apple_virt",
       .image = "ssh",
       .engine = Engine::Vm,
       .stop_bound = 12s,
       .start_bound = 300s,
       .lookup_rebuilds = false,
       .instances = "pgrep -f -- 'qemu-system.*{re}'",
       .remove = "pkill -KILL -f -- 'qemu-system.*{re}'"},
  };
  return rows;
}

// The variables a daemon under test must not take from the test's own environment: they would
// change the road (a credential, a queue, object storage) or point at this run's own folders.
constexpr const char* kDropped[] = {"JWT_SECRET", "INTERNAL_API_KEY", "CLOUD_INTERNAL_API_KEY", "NATS_URL",
                                    "KEL_QUEUE_ENABLED", "S3_ENABLED", "TOVU_ACCESS_TOKEN", "TOVU_APPLE_VIRT_NETWORK",
                                    "TOVVMD_UNDER_TEST", "GTEST_OUTPUT"};

// Set by prepare_engine() for the Vm engine and read by the JourneyDaemon constructor; without it
// no image is copied into the data directory.
std::optional<fs::path> g_images;

}  // namespace

const Backend& backend(std::string_view name) {
  for (const auto& b : table())
    if (b.name == name) return b;
  // ADD_FAILURE does not end the test, and the function must return a reference to something, so
  // an unknown name marks the test failed and carries on with the first row.
  ADD_FAILURE() << "no journey row named " << name;
  return table().front();
}

std::string prepare_engine(const Backend& b) {
  std::string why;
  // A daemon that is already running needs no engine from here, and from a new namespace with just
  // its own loopback it could not be reached.
  if (std::getenv("TOVVMD_UNDER_TEST")) return "";
  if (b.engine == Engine::Containers && !use_container_setup(why)) return why;
  if (b.engine == Engine::Vm) {
    if (!fs::exists("/usr/bin/qemu-system-x86_64")) return "qemu-system-x86_64 is missing";
    g_images = guest_images();
    if (!g_images) return "tools/build-guest-images failed";
  }
  // Every journey program talks to loopback only, whatever its engine would dial.
  if (!isolate_network(why)) return why;
  return "";
}

JourneyDaemon::JourneyDaemon(const Backend& b) : backend_(b) {
  if (const char* url = std::getenv("TOVVMD_UNDER_TEST"); url && *url) {
    external_ = true;
    url_ = url;
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
  }
  root_ = std::make_unique<daemon_test::TempDir>();
  data_ = root_->path() / "data";
  scratch_ = root_->path() / "scratch";
  fs::create_directories(scratch_);
  // For an external daemon just the scratch folder is made. data_ then names a folder that does
  // not exist, and cloud_ and process_ stay null.
  if (external_) return;
  fs::create_directory(data_);
  fs::permissions(data_, fs::perms::owner_all);
  daemon_test::spit(data_ / ".env", "TOVU_API_KEY=dev-key\n");
  fs::permissions(data_ / ".env", fs::perms::owner_read | fs::perms::owner_write);
  if (b.engine == Engine::Vm && g_images) {
    const auto store = data_ / "images" / "apple_virt" / b.image;
    fs::create_directories(store.parent_path());
    // The daemon gets a copy of its own, so what it writes to the image does not reach the folder
    // other fixtures copy from.
    fs::copy(*g_images / b.image, store, fs::copy_options::recursive);
  }
  daemon_test::sign_into(*root_);
  cloud_ = std::make_unique<daemon_test::DevCloud>(std::vector<std::string>{"--api-key", "dev-key"});
  // Picked once here rather than in start(), so url_ stays right when the daemon is restarted.
  port_ = daemon_test::free_port();
  url_ = fmt::format("http://127.0.0.1:{}", port_);
}

// Defined here because the header only declares the types its unique_ptrs hold. Members go in
// reverse order: the daemon first, then the cloud it talks to, and the temporary folder after
// both.
JourneyDaemon::~JourneyDaemon() = default;

pid_t JourneyDaemon::pid() const { return process_ ? process_->pid() : -1; }

std::string JourneyDaemon::output() const { return process_ ? process_->out() + process_->err() : ""; }

std::string JourneyDaemon::start() {
  if (external_) return "";
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  // Dropping comes before the assignments below, so the test's own environment loses these names
  // while the values set for the daemon stand.
  for (const char* name : kDropped) env.erase(name);
  env["PATH"] = tools_path() + ":" + env["PATH"];
  env["TOVU_CLOUD_URL"] = cloud_->url();
  env["TOVU_AUTH_SERVER_URL"] = cloud_->url();
  env["TOV_PROXY_RELAYS"] = cloud_->url();
  env["TOV_PROXY_BIND"] = "127.0.0.1:0";
  env["KEL_BACKENDS"] = backend_.kel_backends;
  env["USAGE_NATS_URL"] = "";
  // The old daemon object is destroyed before the new one is built, since both use the same port
  // and data directory. Assigning straight away would construct the new one while the old still
  // existed.
  process_.reset();
  process_ = std::make_unique<daemon_test::Daemon>(*root_, data_, std::vector<std::string>{"--api-port", std::to_string(port_)},
                                                   std::move(env));
  const bool up = daemon_test::eventually(
      [&] {
        // An exit also ends the wait, so a daemon that crashes at once does not cost the full 120
        // seconds. `up` therefore does not mean healthy, which is why /health is asked once more
        // afterwards.
        if (process_->exited()) return true;
        auto r = http::send_blocking({.url = url_ + "/health", .connect_timeout = 1s, .total_timeout = 2s});
        return r && r->success();
      },
      120s);
  auto health = http::send_blocking({.url = url_ + "/health", .connect_timeout = 1s, .total_timeout = 5s});
  if (up && health && health->success()) return "";
  return "the daemon does not answer /health:\n" + output();
}

int JourneyDaemon::signal(int sig) {
  // process_ is kept after the exit, so output() still works until the next start(). With an
  // external daemon, or before start(), there is no process and the answer is -1.
  return process_ ? process_->terminate(sig) : -1;
}

http::Response JourneyDaemon::call(const std::string& method, const std::string& path, const std::string& body,
                                   std::chrono::milliseconds timeout, const std::string& content_type) {
  http::Request req{.method = method, .url = url_ + path, .body = body, .connect_timeout = 5s, .total_timeout = timeout};
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
  auto r = http::send_blocking(req);
  // Status 0 is no HTTP status, so a test comparing statuses fails with the transport error in the
  // body instead of having to unwrap a result.
  if (!r) return http::Response{.status = 0, .body = "no answer: " + r.error().message};
  return *r;
}

http::Response JourneyDaemon::call(const std::string& method, const std::string& path, const std::string& body,
                                   std::chrono::milliseconds timeout) {
  // A request with a body is taken to be JSON; one without sends no Content-Type header.
  return call(method, path, body, timeout, body.empty() ? "" : "application/json");
}

// Printing from the destructor shows the steps recorded so far even when the test returns early.
Road::~Road() {
  std::string summary = fmt::format("journey of {}:\n", backend_);
  for (const auto& line : lines_) summary += "  " + line + "\n";
  std::fputs(summary.c_str(), stdout);
  std::fflush(stdout);
}

// Needs a running gtest test, whose result it reads. A fatal assertion in `body` returns from
// `body` alone, so the steps after it still run.
void Road::step(const std::string& name, const std::function<void()>& body) {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  auto failures = [&] {
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
    return n;
  };
  // The result counts failures for the whole test, so a step is judged by the difference: with 2
  // failures before, 2 after means ok and 3 means FAILED.
  const int before = failures();
  const auto t0 = std::chrono::steady_clock::now();
  {
    SCOPED_TRACE("step: " + name);
    // An answer of the wrong shape fails its step, not the rest of the road.
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  lines_.push_back(fmt::format("{:<7} {} ({} ms)", failures() > before ? "FAILED" : "ok", name, ms.count()));
}

void Road::skip(const std::string& name, const std::string& why) {
  lines_.push_back(fmt::format("{:<7} {} ({})", "skipped", name, why));
}

namespace {

// `line` with {id} and {re} filled in; "[s]b-..." matches the id but not the shell line that
// carries the pattern.
std::string for_sandbox(std::string line, const std::string& id) {
  // Id "sb-7" turns "pgrep -f -- '{re}'" into "pgrep -f -- '[s]b-7'". An empty id is passed
  // through, because substr(1) throws on an empty string.
  const std::string re = id.empty() ? id : "[" + id.substr(0, 1) + "]" + id.substr(1);
  // The search resumes behind the inserted value, so a value that contained its own key could not
  // loop for ever.
  for (auto [key, value] : {std::pair<std::string, std::string>{"{re}", re}, {"{id}", id}})
    for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + value.size()))
      line.replace(at, key.size(), value);
  return line;
}

}  // namespace

std::size_t live_instances(const Backend& b, const std::string& id) {
  // One newline counts as one instance, so a command that prints nothing, even because it failed,
  // counts as zero.
  const std::string out = shell_output(for_sandbox(b.instances, id) + " 2>/dev/null");
  return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

void remove_leftovers(const Backend& b, const std::string& id) {
  // The check for an empty id matters most: the sandbox_exec row would then run pkill -KILL with
  // an empty pattern, which matches every process.
  if (id.empty() || live_instances(b, id) == 0) return;
  shell_output(for_sandbox(b.remove, id) + " >/dev/null 2>&1");
}

}  // namespace kel_ctrl::test::journey
