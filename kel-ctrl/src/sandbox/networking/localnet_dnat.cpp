/*
 * Composes one shell command line that enables loopback routing in a guest and redirects each
 * given port to the loopback, then runs it there under a time limit. The outcome reaches only the
 * log, so a caller cannot tell from the return whether the rules are in place.
 */
#include "sandbox/networking/localnet_dnat.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "sandbox/networking/guest_exec.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::sandbox::networking {

namespace {

// The first `n` characters (not bytes) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Advances by whole characters so the cut does not split a multibyte one: two characters of
  // "aéb" make three bytes.
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) pos += utils::utf8_char_length_at(text, pos);
  return text.substr(0, pos);
}

}  // namespace

std::string localnet_dnat_command(std::span<const std::uint16_t> ports) {
  std::string cmd = "sudo sysctl -w net.ipv4.conf.all.route_localnet=1 2>/dev/null; ";
  for (auto p : ports) {
    // The -C check succeeds when the rule exists, so -A runs only for a missing one and repeated
    // setups do not pile up duplicates.
    cmd += fmt::format(
        "sudo iptables -t nat -C PREROUTING -p tcp --dport {0} -j DNAT --to-destination 127.0.0.1:{0} 2>/dev/null || "
        "sudo iptables -t nat -A PREROUTING -p tcp --dport {0} -j DNAT --to-destination 127.0.0.1:{0}; ",
        p);
  }
  return cmd;
}

std::string format_port_list(std::span<const std::uint16_t> ports) { return fmt::format("[{}]", fmt::join(ports, ", ")); }

boost::asio::awaitable<void> ensure_localnet_dnat(driver::VmHandle& handle, std::string sandbox_id,
                                                  std::vector<std::uint16_t> ports, std::chrono::milliseconds limit) {
  // Without ports the guest is not called at all, so its routing setting stays untouched.
  if (ports.empty()) co_return;
  const auto listed = format_port_list(ports);
  auto ran = co_await execute_within(handle, localnet_dnat_command(ports), limit);
  if (!ran) {
    spdlog::warn("Localnet DNAT setup timed out for sandbox {} after 60 seconds", sandbox_id);
  } else if (!*ran) {
    spdlog::warn("Localnet DNAT setup failed for sandbox {}: {}", sandbox_id, ran->error().message());
  } else if ((*ran)->exit_code != 0) {
    spdlog::warn("Localnet DNAT setup for sandbox {} (ports={}): exit_code={} output={}", sandbox_id, listed,
                 (*ran)->exit_code, first_chars((*ran)->output, 200));
  } else {
    spdlog::info("Localnet DNAT setup for sandbox {} (ports={}): OK", sandbox_id, listed);
  }
}

}  // namespace kel_ctrl::sandbox::networking
