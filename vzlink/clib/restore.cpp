// Restore images on Linux: a tar whose first entry is manifest.json and whose second is the
// payload, a raw disk image. The manifest:
//   {"format": "vzlink-restore/1", "build": "...", "version": {"major": M, "minor": m, "patch": p},
//    "configurations": [{"hardware_model": "<base64>", "minimum_cpus": n, "minimum_memory_bytes": n}],
//    "payload": {"name": "disk.img", "size": n, "sha256": "<hex>"}}
// The latest image comes from a JSON catalogue at VZLINK_RESTORE_CATALOG_URL:
//   {"format": "vzlink-restore-catalog/1",
//    "images": [{"url": "...", "build": "...", "version": {...}, "hardware_model": "<base64>"}]}
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "vzlink.h"

namespace vzl {
namespace {

using json = nlohmann::json;

constexpr const char* kManifestName = "manifest.json";
constexpr const char* kManifestFormat = "vzlink-restore/1";
constexpr const char* kCatalogFormat = "vzlink-restore-catalog/1";
// The size limits are applied to untrusted input before it is buffered or walked, which bounds
// memory and work per image or catalogue.
constexpr size_t kMaxManifest = 64 * 1024;
constexpr size_t kMaxCatalog = 1024 * 1024;
constexpr size_t kMaxConfigurations = 16;
constexpr size_t kMaxCatalogImages = 1024;
constexpr size_t kMaxText = 128;
constexpr size_t kChunk = 1 << 20;
// Must stay a long: curl_easy_setopt is variadic and reads its numeric options as long.
constexpr long kCatalogTimeoutSeconds = 30;

Error bad(const std::string& text) { return Error(kLibDomain, AVF_ERR_MACOS_RESTORE, text); }

// The defaulted comparison goes field by field in declaration order, so 14.10.0 ranks above
// 14.9.5. Reordering the fields would change which catalogue image counts as latest.
struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// One entry of the manifest's configurations. hardware_model holds the decoded bytes, which are
// not checked as a model until first_supported parses them.
struct Requirements {
  std::vector<uint8_t> hardware_model;
  uint32_t min_cpus = 0;
  uint64_t min_memory = 0;
};

struct Payload {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct Manifest {
  std::string build;
  Version version;
  std::vector<Requirements> configurations;
  Payload payload;
};

// Outside JSON: a duplicate key anywhere is refused rather than silently taking the last one.
json parse_strict(const std::string& text, const char* what) {
  // A stack with one key set per open object, so a repeated key is a duplicate only within the
  // same object: {"a": {"a": 1}} passes and {"a": 1, "a": 2} does not.
  std::vector<std::set<std::string>> keys;
  bool dup = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) keys.emplace_back();
    else if (ev == json::parse_event_t::object_end) keys.pop_back();
    else if (ev == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      dup = true;
    return true;
  };
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value and
  // can be reported as this library's own error. The duplicate flag is tested after it, since it
  // means something only for a document that parsed.
  json j = json::parse(text, cb, false);
  if (j.is_discarded()) throw bad(std::string(what) + " is not valid JSON");
  if (dup) throw bad(std::string(what) + " has a duplicate key");
  if (!j.is_object()) throw bad(std::string(what) + " is not a JSON object");
  return j;
}

// Refuses fields it does not know, so adding a field to either format also means adding it to the
// allowed list at the call.
void only_keys(const json& o, std::initializer_list<const char*> allowed, const std::string& where) {
  for (auto& [k, v] : o.items()) {
    bool ok = false;
    for (auto* a : allowed) ok = ok || k == a;
    if (!ok) throw bad(where + ": unknown field `" + k + "`");
  }
}

// The result refers into o, so it must not outlive the parsed document.
const json& field(const json& o, const char* name, const std::string& where) {
  auto it = o.find(name);
  if (it == o.end()) throw bad(where + ": missing field `" + name + "`");
  return *it;
}

// Accepts only values the parser stored as unsigned integers: -1, 1.0 and numbers beyond 64 bits
// are refused. Callers pass a max that fits the type they cast to, so their narrowing loses
// nothing.
uint64_t number(const json& o, const char* name, const std::string& where, uint64_t max) {
  const json& v = field(o, name, where);
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
    throw bad(where + ": `" + name + "` must be a whole number up to " + std::to_string(max));
  return v.get<uint64_t>();
}

// Limits strings to 1 to 128 bytes of printable ASCII, so they can go into error messages and out
// through the C interface with no control characters or embedded NULs.
std::string text(const json& o, const char* name, const std::string& where) {
  const json& v = field(o, name, where);
  if (!v.is_string()) throw bad(where + ": `" + name + "` must be a string");
  std::string s = v.get<std::string>();
  if (s.empty() || s.size() > kMaxText) throw bad(where + ": `" + name + "` must be 1 to 128 bytes");
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) throw bad(where + ": `" + name + "` must be printable ASCII");
  return s;
}

// Strict decoder: no whitespace, no missing padding, no URL alphabet, and empty input is an error.
// Each group of four characters makes a 24-bit number: "QUJD" gives 16, 20, 9, 3, which is
// 0x414243 and so three bytes. "QQ==" gives 0x410000 with two pads, so only 0x41 is kept.
std::optional<std::vector<uint8_t>> base64_decode(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding counts only in the last two places of the final group; anywhere else '=' falls
      // through to val and is refused.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      // Once padding has begun, only more padding may follow, so "QQ=A" is refused.
      if (pad) return std::nullopt;
      v[k] = val(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

// The 512-character limit caps the decoded size at 384 bytes, well above the 108 a valid model can
// need. Only the base64 is checked here; whether the bytes form a model is left to the caller.
std::vector<uint8_t> hardware_model_field(const json& o, const std::string& where) {
  const json& v = field(o, "hardware_model", where);
  auto bytes = v.is_string() && v.get<std::string>().size() <= 512 ? base64_decode(v.get<std::string>())
                                                                  : std::nullopt;
  if (!bytes) throw bad(where + ": `hardware_model` must be base64");
  return *bytes;
}

Version version_field(const json& o, const std::string& where) {
  const json& v = field(o, "version", where);
  std::string w = where + ".version";
  if (!v.is_object()) throw bad(w + " must be an object");
  only_keys(v, {"major", "minor", "patch"}, w);
  return {static_cast<uint32_t>(number(v, "major", w, UINT32_MAX)), static_cast<uint32_t>(number(v, "minor", w, UINT32_MAX)),
          static_cast<uint32_t>(number(v, "patch", w, UINT32_MAX))};
}

// Checks the whole document before returning, so code that holds a Manifest can rely on its
// limits: 1 to 16 configurations, a payload name that is one path component, and a 64-digit
// lower-case digest. Any violation throws with the path of the field at fault.
Manifest parse_manifest(const std::string& body) {
  json j = parse_strict(body, "manifest");
  const std::string w = "manifest";
  only_keys(j, {"format", "build", "version", "configurations", "payload"}, w);
  if (text(j, "format", w) != kManifestFormat) throw bad("manifest: unsupported format");
  Manifest m;
  m.build = text(j, "build", w);
  m.version = version_field(j, w);
  const json& cs = field(j, "configurations", w);
  if (!cs.is_array() || cs.empty() || cs.size() > kMaxConfigurations)
    throw bad("manifest: `configurations` must be a list of 1 to 16 entries");
  for (size_t i = 0; i < cs.size(); ++i) {
    std::string cw = "manifest.configurations[" + std::to_string(i) + "]";
    if (!cs[i].is_object()) throw bad(cw + " must be an object");
    only_keys(cs[i], {"hardware_model", "minimum_cpus", "minimum_memory_bytes"}, cw);
    Requirements r;
    r.hardware_model = hardware_model_field(cs[i], cw);
    r.min_cpus = static_cast<uint32_t>(number(cs[i], "minimum_cpus", cw, 4096));
    r.min_memory = number(cs[i], "minimum_memory_bytes", cw, UINT64_MAX);
    m.configurations.push_back(std::move(r));
  }
  const json& p = field(j, "payload", w);
  const std::string pw = "manifest.payload";
  if (!p.is_object()) throw bad(pw + " must be an object");
  only_keys(p, {"name", "size", "sha256"}, pw);
  m.payload.name = text(p, "name", pw);
  // The name must be a plain file name, and not the manifest's own, so that the two tar entries
  // cannot be confused.
  if (m.payload.name.find('/') != std::string::npos || m.payload.name == "." || m.payload.name == ".." ||
      m.payload.name == kManifestName)
    throw bad(pw + ": `name` must be one file name");
  m.payload.size = number(p, "size", pw, UINT64_MAX);
  m.payload.sha256 = text(p, "sha256", pw);
  bool hex = m.payload.sha256.size() == 64;
  for (char& c : m.payload.sha256) {
    // Lower-cased because install_payload compares this string directly with the output of hex(),
    // which uses lower-case digits.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  }
  if (!hex) throw bad(pw + ": `sha256` must be 64 hexadecimal digits");
  return m;
}

// A tar read from its first entry: the manifest, checked; the archive is left at the payload.
struct ImageReader {
  // owner must be declared before a, which is initialised from it. Because it is a complete member
  // by the time the constructor body runs, a throw from there still frees the archive.
  std::unique_ptr<archive, int (*)(archive*)> owner{archive_read_new(), archive_read_free};
  archive* a = owner.get();
  Manifest manifest;

  explicit ImageReader(const std::string& path) {
    // Only the tar format is enabled and no decompression filter, so a compressed tar is not
    // accepted as an image.
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) throw bad(archive_error_string(a));
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r != ARCHIVE_OK) throw bad(archive_error_string(a) ? archive_error_string(a) : "not a restore image");
    if (std::strcmp(archive_entry_pathname(e), kManifestName) != 0 || archive_entry_filetype(e) != AE_IFREG)
      throw bad("the first entry is not manifest.json");
    // The size comes from the tar header, so it is checked before it is used to allocate the
    // buffer below.
    if (archive_entry_size(e) <= 0 || static_cast<uint64_t>(archive_entry_size(e)) > kMaxManifest)
      throw bad("manifest.json is empty or larger than 64 KiB");
    std::string body(static_cast<size_t>(archive_entry_size(e)), '\0');
    // A short read means that the file ends before the size its header promised; a negative result
    // fails the same comparison.
    if (archive_read_data(a, body.data(), body.size()) != static_cast<la_ssize_t>(body.size()))
      throw bad("manifest.json is truncated");
    manifest = parse_manifest(body);
  }
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // The payload entry, next after the manifest, of the manifest's name and size.
  void open_payload() {
    archive_entry* e = nullptr;
    if (archive_read_next_header(a, &e) != ARCHIVE_OK) throw bad("the payload entry is missing");
    if (manifest.payload.name != archive_entry_pathname(e) || archive_entry_filetype(e) != AE_IFREG)
      throw bad("the second entry is not the payload " + manifest.payload.name);
    if (archive_entry_size(e) < 0 || static_cast<uint64_t>(archive_entry_size(e)) != manifest.payload.size)
      throw bad("the payload's size is not the manifest's");
  }
  // Reads from the current entry: 0 marks its end and a negative value an error. It yields payload
  // bytes only after open_payload has moved past the manifest.
  la_ssize_t read(char* buf, size_t n) { return archive_read_data(a, buf, n); }
};

// The object behind the C handle. Both members are const, so the getters read them without a lock.
// It holds no open file: the image is opened again at install time.
class RestoreImage : public RefCounted {
 public:
  RestoreImage(Manifest m, Requirements r) : manifest(std::move(m)), requirements(std::move(r)) {}
  const Manifest manifest;
  const Requirements requirements;
};

// Manifest order is the order of preference: the first usable entry wins, even if a later one
// would also fit. An entry whose bytes do not parse as a model is skipped, not treated as an
// error.
std::optional<Requirements> first_supported(const std::vector<Requirements>& cs) {
  for (auto& c : cs) {
    auto m = parse_hardware_model(c.hardware_model);
    if (m && hardware_model_supported(*m)) return c;
  }
  return std::nullopt;
}

// Progress reports on a thread of their own, in order; drained before the install returns.
class ProgressReporter {
 public:
  ProgressReporter(void (*cb)(void*, double), void* user) : cb_(cb), user_(user), thread_([this] { run(); }) {}
  ~ProgressReporter() {
    {
      // The flag is set under the mutex so that the worker cannot miss it between testing its
      // condition and going to sleep.
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Only queues the value and returns, so a slow callback does not hold up the copy that reports
  // to it.
  void report(double f) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(f);
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
      // An empty queue after the wait means that closing_ is set. Testing the queue and not the
      // flag is what delivers reports still waiting when the destructor runs.
      if (queue_.empty()) return;
      double f = queue_.front();
      queue_.pop_front();
      // The lock is released during the callback, so report() can go on adding values while user
      // code runs.
      lk.unlock();
      cb_(user_, f);
      lk.lock();
    }
  }
  void (*cb_)(void*, double);
  void* user_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<double> queue_;
  bool closing_ = false;
  // Must stay the last member: members are initialised in declaration order, and the thread starts
  // using the mutex, condition and queue as soon as it is constructed.
  std::thread thread_;
};

// Writes the high four bits first, so 0x4f becomes "4f".
std::string hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// Writes the payload beside target and renames it over target only once its size and digest
// are the manifest's: a failure leaves the target as it was.
void install_payload(ImageReader& img, const std::string& target, ProgressReporter* progress) {
  img.open_payload();
  const Payload& p = img.manifest.payload;
  // Placed beside the target so that the final rename stays within one file system and replaces
  // the disk in one step.
  std::string tmpl = target + ".install-XXXXXX";
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back('\0');
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw posix_error(errno, target);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(kChunk);
  uint64_t written = 0;
  try {
    while (true) {
      la_ssize_t n = img.read(buf.data(), buf.size());
      if (n < 0) throw bad(archive_error_string(img.a) ? archive_error_string(img.a) : "payload read failed");
      if (n == 0) break;
      // The digest is computed over the bytes as they leave the archive, in the same pass as the
      // copy, so the payload is read only once.
      EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
      // write may accept fewer bytes than asked, so the loop advances by what was taken and
      // retries when a signal interrupts it.
      for (la_ssize_t off = 0; off < n;) {
        ssize_t w = write(fd, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          throw posix_error(errno, tmp.data());
        }
        off += w;
      }
      written += static_cast<uint64_t>(n);
      // The fraction counts bytes handed to the file, not bytes synced: with a 4 MiB payload and 1
      // MiB reads it reports 0.25, 0.5, 0.75 and 1.0. A report of 1.0 comes before the digest
      // check and the rename, so it does not mean success. The size test avoids dividing by zero.
      if (progress && p.size) progress->report(static_cast<double>(written) / static_cast<double>(p.size));
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned dn = 0;
    EVP_DigestFinal_ex(md.get(), d, &dn);
    // The length is tested before the digest so that a short payload gets the clearer message.
    if (written != p.size) throw bad("the payload is truncated");
    if (hex(d, dn) != p.sha256) throw bad("the payload's SHA-256 is not the manifest's");
    // The contents are synced before the rename, so that after a crash the target name does not
    // refer to data that never reached the disk.
    if (fchmod(fd, 0600) != 0 || fsync(fd) != 0) throw posix_error(errno, tmp.data());
    if (close(fd) != 0) {
      // On Linux the descriptor is gone even when close fails, so it is cleared to keep the
      // handler below from closing the number again.
      fd = -1;
      throw posix_error(errno, tmp.data());
    }
    fd = -1;
    // The target changes only here; each earlier failure ends in the handler, which removes the
    // temporary.
    if (rename(tmp.data(), target.c_str()) != 0) throw posix_error(errno, target);
  } catch (...) {
    if (fd >= 0) close(fd);
    unlink(tmp.data());
    throw;
  }
  // Keeps everything up to and including the last slash: "/a/disk.img" gives "/a/". With no slash,
  // npos + 1 wraps to 0 and the result is empty, which the next line turns into the current
  // directory.
  std::string dir = target.substr(0, target.find_last_of('/') + 1);
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the directory makes the rename itself durable. It is best effort: the new disk is
  // already in place, so a failure here is not reported as a failed install.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

// libcurl calls this for each piece of the body, and taking fewer bytes than offered makes the
// transfer fail. The total is tested before appending, so the body never grows past 1 MiB.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > kMaxCatalog) return 0;  // ends the transfer: too large
  body->append(data, size * n);
  return size * n;
}

// Downloads the catalogue, picks the highest version this host supports and returns its absolute
// URL. The image itself is not downloaded.
std::string fetch_latest_url() {
  const char* cat = getenv("VZLINK_RESTORE_CATALOG_URL");
  if (!cat || !*cat) throw bad("no restore image catalogue is configured (VZLINK_RESTORE_CATALOG_URL)");
  static std::once_flag init;
  // curl's global setup must run once before any handle is made, and call_once keeps concurrent
  // callers from racing on it.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw bad("cannot start a request");
  std::string body;
  char err[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h.get(), CURLOPT_URL, cat);
  // Limits the request to HTTP and HTTPS, so a catalogue address cannot make curl read local files
  // or use its other protocols.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, kCatalogTimeoutSeconds);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kCatalogTimeoutSeconds);
  // Keeps curl from using signals for its timeouts, which matters in a library whose host process
  // may have several threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) throw bad(std::string("catalogue request failed: ") + (*err ? err : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // curl counts an HTTP error page as a completed transfer, so the status has to be tested
  // separately before the body is parsed.
  if (status != 200) throw bad("catalogue request failed: HTTP " + std::to_string(status));

  json j = parse_strict(body, "catalogue");
  only_keys(j, {"format", "images"}, "catalogue");
  if (text(j, "format", "catalogue") != kCatalogFormat) throw bad("catalogue: unsupported format");
  const json& images = field(j, "images", "catalogue");
  // An empty list is valid here; it ends in the error that no image is supported.
  if (!images.is_array() || images.size() > kMaxCatalogImages)
    throw bad("catalogue: `images` must be a list of up to 1024 entries");
  std::optional<std::pair<Version, std::string>> best;
  for (size_t i = 0; i < images.size(); ++i) {
    std::string w = "catalogue.images[" + std::to_string(i) + "]";
    if (!images[i].is_object()) throw bad(w + " must be an object");
    only_keys(images[i], {"url", "build", "version", "hardware_model"}, w);
    // Read directly and not through text(), whose 128-byte limit is too short for many URLs.
    const json& u = field(images[i], "url", w);
    if (!u.is_string() || u.get<std::string>().empty() || u.get<std::string>().size() > 4096)
      throw bad(w + ": `url` must be a string of 1 to 4096 bytes");
    // Called only for its checks; the build string is not used when choosing an image.
    text(images[i], "build", w);
    Version v = version_field(images[i], w);
    auto model = parse_hardware_model(hardware_model_field(images[i], w));
    // Well-formed entries for other hosts are skipped, but a malformed field in any entry has
    // already thrown and refused the whole catalogue.
    if (!model || !hardware_model_supported(*model)) continue;
    // The strict comparison means that, of two supported entries with equal versions, the one
    // listed first is kept.
    if (!best || v > best->first) best = {{v, u.get<std::string>()}};
  }
  if (!best) throw bad("the catalogue lists no image this host supports");

  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  char* out = nullptr;
  // Setting a second URL on the same handle resolves it against the first, so catalogue entries
  // may be relative: with a catalogue at /images/catalog.json, "a.tar" becomes /images/a.tar on
  // the same host. An absolute entry replaces the base.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, cat, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, best->second.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK)
    throw bad("the catalogue's URL " + best->second + " is not a URL");
  std::string absolute = out;
  // curl allocated this string, so it is copied first and then released with curl's own function.
  curl_free(out);
  return absolute;
}

}  // namespace
}  // namespace vzl

using vzl::RestoreImage;
// The handle must be one that avf_macos_restore_load produced: it stored a RestoreImage pointer as
// void*, and the cast back is unchecked.
static RestoreImage* R(void* h) { return static_cast<RestoreImage*>(h); }

// Reads and checks only the manifest; the payload is not verified until an install. On success the
// caller owns one reference and gives it up with avf_macos_restore_free. On failure restore_out is
// not written.
VZL_EXPORT int32_t avf_macos_restore_load(const char* path, void** restore_out) {
  try {
    vzl::Manifest m;
    try {
      vzl::ImageReader img(vzl::abs_path(path));
      m = img.manifest;
    } catch (const std::exception& e) {
      vzl::set_last_error(std::string("restore image load failed: ") + e.what());
      return AVF_ERR_MACOS_RESTORE;
    }
    auto req = vzl::first_supported(m.configurations);
    if (!req) {
      vzl::set_last_error("restore image has no supported configuration on this host");
      return AVF_ERR_MACOS_RESTORE;
    }
    *restore_out = new RestoreImage(std::move(m), std::move(*req));
    return 0;
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string("restore image load failed: ") + e.what());
  }
  return AVF_ERR_MACOS_RESTORE;
}

