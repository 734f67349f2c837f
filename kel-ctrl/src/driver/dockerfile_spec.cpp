/*
 * Turns an image spec that names a Dockerfile into something a back end can run.
 * resolve_image_for_backend first has the spec recognised and its path checked, then branches on
 * the back end: WebAssembly kinds take a module hint out of the Dockerfile's text, container kinds
 * run `docker build` and get a tag. Hint lookup reads the text in two forms, joined logical lines
 * for LABEL and raw physical lines for comments. No state is kept between calls, and failures come
 * back as sandbox creation errors.
 */
#include "driver/dockerfile_spec.hpp"

#include <array>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "proc/child.hpp"
#include "utils/read_file.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::dockerfile_spec {
namespace {

using utils::trim_unicode_space;
using utils::trim_unicode_space_end;
using utils::trim_unicode_space_start;
using utils::unicode_space_length_at;

constexpr HintKeys kWasip2Keys{"tovvm-wasip2-image", "tovvm.wasip2.image"};
// Also accepted spelt without the w.
constexpr HintKeys kAsip2Keys{"tovvm-asip2-image", "tovvm.asip2.image"};
constexpr HintKeys kWasixKeys{"tovvm-wasix-image", "tovvm.wasix.image"};
constexpr HintKeys kWasmKeys{"tovvm-wasm-image", "tovvm.wasm.image"};
// The search runs front to back, so the specific keys win over the general wasm pair. The front
// entry also supplies the key that the "no hint" error tells the user to add, so it must stay the
// preferred spelling.
constexpr std::array kWasip2Order{kWasip2Keys, kAsip2Keys, kWasmKeys};
constexpr std::array kWasixOrder{kWasixKeys, kWasmKeys};

AppError failed(std::string text) { return AppError::sandbox_creation_failed(std::move(text)); }

std::string display(const std::filesystem::path& p) { return utils::utf8_lossy(p.native()); }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The views point into `text`, which must outlive them. Text with n newlines gives n + 1 lines:
// "a\n" gives "a" and an empty line, and empty text gives one empty line.
std::vector<std::string_view> physical_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

// Lines ending in a backslash continue on the next line, joined with one blank.
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::string_view line : physical_lines(text)) {
    // Trimming the end first lets a backslash followed by blanks still count as a continuation.
    line = trim_unicode_space_end(line);
    const bool continues = line.ends_with('\\');
    if (continues) line.remove_suffix(1);
    line = trim_unicode_space(line);
    // Blank pieces add nothing, so the joining blank is put only between two pieces with text:
    // "LABEL a=1 \" followed by "  b=2" becomes "LABEL a=1 b=2".
    if (!line.empty()) {
      if (!current.empty()) current.push_back(' ');
      current.append(line);
    }
    if (!continues && !current.empty()) {
      out.emplace_back(trim_unicode_space(current));
      current.clear();
    }
  }
  // Text that ends in a continuation has had no closing line, so what was gathered is kept here.
  if (!current.empty()) out.emplace_back(trim_unicode_space(current));
  return out;
}

// Reads `key=value` pairs of a LABEL list. A key not followed by `=` (the old `LABEL key value`
// form) is dropped together with the word after it.
class LabelListReader {
 public:
  // Keys are returned as views into this list, so the text behind it must outlive them; values are
  // copies because unescaping can change them.
  explicit LabelListReader(std::string_view list) : s_(list) {}

