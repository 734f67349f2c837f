#pragma once
// tar (gzip-compressed unless asked otherwise) archives built in memory for tests, member by
// member, as an honest or a hostile archiver would write them.
#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include <archive_entry.h>

namespace kel_ctrl::test {

struct Member {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;      // file contents
  std::string link;      // symbolic link target text
  std::string hardlink;  // hard link target name
  time_t mtime = 1'600'000'000;
};

std::string make_tar(const std::vector<Member>& members, bool gzip = true);

}  // namespace kel_ctrl::test
