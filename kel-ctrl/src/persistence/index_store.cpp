/*
 * Loads and saves the text of a JSON index file, leaving the decoding of entries to the caller.
 * Loading starts with read_text, whose empty result means there is no file yet and create_empty
 * can make one; saving passes a value through pretty_text and its text to replace. IndexWords
 * supplies the nouns for messages, so several kinds of index can share this code, and failures are
 * returned as persistence errors.
 */
#include "persistence/index_store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "persistence/replace_file.hpp"
#include "utils/read_file.hpp"

namespace kel_ctrl::persistence::index_file {

namespace {

AppError failed(std::string text) { return AppError::persistence_error(std::move(text)); }

}  // namespace

Result<std::optional<std::string>> read_text(const std::filesystem::path& path, const IndexWords& words) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file starts an empty index: a file we cannot look at may still hold entries.
    if (errno != ENOENT) {
      return std::unexpected(failed(fmt::format("Failed to read {} index from {}: {}", words.noun, path.string(),
                                                std::error_code(errno, std::system_category()).message())));
    }
    spdlog::info("{} index file does not exist, starting with empty index", words.title);
    // This is a success, and differs from a file that exists but is empty, which gives an empty
    // string.
    return std::optional<std::string>{};
  }
  // If the file disappears after the stat, this fails and is reported as an error, not taken for
  // an empty index.
  auto text = utils::read_file_bytes(path);
  if (!text) {
    return std::unexpected(
        failed(fmt::format("Failed to read {} index from {}: {}", words.noun, path.string(), text.error().message())));
  }
  return std::optional(std::move(*text));
}

AppError deserialize_failed(const IndexWords& words, const codec::DecodeError& error) {
  return failed(fmt::format("Failed to deserialize {} index: {}", words.noun, error.message_with_position()));
}

void log_loaded(const IndexWords& words, std::size_t count) {
  spdlog::info("Loaded {} {} from index", count, words.plural);
}

// "{}" is an index without entries. The write replaces whatever is at the path, so call this only
// once the file is known to be missing.
Result<void> create_empty(const std::filesystem::path& path, const IndexWords& words) {
  if (auto r = replace_file(path, "{}"); !r) {
    return std::unexpected(failed(fmt::format("Failed to create {} index file: {}", words.noun, r.error().error.message())));
  }
  spdlog::info("Created empty {} index file: {}", words.noun, path.string());
  return ok();
}

Result<std::string> pretty_text(const nlohmann::ordered_json& value, const IndexWords& words) {
  try {
    // Indents by two spaces and keeps the keys in insertion order, as ordered_json does.
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // Texts that are not UTF-8 have no JSON form.
    return std::unexpected(failed(fmt::format("Failed to serialize {} index: {}", words.noun, e.what())));
  }
}

// Expects text that is already serialized and does not check it. The failed step only selects the
// wording of the error.
Result<void> replace(const std::filesystem::path& path, std::string_view text, const IndexWords& words) {
  auto r = replace_file(path, text);
  if (r) return ok();
  const auto& f = r.error();
  if (f.step == ReplaceFailure::Step::Write) {
    return std::unexpected(
        failed(fmt::format("Failed to write {} index to temp file: {}", words.noun, f.error.message())));
  }
  return std::unexpected(failed(fmt::format("Failed to rename temp {} index file: {}", words.noun, f.error.message())));
}

}  // namespace kel_ctrl::persistence::index_file
