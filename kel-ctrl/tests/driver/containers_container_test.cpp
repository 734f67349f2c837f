// Both container back ends on the real engine (podman, set up by scripts/setup-containers.sh):
// the podman stand-in of Apple's tool and podman-docker. Runs in a network namespace of its own,
// so no pull, lookup or guest packet leaves the machine. Without the set-up it fails.
#include <netinet/in.h>
#include <pty.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "driver/apple_vf.hpp"
#include "driver/docker.hpp"
#include "logging.hpp"
#include "support/containers.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::driver {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = test::containers_root();

// Output comes back as text with its trailing newline, so the comparisons below spell out the \n.
std::string sh(const std::string& cmd) { return test::shell_output(cmd); }

std::string apple_podman(const std::string& args) {
  const auto d = (kRoot / "apple").string();
  return sh("CONTAINERS_CONF=" + d + "/containers.conf CONTAINERS_STORAGE_CONF=" + d + "/storage.conf podman " + args +
            " 2>&1");
}

// Binding to port 0 lets the kernel choose an unused port, and getsockname reads the choice back.
// The socket is closed before the return, so that the container or registry started next can bind
// the same number.
std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0, which is the request for a port of the kernel's choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A loaded machine answers slower than the service check's 5 s.
const AppleVfTimings kPatient{.service_check_timeout = std::chrono::seconds(60),
                              .list_timeout = std::chrono::seconds(60),
                              .stop_timeout = std::chrono::seconds(60)};

// The engine set-up and the network namespace are made once for the suite, while gtest builds a
// new fixture, and so a new io context, for each test. The helpers below run one coroutine to its
// end on that context, which lets test bodies read as plain sequential code.
class Containers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // The network is isolated only after the set-up has succeeded, so why holds the reason of the
    // first step that failed.
    ready = test::use_container_setup(why) && test::isolate_network(why);
    if (!ready) reason = why;
  }
  // A fatal failure in SetUp keeps gtest from running the test body, so without the set-up each
  // test fails with the stored reason instead of a string of engine errors.
  void SetUp() override { ASSERT_TRUE(ready) << reason; }
  // Static because SetUpTestSuite runs before a fixture object exists, and the result has to
  // outlive the single tests.
  static inline bool ready = false;
  static inline std::string reason;

  // The process id keeps names apart between runs that share a store: id("apple") in process 4711
  // gives ct-apple-4711. Each test passes a word of its own, so a container left by one failed
  // test does not clash with the next.
  std::string id(std::string_view what) { return fmt::format("ct-{}-{}", what, ::getpid()); }

  CreateParams params(std::string sandbox_id, models::SandboxType type = models::SandboxType::Shell) {
    return CreateParams{.id = std::move(sandbox_id), .sandbox_type = type, .image = "localhost/bookworm"};
  }

  // Detached start-command tasks stay on this context until the test ends.
  boost::asio::io_context io;
  // Takes a callable that makes the awaitable. The callable is a parameter here, so it and its
  // captures live until the coroutine has finished.
  template <class Fn>
  auto run(Fn fn) {
    return test::run_awaitable(io, fn());
  }

  // Returns null after a failure. An ASSERT cannot be used in a function that returns a value, so
  // the failure is recorded with EXPECT and callers must check the handle with ASSERT_TRUE before
  // they use it.
  template <class Backend>
  std::unique_ptr<VmHandle> create(const Backend& b, const CreateParams& p) {
    auto made = run([&] { return b.create_sandbox(p); });
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : nullptr;
  }
  // cmd and env are held by value in this frame until run returns, so the coroutine may refer to
  // them while it is suspended.
  Result<models::ExecuteCommandResponse> exec(VmHandle& h, std::string cmd, EnvList env = {}) {
    return run([&] { return h.execute_with_env(cmd, env); });
  }
  Result<void> start(VmHandle& h) { return run([&] { return h.start(); }); }
  Result<void> stop(VmHandle& h) { return run([&] { return h.stop(); }); }
  Result<void> destroy(VmHandle& h) { return run([&] { return h.destroy(); }); }
};

