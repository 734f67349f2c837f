/*
 * Converts a sandbox between its live record and its stored one, and works out when it expires.
 * Both directions share copy_shared_fields and then handle by hand what differs: the TTL type,
 * port mappings kept as text, and the instants. Monotonic instants mean nothing to a later boot,
 * so to_persisted leaves them out and to_meta sets them anew from `now`. create and to_meta both
 * get the expiry from compute_expires_at, so the zero and overflow rules live in one place.
 */
#include "models/sandbox.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "codec/record.hpp"

namespace kel_ctrl::models {
namespace {

// Decimal 0..65535 with an optional leading `+` and nothing else.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // from_chars takes no `+`, so one is removed by hand; the digit test then refuses "++80" and a
  // lone "+". "70000" fails as out of range, and "80x" because parsing stops before the end.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields both records hold in the same form.
template <class From, class To>
void copy_shared_fields(const From& f, To& t) {
  // A field added to both structs in the same form must be added here too, or it silently falls
  // back to its default in both directions. Fields that differ in form or exist on one side only
  // are left to the callers.
  t.id = f.id;
  t.name = f.name;
  t.slug = f.slug;
  t.sandbox_type = f.sandbox_type;
  t.image = f.image;
  t.resolved_image = f.resolved_image;
  t.mounts = f.mounts;
  t.start_command = f.start_command;
  t.backend_type = f.backend_type;
  t.shell_workdir = f.shell_workdir;
  t.open_ports = f.open_ports;
  t.disk_size_gb = f.disk_size_gb;
  t.working_directory = f.working_directory;
  t.cpus = f.cpus;
  t.memory = f.memory;
  t.cpu_quota = f.cpu_quota;
  t.env_vars = f.env_vars;
  t.setup_hooks = f.setup_hooks;
  t.has_checkpoint = f.has_checkpoint;
  t.network_policy = f.network_policy;
  t.project_snapshot = f.project_snapshot;
  t.remotely_accessible = f.remotely_accessible;
  t.show_display = f.show_display;
  t.macos_guest_user = f.macos_guest_user;
  t.created_at = f.created_at;
}

using codec::field;
using P = PersistedSandbox;

// Key order, left-out keys (skip_if_*) and null-written keys (the rest of the optionals) are
// the stored format: change them only together with every reader of old files.
const auto& persisted_spec() {
  // Skipping a key on write needs a reader that accepts its absence: an empty `port_specs` writes
  // no key, and or_default turns the missing key back into an empty list.
  static const auto spec = codec::record<P>(
      "PersistedSandbox", field("id", &P::id), field("name", &P::name), field("slug", &P::slug),
      field("sandbox_type", &P::sandbox_type), field("image", &P::image),
      field("resolved_image", &P::resolved_image).skip_if_none(), field("mounts", &P::mounts),
      field("ttl_seconds", &P::ttl_seconds), field("created_at", &P::created_at),
      field("link_config", &P::link_config), field("micro_id", &P::micro_id),
      field("start_command", &P::start_command),
      field("backend_type", &P::backend_type).or_value(driver::BackendType::AppleVf),
      field("shell_workdir", &P::shell_workdir), field("open_ports", &P::open_ports).or_default(),
      field("port_specs", &P::port_specs).or_default().skip_if_empty(),
      field("disk_size_gb", &P::disk_size_gb),
      field("working_directory", &P::working_directory).skip_if_none(),
      field("cpus", &P::cpus).skip_if_none(), field("memory", &P::memory).skip_if_none(),
      field("cpu_quota", &P::cpu_quota).skip_if_none(), field("env_vars", &P::env_vars).or_default(),
      field("setup_hooks", &P::setup_hooks).or_default(), field("has_checkpoint", &P::has_checkpoint).or_default(),
      field("guest_ip", &P::guest_ip).skip_if_none(),
      field("network_policy", &P::network_policy).or_value(driver::NetworkPolicy::Isolated),
      field("project_snapshot", &P::project_snapshot).skip_if_none(),
      field("remotely_accessible", &P::remotely_accessible).or_default(),
      field("show_display", &P::show_display).or_default(), field("macos_guest_user", &P::macos_guest_user));
  return spec;
}

}  // namespace

MonoTime compute_expires_at(MonoTime start, Ttl ttl) {
  using std::chrono::seconds;
  const std::uint64_t secs = ttl.count() == 0 ? static_cast<std::uint64_t>(kNoExpiryTtl.count()) : ttl.count();
  // The room left on the clock, measured before adding so that the sum cannot overflow. A negative
  // start counts as zero, because subtracting it from the maximum would itself overflow.
  const auto headroom =
      MonoTime::duration::max() - std::max(start.time_since_epoch(), MonoTime::duration::zero());
  // Rounded down, so 5.9 seconds of room admit a TTL of 5 but not 6.
  const auto headroom_secs = static_cast<std::uint64_t>(std::chrono::floor<seconds>(headroom).count());
  if (secs > headroom_secs) return MonoTime::max();
  return start + seconds(static_cast<seconds::rep>(secs));
}

std::string port_spec_text(const PortMapping& m) {
  if (m.host == 0) return fmt::format("{}", m.container);
  return fmt::format("{}:{}", m.host, m.container);
}

std::optional<PortMapping> parse_port_spec(std::string_view text) {
  PortMapping m;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view guest = text.substr(colon + 1);
    if (guest.empty()) return std::nullopt;
    // A host part that does not parse becomes 0, meaning no fixed port: ":80" gives host 0,
    // container 80. The guest part is strict, so "8080:" gives nothing.
    m.host = parse_port(text.substr(0, colon)).value_or(0);
    auto g = parse_port(guest);
    if (!g) return std::nullopt;
    m.container = *g;
  } else {
    auto g = parse_port(text);
    if (!g) return std::nullopt;
    m.container = *g;
  }
  if (m.container == 0) return std::nullopt;
  return m;
}

