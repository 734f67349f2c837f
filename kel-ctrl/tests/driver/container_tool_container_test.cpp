// The podman front (tools/container: the container tool's stand-in and the stores' `docker`) on
// the real engine: what it answers through a store's API service is what podman itself answers,
// which is what it falls back to when no service listens. Runs in a network namespace of its own.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "proc/child.hpp"
#include "proc/run_coro.hpp"
#include "support/containers.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::driver {
namespace {

namespace fs = std::filesystem;

// A code of -1 stands for a program that did not start or left no exit code.
struct Answer {
  int code = -1;
  std::string out, err;
};

// The given variables are added to the inherited environment. A failure to start is not an
// assertion here: it comes back as code -1 with the reason in err, where the caller's comparison
// shows it.
Answer run(std::string program, std::vector<std::string> args, proc::Env env = {}) {
  proc::Command cmd{.program = std::move(program), .args = std::move(args), .env = std::move(env), .inherit_env = true};
  auto out = test::run_coro([&] { return proc::run(cmd); });
  if (!out) return {.code = -1, .out = {}, .err = out.error().message()};
  return {.code = out->status.code_or(-1), .out = out->out, .err = out->err};
}

// Both texts must be on the same line, the first at its start and the second anywhere in it. An
// empty string matches any line, so either condition can be switched off.
bool has_line(const std::string& text, const std::string& start, const std::string& word) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(start) && line.find(word) != std::string::npos) return true;
  return false;
}

TEST(ContainerTool, ServiceAnswersAsPodmanDoes) {
  std::string why;
  ASSERT_TRUE(test::use_container_setup(why)) << why;
  ASSERT_TRUE(test::isolate_network(why)) << why;
  const fs::path apple = test::containers_root() / "apple";
  // Without the socket the tool would fall back to podman, and the test would compare podman with
  // itself and pass.
  ASSERT_TRUE(fs::exists(apple / "api.sock")) << "scripts/setup-containers.sh starts the service";
  // The same store without a service: every answer comes from podman itself.
  test::TempDir bare;
  // The linked configuration leads both homes to the same store, so a container made through one
  // is visible through the other. Only api.sock is missing from this folder.
  for (const char* f : {"containers.conf", "storage.conf", "registries.conf"}) fs::create_symlink(apple / f, bare.path() / f);
  std::ofstream(bare.path() / "service.started").flush();
  const proc::Env served{{"TOVVM_CONTAINER_HOME", apple.string()}};
  const proc::Env unserved{{"TOVVM_CONTAINER_HOME", bare.path().string()}};

  // The process id keeps runs that share the store from colliding on the name.
  const std::string name = fmt::format("ct-tool-{}", ::getpid());
  auto made = run("container", {"run", "-d", "--name", name, "localhost/busybox", "sleep", "infinity"}, served);
  ASSERT_EQ(made.code, 0) << made.err;
  // The tool answers with the name, where podman's own detached run prints the container's ID.
  EXPECT_EQ(made.out, name + "\n");

  struct Case {
    std::vector<std::string> args;
    bool compare_out;  // podman's own inspect output is pretty-printed, the service's is not
  };
  // The rows cover both output streams with an exit code, death by a signal, the environment, user
  // and capabilities seen inside, and each command on a container or image that does not exist.
  const std::vector<Case> cases{
      {{"exec", name, "sh", "-c", "echo a; echo b >&2; printf c; exit 3"}, true},
      {{"exec", name, "sh", "-c", "kill -9 $$"}, true},
      {{"exec", name, "sh", "-c", "env | sort; pwd; id; cat /proc/self/status | grep -i cap"}, true},
      {{"exec", "ct-tool-missing", "sh", "-c", "true"}, true},
      {{"image", "inspect", "localhost/busybox"}, false},
      {{"image", "inspect", "localhost/ct-tool-missing"}, true},
      {{"stop", "ct-tool-missing"}, true},
      {{"delete", "--force", "ct-tool-missing"}, true},
  };
  for (const auto& c : cases) {
    const auto a = run("container", c.args, served);
    const auto b = run("container", c.args, unserved);
    const auto what = fmt::format("container {}", fmt::join(c.args, " "));
    EXPECT_EQ(a.code, b.code) << what;
    // Error texts must agree in every row, including the one whose output is not compared.
    EXPECT_EQ(a.err, b.err) << what;
    if (c.compare_out) {
      EXPECT_EQ(a.out, b.out) << what;
    }
  }
  // Fixed values, since two equal answers could still both be wrong. The b went to stderr, and
  // printf adds no newline after c.
  EXPECT_EQ(run("container", cases[0].args, served).out, "a\nc");
  // The shell killed itself with signal 9, reported as 128 + 9 = 137.
  EXPECT_EQ(run("container", cases[1].args, served).code, 137);

  for (const auto& env : {served, unserved}) {
    auto running = run("container", {"list"}, env);
    ASSERT_EQ(running.code, 0) << running.err;
    EXPECT_TRUE(running.out.starts_with("ID ")) << running.out;
    // The space after the name keeps ct-tool-12 from matching a line for ct-tool-123.
    EXPECT_TRUE(has_line(running.out, name + " ", " running")) << running.out;
  }
  // Stopped once, through the service; both homes then have to see the new state in the shared
  // store.
  ASSERT_EQ(run("container", {"stop", name}, served).code, 0);
  const std::vector<std::string> in_stopped{"exec", name, "sh", "-c", "true"};
  const auto a = run("container", in_stopped, served);
  const auto b = run("container", in_stopped, unserved);
  // Checked first, because two successes would also be equal.
  EXPECT_NE(a.code, 0);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.err, b.err);
  for (const auto& env : {served, unserved}) {
    auto all = run("container", {"list", "--all"}, env);
    // A stopped container is listed only with --all, so this line and the next check the filter
    // from both sides.
    EXPECT_TRUE(has_line(all.out, name + " ", " stopped")) << all.out;
    EXPECT_FALSE(has_line(run("container", {"list"}, env).out, name + " ", "")) << "a stopped one is not running";
  }
  EXPECT_EQ(run("container", {"delete", "--force", name}, served).code, 0);
  // Looks with --all, since a plain list would miss the container even if it had only been
  // stopped.
  EXPECT_FALSE(has_line(run("container", {"list", "--all"}, served).out, name + " ", ""));
}