// Takes one container through its whole life. The order matters: the file written before the first
// stop is read again after each restart, and the mount comes after those checks because it
// replaces the container.
TEST_F(Containers, AppleRoadSizesPortsStopStartAndDelete) {
  AppleVfBackend backend(kPatient);
  auto p = params(id("apple"));
  p.cpus = 1;
  p.memory = 256ull << 20;
  const auto port = free_port();
  // Host port first, then the port inside the container, where the start command's server listens.
  p.port_mappings = {{port, 8000}};
  // A server as start command must not hold start.
  p.start_command = "cd /tmp && exec python3 -m http.server 8000";
  auto h = create(backend, p);
  ASSERT_TRUE(h);
  ASSERT_TRUE(start(*h));
  EXPECT_TRUE(sh("container list").find(p.id) != std::string::npos);

  // (Running the context here also lets the detached start command reach the container.)
  auto r = exec(*h, "echo a; echo b >&2; exit 4");
  ASSERT_TRUE(r) << r.error().message();
  // A command that ends with 4 is still a successful call; the code is part of the response. The
  // combined output is stdout, a newline, then stderr: "a\n" + "\n" + "b\n" gives "a\n\nb\n".
  EXPECT_EQ(*r, (models::ExecuteCommandResponse{.output = "a\n\nb\n", .stdout = "a\n", .stderr = "b\n", .exit_code = 4}));
  // The apostrophe and the space would break the value if it were put into a shell line without
  // quoting.
  auto env = exec(*h, "echo \"$GREETING\"", {{"GREETING", "it's here"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->stdout, "it's here\n");

  // One CPU is 1,000,000,000 nano-CPUs, and 256 << 20 is 268,435,456 bytes.
  EXPECT_EQ(apple_podman("inspect -f '{{.HostConfig.NanoCpus}} {{.HostConfig.Memory}}' " + p.id), "1000000000 268435456\n");
  // The published port answers on 127.0.0.1 only.
  const auto fetch = "python3 - <<'EOF'\nimport socket,time\nfor i in range(100):\n    try:\n"
                     "        s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "),1); s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n');"
                     " print(s.recv(12).decode()); break\n    except OSError: time.sleep(0.1)\nEOF";
  // The server starts detached, so the script tries up to 100 times with 0.1 s between refused
  // connections. It reads 12 bytes, exactly the length of "HTTP/1.0 200", and print adds the
  // newline.
  EXPECT_EQ(sh(fetch), "HTTP/1.0 200\n");
  EXPECT_TRUE(apple_podman("port " + p.id).find("127.0.0.1:" + std::to_string(port)) != std::string::npos);

  // Written to the container's own file system, not to a mount, so it is found again only if start
  // reuses the same container.
  ASSERT_TRUE(exec(*h, "echo kept > /root/f"));
  ASSERT_TRUE(stop(*h));
  // A stopped container gives an error, not a response with a non-zero exit code.
  auto stopped = exec(*h, "true");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Failed to execute command: Container is not running");
  ASSERT_TRUE(start(*h));
  EXPECT_EQ(exec(*h, "cat /root/f")->stdout, "kept\n");
  // Start has run twice by now; a line appended at each start would make grep count 2.
  EXPECT_EQ(exec(*h, "grep -c host.tovvm.internal /etc/hosts")->stdout, "1\n") << "injected once";
  // Killed outside the daemon, the container is started again by the next start.
  apple_podman("kill " + p.id);
  ASSERT_TRUE(start(*h));
  EXPECT_EQ(exec(*h, "cat /root/f")->stdout, "kept\n");

  // A new mount: the container is run again with it.
  test::TempDir shared;
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // folder is mounted.
  std::ofstream(shared.path() / "m.txt") << "mounted";
  // add_mount is called on the concrete handle type. The cast to a reference throws if the back
  // end returned some other handle, which fails the test.
  auto& apple = dynamic_cast<AppleVfHandle&>(*h);
  auto added = run([&] { return apple.add_mount({shared.path().string(), "/mnt/shared", true}); });
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(exec(*h, "cat /mnt/shared/m.txt")->stdout, "mounted");
  EXPECT_NE(exec(*h, "touch /mnt/shared/x")->exit_code, 0) << "read-only";

  // A reattached handle of the same container runs commands, and deleting removes it.
  models::PersistedSandbox rec;
  // The id and the image are all that is filled in here, and the new handle must work from these
  // alone.
  rec.id = p.id;
  rec.image = p.image;
  auto again = apple_vf::create_reattach_handle(rec);
  ASSERT_TRUE(again);
  EXPECT_EQ(exec(*again, "cat /mnt/shared/m.txt")->stdout, "mounted");
  auto running = run([] { return apple_vf::list_running_container_ids(); });
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_TRUE(running->contains(p.id));
  // Deleted through the second handle; the first one must not be used for commands after this.
  ASSERT_TRUE(destroy(*again));
  // With --all the list includes stopped containers, so absence means removed and not merely
  // stopped.
  EXPECT_TRUE(sh("container list --all").find(p.id) == std::string::npos);
}

