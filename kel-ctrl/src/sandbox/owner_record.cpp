/*
 * Keeps a small JSON record beside each sandbox that says which process runs its VM, and answers
 * whether that process is still alive. Writing goes from owner_record_text to a durable file;
 * reading goes through read_record_file, which treats an absent file as no record and a broken one
 * as an error. The best-effort pair opens the store itself, logs its outcome and never passes a
 * failure on. A process publishes the record under its own pid, and the cleanup removes it only
 * while that pid is still in it. A separate reader loads the bootstrap registration by the same
 * file rules.
 */
#include "sandbox/owner_record.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "codec/record.hpp"
#include "persistence/durable_file.hpp"
#include "persistence/persistence_manager.hpp"

namespace kel_ctrl::sandbox {

namespace {

std::string_view kind_text(OwnerKind k) { return k == OwnerKind::Embedded ? "embedded" : "dedicated"; }

// Duplicate keys at the top level are refused; nlohmann would keep the last one silently.
std::optional<std::string> duplicate_top_level_key(std::string_view text) {
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  int depth = 0;
  nlohmann::json::parser_callback_t cb = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    depth = d;
    // Keys of the outermost object are reported at depth 1, those of nested objects deeper, so
    // {"a":1,"b":{"a":2}} passes and {"a":1,"a":2} yields "a". Only the first repeated key is
    // remembered.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second && !duplicate) duplicate = parsed.get<std::string>();
    }
    return true;
  };
  // The false turns exceptions off. parse_owner_record has parsed the same text before, so this
  // second pass serves the callback alone.
  auto ignored = nlohmann::json::parse(text, cb, false);
  (void)ignored;
  return duplicate;
}

// An unsigned number that fits T; a negative or larger one is refused, never narrowed (a
// started_at of -1 would otherwise pass every "not after" check).
template <class T>
std::expected<T, std::string> unsigned_field(const nlohmann::json& v, std::string_view key, std::string_view type) {
  // The parser stores integers without a minus sign as unsigned, so 22 comes in here and -1 does
  // not. This test must come before is_number_integer, which is true for both.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // For a 16-bit port 65535 passes, while 70000 is refused with its value in the message.
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {} for `{}`", n, type, key));
  }
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {} for `{}`", v.get<std::int64_t>(), type, key));
  }
  // Strings, null, booleans and fractions end here, and so does 22.0, which JSON parsing stores as
  // a floating-point number.
  return std::unexpected(fmt::format("invalid type for `{}`", key));
}

}  // namespace
}  // namespace kel_ctrl::sandbox

namespace kel_ctrl::codec {
template <>
struct Codec<kel_ctrl::sandbox::BootstrapRegistration> {
  static constexpr std::string_view expected = "struct BootstrapRegistration";
  static Decoded<kel_ctrl::sandbox::BootstrapRegistration> read(const Node& n, Context& c) {
    using R = kel_ctrl::sandbox::BootstrapRegistration;
    // Built on the first read and reused by later ones. It ties the JSON names to the members, so
    // renaming a key here changes the file format.
    static const auto spec = record<R>("BootstrapRegistration", field("token", &R::token), field("port", &R::port));
    return read_record(spec, n, c);
  }
};
}  // namespace kel_ctrl::codec

namespace kel_ctrl::sandbox {
namespace {

// A per-sandbox JSON file: none when absent; PersistenceError "read {path}: {e}" or
// "parse {path}: {e}" with the parser's message.
template <class T, class Parse>
Result<std::optional<T>> read_record_file(const std::filesystem::path& path, Parse parse) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved at once, before another library call can overwrite it. Only ENOENT means "no
    // record"; a permission error, for example, is reported, so a caller cannot mistake an
    // unreadable file for a missing one.
    int err = errno;
    if (err == ENOENT) return std::optional<T>();
    return std::unexpected(
        AppError::persistence_error(fmt::format("read {}: {}", path.string(), std::generic_category().message(err))));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = parse(text.str());
  if (!parsed) return std::unexpected(AppError::persistence_error(fmt::format("parse {}: {}", path.string(), parsed.error())));
  return std::optional<T>(std::move(*parsed));
}

}  // namespace

std::filesystem::path owner_json_path(const std::filesystem::path& sandboxes_dir, std::string_view sandbox_id) {
  // The id is joined unchecked; the functions that touch the file test it with is_valid_sandbox_id
  // first.
  return sandboxes_dir / std::string(sandbox_id) / "owner.json";
}

