#pragma once
// Owning handles of libarchive's readers, writers and entries, and the text of their last error.
#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace kel_ctrl::storage {

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

inline std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

}  // namespace kel_ctrl::storage
