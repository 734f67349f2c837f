// Per-thread last error, text conversions and the error format shared by every entry.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal.hpp"
#include "vzlink.h"

namespace vzl {
namespace {

// One thread's slot: its message and the C copy last handed out.
struct Slot {
  std::optional<std::string> message;
  // Kept apart from message so that a pointer already handed out survives a later set_last_error
  // on the same thread; the next avf_last_error that finds a message overwrites it.
  std::string c_copy;
};

pthread_key_t slot_key() {
  static pthread_key_t key;
  static std::once_flag once;
  // A thread's slot goes with the thread, so short-lived callers leave nothing behind.
  std::call_once(once, [] { pthread_key_create(&key, [](void* p) { delete static_cast<Slot*>(p); }); });
  return key;
}

// Creates the calling thread's slot on first use. No lock is needed, since each thread reaches
// only its own.
Slot& slot() {
  pthread_key_t key = slot_key();
  auto* s = static_cast<Slot*>(pthread_getspecific(key));
  if (!s) {
    s = new Slot();
    pthread_setspecific(key, s);
  }
  return *s;
}

}  // namespace

void set_last_error(std::string message) { slot().message = std::move(message); }

// Returns the length without the terminator, though capacity must cover it: "abc" needs 4 and
// returns 3. When the space is too small, the buffer stays untouched and the thread's last error
// is set.
int32_t write_c_string(const std::string& text, char* buffer, int64_t capacity) {
  int64_t need = static_cast<int64_t>(text.size()) + 1;
  if (capacity < need) {
    set_last_error("buffer too small for string (need " + std::to_string(need) + ", have " +
                   std::to_string(capacity) + ")");
    return AVF_ERR_MACOS_RESTORE;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return static_cast<int32_t>(text.size());
}

std::string utf8_clean(const char* s) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t n = std::strlen(s);
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or a lead of 0xF8
    // and above.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
      // Well-formed bits can still be invalid: C0 80 decodes to 0, an overlong form, and ED A0 80
      // to the surrogate 0xD800.
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s + i, len);
      i += len;
    } else {
      out += kReplacement;
      // Skips one byte only, so a valid character right after a bad lead byte is kept; C0 80
      // therefore yields two replacements.
      ++i;
    }
  }
  return out;
}

std::string abs_path(const char* s) {
  std::string p = utf8_clean(s);
  if (!p.empty() && p[0] == '/') return p;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // Without a readable current folder the path comes back still relative.
  if (ec) return p;
  return (cwd / p).string();
}

// Doubles each comma, so "a,b" becomes "a,,b".
std::string qemu_opt_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::string Error::full() const {
  std::string s = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + what() +
                  "\" UserInfo={";
  bool first = true;
  auto add = [&](const std::string& k, const std::string& v) {
    if (!first) s += ", ";
    first = false;
    s += k + "=" + v;
  };
  add("NSLocalizedDescription", what());
  for (auto& [k, v] : info) add(k, v);
  return s + "}";
}

Error posix_error(int err, const std::string& path) {
  return Error(kPosixDomain, err, std::strerror(err), {{"NSFilePath", path}});
}

}  // namespace vzl

VZL_EXPORT const char* avf_last_error(void) {
  auto& s = vzl::slot();
  // A thread with no recorded error gets an empty string, not null.
  if (!s.message) return "";
  s.c_copy = *s.message;  // a fresh buffer each call, as callers are told
  s.c_copy.shrink_to_fit();
  return s.c_copy.c_str();
}
