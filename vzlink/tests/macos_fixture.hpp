// Mac-platform test inputs: hardware models, machine identifiers and restore-image tars.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vzlink_test {

// Builds the test inputs byte by byte, without the library's own encoders, so a change of format
// there shows up as a failure. Both binary formats open with 8 letters and a version byte of 1; a
// model adds three fields, each behind a length byte, which makes the host's 9 + 7 + 4 + 8 = 28
// bytes. The base64 and digest helpers feed the manifest, which write_image stores ahead of the
// payload.
inline std::vector<uint8_t> model_bytes(const std::string& arch, const std::string& machine, const std::string& fw) {
  std::string s = "VZLHWMDL";
  s += '\x01';
  for (const std::string* f : {&arch, &machine, &fw}) {
    // The length is not checked, so tests can build fields that the parser must refuse, such as
    // one of 33 characters.
    s += static_cast<char>(f->size());
    s += *f;
  }
  return {s.begin(), s.end()};
}
// This host's model (the tests run on x86_64 with OVMF installed).
inline std::vector<uint8_t> host_model() { return model_bytes("x86_64", "q35", "ovmf-4m"); }
inline std::vector<uint8_t> foreign_model() { return model_bytes("aarch64", "virt", "aavmf"); }

// The 16 bytes count up from fill, so 0x40 gives 0x40 to 0x4f and neighbouring fills differ in
// every byte.
inline std::vector<uint8_t> machine_id(uint8_t fill) {
  std::string s = "VZLMACID";
  s += '\x01';
  for (int i = 0; i < 16; ++i) s += static_cast<char>(fill + i);
  return {s.begin(), s.end()};
}
// The SMBIOS UUID text of an identifier's 16 bytes.
inline std::string uuid_text(const std::vector<uint8_t>& id) {
  char out[37];
  // Skips the 9-byte prefix. The bytes print in stored order, so fill 0x40 reads
  // 40414243-4445-4647-4849-4a4b4c4d4e4f.
  const uint8_t* u = id.data() + 9;
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return out;
}

inline std::string base64(const std::vector<uint8_t>& b) {
  // Four characters per started group of three bytes, plus the terminator that EVP_EncodeBlock
  // writes: 28 bytes need 40 + 1. The resize then drops the terminator.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", d[i]);
    s += h;
  }
  return s;
}

// Size and digest come from the payload given here, so a caller can pair the manifest with other
// bytes to fake corruption.
inline nlohmann::ordered_json manifest_for(const std::string& payload, const std::vector<std::vector<uint8_t>>& models) {
  nlohmann::ordered_json m;
  m["format"] = "vzlink-restore/1";
  m["build"] = "VZL1A042";
  m["version"] = {{"major", 1}, {"minor", 4}, {"patch", 0}};
  m["configurations"] = nlohmann::ordered_json::array();
  for (size_t i = 0; i < models.size(); ++i)
    m["configurations"].push_back(
        {{"hardware_model", base64(models[i])}, {"minimum_cpus", 2 + i}, {"minimum_memory_bytes", (512ull << 20) << i}});
  m["payload"] = {{"name", "disk.img"}, {"size", payload.size()}, {"sha256", sha256_hex(payload)}};
  return m;
}

// A tar of (name, bytes) entries in order.
inline void write_tar(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size goes into the tar header, so it must be set before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

inline void write_image(const std::string& path, const nlohmann::ordered_json& manifest, const std::string& payload) {
  write_tar(path, {{"manifest.json", manifest.dump()}, {"disk.img", payload}});
}

}  // namespace vzlink_test