Clocks Clocks::now() {
  Clocks c;
  c.mono = std::chrono::steady_clock::now();
  c.wall = std::chrono::system_clock::now();
  return c;
}

SandboxMeta SandboxMeta::create(std::string id, std::string name, std::string slug, SandboxType sandbox_type,
                                std::string image, std::vector<MountConfig> mounts, std::uint64_t ttl_seconds,
                                std::optional<std::string> start_command, driver::BackendType backend_type,
                                std::optional<std::string> shell_workdir,
                                std::optional<std::string> working_directory, Clocks clocks) {
  SandboxMeta m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.slug = std::move(slug);
  m.sandbox_type = sandbox_type;
  m.image = std::move(image);
  m.created_instant = clocks.mono;
  m.created_at = clocks.wall;
  m.mounts = std::move(mounts);
  m.ttl = Ttl(ttl_seconds);
  m.expires_at = compute_expires_at(clocks.mono, m.ttl);
  m.start_command = std::move(start_command);
  m.backend_type = backend_type;
  m.shell_workdir = std::move(shell_workdir);
  m.working_directory = std::move(working_directory);
  return m;
}

PersistedSandbox SandboxMeta::to_persisted(std::optional<LinkConfig> link_config,
                                           std::optional<std::string> micro_id) const {
  PersistedSandbox p;
  copy_shared_fields(*this, p);
  // The full TTL is stored, not the time left.
  p.ttl_seconds = ttl.count();
  p.link_config = std::move(link_config);
  p.micro_id = std::move(micro_id);
  p.port_specs.reserve(port_specs.size());
  for (const auto& m : port_specs) p.port_specs.push_back(port_spec_text(m));
  return p;
}

SandboxMeta PersistedSandbox::to_meta(MonoTime now) const {
  SandboxMeta m;
  copy_shared_fields(*this, m);
  m.created_instant = now;
  m.ttl = Ttl(ttl_seconds);
  // The TTL starts over: a stored 3600 expires 3600 seconds after `now`, however old `created_at`
  // is.
  m.expires_at = compute_expires_at(now, m.ttl);
  // Texts that do not parse are dropped without failing the load, so the list may come back
  // shorter.
  for (const auto& text : port_specs)
    if (auto pm = parse_port_spec(text)) m.port_specs.push_back(*pm);
  return m;
}

}  // namespace kel_ctrl::models

KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::PersistedSandbox, kel_ctrl::models::persisted_spec())
