#pragma once
// Creates that a crash cut short. The back end's sandbox (a container, a VM's disks) exists before
// its record is written, so a daemon killed in between leaves an object that no record owns and
// that no listing or lookup ever finds again. Each create therefore leaves a marker naming its
// process while it runs; a later daemon removes what a dead creator's marker names.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "driver/backend_type.hpp"

namespace kel_ctrl::sandbox {

class SandboxManager;

// <sandboxes dir>/.creating: one file per create in progress, named by the sandbox id.
std::filesystem::path creating_markers_dir(const std::filesystem::path& sandboxes_dir);

struct CreateMarkerFields {
  driver::BackendType backend_type = driver::BackendType::AppleVf;
  pid_t pid = 0;
  std::uint64_t started_at = 0;  // Unix seconds when the create began (after its process started)
  bool operator==(const CreateMarkerFields&) const = default;
};

std::string create_marker_text(const CreateMarkerFields& fields);
// None for a text that is not a marker's.
std::optional<CreateMarkerFields> parse_create_marker(std::string_view text);

// Written when a create begins; removed when the create ends, however it ends in this process.
// A marker that cannot be written is logged: the create goes on without it.
class CreateMarker {
 public:
  CreateMarker(const std::filesystem::path& sandboxes_dir, const std::string& sandbox_id, driver::BackendType kind);
  ~CreateMarker();
  CreateMarker(const CreateMarker&) = delete;
  CreateMarker& operator=(const CreateMarker&) = delete;

 private:
  std::optional<std::filesystem::path> path_;
};

// How long after a dead creator's create began its marker is kept, each sweep removing again.
inline constexpr std::chrono::seconds kLateCreateWindow{180};

// What the sweep did, for the log and the tests.
struct SweepCounts {
  int removed = 0;  // objects of dead creators' sandboxes taken away
  int kept = 0;     // markers of creates still running in a live process
  bool operator==(const SweepCounts&) const = default;
};

// For every marker whose creator is gone: when no record was written for its id, removes the back
// end's object of that id (a container; a VM died with its process) and the sandbox folder the
// create began; then the marker, once the create is older than kLateCreateWindow. A record on
// disk owns whatever runs under its id and is left alone. Runs at start-up and on every cleanup
// pass.
boost::asio::awaitable<SweepCounts> sweep_interrupted_creates(SandboxManager& manager);

}  // namespace kel_ctrl::sandbox
