// The one error type of the vzlink wrapper, with its fixed mapping from library codes.
#pragma once

#include <cstdint>
#include <string>

namespace vzlink::error {

class AvfError {
 public:
  enum class Kind {
    InvalidArgument,
    Configuration,
    VmCreation,
    VmStart,
    VmStop,
    Disk,
    Network,
    Mount,
    Console,
    InvalidPath,
    NotImplemented,
    UnsupportedPlatform,
    MacOsRestoreImage,
    MacOsPlatform,
    MacOsAuxStorage,
    MacOsInstall,
  };

  explicit AvfError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

  // The variant for a library result code; unknown codes become VmCreation naming the code.
  static AvfError from_ffi(int32_t code, std::string message);

  Kind kind() const { return kind_; }
  // The payload: the message, or the path for InvalidPath; empty for the variants without one.
  const std::string& message() const { return message_; }
  // The display text.
  std::string to_string() const;

  bool operator==(const AvfError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace vzlink::error
