#pragma once
// Small text helpers shared by the daemon's file readers and cloud clients.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kel_ctrl::utils {

// Parses JSON, refusing a key given twice in one object; the error is the reader's message.
std::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text);

// ASCII letters compared and lowered without regard to the locale.
bool iequals_ascii(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view text);

// Without the spaces and tabs at either end (HTTP's optional whitespace around a value).
std::string_view trim_blanks(std::string_view text);
// Without the ASCII white space at either end: space, \t, \n, \v, \f, \r.
std::string_view trim_ascii_space(std::string_view text);

// The system's message for an errno value ("No such file or directory").
std::string errno_text(int err);

// "401 Unauthorized": the status code and its reason phrase.
std::string status_text(unsigned status);

// The URL with every trailing '/' removed.
std::string trim_trailing_slashes(std::string_view url);

// Every byte other than ASCII letters, digits, '-', '.', '_' and '~' as %XX.
std::string percent_encode_component(std::string_view text);

// The path between double quotes, escaped as utils::debug_quoted does.
std::string quote_path(std::string_view text);

}  // namespace kel_ctrl::utils