TEST(ContainerTool, DockerAnswersAsPodmanDoes) {
  std::string why;
  ASSERT_TRUE(test::use_container_setup(why)) << why;
  ASSERT_TRUE(test::isolate_network(why)) << why;
  // As in the test above, a missing socket would leave only the fallback to be compared.
  ASSERT_TRUE(fs::exists(test::containers_root() / "docker" / "api.sock")) << "scripts/setup-containers.sh starts it";
  // The same store without a service: the front answers from podman itself.
  const fs::path docker = test::containers_root() / "docker";
  test::TempDir bare;
  for (const char* f : {"containers.conf", "storage.conf", "registries.conf"}) fs::create_symlink(docker / f, bare.path() / f);
  // This front is pointed at the other folder through CONTAINERS_CONF, not through
  // TOVVM_CONTAINER_HOME.
  const proc::Env unserved{{"CONTAINERS_CONF", (bare.path() / "containers.conf").string()}};
  const std::string name = fmt::format("ct-tool-d-{}", ::getpid());
  auto made = run("docker", {"run", "-d", "--name", name, "localhost/busybox", "sleep", "infinity"});
  ASSERT_EQ(made.code, 0) << made.err;
  // `docker run` adds an init process: pid 1 forwards the stop signal.
  EXPECT_EQ(run("docker", {"exec", name, "cat", "/proc/1/cmdline"}).out.substr(0, 16), "/run/podman-init");
  struct Case {
    std::vector<std::string> args;
  };
  for (const auto& c : std::vector<Case>{{{"--version"}},
                                          {{"ps", "--format", "{{.ID}} {{.Names}}"}},
                                          {{"ps", "-a", "--format", "{{.ID}} {{.Names}}"}},
                                          {{"exec", name, "sh", "-c", "echo a; echo b >&2; exit 4"}},
                                          {{"exec", "ct-tool-missing", "sh", "-c", "true"}},
                                          {{"image", "inspect", "localhost/ct-tool-missing"}},
                                          {{"stop", "ct-tool-missing"}},
                                          {{"rm", "-f", "ct-tool-missing"}}}) {
    // Podman's own answer is taken once per case as the reference; the front then has to match it
    // twice, through the service and without it.
    const auto b = run("podman", c.args);
    for (const auto& env : {proc::Env{}, unserved}) {
      const auto a = run("docker", c.args, env);
      const auto what = fmt::format("docker {}{}", fmt::join(c.args, " "), env.empty() ? "" : " (no service)");
      EXPECT_EQ(a.code, b.code) << what;
      EXPECT_EQ(a.err, b.err) << what;
      if (c.args[0] == "ps") {
        EXPECT_TRUE(has_line(a.out, "", " " + name)) << a.out;  // other tests' containers come and go
      } else {
        EXPECT_EQ(a.out, b.out) << what;
      }
    }
    if (c.args[0] == "ps") {
      // Podman's listing is checked for the container as well, because the two ps outputs are
      // never compared with each other.
      EXPECT_TRUE(has_line(b.out, "", " " + name)) << b.out;
    }
  }
  auto stopped = run("docker", {"stop", name});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, name + "\n");
  // Here the ID opens the line, so the start is left open and the name is matched with the space
  // before it.
  EXPECT_FALSE(has_line(run("docker", {"ps", "--format", "{{.ID}} {{.Names}}"}).out, "", " " + name));
  EXPECT_EQ(run("docker", {"rm", "-f", name}).out, name + "\n");
  // With -a stopped containers are listed too, so a missing line means that the container was
  // removed.
  EXPECT_FALSE(has_line(run("docker", {"ps", "-a", "--format", "{{.ID}} {{.Names}}"}).out, "", " " + name));
}

}  // namespace
}  // namespace kel_ctrl::driver
