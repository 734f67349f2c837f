#pragma once
// The journey suites' fixture: the built tovvmd started the way scripts/run.sh starts it (a data
// directory of its own, the dev-cloud stand-in, a development API key, a free loopback port),
// the table of back ends the journeys walk, and named steps whose results are summed up at the end.
// TOVVMD_UNDER_TEST=http://host:port points the journey at a daemon that is already running
// instead; the steps that restart the daemon are then skipped.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace daemon_test {
class Daemon;
class DevCloud;
class TempDir;
}  // namespace daemon_test

namespace kel_ctrl::test::journey {

enum class Engine { Host, Containers, Vm };

// One row of the table: what a journey needs to know of a back end.
struct Backend {
  std::string name;          // the program's row, as the test names it
  std::string backend_type;  // the create body's `backend_type`
  std::string kel_backends;  // the daemon's KEL_BACKENDS
  std::string image;         // the create body's `image`; empty leaves the default
  Engine engine = Engine::Host;
  // How long a kill of a sandbox busy with `sleep infinity` may take: the back end's own stop time.
  std::chrono::milliseconds stop_bound{1000};
  // Bound of an operation that starts the sandbox (create, start, a start on execute).
  std::chrono::seconds start_bound{60};
  // Process back ends see their mounts at the host paths; the others at the sandbox paths.
  bool mounts_at_host_path = false;
  // A lookup of a sandbox without a live handle rebuilds and starts it (every back end but the
  // Apple ones, which report such a sandbox stopped), and the listing shows only those in memory
  // or found running by their engine.
  bool lookup_rebuilds = true;
  // A shell line printing one line per live instance of sandbox `{id}` (process, container, VM).
  std::string instances;
  // A shell line removing what a failed road left of sandbox `{id}`, so the next run starts clean.
  std::string remove;
};

// The row of the table named `name`; fails the test when there is none.
const Backend& backend(std::string_view name);

// The podman set-up (containers) or the guest image (VMs) the row needs, and a network namespace
// with only loopback for the whole program; empty when ready, else why not.
std::string prepare_engine(const Backend& b);

class JourneyDaemon {
 public:
  explicit JourneyDaemon(const Backend& b);
  ~JourneyDaemon();
  JourneyDaemon(const JourneyDaemon&) = delete;
  JourneyDaemon& operator=(const JourneyDaemon&) = delete;

  // Starts the daemon (again, on the same data directory) and waits until /health answers;
  // empty when it serves, else what went wrong with its output.
  std::string start();
  // Sends `sig` and waits for the exit: its status, -1 when the signal ended it.
  int signal(int sig);
  bool external() const { return external_; }
  pid_t pid() const;
  const std::filesystem::path& data() const { return data_; }
  // A folder of the test's own beside the data directory (mount sources, fixtures).
  const std::filesystem::path& scratch() const { return scratch_; }
  std::string output() const;

  // One request; a transport failure answers status 0 with the failure as body.
  http::Response call(const std::string& method, const std::string& path, const std::string& body,
                      std::chrono::milliseconds timeout, const std::string& content_type);
  http::Response call(const std::string& method, const std::string& path, const std::string& body = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  const Backend& backend_;
  bool external_ = false;
  std::string url_;
  std::uint16_t port_ = 0;
  std::unique_ptr<daemon_test::TempDir> root_;
  std::filesystem::path data_, scratch_;
  std::unique_ptr<daemon_test::DevCloud> cloud_;
  std::unique_ptr<daemon_test::Daemon> process_;
  std::vector<std::string> logs_;
};

// Runs named steps: a step's failures carry its name, and at the end the road prints one line
// per step (ok, FAILED or skipped) so a run shows which part of the journey broke.
class Road {
 public:
  explicit Road(std::string backend) : backend_(std::move(backend)) {}
  ~Road();
  void step(const std::string& name, const std::function<void()>& body);
  void skip(const std::string& name, const std::string& why);

 private:
  std::string backend_;
  std::vector<std::string> lines_;
};

// Lines printed by the row's `instances` line for sandbox `id`.
std::size_t live_instances(const Backend& b, const std::string& id);
// Runs the row's `remove` line for sandbox `id` when an instance of it is still there.
void remove_leftovers(const Backend& b, const std::string& id);

}  // namespace kel_ctrl::test::journey
