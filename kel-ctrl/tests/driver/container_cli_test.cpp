// The pure pieces of the container back ends: memory sizes, image names, listings, port specs,
// command wrapping, input checks, argument lists and the fallback archive's name.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "driver/apple_vf.hpp"
#include "driver/container_cli.hpp"
#include "driver/docker.hpp"
#include "driver/dockerfile_spec.hpp"

namespace kel_ctrl::driver {
namespace {

namespace cli = container_cli;
using models::SandboxType;

TEST(ContainerNaming, MemoryImagesAndXpcTexts) {
  constexpr std::uint64_t M = 1ull << 20, G = 1ull << 30;
  // Sizes round up, so a container never gets less than was asked for. The larger unit is used
  // only once it is reached: M - 1 gives 1024k. The g suffix needs a whole multiple, so G + 1
  // becomes 1025m and one and a half G becomes 1536m.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0"},         {1023, "1023"},    {1024, "1k"},     {1025, "2k"},   {M - 1, "1024k"},  {M, "1m"},
      {M + 1, "2m"},    {G / 2, "512m"},   {G, "1g"},        {G + 1, "1025m"}, {G + G / 2, "1536m"}, {4 * G, "4g"},
  };
  for (auto [bytes, want] : sizes) EXPECT_EQ(apple_vf::format_memory_for_container(bytes), want) << bytes;

  // An empty or blank image name falls back to the default image, as does the one named two lines
  // below.
  EXPECT_EQ(apple_vf::resolve_image(""), "ubuntu:24.04");
  EXPECT_EQ(apple_vf::resolve_image(" \t "), "ubuntu:24.04");
  EXPECT_EQ(apple_vf::resolve_image("rerovozazuzi/python"), "ubuntu:24.04");
  // Other names pass through unchanged, capitals and outer spaces included.
  for (const char* kept : {"microsandbox", "Ubuntu:Noble", " busybox "}) EXPECT_EQ(apple_vf::resolve_image(kept), kept);
  EXPECT_EQ(docker::normalize_image(" busybox "), "busybox");  // Docker trims
  EXPECT_EQ(docker::normalize_image("rerovozazuzi/python"), "ubuntu:24.04");
  EXPECT_EQ(docker::normalize_image("my/microsandbox"), "my/microsandbox");

