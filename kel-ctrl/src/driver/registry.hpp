#pragma once
// The back ends this process offers, one per kind, limited by KEL_BACKENDS. Built once with the
// sandbox manager and immutable afterwards, so lookups take no lock.
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "driver/backend_type.hpp"
#include "driver/driver.hpp"
#include "result.hpp"

namespace kel_ctrl::driver {

using BackendSet = std::set<BackendType>;

// The kinds KEL_BACKENDS allows: absent when the variable is unset (everything allowed).
// `value` is the variable's content; unknown names are logged and skipped.
std::optional<BackendSet> allowed_backends_from_value(std::optional<std::string_view> value);
std::optional<BackendSet> allowed_backends_from_env();

// Builds the back end of one kind; null for kinds with no back end here.
std::unique_ptr<VmBackend> make_backend(BackendType kind);

class BackendRegistry {
 public:
  // Reads KEL_BACKENDS. Never fails; the result type lets callers treat failure as fatal.
  static Result<BackendRegistry> create();
  // The same with an explicit allowed set (absent: all).
  static BackendRegistry with_allowed(std::optional<BackendSet> allowed);
  // Exactly these back ends (tests inject back ends of their own).
  static BackendRegistry with_backends(std::vector<std::unique_ptr<VmBackend>> backends);

  // The back end of `kind`; InternalError "Backend {debug name} not available on this platform".
  Result<const VmBackend*> get_backend(BackendType kind) const;
  bool is_available(BackendType kind) const;

 private:
  std::unordered_map<BackendType, std::shared_ptr<const VmBackend>> backends_;
};

}  // namespace kel_ctrl::driver