// In a Python sandbox the text given to exec is Python source, while the start command is still a
// shell line. The quoting checks therefore use Python's own literals.
TEST_F(Containers, DockerRoadPythonEnvReattachAndDelete) {
  DockerBackend backend;
  auto p = params(id("docker"), models::SandboxType::Python);
  p.start_command = "exec python3 -m http.server 8000";
  auto h = create(backend, p);
  ASSERT_TRUE(h);
  ASSERT_TRUE(start(*h));
  // Both kinds of quote and a backslash have to arrive unchanged. Python reads 'a\\b' as a, one
  // backslash, b, and prints it's a\b.
  auto r = exec(*h, R"(print("it's", 'a\\b'))");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout, "it's a\\b\n");
  auto env = exec(*h, "import os; print(os.environ['TOKEN'])", {{"TOKEN", "x'y"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->stdout, "x'y\n");
  // The interpreter kills itself with a signal. That must still come back as a response with a
  // non-zero code, not as a failed call.
  auto signalled = exec(*h, "import os, signal; os.kill(os.getpid(), signal.SIGKILL)");
  ASSERT_TRUE(signalled);
  EXPECT_NE(signalled->exit_code, 0);

  // No newline is written; the one in the expected "kept\n" comes from print.
  ASSERT_TRUE(exec(*h, "open('/root/f', 'w').write('kept')"));
  ASSERT_TRUE(stop(*h));
  ASSERT_TRUE(start(*h));
  EXPECT_EQ(exec(*h, "print(open('/root/f').read())")->stdout, "kept\n");
  // Killed outside the daemon, the container is started again by the next start.
  sh("docker kill " + p.id + " 2>&1");
  ASSERT_TRUE(start(*h));
  EXPECT_EQ(exec(*h, "print(open('/root/f').read())")->stdout, "kept\n");

  auto running = run([] { return docker::list_running_container_ids(); });
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_TRUE(running->contains(p.id));
  models::PersistedSandbox rec;
  rec.id = p.id;
  rec.image = p.image;
  // The record has to carry the type, since the reattached handle is given Python source below and
  // must answer 2 for print(1 + 1).
  rec.sandbox_type = models::SandboxType::Python;
  auto again = docker::create_reattach_handle(rec);
  EXPECT_EQ(exec(*again, "print(1 + 1)")->stdout, "2\n");
  ASSERT_TRUE(destroy(*again));
  // The full list also covers stopped containers, so this proves removal.
  auto all = run([] { return docker::list_all_container_ids(); });
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->contains(p.id));
}

TEST_F(Containers, DockerfileBuildsReachBothBackEnds) {
  test::TempDir dir;
  // Temporary files go into the test's own folder, where the count further down can see whatever a
  // build leaves behind.
  test::ScopedEnv tmp("TMPDIR", dir.path().string());
  fs::create_directories(dir.path() / "app");
  // The RUN line leaves a file in the image, and reading it later proves that the container came
  // from this build and not from the plain base image.
  std::ofstream(dir.path() / "app" / "Dockerfile") << "FROM localhost/busybox\nRUN echo built > /built\n";
  const auto df = (dir.path() / "app" / "Dockerfile").string();

  auto p = params(id("dfa"));
  p.image = df;
  logging::LogCapture logs;
  AppleVfBackend apple(kPatient);
  auto h = create(apple, p);
  ASSERT_TRUE(h);
  // After create the handle no longer names the Dockerfile but the tag built from it, which is
  // derived from the sandbox id.
  EXPECT_EQ(dynamic_cast<AppleVfHandle&>(*h).image(), "tovvm-apple-container-" + p.id + ":latest");
  ASSERT_TRUE(start(*h)) << logs.text();
  EXPECT_EQ(exec(*h, "cat /built")->stdout, "built\n");
  EXPECT_TRUE(logs.contains("Apple VF: trying Docker save + container load fallback for tovvm-apple-container-"));
  EXPECT_TRUE(logs.contains("loaded via Docker fallback"));
  // Counts every entry except the app folder the test made itself; each comparison adds 0 or 1.
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) left += e.path().filename() != "app";
  EXPECT_EQ(left, 0u) << "no archive or folder left";
  ASSERT_TRUE(destroy(*h));

  auto d = params(id("dfd"));
  d.image = df;
  DockerBackend docker_backend;
  auto dh = create(docker_backend, d);
  ASSERT_TRUE(dh);
  ASSERT_TRUE(start(*dh));
  EXPECT_EQ(exec(*dh, "cat /built")->stdout, "built\n");
  ASSERT_TRUE(destroy(*dh));

  // Opening the stream truncates the file, so the same path now holds a build that fails.
  std::ofstream(dir.path() / "app" / "Dockerfile") << "FROM localhost/busybox\nRUN exit 7\n";
  // The build runs inside create_sandbox, so the failure shows up here and not at start. What
  // follows the fixed prefix is not compared, since it is not the back end's own wording.
  auto broken = run([&] { return docker_backend.create_sandbox(d); });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Failed to create sandbox: Docker build failed for '" + df + "': "))
      << broken.error().message();
}

// The interactive shell runs on the caller's own terminal: started under a pseudo-terminal, it
// reads what is typed there, knows its terminal, and starts in the quoted working directory.
TEST_F(Containers, InteractiveShellsUseTheCallersTerminal) {
  AppleVfBackend apple(kPatient);
  DockerBackend docker_backend;
  int n = 0;
  // The casts give both pointers one type, which the braced list needs.
  for (const VmBackend* b : {static_cast<const VmBackend*>(&apple), static_cast<const VmBackend*>(&docker_backend)}) {
    // The trace shows 0 for the Apple back end and 1 for Docker; it is taken before n is raised in
    // the id below.
    SCOPED_TRACE(n);
    auto p = params(id("pty" + std::to_string(n++)));
    auto h = create(*b, p);
    ASSERT_TRUE(h);
    ASSERT_TRUE(start(*h));
    ASSERT_EQ(exec(*h, "mkdir -p '/tmp/a dir'")->exit_code, 0);
    int master = -1;
    // The child gets the new pseudo-terminal as stdin, stdout, stderr and controlling terminal,
    // while the parent keeps the master end to type and read.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child uses a context of its own instead of the one copied by fork. It leaves through
      // _exit, so it runs no destructors and does not go on with the parent's test; 0 means the
      // shell call succeeded, 3 that it failed.
      boost::asio::io_context child_io;
      auto r = test::run_awaitable(child_io, h->run_interactive_shell("/tmp/a dir"));
      ::_exit(r ? 0 : 3);
    }
    // May be sent before the shell is up, as the terminal holds the input until it is read. The
    // closing exit ends the shell and with it the read loop.
    const std::string typed = "echo \"[$(pwd)|$(tty)]\"; exit\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string seen;
    char buf[4096];
    // Read to the end before waitpid: a child blocked on a full terminal buffer would never exit.
    while (true) {
      const ssize_t got = ::read(master, buf, sizeof buf);
      if (got <= 0) break;  // EIO once the last holder of the terminal is gone
      seen.append(buf, static_cast<std::size_t>(got));
    }
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The terminal may echo the typed line, so the check looks for the expanded form, which does
    // not occur in the text that was typed.
    EXPECT_NE(seen.find("[/tmp/a dir|/dev/pts/"), std::string::npos) << seen;
    ASSERT_TRUE(destroy(*h));
  }
}