  // Both the timeout and the endpoint call must be named, in any letter case; the next two texts
  // have one each and are not retried.
  EXPECT_TRUE(apple_vf::is_retryable_xpc_create_endpoint_timeout("Error: XPC Timeout in CreateEndpoint"));
  EXPECT_FALSE(apple_vf::is_retryable_xpc_create_endpoint_timeout("xpc timeout"));
  EXPECT_FALSE(apple_vf::is_retryable_xpc_create_endpoint_timeout("createEndpoint failed"));
}

TEST(ContainerListing, HeaderChoosesTheNameColumn) {
  using Set = std::set<std::string>;
  EXPECT_EQ(apple_vf::parse_container_list(""), Set{});
  EXPECT_EQ(apple_vf::parse_container_list("ID IMAGE NAME STATE\n"), Set{});
  // The first field is taken from each row, and the one under NAME where the row reaches that far:
  // "def ubuntu" has no third field and gives only def. Blank lines add nothing.
  EXPECT_EQ(apple_vf::parse_container_list("ID IMAGE NAME STATE\nabc ubuntu web running\r\ndef ubuntu\n\n"),
            (Set{"abc", "web", "def"}));
  // With no name column in the header the last field is taken instead, here linux; a row with a
  // single field gives just that.
  EXPECT_EQ(apple_vf::parse_container_list("ID IMAGE OS\nabc ubuntu linux\nxyz\n"), (Set{"abc", "linux", "xyz"}));
  EXPECT_EQ(apple_vf::parse_container_list("ID Names\na b\n"), (Set{"a", "b"}));
  // What the podman stand-in prints: the id is the name.
  EXPECT_EQ(apple_vf::parse_container_list("ID  IMAGE  OS  ARCH  STATE  ADDR\nsb-1  localhost/busybox:latest  linux  "
                                           "amd64  running  -\n"),
            (Set{"sb-1", "-"}));
  // Docker's listing has no header. The first two fields of each line count, a third is ignored,
  // and "a,b" stays one name.
  EXPECT_EQ(docker::parse_ps_output("abc123 sb-1\r\n\nonly\n  def  a,b  extra\n"),
            (Set{"abc123", "sb-1", "only", "def", "a,b"}));
}

TEST(ContainerReattach, PortSpecsThenOpenPorts) {
  models::PersistedSandbox r;
  r.id = "sb-1";
  r.image = "";
  // The first two specs give 8080:80 and a lone guest port 3000, and "+80" reads as 80. The others
  // add no entry: -1 and 70000 do not fit a port, a:b is not numeric, and 1:2:3 has a part too
  // many.
  r.port_specs = {"8080:80", "3000", "8080:80/tcp", "-1", "70000", "a:b", "+80", "1:2:3"};
  // Port 9 must not show up in the result, because open ports are used only when there are no
  // specs.
  r.open_ports = {9};
  // A host port of 0 means that none was given; run_arguments publishes no such port.
  const std::vector<models::PortMapping> want{{8080, 80}, {0, 3000}, {0, 80}};
  EXPECT_EQ(cli::ports_from_record(r), want);
  r.port_specs.clear();
  r.open_ports = {80, 443};
  EXPECT_EQ(cli::ports_from_record(r), (std::vector<models::PortMapping>{{0, 80}, {0, 443}}));

  auto h = apple_vf::create_reattach_handle(r);
  ASSERT_TRUE(h);
  auto* apple = dynamic_cast<AppleVfHandle*>(h.get());
  ASSERT_TRUE(apple);
  EXPECT_EQ(apple->image(), "ubuntu:24.04");  // resolved afresh
  // A reattached handle starts out marked as running.
  EXPECT_TRUE(apple->fields().running);
  // Once the record holds a resolved image, that one wins over the empty image field.
  r.resolved_image = "localhost/busybox";
  EXPECT_EQ(dynamic_cast<AppleVfHandle&>(*apple_vf::create_reattach_handle(r)).image(), "localhost/busybox");
  EXPECT_EQ(dynamic_cast<DockerHandle&>(*docker::create_reattach_handle(r)).image(), "localhost/busybox");
  // Records a tool would misread are not reattached.
  r.id = "-rm";
  // As a container name, -rm would be read by the tool as an option.
  EXPECT_FALSE(apple_vf::create_reattach_handle(r));
  EXPECT_FALSE(docker::create_reattach_handle(r));
}

TEST(ContainerCommands, WrappingByTypeAndEnvironment) {
  EXPECT_EQ(cli::wrap_for_type(SandboxType::Shell, "echo 'a'"), "echo 'a'");
  // A quote inside single quotes is written by closing them, adding an escaped quote and opening
  // them again, so it's becomes it'\''s. Backslashes need no change there.
  EXPECT_EQ(cli::wrap_for_type(SandboxType::Python, R"(print("it's", 'a\\b'))"),
            R"(python3 -c 'print("it'\''s", '\''a\\b'\'')')");
  EXPECT_EQ(cli::wrap_for_type(SandboxType::Node, "console.log('x')"), R"(node -e 'console.log('\''x'\'')')");
  auto py = cli::wrap_with_env(SandboxType::Python, "import os", {{"A", "it's"}});
  ASSERT_TRUE(py);
  // Values are quoted in the same way as code, and the assignments stand before the interpreter.
  EXPECT_EQ(*py, R"(env A='it'\''s' python3 -c 'import os')");
  auto sh = cli::wrap_with_env(SandboxType::Shell, "echo $A", {{"A", "1"}});
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->starts_with("env A=")) << *sh;
  // Variable names are checked, not quoted: A;rm would end the env command and begin another one
  // in the shell.
  auto bad = cli::wrap_with_env(SandboxType::Python, "x", {{"A;rm", "1"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::InvalidRequest);
}

TEST(ContainerCommands, InputsThatAToolWouldMisreadAreRefused) {
  using M = models::MountConfig;
  struct Case {
    std::string name, image;
    std::vector<M> mounts;
    bool ok;
  };
  // A leading dash turns a name or image into an option, and white space could split it. Mount
  // paths may hold no colon, as -v separates its parts by colons: /a:/etc with /b would make /etc
  // the guest path, and /b:rw would set the mode.
  const Case cases[] = {
      {"sb-1a.b_c", "localhost/busybox:latest", {{"/a", "/b", true}}, true},
      {"-d", "busybox", {}, false},
      {".x", "busybox", {}, false},
      {"a b", "busybox", {}, false},
      {"sb-1", "--privileged", {}, false},
      {"sb-1", "busy box", {}, false},
      {"sb-1", "busy\nbox", {}, false},
      {"sb-1", "busybox", {{"/a:/etc", "/b"}}, false},
      {"sb-1", "busybox", {{"/a", "/b:rw"}}, false},
  };
  for (const auto& c : cases) {
    auto r = cli::check_inputs(c.name, c.image, c.mounts);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << " " << c.image;
    if (!r) {
      EXPECT_EQ(r.error().kind(), AppError::Kind::SandboxCreationFailed);
    }
  }
}

TEST(ContainerCommands, RunArgumentsInOrder) {
  AppleVfHandle h(AppleVfHandle::Fields{.container_name = "n",
                                        .image = "img",
                                        .mounts = {{"/a", "/b", false}},
                                        .ports = {{8080, 80}, {0, 443}}},
                  AppleVfTimings{});
  // Unset cpus and memory leave their flags out, and the mapping {0, 443} has no host port and so
  // no --publish.
  EXPECT_EQ(h.run_arguments(),
            (std::vector<std::string>{"run", "-d", "--name", "n", "--publish", "8080:80", "-v", "/a:/b", "img", "sleep",
                                      "infinity"}));
  // A memory of 0 that was set is still passed on, unlike one left unset. The read-only mount
  // gains :ro.
  AppleVfHandle sized(AppleVfHandle::Fields{.container_name = "n", .image = "img", .cpus = 2, .memory = 0,
                                            .mounts = {{"/a", "/b", true}}},
                      AppleVfTimings{});
  EXPECT_EQ(sized.run_arguments(), (std::vector<std::string>{"run", "-d", "--name", "n", "--cpus", "2", "--memory",
                                                             "0", "-v", "/a:/b:ro", "img", "sleep", "infinity"}));
  DockerHandle d("n", "img", {{"/data", "/mnt/data", true}}, std::nullopt, false, SandboxType::Shell);
  EXPECT_EQ(d.run_arguments(),
            (std::vector<std::string>{"run", "-d", "--name", "n", "-v", "/data:/mnt/data:ro", "img", "sleep", "infinity"}));
  // Underscores and dots both turn into hyphens, in the sandbox name as well as in the backend's
  // display name.
  EXPECT_EQ(dockerfile_spec::build_tag(BackendType::Docker, "my_box.1"), "tovvm-docker-my-box-1:latest");
  EXPECT_EQ(dockerfile_spec::build_tag(BackendType::AppleVf, "my_box.1"), "tovvm-apple-container-my-box-1:latest");
}

// Python's hash of bytes under PYTHONHASHSEED=0 is the same SipHash-1-3 with a zero key.
TEST(ContainerImages, FallbackArchiveNamesMatchPythonsHash) {
  // The names pass through a single-quoted shell word and are split by line, so none may contain a
  // quote or a newline.
  const std::vector<std::string> images{"", "a", "busybox", "localhost/busybox:latest", "ubuntu:24.04",
                                        "registry.example.com:5000/team/very-long-image-name:with-a-tag"};
  // The slice drops the piece after the last newline, which is no image. Python's hash is signed,
  // and the modulo turns it into the unsigned 64-bit value that the archive name shows in hex.
  std::string script = "import sys\nfor line in sys.stdin.read().split('\\n')[:-1]:\n"
                       "    print(format(hash(line.encode() + b'\\xff') % 2**64, 'x'))\n";
  std::string input;
  for (const auto& i : images) input += i + "\n";
  // The script stands in double quotes for the shell, so it must hold no double quote, dollar sign
  // or backtick. Its \n and \xff reach Python untouched.
  const std::string cmd = "printf '%s' '" + input + "' | PYTHONHASHSEED=0 python3 -c \"" + script + "\"";
  // pclose as the deleter also collects the child when an assertion leaves the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  ASSERT_TRUE(p);
  for (const auto& image : images) {
    char buf[64] = {};
    // Python prints one line per image in input order; if it fails, the missing line stops the
    // test here.
    ASSERT_TRUE(std::fgets(buf, sizeof buf, p.get())) << image;
    std::string hex(buf);
    if (!hex.empty() && hex.back() == '\n') hex.pop_back();
    EXPECT_EQ(apple_vf::fallback_archive_name(image), "tovu-image-" + hex + ".tar") << image;
  }
}

}  // namespace
}  // namespace kel_ctrl::driver