VZL_EXPORT int32_t avf_macos_restore_fetch_latest_url(char* buffer, int64_t capacity) {
  std::string url;
  try {
    url = vzl::fetch_latest_url();
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string("fetchLatestSupported failed: ") + e.what());
    return AVF_ERR_MACOS_RESTORE;
  }
  return vzl::write_c_string(url, buffer, capacity);
}

// Returns the byte count of the chosen configuration's model, in the form avf_macos_aux_create and
// avf_config_use_macos_platform take. A buffer that is too small gets nothing, and the needed size
// is put in the error text.
VZL_EXPORT int32_t avf_macos_restore_hw_model(void* restore, uint8_t* buffer, int64_t capacity) {
  const auto& hw = R(restore)->requirements.hardware_model;
  if (capacity < static_cast<int64_t>(hw.size())) {
    vzl::set_last_error("hardware model buffer too small (need " + std::to_string(hw.size()) + ", have " +
                        std::to_string(capacity) + ")");
    return AVF_ERR_MACOS_RESTORE;
  }
  std::memcpy(buffer, hw.data(), hw.size());
  return static_cast<int32_t>(hw.size());
}

// This and the memory minimum come from the configuration picked at load, not from the highest or
// lowest in the manifest.
VZL_EXPORT uint32_t avf_macos_restore_min_cpus(void* restore) { return R(restore)->requirements.min_cpus; }
VZL_EXPORT uint64_t avf_macos_restore_min_memory_bytes(void* restore) { return R(restore)->requirements.min_memory; }

