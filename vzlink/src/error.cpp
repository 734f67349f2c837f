/*
 * Translates the C library's negative return codes into error kinds, and kinds into readable text.
 * from_ffi mirrors the AVF_ERR_ values of vzlink.h, so a code added there needs a case here and,
 * with a new kind, one in to_string. The library's message is stored bare, and to_string puts the
 * kind's prefix in front only when asked.
 */
#include "error.hpp"

namespace vzlink::error {

AvfError AvfError::from_ffi(int32_t code, std::string message) {
  using K = Kind;
  switch (code) {
    case -1: return AvfError(K::InvalidArgument, std::move(message));
    case -2: return AvfError(K::Configuration, std::move(message));
    case -3: return AvfError(K::VmCreation, std::move(message));
    case -4: return AvfError(K::VmStart, std::move(message));
    case -5: return AvfError(K::VmStop, std::move(message));
    case -6: return AvfError(K::Disk, std::move(message));
    case -7: return AvfError(K::Network, std::move(message));
    case -8: return AvfError(K::Mount, std::move(message));
    case -9: return AvfError(K::Console, std::move(message));
    case -20: return AvfError(K::MacOsRestoreImage, std::move(message));
    case -21: return AvfError(K::MacOsPlatform, std::move(message));
    case -22: return AvfError(K::MacOsAuxStorage, std::move(message));
    case -23: return AvfError(K::MacOsInstall, std::move(message));
    // This kind carries no message: the library's text is dropped and to_string gives a fixed
    // phrase.
    case -99: return AvfError(K::NotImplemented);
    default:
      // An unlisted code keeps its number in the text: -50 with message "x" reads "VM creation
      // failed: unknown error (code -50): x".
      return AvfError(K::VmCreation, "unknown error (code " + std::to_string(code) + "): " + message);
  }
}

std::string AvfError::to_string() const {
  // There is no default, so the compiler can warn about a kind left out; a value that matches no
  // case falls through to the bare message.
  switch (kind_) {
    case Kind::InvalidArgument: return "invalid argument: " + message_;
    case Kind::Configuration: return "configuration error: " + message_;
    case Kind::VmCreation: return "VM creation failed: " + message_;
    case Kind::VmStart: return "VM start failed: " + message_;
    case Kind::VmStop: return "VM stop failed: " + message_;
    case Kind::Disk: return "disk error: " + message_;
    case Kind::Network: return "network error: " + message_;
    case Kind::Mount: return "mount error: " + message_;
    case Kind::Console: return "console error: " + message_;
    case Kind::InvalidPath: return "path contains invalid UTF-8: " + message_;
    case Kind::NotImplemented: return "not implemented";
    case Kind::UnsupportedPlatform: return "unsupported platform \xE2\x80\x94 vzlink requires macOS";
    case Kind::MacOsRestoreImage: return "macOS restore image error: " + message_;
    case Kind::MacOsPlatform: return "macOS platform configuration error: " + message_;
    case Kind::MacOsAuxStorage: return "macOS auxiliary storage error: " + message_;
    case Kind::MacOsInstall: return "macOS install error: " + message_;
  }
  return message_;
}

}  // namespace vzlink::error