// An image missing from the store is pulled over HTTPS, here from a loopback registry whose
// certificate the engine is told to trust.
TEST_F(Containers, ApplePullsAMissingImageFromARegistry) {
  test::TempDir reg;
  const auto port = free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // podman's --cert-dir takes a folder, so the certificate gets one of its own and the private key
  // stays outside it.
  const auto cert = reg.path() / "certs" / "registry.crt";
  fs::create_directories(cert.parent_path());
  // The address is given as a subjectAltName as well, because Go's TLS clients check an IP address
  // against that and not against the common name.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                         (reg.path() / "registry.key").string() + " -out " + cert.string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ofstream(reg.path() / "config.yml") << "version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: "
                                           << (reg.path() / "data").string() << "\nhttp:\n  addr: " << host
                                           << "\n  tls:\n    certificate: " << cert.string()
                                           << "\n    key: " << (reg.path() / "registry.key").string() << "\n";
  const auto pid_file = reg.path() / "pid";
  // The server goes to the background and its process id into a file. The status 0 is that of the
  // echo, so it says nothing about whether the registry came up; the push loop finds that out.
  ASSERT_EQ(std::system(("docker-registry serve " + (reg.path() / "config.yml").string() + " >" +
                         (reg.path() / "log").string() + " 2>&1 & echo $! > " + pid_file.string())
                            .c_str()),
            0);
  // Stops the registry on every way out of the test, including a failed ASSERT. Declared after
  // reg, it is destroyed first, while the pid file still exists.
  struct Reaper {
    fs::path pid_file;
    ~Reaper() {
      std::ifstream in(pid_file);
      int pid = 0;
      // Zero or a negative number would make kill signal a whole group of processes.
      if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
    }
  } reaper{pid_file};
  const std::string image = host + "/busybox:pulled";
  // Pushed as soon as the registry listens; the tag stays out of the store.
  std::string pushed;
  // Up to 50 tries with 0.1 s between them. The push's own output is discarded, so the text is
  // exactly "pushed\n" once it succeeds.
  for (int i = 0; i < 50 && pushed != "pushed\n"; ++i) {
    if (i) ::usleep(100'000);
    pushed = apple_podman("push -q --cert-dir " + cert.parent_path().string() + " localhost/busybox docker://" +
                          image + " >/dev/null 2>&1 && echo pushed");
  }
  ASSERT_EQ(pushed, "pushed\n") << sh("cat " + (reg.path() / "log").string());
  // Precondition: with the tag already in the store, no pull would be needed and the test would
  // prove nothing.
  ASSERT_NE(apple_podman("image exists " + image + " && echo yes"), "yes\n");

  // The engine trusts the registry's certificate through the process environment.
  test::ScopedEnv trust("SSL_CERT_FILE", cert.string());
  AppleVfBackend backend(kPatient);
  auto p = params(id("pull"));
  p.image = image;
  logging::LogCapture logs;
  auto h = create(backend, p);
  ASSERT_TRUE(h);
  auto started = start(*h);
  ASSERT_TRUE(started) << started.error().message();
  // The capture covers both create and start, so a second pull in either would make the count 2.
  EXPECT_EQ(logs.count(spdlog::level::info, "Apple VF: pulling image " + image + " for " + p.id), 1u);
  EXPECT_EQ(exec(*h, "echo pulled")->stdout, "pulled\n");
  EXPECT_EQ(apple_podman("image exists " + image + " && echo yes"), "yes\n");
  ASSERT_TRUE(destroy(*h));
  // The image would otherwise stay in the store after the test.
  apple_podman("rmi " + image);
}

TEST_F(Containers, ClearErrorsAndNothingLeftRunning) {
  AppleVfBackend apple(kPatient);
  DockerBackend docker_backend;
  auto bad = params(id("bad"));
  // Looks like an option of the command-line tools. Both back ends must refuse it at create,
  // before it could reach an engine as a flag.
  bad.image = "--privileged";
  for (const VmBackend* b : {static_cast<const VmBackend*>(&apple), static_cast<const VmBackend*>(&docker_backend)}) {
    auto r = run([&] { return b->create_sandbox(bad); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::SandboxCreationFailed);
  }

  // An unknown but well-formed name passes create and fails at start, with a message that names
  // the image. Destroy must then succeed although no container runs.
  auto unknown = params(id("unknown"));
  unknown.image = "localhost/no-such-image";
  for (const VmBackend* b : {static_cast<const VmBackend*>(&apple), static_cast<const VmBackend*>(&docker_backend)}) {
    auto h = create(*b, unknown);
    ASSERT_TRUE(h);
    auto r = start(*h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().find("localhost/no-such-image") != std::string::npos) << r.error().message();
    ASSERT_TRUE(destroy(*h));
  }
  EXPECT_TRUE(sh("container list --all").find(unknown.id) == std::string::npos);
  EXPECT_TRUE(sh("docker ps -a --format '{{.Names}}'").find(unknown.id) == std::string::npos);

  // A stopped service: its own home, same store, service not started.
  test::TempDir home;
  for (const char* f : {"containers.conf", "storage.conf", "registries.conf"}) fs::copy(kRoot / "apple" / f, home.path() / f);
  test::ScopedEnv svc("TOVVM_CONTAINER_HOME", home.path().string());
  // Create still succeeds with the service down; it is start that reports it, with a kind and a
  // 503 of its own.
  auto h = create(apple, params(id("svc")));
  auto r = start(*h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::ContainerServiceNotRunning);
  EXPECT_EQ(r.error().status(), 503u);
  EXPECT_EQ(r.error().message(), "Container service is not running. Start it with: container system start");
}

}  // namespace
}  // namespace kel_ctrl::driver