VZL_EXPORT int32_t avf_macos_restore_build(void* restore, char* buffer, int64_t capacity) {
  return vzl::write_c_string(R(restore)->manifest.build, buffer, capacity);
}

VZL_EXPORT int32_t avf_macos_restore_version(void* restore, char* buffer, int64_t capacity) {
  const auto& v = R(restore)->manifest.version;
  return vzl::write_c_string(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch),
                             buffer, capacity);
}

VZL_EXPORT void avf_macos_restore_free(void* restore) { R(restore)->release(); }

// Overwrites the VM's first writable non-USB disk with the image's payload, and returns when the
// copy has finished or failed. The image is read afresh from restore_path, so no restore handle is
// needed.
VZL_EXPORT int32_t avf_macos_install(void* vm, const char* restore_path, void (*progress)(void*, double),
                                     void* user_data) {
  std::string path;
  try {
    path = vzl::abs_path(restore_path);
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string("macOS install failed: ") + e.what());
    return AVF_ERR_MACOS_INSTALL;
  }
  // Reports drain before the entry returns, but after the VM's thread is free again: a progress
  // function that calls into the VM waits for the copy, never the copy for it.
  std::optional<vzl::ProgressReporter> reporter;
  if (progress) reporter.emplace(progress, user_data);
  // The copy runs inside this callback, where the VM's state and configuration are passed in. No
  // exception leaves it: failures become a return code with their text in msg.
  int32_t rc = vzl::on_vm_thread(vm, [&](int32_t state, vzl::ConfigBuilder& b, std::string& msg) -> int32_t {
    try {
      // Replacing the disk under a running guest would pull its storage away, so only a stopped or
      // failed VM is accepted.
      if (state != AVF_STATE_STOPPED && state != AVF_STATE_ERROR)
        throw vzl::Error(vzl::kLibDomain, AVF_ERR_MACOS_INSTALL, "the virtual machine is not stopped");
      auto target = b.first_writable_disk();
      if (!target) throw vzl::Error(vzl::kLibDomain, AVF_ERR_MACOS_INSTALL, "the virtual machine has no writable disk");
      vzl::ImageReader img(path);
      // Sent only after the image has opened and its manifest has passed, so a caller that sees
      // 0.0 knows that the copy is about to be tried.
      if (reporter) reporter->report(0.0);
      vzl::install_payload(img, *target, reporter ? &*reporter : nullptr);
      return 0;
    } catch (const std::exception& e) {
      msg = std::string("macOS install failed: ") + e.what();
    }
    return AVF_ERR_MACOS_INSTALL;
  });
  // Destroying the reporter delivers the queued reports and joins its thread, so the callback and
  // user_data are no longer used once this function returns.
  reporter.reset();
  return rc;
}
