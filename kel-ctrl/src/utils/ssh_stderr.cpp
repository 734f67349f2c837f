/*
 * Takes the text apart at line feeds, drops the lines that is_ssh_notice matches and puts the
 * others together again.
 */
#include "utils/ssh_stderr.hpp"

#include "utils/unicode_text.hpp"

namespace kel_ctrl::utils {
namespace {

bool is_ssh_notice(std::string_view line) {
  const std::string_view t = trim_unicode_space(line);
  return t.starts_with("Warning: Permanently added") ||
         (t.starts_with("Connection to ") && t.ends_with("closed."));
}

}  // namespace

std::string filter_ssh_stderr(std::string_view stderr_text) {
  std::string out;
  bool first = true;
  while (!stderr_text.empty()) {
    const std::size_t nl = stderr_text.find('\n');
    std::string_view line = stderr_text.substr(0, nl);
    stderr_text = nl == std::string_view::npos ? std::string_view{} : stderr_text.substr(nl + 1);
    // Only a line that had a line feed loses its '\r': "a\r\nb\r" becomes "a\nb\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (is_ssh_notice(line)) continue;
    // `first`, not out.empty(), so a kept empty first line survives.
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

}  // namespace kel_ctrl::utils
