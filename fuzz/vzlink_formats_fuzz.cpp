// The VM library's own formats through its C entries. The first byte picks one:
//   even: a hardware model and a machine identifier (the next byte is the model's length) given
//         to a configuration's Mac platform;
//   odd:  a restore image's manifest, packed as the first entry of a tar, loaded as an image.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vzlink.h"

namespace {

// One ustar header block for a regular file of `size` bytes.
std::string tar_header(const char* name, std::size_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name, std::strlen(name));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011zo", size);
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

void platform(const std::uint8_t* data, std::size_t size) {
  static void* config = avf_config_create(1, 512ull << 20);
  if (size < 1) return;
  const std::size_t model_len = data[0] < size - 1 ? data[0] : size - 1;
  const std::uint8_t* model = data + 1;
  const std::uint8_t* id = model + model_len;
  const std::size_t id_len = size - 1 - model_len;
  const int32_t rc = avf_config_use_macos_platform(config, model, static_cast<int64_t>(model_len),
                                                   id_len ? id : nullptr, static_cast<int64_t>(id_len), "/nonexistent/aux");
  if (rc != 0 && rc != AVF_ERR_MACOS_PLATFORM) std::abort();
  // Accepted bytes are a model (magic, version, three fields) and none or an identifier.
  if (rc == 0 && (model_len < 9 + 6 || std::memcmp(model, "VZLHWMDL\x01", 9) != 0 ||
                  (id_len != 0 && (id_len != 25 || std::memcmp(id, "VZLMACID\x01", 9) != 0))))
    std::abort();
}

void restore(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("manifest-tar", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || size == 0) return;
  std::string tar = tar_header("manifest.json", size);
  tar.append(reinterpret_cast<const char*>(data), size);
  tar.append((512 - size % 512) % 512 + 1024, '\0');
  if (ftruncate(fd, 0) != 0 || pwrite(fd, tar.data(), tar.size(), 0) != static_cast<ssize_t>(tar.size())) std::abort();
  void* image = nullptr;
  const int32_t rc = avf_macos_restore_load(path.c_str(), &image);
  if (rc != 0) {
    if (rc != AVF_ERR_MACOS_RESTORE || avf_last_error()[0] == '\0') std::abort();
    return;
  }
  std::uint8_t model[512];
  char text[256];
  if (avf_macos_restore_hw_model(image, model, sizeof model) <= 0 || avf_macos_restore_min_cpus(image) > 4096 ||
      avf_macos_restore_build(image, text, sizeof text) < 0 || avf_macos_restore_version(image, text, sizeof text) < 0)
    std::abort();
  avf_macos_restore_free(image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) restore(data + 1, size - 1);
  else platform(data + 1, size - 1);
  return 0;
}
