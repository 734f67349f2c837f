/*
 * Checks that filter_ssh_stderr removes ssh's own notices and keeps what the remote command wrote.
 */
#include "utils/ssh_stderr.hpp"

#include <gtest/gtest.h>

using kel_ctrl::utils::filter_ssh_stderr;

TEST(FilterSshStderr, DropsHostKeyAndClosedNotices) {
  struct Case { std::string_view in; std::string_view want; };
  // Kept lines are joined by LF without a final one: "  indented \r\n\nlast\r" gives "  indented
  // ", "" and "last\r", so the blank line survives.
  const Case cases[] = {
      {"Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.\r\n"
       "sh: 1: nope: not found\n",
       "sh: 1: nope: not found"},
      {"Warning: Permanently added 'x'.\nConnection to 10.0.0.2 closed.\n", ""},
      {"  Connection to host closed.  \nkept", "kept"},
      {"Connection to host refused\n", "Connection to host refused"},
      {"  indented \r\n\nlast\r", "  indented \n\nlast\r"},  // kept lines unchanged; CR only before LF
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_ssh_stderr(c.in), c.want) << c.in;
}