  // The next pair whose key is not empty, or none at the end of the list.
  std::optional<std::pair<std::string_view, std::string>> next() {
    for (;;) {
      skip_space();
      if (at_end()) return std::nullopt;
      const std::size_t key_start = pos_;
      while (!at_end() && !at_space() && s_[pos_] != '=') ++pos_;
      const std::string_view key = s_.substr(key_start, pos_ - key_start);
      skip_space();
      if (at_end()) return std::nullopt;
      // In `foo bar baz=1`, foo is followed by b, so bar is skipped and the next round yields baz
      // with 1. The position is on a nonblank byte here, so skip_word moves forward and the loop
      // ends.
      if (s_[pos_] != '=') {
        skip_word();
        continue;
      }
      ++pos_;
      skip_space();
      std::string value = read_value();
      // A pair such as `=x` has been consumed by now, so going round again continues after it.
      if (!trim_unicode_space(key).empty()) return std::pair{key, std::move(value)};
    }
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  bool at_space() const { return unicode_space_length_at(s_, pos_) != 0; }
  void skip_space() {
    while (std::size_t n = unicode_space_length_at(s_, pos_)) pos_ += n;
  }
  void skip_word() {
    while (!at_end() && !at_space()) ++pos_;
  }

  // An unquoted value runs to the next blank and keeps its backslashes. A quoted one may hold
  // blanks and loses its quotes; if the closing quote is missing, it takes the rest of the list.
  std::string read_value() {
    std::string value;
    if (at_end()) return value;
    const char quote = s_[pos_];
    if (quote != '"' && quote != '\'') {
      const std::size_t start = pos_;
      skip_word();
      return std::string(s_.substr(start, pos_ - start));
    }
    ++pos_;
    while (!at_end() && s_[pos_] != quote) {
      // A backslash is dropped and the byte after it taken literally, so `"a\"b"` gives a"b
      // without ending at the inner quote. The bound check keeps a backslash that is the last byte
      // as itself and prevents a read past the end.
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
      value.push_back(s_[pos_++]);
    }
    if (!at_end()) ++pos_;  // the closing quote
    return value;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The first label with a nonblank value wins, in file order. Instruction and key are compared
// without regard to ASCII case, unlike comment hints.
std::optional<std::string> label_value(const std::vector<std::string>& lines, std::string_view key) {
  for (const std::string& line : lines) {
    if (line.size() < 5 || !iequals_ascii(std::string_view(line).substr(0, 5), "LABEL")) continue;
    LabelListReader reader(trim_unicode_space(std::string_view(line).substr(5)));
    while (auto pair = reader.next()) {
      const std::string_view value = trim_unicode_space(pair->second);
      // A matching key with a blank value doesn't end the search, so a later label can still
      // supply one.
      if (iequals_ascii(pair->first, key) && !value.empty()) return std::string(value);
    }
  }
  return std::nullopt;
}

// `# key = value` or `# key: value`, key spelt exactly.
std::optional<std::string> comment_value(std::string_view text, std::string_view key) {
  for (std::string_view line : physical_lines(text)) {
    line = trim_unicode_space(line);
    if (!line.starts_with('#')) continue;
    line = trim_unicode_space(line.substr(1));
    if (!line.starts_with(key)) continue;
    line = trim_unicode_space_start(line.substr(key.size()));
    // Requiring the separator right after the key and blanks rejects longer keys: looking for
    // `tovvm-wasm-image`, the comment `# tovvm-wasm-image-old = x` leaves "-old = x" and is passed
    // over.
    if (!line.starts_with('=') && !line.starts_with(':')) continue;
    // Only the first separator is removed, so `# key: repo/mod:1` keeps its tag and gives
    // "repo/mod:1".
    const std::string_view value = trim_unicode_space(line.substr(1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// The extension after the last dot of the last component; a leading dot alone is none.
bool has_wasm_extension(std::string_view value) {
  // Trailing "/" and "/." don't count as a component: "build/App.WASM/." is cut to
  // "build/App.WASM", whose last name then matches.
  for (;;) {
    if (value.ends_with('/')) {
      value.remove_suffix(1);
    } else if (value.ends_with("/.")) {
      value.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = value.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? value : value.substr(slash + 1);
  if (name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && iequals_ascii(name.substr(dot + 1), "wasm");
}

// A bare file name has an empty parent; "." stands in for it so that callers get a usable folder.
std::filesystem::path directory_of(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// A module path is taken beside the Dockerfile; anything else that names nothing there is
// kept as a registry reference.
std::string resolve_hint_value(const std::filesystem::path& dockerfile, const std::string& value) {
  if (value.starts_with('/')) return value;
  const std::filesystem::path joined = directory_of(dockerfile) / value;
  // These spellings are clearly paths, so they are joined without a look at the disk. A missing
  // module then stays a path and isn't mistaken for a registry reference.
  if (value.starts_with("./") || value.starts_with("../") || has_wasm_extension(value)) return display(joined);
  std::error_code ec;
  // Something like "org/module" could be either, and existence beside the Dockerfile decides. The
  // error_code overload doesn't throw, and a failed lookup counts as absent.
  if (std::filesystem::exists(joined, ec)) return display(joined);
  return value;
}

}  // namespace

Result<std::optional<std::filesystem::path>> resolve_dockerfile_path(std::string_view spec) {
  constexpr std::string_view kPrefix = "dockerfile:";
  spec = trim_unicode_space(spec);
  std::string_view path_text;
  // Only the bare word matches in any case, and the path keeps the spelling given, so on a
  // case-sensitive file system "dockerfile" looks for a file of exactly that name.
  if (spec.size() == 10 && iequals_ascii(spec, "Dockerfile")) {
    path_text = spec;
  } else if (spec.size() > 10 && spec.starts_with(kPrefix)) {
    path_text = trim_unicode_space(spec.substr(kPrefix.size()));
    // "dockerfile:" with nothing after it means the Dockerfile in the working directory.
    if (path_text.empty()) path_text = "Dockerfile";
  } else if (spec.size() > 10 && spec.ends_with("/Dockerfile")) {
    path_text = spec;
  } else {
    return std::nullopt;
  }

  std::filesystem::path path(path_text);
  // The working directory is asked for only when needed, so an absolute path still resolves when
  // that lookup would fail.
  if (!path.is_absolute()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      return std::unexpected(failed(fmt::format("Failed to resolve current directory for Dockerfile '{}': {}",
                                                path_text, ec.message())));
    }
    path = cwd / path;
  }
  std::error_code ec;
  // status follows symbolic links, so a link to a regular file is accepted. A lookup that fails
  // for another reason, such as a denied folder, is also reported as not found.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return std::unexpected(failed(fmt::format("Dockerfile not found at '{}'.", display(path))));
  }
  if (!std::filesystem::is_regular_file(status)) {
    return std::unexpected(failed(fmt::format("Dockerfile path '{}' is not a file.", display(path))));
  }
  return path;
}

std::optional<std::string> extract_hint_value(std::string_view text, HintKeys keys) {
  const std::vector<std::string> lines = logical_lines(text);
  // Labels are searched in the joined lines and comments in the raw text, so a LABEL may span
  // several lines but a comment hint must fit on one.
  if (auto v = label_value(lines, keys.dash)) return v;
  if (auto v = label_value(lines, keys.dot)) return v;
  if (auto v = comment_value(text, keys.dash)) return v;
  return comment_value(text, keys.dot);
}

Result<std::string> resolve_wasm_hint_from_dockerfile(const std::filesystem::path& dockerfile, bool wasix) {
  const auto text = utils::read_file_bytes(dockerfile);
  const auto read_failed = [&](std::string_view why) {
    return std::unexpected(failed(fmt::format("Failed to read Dockerfile '{}': {}", display(dockerfile), why)));
  };
  if (!text) return read_failed(text.error().message());
  // The text must be valid UTF-8 before the hint parsers see it; otherwise the call fails as a
  // read error.
  if (!utils::is_valid_utf8(*text)) return read_failed("stream did not contain valid UTF-8");

  const std::span<const HintKeys> order = wasix ? std::span<const HintKeys>(kWasixOrder)
                                                : std::span<const HintKeys>(kWasip2Order);
  for (const HintKeys& keys : order) {
    // Both labels and comments are tried for one key pair before the next pair, so a comment with
    // the specific key beats a LABEL with the general wasm key.
    if (auto value = extract_hint_value(*text, keys)) return resolve_hint_value(dockerfile, *value);
  }
  return std::unexpected(failed(fmt::format(
      "Dockerfile '{}' does not include a WASM hint for backend '{}'. Add LABEL '{}' (or '{}'), or comment hint "
      "'# {}=path/to/module.wasm' as fallback.",
      display(dockerfile), wasix ? "wasix" : "wasip2", order.front().dash, kWasmKeys.dash, order.front().dash)));
}

// A client that can't be launched and one that exits with failure give different errors; the
// second carries its stderr.
boost::asio::awaitable<Result<void>> ensure_docker_available() {
  proc::Command cmd{.program = "docker", .args = {"--version"}, .inherit_env = true};
  auto out = co_await proc::run(std::move(cmd));
  if (!out) co_return std::unexpected(failed(fmt::format("Failed to run docker CLI for Dockerfile workflow: {}", out.error().text())));
  if (!out->status.success()) {
    co_return std::unexpected(failed(fmt::format("docker CLI is required for Dockerfile workflow and was not available: {}",
                                                 trim_unicode_space(utils::utf8_lossy(out->err)))));
  }
  co_return ok();
}

std::string build_tag(BackendType backend, std::string_view sandbox_name) {
  std::string kind(display_text(backend));
  for (char& c : kind)
    if (c == '_') c = '-';
  std::string name(sandbox_name);
  // The replacement goes byte by byte: "web_1" becomes "web-1", and a letter of two UTF-8 bytes
  // becomes two dashes.
  for (char& c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '-';
  }
  return fmt::format("tovvm-{}-{}:latest", kind, name);
}

boost::asio::awaitable<Result<std::string>> build_oci_image_from_dockerfile(std::filesystem::path dockerfile,
                                                                            BackendType backend,
                                                                            std::string sandbox_name) {
  CO_TRY(co_await ensure_docker_available());
  const auto parent = dockerfile.parent_path();
  // The build context is the Dockerfile's own folder, so its COPY sources are found there whatever
  // the working directory is.
  const std::string context = parent.empty() ? std::string(".") : parent.string();
  std::string tag = build_tag(backend, sandbox_name);
  proc::Command cmd{.program = "docker",
                    .args = {"build", "-f", dockerfile.string(), "-t", tag, context},
                    .inherit_env = true};
  auto out = co_await proc::run(std::move(cmd));
  if (!out) {
    co_return std::unexpected(failed(
        fmt::format("Failed to build image from Dockerfile '{}' via Docker: {}", display(dockerfile), out.error().text())));
  }
  if (!out->status.success()) {
    co_return std::unexpected(failed(fmt::format("Docker build failed for '{}': {}", display(dockerfile),
                                                 trim_unicode_space(utils::utf8_lossy(out->err)))));
  }
  co_return tag;
}

boost::asio::awaitable<Result<std::string>> resolve_image_for_backend(std::string spec, std::string sandbox_name,
                                                                      BackendType backend) {
  CO_TRY_ASSIGN(dockerfile, resolve_dockerfile_path(spec));
  // The caller's text goes back with its blanks intact, since trimming was done on a view of it.
  if (!dockerfile) co_return spec;
  switch (backend) {
    // The WebAssembly kinds only read the file, so they need no docker client.
    case BackendType::Wasix: co_return resolve_wasm_hint_from_dockerfile(*dockerfile, true);
    case BackendType::WasiP2: co_return resolve_wasm_hint_from_dockerfile(*dockerfile, false);
    case BackendType::Docker:
    case BackendType::AppleVf: co_return co_await build_oci_image_from_dockerfile(*dockerfile, backend, sandbox_name);
    // Other kinds get the spec back even though it names a Dockerfile, but only after the path
    // check above has passed.
    default: co_return spec;
  }
}

}  // namespace kel_ctrl::driver::dockerfile_spec
