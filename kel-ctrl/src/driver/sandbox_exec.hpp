#pragma once
// The sandbox-exec back end: a sandbox is a private temporary folder, its mounts and its start
// command; every command runs on the host as a child of `sandbox-exec`, confined by a profile
// (`sandbox.sb`) generated from the current mounts. A started sandbox keeps one confinement
// (`sandbox-exec -k`) that its commands join (`-j`), so what a command leaves running lasts
// until the sandbox stops; commands of a sandbox that is not started, or whose mounts changed
// since it started, get a confinement of their own that ends with them.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"
#include "proc/child_set.hpp"
#include "proc/child.hpp"

namespace kel_ctrl::driver {

class SandboxExecBackend final : public VmBackend {
 public:
  // Uses the id, sandbox type, start command and mounts; the rest is ignored.
  Task<std::unique_ptr<VmHandle>> create_sandbox(const CreateParams& params) const override;
  bool supports_sandbox_type(models::SandboxType) const override { return true; }
  BackendType backend_type() const override { return BackendType::SandboxExec; }
  // The back end's own settings; nothing reads them.
  std::map<std::string, std::string> config;
};

class SandboxExecHandle final : public VmHandle {
 public:
  // Makes the temporary folder (with the sandbox's home and tmp folders) under the system's
  // temporary directory. Failure: SandboxCreationFailed "Failed to create temp dir: {}".
  static Result<std::unique_ptr<SandboxExecHandle>> create(const CreateParams& params);
  // Kills the start command's processes and removes the temporary folder. Without a stop
  // first, processes of the start command that its leader did not reap are left to init.
  ~SandboxExecHandle() override;

  // Starts the start command detached (it may be a server that never ends); its failures
  // are logged and swallowed.
  Task<void> start() override;
  // Both end every process the sandbox still runs, and reap them.
  Task<void> stop() override;
  Task<void> destroy() override;
  Task<models::ExecuteCommandResponse> execute(std::string command) override;
  // Python and node sandboxes get the variables in the child's environment, since an `env ...
  // sh -lc` line is no program for their interpreters; shell sandboxes use the default.
  Task<models::ExecuteCommandResponse> execute_with_env(std::string command, EnvList env) override;
  Task<void> run_interactive_shell(std::optional<std::string> working_dir) override;
  boost::asio::awaitable<VmMetrics> get_metrics() override;

  // The profile for the current mounts. Reads are open except for the daemon's data folders;
  // writes only to writable mounts (by host path) and the sandbox's home and tmp folders.
  // A path that cannot be written into a profile safely (control characters, not UTF-8) is
  // refused rather than left out, so a profile never silently confines differently.
  Result<std::string> generate_sandbox_profile() const;
  // Applies from the next command on.
  void add_mount(models::MountConfig mount);

  const std::string& id() const { return id_; }
  const std::filesystem::path& temp_dir() const { return temp_dir_; }
  // HOME and TMPDIR of the sandbox's commands.
  std::filesystem::path home_dir() const { return temp_dir_ / "home"; }
  std::filesystem::path tmp_dir() const { return temp_dir_ / "tmp"; }
  std::vector<models::MountConfig> mounts() const;

 private:
  // The kept confinement's keeper, held without an executor: the handle may outlive the one
  // its start ran on.
  struct Keeper {
    pid_t pid;
    int pidfd;
  };
  SandboxExecHandle(const CreateParams& params, std::filesystem::path temp_dir);
  // sandbox-exec with `args` after the profile, in the sandbox's clean environment.
  proc::Command sandboxed(const std::string& profile, std::vector<std::string> args, const EnvList& extra) const;
  // sandbox-exec for `program`: joining the kept confinement when it runs under the current
  // profile (its keeper's pid then goes to `joined`), else in a confinement of its own.
  Result<proc::Command> confined(std::vector<std::string> program, const EnvList& extra, pid_t* joined = nullptr);
  // Under mu_: a keeper that ended (killed from outside) is reaped, and commands from then on get
  // confinements of their own.
  void reap_ended_keeper_locked();
  // A keeper whose confinement refused a command as ended: dropped, and ended if it still runs.
  boost::asio::awaitable<void> forget_keeper(pid_t pid);
  // Starts the kept confinement and waits until it is set up; failures are logged, and
  // commands then get confinements of their own.
  boost::asio::awaitable<void> keep_confinement();
  boost::asio::awaitable<void> end_kept_confinement();
  Task<models::ExecuteCommandResponse> run(std::string command, EnvList extra);
  // Output goes to the null device: nothing reads a detached command's streams.
  Result<proc::Child> spawn_start_command(const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<void> end_start_command();
  // Ends what `child` (a sandbox-exec) runs and reaps it.
  static boost::asio::awaitable<void> end_confined(proc::Child child);
  static boost::asio::awaitable<void> end_keeper(Keeper keeper);

  std::string id_;
  models::SandboxType sandbox_type_;
  std::optional<std::string> start_command_;
  std::filesystem::path temp_dir_;
  std::atomic<bool> running_{false};
  proc::ChildSet commands_;  // the commands execute runs, which stop ends
  mutable std::mutex mu_;  // mounts_, start_child_ and the kept confinement; never held across a suspension
  std::vector<models::MountConfig> mounts_;
  std::optional<proc::Child> start_child_;
  std::optional<Keeper> keeper_;
  std::string keeper_profile_;  // the profile text the kept confinement was made from
  std::chrono::steady_clock::time_point next_reap_{};  // get_metrics' next look for ended children
};

// The start command as it may be logged: the values of a leading `env NAME='value' ...`
// prefix are replaced, since they are the sandbox's environment values.
std::string loggable_start_command(std::string_view command);

}  // namespace kel_ctrl::driver
