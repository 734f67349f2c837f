// The Docker back end through Debian's Docker command-line tool (scripts/setup-containers.sh unpacks
// it into the build folder), against podman's Docker-compatible service on a socket of the test's
// own (DOCKER_HOST), in a network namespace of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "driver/docker.hpp"
#include "proc/child.hpp"
#include "support/containers.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::driver {
namespace {

namespace fs = std::filesystem;

// Repeats the basic life of a sandbox with another client and a real socket between client and
// engine. The service must be listening before DOCKER_HOST and PATH are changed and the back end
// makes its first call.
TEST(DockerCli, RoadThroughTheDockerApi) {
  std::string why;
  ASSERT_TRUE(test::use_container_setup(why)) << why;
  ASSERT_TRUE(test::isolate_network(why)) << why;
  const fs::path cli_dir = fs::path(TOVVM_BINARY_DIR) / "containers/docker-cli";
  ASSERT_TRUE(fs::exists(cli_dir / "docker")) << "scripts/setup-containers.sh unpacks the Docker CLI into " << cli_dir;
  test::TempDir dir;
  const auto sock = dir.path() / "docker.sock";
  boost::asio::io_context io;
  // A time of 0 switches off podman's idle timeout, so the service stays up between the calls of
  // the test.
  auto service = proc::spawn(io.get_executor(),
                             proc::Command{.program = "podman",
                                           .args = {"system", "service", "--time=0", "unix://" + sock.string()},
                                           .inherit_env = true,
                                           .out = proc::Stdio::Null,
                                           .err = proc::Stdio::Null});
  ASSERT_TRUE(service) << service.error().message();
  // Waits at most 100 times 50 ms, which is 5 s, for the socket to appear; the assertion after the
  // loop tells a timeout from success.
  for (int i = 0; i < 100 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(sock));
  test::ScopedEnv host("DOCKER_HOST", "unix://" + sock.string());
  // Put in front of the old search path, so this docker is found before podman-docker while podman
  // itself can still be found.
  test::ScopedEnv path("PATH", cli_dir.string() + ":" + std::getenv("PATH"));
  // Guards the point of the test: with another docker first in the path, the rest could pass
  // without using this client.
  ASSERT_EQ(test::shell_output("command -v docker"), (cli_dir / "docker").string() + "\n");

  DockerBackend backend;
  const std::string id = fmt::format("ct-cli-{}", ::getpid());
  CreateParams p{.id = id, .sandbox_type = models::SandboxType::Shell, .image = "localhost/busybox"};
  auto made = test::run_awaitable(io, backend.create_sandbox(p));
  ASSERT_TRUE(made) << made.error().message();
  // Refers to the handle owned by made, which must therefore live to the end of the test.
  auto& h = **made;
  auto started = test::run_awaitable(io, h.start());
  ASSERT_TRUE(started) << started.error().message();
  auto r = test::run_awaitable(io, h.execute("echo a; echo b >&2; exit 4"));
  ASSERT_TRUE(r) << r.error().message();
  // A non-zero exit is a normal response, and the combined output puts a newline between the two
  // streams.
  EXPECT_EQ(*r, (models::ExecuteCommandResponse{.output = "a\n\nb\n", .stdout = "a\n", .stderr = "b\n", .exit_code = 4}));
  ASSERT_TRUE(test::run_awaitable(io, h.stop()));
  ASSERT_TRUE(test::run_awaitable(io, h.start()));  // the existing container, through `docker start`
  auto listed = test::run_awaitable(io, docker::list_running_container_ids());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->contains(id));
  ASSERT_TRUE(test::run_awaitable(io, h.destroy()));
  // Asks for stopped containers too, so a container that was stopped but not removed would still
  // be found.
  auto all = test::run_awaitable(io, docker::list_all_container_ids());
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->contains(id));
}

}  // namespace
}  // namespace kel_ctrl::driver