std::string owner_record_text(const OwnerRecord& r) {
  // The ordered type keeps the keys in the order they are assigned; the plain one would sort them.
  nlohmann::ordered_json j;
  j["sandbox_id"] = r.sandbox_id;
  j["owner_pid"] = r.owner_pid;
  // An unknown address is written as null, which parse_owner_record reads back as none.
  j["guest_ip"] = r.guest_ip ? nlohmann::ordered_json(*r.guest_ip) : nlohmann::ordered_json(nullptr);
  j["ssh_port"] = r.ssh_port;
  j["started_at"] = r.started_at;
  j["owner_kind"] = kind_text(r.owner_kind);
  // Indents by two spaces. Invalid UTF-8 in a string is replaced, where the default handler would
  // throw out of this function.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<OwnerRecord, std::string> parse_owner_record(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected struct OwnerRecord"));
  // Runs after the first parse has succeeded, so broken JSON is reported with the parser's own
  // message.
  if (auto dup = duplicate_top_level_key(text)) return std::unexpected(fmt::format("duplicate field `{}`", *dup));
  OwnerRecord r;
  try {
    // Only these keys are required. The others keep the struct's initial values when absent, and
    // unknown keys are ignored.
    for (const char* key : {"sandbox_id", "owner_pid", "started_at"}) {
      if (!j.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    }
    r.sandbox_id = j.at("sandbox_id").get<std::string>();
    auto pid = unsigned_field<std::uint32_t>(j.at("owner_pid"), "owner_pid", "u32");
    if (!pid) return std::unexpected(std::move(pid).error());
    r.owner_pid = *pid;
    auto started = unsigned_field<std::uint64_t>(j.at("started_at"), "started_at", "u64");
    if (!started) return std::unexpected(std::move(started).error());
    r.started_at = *started;
    // Null and absent both mean that no address is known. Any other value that is not a string
    // makes get throw, which the handler below turns into an error text.
    if (auto it = j.find("guest_ip"); it != j.end() && !it->is_null()) {
      auto ip = it->get<std::string>();
      boost::system::error_code ec;
      // Parsed only to check the syntax, IPv4 or IPv6; the record keeps the text as it was
      // written.
      boost::asio::ip::make_address(ip, ec);
      if (ec) return std::unexpected(fmt::format("invalid IP address syntax: {}", ip));
      r.guest_ip = ip;
    }
    if (auto it = j.find("ssh_port"); it != j.end()) {
      // Unlike guest_ip, a null is refused here, since the field is not optional once its key is
      // present.
      auto port = unsigned_field<std::uint16_t>(*it, "ssh_port", "u16");
      if (!port) return std::unexpected(std::move(port).error());
      r.ssh_port = *port;
    }
    if (auto it = j.find("owner_kind"); it != j.end()) {
      auto kind = it->get<std::string>();
      if (kind == "embedded") {
        r.owner_kind = OwnerKind::Embedded;
      } else if (kind != "dedicated") {
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected `dedicated` or `embedded`", kind));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return r;
}

Result<std::optional<OwnerRecord>> read_owner_json(const std::filesystem::path& sandboxes_dir,
                                                   std::string_view sandbox_id) {
  // An id that is not one path component names no sandbox, and so no file.
  if (!persistence::is_valid_sandbox_id(sandbox_id)) return std::optional<OwnerRecord>();
  return read_record_file<OwnerRecord>(owner_json_path(sandboxes_dir, sandbox_id), parse_owner_record);
}

Result<void> write_owner_json(const std::filesystem::path& sandboxes_dir, const OwnerRecord& record) {
  auto path = owner_json_path(sandboxes_dir, record.sandbox_id);
  // Checked before any directory is created, so an id such as "a/b" cannot make one elsewhere.
  // Reading and removing treat such an id as having no record, but a write must report it.
  if (!persistence::is_valid_sandbox_id(record.sandbox_id)) {
    return std::unexpected(AppError::persistence_error(fmt::format("create {}: invalid sandbox id", path.parent_path().string())));
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(AppError::persistence_error(fmt::format("create {}: {}", path.parent_path().string(), ec.message())));
  // A unique temporary name per writer, so processes writing the same record never share one.
  if (auto w = persistence::write_file_durably(path, owner_record_text(record)); !w) {
    return std::unexpected(AppError::persistence_error(fmt::format("write {}: {}", path.string(), w.error().message())));
  }
  return {};
}

Result<void> remove_owner_json(const std::filesystem::path& sandboxes_dir, std::string_view sandbox_id) {
  // An invalid id has no file, so removal counts as done, just as it does for a file that is
  // already gone.
  if (!persistence::is_valid_sandbox_id(sandbox_id)) return {};
  auto path = owner_json_path(sandboxes_dir, sandbox_id);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(AppError::persistence_error(fmt::format("unlink {}: {}", path.string(), ec.message())));
  }
  return {};
}

Result<std::optional<BootstrapRegistration>> read_bootstrap_registration(const std::filesystem::path& sandboxes_dir,
                                                                         std::string_view sandbox_id) {
  if (!persistence::is_valid_sandbox_id(sandbox_id)) return std::optional<BootstrapRegistration>();
  return read_record_file<BootstrapRegistration>(
      sandboxes_dir / std::string(sandbox_id) / "bootstrap-registration.json",
      [](std::string_view text) -> std::expected<BootstrapRegistration, std::string> {
        auto parsed = codec::read_json<BootstrapRegistration>(text);
        if (!parsed) return std::unexpected(parsed.error().message_with_position());
        return std::move(*parsed);
      });
}

void publish_owner_json_best_effort(std::string_view sandbox_id, const std::optional<std::string>& guest_ip,
                                    std::uint16_t ssh_port) {
  auto store = persistence::PersistenceManager::create();
  if (!store) {
    spdlog::warn(
        "apple_virt: {} could not open persistence to publish owner.json (cross-process reattach will not be detected): {}",
        sandbox_id, store.error().message());
    return;
  }
  // The record names the calling process as owner, so this must run in the process that holds the
  // VM. With another pid in it, the later cleanup would skip the file.
  OwnerRecord record{.sandbox_id = std::string(sandbox_id),
                     .owner_pid = static_cast<std::uint32_t>(::getpid()),
                     .guest_ip = guest_ip,
                     .ssh_port = ssh_port,
                     .started_at = now_secs(),
                     .owner_kind = OwnerKind::Embedded};
  if (auto w = write_owner_json(store->sandboxes_dir(), record); !w) {
    spdlog::warn("apple_virt: {} failed to publish owner.json: {}", sandbox_id, w.error().message());
    return;
  }
  spdlog::info("apple_virt: {} published owner.json (pid={}, guest_ip={})", sandbox_id, record.owner_pid,
               guest_ip ? fmt::format("Some({})", *guest_ip) : std::string("None"));
}

void remove_owner_json_best_effort(std::string_view sandbox_id) {
  auto store = persistence::PersistenceManager::create();
  // Without a store there is no record to reach, and the cleanup ends without a log line.
  if (!store) return;
  auto record = read_owner_json(store->sandboxes_dir(), sandbox_id);
  if (!record) {
    spdlog::warn("apple_virt: {} could not read owner.json during cleanup: {}", sandbox_id, record.error().message());
    return;
  }
  if (!*record) return;
  const auto own = static_cast<std::uint32_t>(::getpid());
  // Another process may have published its own record for this sandbox in the meantime. Deleting
  // that one would hide a VM that is running there.
  if ((*record)->owner_pid != own) {
    spdlog::debug("apple_virt: {} skipping owner.json removal (registered owner pid={} != our pid={})", sandbox_id,
                  (*record)->owner_pid, own);
    return;
  }
  if (auto r = remove_owner_json(store->sandboxes_dir(), sandbox_id); !r) {
    spdlog::warn("apple_virt: {} failed to remove owner.json: {}", sandbox_id, r.error().message());
  }
}

bool owned_by_other_live_process(const OwnerRecord& record) {
  // A pid beyond the signed range turns negative, 4294967295 into -1 for instance, and pid_alive
  // answers false for it. Our own pid is excluded, since a record of ours is not another owner.
  const auto pid = static_cast<pid_t>(record.owner_pid);
  return pid != ::getpid() && pid_alive(pid);
}

bool pid_alive(pid_t pid) {
  // Zero and negative values must not reach kill, where they stand for process groups, or for
  // every process in the case of -1.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks that the process exists and may be signalled.
  if (::kill(pid, 0) == 0) return true;
  int err = errno;
  if (err == ESRCH) return false;
  spdlog::debug("pid_alive({}): kill(0) errno={}", pid, err);
  // Errors other than ESRCH count as alive. EPERM, for example, means the process exists but
  // belongs to another user.
  return true;
}

std::uint64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; the cast to unsigned would otherwise produce a huge time.
  // Fractions are cut off, so 1.9 seconds become 1.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace kel_ctrl::sandbox
