/*
 * Holds the text forms of BackendType and NetworkPolicy to fixed tables, so that a changed
 * spelling fails a test. The first test takes each backend kind through its display, debug and
 * JSON forms and reads the JSON back. The second gives the same texts to from_str and to the codec
 * reader, which accept different sets of names. The last does the same for network policies, with
 * YAML on the reading side.
 */
#include <gtest/gtest.h>

#include "codec/writer.hpp"
#include "driver/backend_type.hpp"

namespace kel_ctrl::driver {
namespace {

TEST(BackendType, FacesOfEveryKind) {
  struct Case {
    BackendType type;
    // The display and written forms differ for SandboxExec alone: sandbox_exec is shown,
    // sandboxexec is stored.
    std::string_view display, debug, written;
  };
  const Case cases[] = {
      {BackendType::Msb, "msb", "Msb", "msb"},
      {BackendType::Wasix, "wasix", "Wasix", "wasix"},
      {BackendType::WasiP2, "wasip2", "WasiP2", "wasip2"},
      {BackendType::Docker, "docker", "Docker", "docker"},
      {BackendType::AppleVf, "apple_container", "AppleVf", "apple_container"},
      {BackendType::AppleVirt, "apple_virt", "AppleVirt", "apple_virt"},
      {BackendType::SandboxExec, "sandbox_exec", "SandboxExec", "sandboxexec"},
      {BackendType::Libvirt, "libvirt", "Libvirt", "libvirt"},
      {BackendType::Firecracker, "firecracker", "Firecracker", "firecracker"},
      {BackendType::FirecrackerContainerd, "firecracker_containerd", "FirecrackerContainerd", "firecracker_containerd"},
      {BackendType::Kvm, "kvm", "Kvm", "kvm"},
  };
  // A kind added to the enum and its count without a row here fails at this line.
  ASSERT_EQ(std::size(cases), kBackendTypeCount);
  for (const auto& c : cases) {
    EXPECT_EQ(display_text(c.type), c.display);
    EXPECT_EQ(fmt::format("{}", c.type), c.display);
    EXPECT_EQ(debug_name(c.type), c.debug);
    EXPECT_EQ(codec::to_json_text(c.type), fmt::format("\"{}\"", c.written));
    // Every written form reads back as its kind, kinds without a back end included.
    auto back = codec::read_json<BackendType>(codec::to_json_text(c.type));
    ASSERT_TRUE(back) << c.written;
    EXPECT_EQ(*back, c.type);
  }
}

// By this table from_str ignores case and takes hyphens for underscores, while the reader wants an
// exact spelling: "Docker" passes the first and fails the second. The reverse happens too, since
// the stored form sandboxexec is unknown to from_str.
TEST(BackendType, FromStrAndRecordReadersAcceptDifferentNames) {
  struct Case {
    std::string_view text;
    std::optional<BackendType> from_str_gives;  // none: "unknown backend: <text>"
    std::optional<BackendType> reader_gives;    // none: unknown variant
  };
  using B = BackendType;
  const Case cases[] = {
      {"sandbox_exec", B::SandboxExec, std::nullopt},
      {"sandbox-exec", B::SandboxExec, std::nullopt},
      {"SANDBOX-EXEC", B::SandboxExec, std::nullopt},
      {"sandboxexec", std::nullopt, B::SandboxExec},
      {"applevf", std::nullopt, B::AppleVf},
      {"apple-vf", B::AppleVf, B::AppleVf},
      {"apple-container", B::AppleVf, B::AppleVf},
      {"Apple_Virtualization", B::AppleVirt, std::nullopt},
      {"apple-virt", B::AppleVirt, std::nullopt},
      {"wasi-p2", B::WasiP2, std::nullopt},
      {"wasi_p2", B::WasiP2, std::nullopt},
      {"Docker", B::Docker, std::nullopt},
      {"\u212avm", B::Kvm, std::nullopt},  // full lower-casing: the Kelvin sign becomes k
      {"firecracker-containerd", B::FirecrackerContainerd, B::FirecrackerContainerd},
      {" docker", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // Each text goes through both parsers on its own, so a row can expect success from one and an
  // error from the other.
  for (const auto& c : cases) {
    auto f = from_str(c.text);
    if (c.from_str_gives) {
      ASSERT_TRUE(f) << c.text;
      EXPECT_EQ(*f, *c.from_str_gives) << c.text;
    } else {
      ASSERT_FALSE(f) << c.text;
      EXPECT_EQ(f.error(), fmt::format("unknown backend: {}", c.text));
    }
    auto r = codec::read_json<BackendType>(fmt::format("\"{}\"", c.text));
    if (c.reader_gives) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.reader_gives) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only the start is compared, up to the first expected name; the rest of the list is left
      // open.
      EXPECT_TRUE(r.error().message.starts_with(fmt::format("unknown variant `{}`, expected one of `msb`", c.text)))
          << r.error().message;
    }
  }
  // Two spaces follow the colon, one from the message and one from the input, which is neither
  // trimmed nor accepted.
  EXPECT_EQ(from_str(" docker").error(), "unknown backend:  docker");
}

TEST(NetworkPolicy, WrittenAndReadExactly) {
  EXPECT_EQ(codec::to_json_text(NetworkPolicy::Isolated), "\"isolated\"");
  EXPECT_EQ(codec::read_yaml<NetworkPolicy>("shared"), NetworkPolicy::Shared);
  // Case counts in the YAML reader as well, and the error lists the full set of names.
  auto capital = codec::read_yaml<NetworkPolicy>("Shared");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message, "unknown variant `Shared`, expected one of `isolated`, `shared`");
}

}  // namespace
}  // namespace kel_ctrl::driver
