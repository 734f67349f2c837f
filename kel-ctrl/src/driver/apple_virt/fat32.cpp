/*
 * Keeps a small tree of folders and files in memory and turns it into the bytes of a FAT32 volume.
 * format() checks the size, then mkdir and write_file hang nodes under the root, and render() does
 * the layout in two passes. The first pass gives each node its short name and a contiguous run of
 * clusters; the second writes folder entries, file data and chains from those numbers. Clusters
 * are one sector long throughout, so cluster and sector counts convert one to one. Errors come
 * back as text.
 */
#include "driver/apple_virt/fat32.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace kel_ctrl::driver::apple_virt {
namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kReserved = 32;
constexpr std::uint32_t kFats = 2;
// FAT drivers tell FAT32 from FAT16 by the cluster count alone, so a volume with fewer clusters
// would be read as the wrong type.
constexpr std::uint32_t kMinClusters = 65525;
constexpr std::uint32_t kEndOfChain = 0x0FFFFFFF;
constexpr std::uint8_t kAttrDir = 0x10, kAttrArchive = 0x20, kAttrVolume = 0x08, kAttrLfn = 0x0F;
// 2024-01-01 00:00:00 in FAT's packed form: the images are rebuilt, not dated.
constexpr std::uint16_t kDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
constexpr std::uint16_t kTime = 0;

// FAT stores its numbers little-endian; writing byte by byte gives that order on every host.
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool short_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// The 11-byte 8.3 form when `name` is already an upper-case 8.3 name.
std::optional<std::string> exact_short(std::string_view name) {
  // "BOOTAA64.EFI" becomes "BOOTAA64EFI" and "EFI" is padded with eight spaces. An empty base, a
  // second dot or a trailing dot is refused, as the packed form has no place for them.
  auto dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos) return std::nullopt;
  if (dot != std::string_view::npos && ext.empty()) return std::nullopt;
  for (char c : base)
    if (!short_char(c)) return std::nullopt;
  for (char c : ext)
    if (!short_char(c)) return std::nullopt;
  std::string out(11, ' ');
  std::copy(base.begin(), base.end(), out.begin());
  std::copy(ext.begin(), ext.end(), out.begin() + 8);
  return out;
}

// Folds ASCII letters only, independent of the locale; other bytes pass unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Rotates the sum right by one bit and adds the next of the 11 bytes. Readers compare the result
// with the short entry to see whether the long-name entries before it still belong to it.
std::uint8_t lfn_checksum(const std::string& short_name) {
  std::uint8_t sum = 0;
  for (unsigned char c : short_name) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
  return sum;
}

}  // namespace

// The root has an empty name and is the one node without a parent. The layout fields are
// overwritten by render(), although that method is const, so two renders of one image must not run
// at the same time.
struct Fat32Image::Node {
  std::string name;
  bool dir = false;
  std::string data;
  std::vector<std::unique_ptr<Node>> children;
  // Filled while rendering.
  std::string short_name;
  bool long_name = false;
  std::uint32_t first_cluster = 0;
  std::uint32_t clusters = 0;

  // Each entry holds 13 characters, rounded up: "grub.cfg" takes one, a 14-character name two.
  std::size_t lfn_entries() const { return long_name ? (name.size() + 12) / 13 : 0; }
};

Fat32Image::Fat32Image(std::uint64_t size, std::string label)
    : size_(size), label_(std::move(label)), root_(std::make_unique<Node>()) {
  root_->dir = true;
}
// Moves and destructor are defined here, where Node is complete, because unique_ptr needs the full
// type to delete it.
Fat32Image::Fat32Image(Fat32Image&&) noexcept = default;
Fat32Image& Fat32Image::operator=(Fat32Image&&) noexcept = default;
Fat32Image::~Fat32Image() = default;

namespace {

struct Geometry {
  std::uint32_t total_sectors = 0;
  std::uint32_t fat_sectors = 0;
  std::uint32_t clusters = 0;
  std::uint32_t data_start() const { return kReserved + kFats * fat_sectors; }
};

// Empty when the size is not a whole number of sectors, does not fit a 32-bit sector count or
// leaves too few clusters for FAT32.
std::optional<Geometry> geometry(std::uint64_t size) {
  if (size % kSector != 0 || size / kSector > 0xFFFFFFFFull) return std::nullopt;
  Geometry g;
  g.total_sectors = static_cast<std::uint32_t>(size / kSector);
  if (g.total_sectors <= kReserved) return std::nullopt;
  // The FAT must cover every cluster the rest of the disk holds; grow it until it does.
  std::uint32_t fat = 1;
  // For 34 MiB (69632 sectors), a FAT of 1 sector leaves 69598 clusters, which need 544 sectors.
  // With two FATs of 544 there are 68512 clusters left, whose entries fit, and the loop ends. A
  // larger FAT leaves fewer clusters to cover, so the need shrinks as the table grows.
  for (;;) {
    if (kReserved + kFats * fat >= g.total_sectors) return std::nullopt;
    const std::uint32_t clusters = g.total_sectors - kReserved - kFats * fat;
    const std::uint64_t need = (static_cast<std::uint64_t>(clusters) + 2) * 4;
    if (static_cast<std::uint64_t>(fat) * kSector >= need) {
      g.fat_sectors = fat;
      g.clusters = clusters;
      break;
    }
    fat = static_cast<std::uint32_t>((need + kSector - 1) / kSector);
  }
  if (g.clusters < kMinClusters) return std::nullopt;
  return g;
}

}  // namespace

// The one place where the size is checked; render() relies on it. The label is cut or padded with
// spaces to the 11 bytes its fields hold.
std::expected<Fat32Image, std::string> Fat32Image::format(std::uint64_t size_bytes, std::string_view label) {
  if (!geometry(size_bytes)) {
    return std::unexpected(fmt::format("{} bytes do not make a FAT32 volume of at least {} clusters", size_bytes, kMinClusters));
  }
  std::string l = upper(label).substr(0, 11);
  l.resize(11, ' ');
  return Fat32Image(size_bytes, l);
}

// Walks the folders before the last slash and returns the node that is to receive the leaf, or
// null with `error` set. `leaf` is a view into `path`, so the caller must copy it before the
// path's text goes away.
Fat32Image::Node* Fat32Image::find_parent(std::string_view path, std::string_view& leaf, std::string& error) const {
  Node* at = root_.get();
  while (true) {
    auto slash = path.find('/');
    if (slash == std::string_view::npos) break;
    auto part = path.substr(0, slash);
    path.remove_prefix(slash + 1);
    // FAT names ignore case, so "efi" finds "EFI". A leading or doubled slash gives an empty part,
    // which matches no folder.
    auto it = std::find_if(at->children.begin(), at->children.end(), [&](const auto& c) { return upper(c->name) == upper(part); });
    if (it == at->children.end() || !(*it)->dir) {
      error = fmt::format("no directory '{}'", part);
      return nullptr;
    }
    at = it->get();
  }
  if (path.empty() || path.size() > 255 || path == "." || path == "..") {
    error = fmt::format("invalid name '{}'", path);
    return nullptr;
  }
  // Files and folders share one namespace, so a second write to the same path is an error, not a
  // replacement.
  for (const auto& c : at->children) {
    if (upper(c->name) == upper(path)) {
      error = fmt::format("'{}' exists", path);
      return nullptr;
    }
  }
  leaf = path;
  return at;
}

std::expected<void, std::string> Fat32Image::mkdir(std::string_view path) {
  std::string_view leaf;
  std::string error;
  Node* parent = find_parent(path, leaf, error);
  if (!parent) return std::unexpected(error);
  auto n = std::make_unique<Node>();
  n->name = std::string(leaf);
  n->dir = true;
  parent->children.push_back(std::move(n));
  return {};
}

std::expected<void, std::string> Fat32Image::write_file(std::string_view path, std::string data) {
  std::string_view leaf;
  std::string error;
  Node* parent = find_parent(path, leaf, error);
  if (!parent) return std::unexpected(error);
  // The size field of a folder entry has 32 bits, so 4294967295 bytes is the largest file.
  if (data.size() > 0xFFFFFFFFull) return std::unexpected(std::string("file too large for FAT32"));
  auto n = std::make_unique<Node>();
  n->name = std::string(leaf);
  n->data = std::move(data);
  parent->children.push_back(std::move(n));
  return {};
}

std::expected<std::string, std::string> Fat32Image::render() const {
  // Dereferenced unchecked: format() has already accepted this size.
  const Geometry g = *geometry(size_);
  constexpr std::uint32_t kEntriesPerCluster = kSector / 32;

  // Names and cluster runs, root first, then depth first.
  std::uint32_t next = 2;
  std::uint32_t free_clusters = g.clusters;
  std::string failure;
  auto assign = [&](auto&& self, Node& dir, bool is_root) -> bool {
    // The root opens with its volume label, other folders with "." and "..". This count must match
    // what write_dir emits, since it fixes the size of the folder's buffer.
    std::size_t entries = is_root ? 1 : 2;
    for (auto& c : dir.children) {
      if (auto s = exact_short(c->name)) {
        c->short_name = *s;
      } else if (auto s2 = exact_short(upper(c->name))) {
        c->short_name = *s2;
        c->long_name = true;
      } else {
        // Not 8.3 even in upper case: BASE~N.EXT, unique in this folder.
        std::string base, ext;
        auto dot = c->name.rfind('.');
        for (char ch : upper(c->name.substr(0, dot)))
          if (short_char(ch) && base.size() < 6) base += ch;
        if (dot != std::string::npos)
          for (char ch : upper(c->name.substr(dot + 1)))
            if (short_char(ch) && ext.size() < 3) ext += ch;
        if (base.empty()) base = "FILE";
        // "configuration.json" gives "CONFIG~1" with "JSO". The base shrinks as the number grows,
        // so try 10 is "CONFI~10" and the name stays within 8 characters.
        for (int n = 1;; ++n) {
          std::string cand = fmt::format("{}~{}", base.substr(0, 7 - std::to_string(n).size()), n);
          cand.resize(8, ' ');
          std::string e = ext;
          e.resize(3, ' ');
          cand += e;
          if (std::none_of(dir.children.begin(), dir.children.end(), [&](const auto& o) { return o.get() != c.get() && o->short_name == cand; })) {
            c->short_name = cand;
            break;
          }
        }
        c->long_name = true;
      }
      entries += 1 + c->lfn_entries();
    }
    // Sixteen entries fit a cluster, so 17 entries take two.
    dir.clusters = static_cast<std::uint32_t>((entries + kEntriesPerCluster - 1) / kEntriesPerCluster);
    if (dir.clusters == 0) dir.clusters = 1;
    if (dir.clusters > free_clusters) return false;
    dir.first_cluster = next;
    next += dir.clusters;
    free_clusters -= dir.clusters;
    for (auto& c : dir.children) {
      if (c->dir) {
        if (!self(self, *c, false)) return false;
      } else {
        c->clusters = static_cast<std::uint32_t>((c->data.size() + kSector - 1) / kSector);
        if (c->clusters > free_clusters) return false;
        // An empty file owns no cluster, and FAT marks that with first cluster 0.
        c->first_cluster = c->clusters ? next : 0;
        next += c->clusters;
        free_clusters -= c->clusters;
      }
    }
    return true;
  };
  if (!assign(assign, *root_, true)) return std::unexpected(std::string("no space left on the volume"));

  // Allocated after the layout has succeeded, so a tree that does not fit fails before the whole
  // volume is held in memory.
  std::string img(size_, '\0');
  // Boot sector, FSInfo, and their backups at sectors 6 and 7.
  std::string boot(kSector, '\0');
  const unsigned char jump[] = {0xEB, 0x58, 0x90};
  std::memcpy(boot.data(), jump, 3);
  std::memcpy(boot.data() + 3, "TOVVM   ", 8);
  put16(boot, 11, kSector);
  boot[13] = 1;
  put16(boot, 14, kReserved);
  boot[16] = kFats;
  boot[21] = static_cast<char>(0xF8);
  put16(boot, 24, 32);
  put16(boot, 26, 64);
  put32(boot, 32, g.total_sectors);
  put32(boot, 36, g.fat_sectors);
  // The root folder's first cluster, followed by the sector of the FSInfo block and that of the
  // backup boot sector; these must agree with the copies made below.
  put32(boot, 44, 2);
  put16(boot, 48, 1);
  put16(boot, 50, 6);
  boot[64] = static_cast<char>(0x80);
  boot[66] = 0x29;
  // A constant volume serial: together with the fixed date it makes the same tree render to the
  // same bytes.
  put32(boot, 67, 0x7E0A5EED);
  std::memcpy(boot.data() + 71, label_.data(), 11);
  std::memcpy(boot.data() + 82, "FAT32   ", 8);
  boot[510] = 0x55;
  boot[511] = static_cast<char>(0xAA);
  std::string info(kSector, '\0');
  put32(info, 0, 0x41615252);
  put32(info, 484, 0x61417272);
  // The free count and the next free cluster are final by now, because assign has already run.
  put32(info, 488, free_clusters);
  put32(info, 492, next);
  put32(info, 508, 0xAA550000);
  for (std::uint32_t base : {0u, 6u}) {
    img.replace(base * kSector, kSector, boot);
    img.replace((base + 1) * kSector, kSector, info);
    // The third sector of each boot group, 2 and 8, carries just the end signature.
    img[(base + 2) * kSector + 510] = 0x55;
    img[(base + 2) * kSector + 511] = static_cast<char>(0xAA);
  }

  std::vector<std::uint32_t> fat(g.clusters + 2, 0);
  // The low byte repeats the media byte at offset 21 of the boot sector.
  fat[0] = 0x0FFFFF00 | 0xF8;
  fat[1] = kEndOfChain;
  // Links a contiguous run: three clusters from 5 become 5 to 6, 6 to 7, and 7 as the end.
  auto chain = [&](std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) fat[first + i] = i + 1 == count ? kEndOfChain : first + i + 1;
  };
  // Cluster 2 is the first data sector. On a 34 MiB volume that is sector 32 + 2 * 544 = 1120,
  // byte 573440.
  auto cluster_at = [&](std::uint32_t c) { return static_cast<std::size_t>(g.data_start() + (c - 2)) * kSector; };

  auto entry = [](std::string& dirbuf, std::size_t& pos, const std::string& name11, std::uint8_t attr, std::uint32_t cluster,
                  std::uint32_t size) {
    std::memcpy(dirbuf.data() + pos, name11.data(), 11);
    dirbuf[pos + 11] = static_cast<char>(attr);
    put16(dirbuf, pos + 14, kTime);
    put16(dirbuf, pos + 16, kDate);
    put16(dirbuf, pos + 18, kDate);
    // The cluster number is split: its high half goes here, its low half to offset 26.
    put16(dirbuf, pos + 20, static_cast<std::uint16_t>(cluster >> 16));
    put16(dirbuf, pos + 22, kTime);
    put16(dirbuf, pos + 24, kDate);
    put16(dirbuf, pos + 26, static_cast<std::uint16_t>(cluster & 0xFFFF));
    put32(dirbuf, pos + 28, size);
    pos += 32;
  };
  // Must run right before the short entry it describes, as readers join the two by position and
  // checksum.
  auto lfn = [](std::string& dirbuf, std::size_t& pos, const Node& n) {
    const std::uint8_t sum = lfn_checksum(n.short_name);
    const std::size_t count = n.lfn_entries();
    // Pieces are stored last first, and the first one written carries the 0x40 flag. A
    // 14-character name starts with 0x42, holding its last character, followed by 0x41 with the
    // first 13.
    for (std::size_t k = count; k >= 1; --k) {
      const std::size_t at = pos;
      dirbuf[at] = static_cast<char>(k | (k == count ? 0x40 : 0));
      dirbuf[at + 11] = kAttrLfn;
      dirbuf[at + 13] = static_cast<char>(sum);
      static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (int j = 0; j < 13; ++j) {
        const std::size_t idx = (k - 1) * 13 + static_cast<std::size_t>(j);
        // One zero ends the name and 0xFFFF fills the rest; a name of exactly 13 characters fills
        // its entry and has no terminator. Each byte becomes one 16-bit unit, without UTF-8
        // decoding.
        std::uint16_t ch = idx < n.name.size() ? static_cast<unsigned char>(n.name[idx]) : idx == n.name.size() ? 0 : 0xFFFF;
        put16(dirbuf, at + kOffsets[j], ch);
      }
      pos += 32;
    }
  };

  // Needs the clusters from assign for the whole tree, since a folder's entries point at children
  // that are written later.
  auto write_dir = [&](auto&& self, const Node& dir, bool is_root, std::uint32_t parent_cluster) -> void {
    std::string buf(static_cast<std::size_t>(dir.clusters) * kSector, '\0');
    std::size_t pos = 0;
    if (is_root) {
      entry(buf, pos, label_, kAttrVolume, 0, 0);
    } else {
      entry(buf, pos, ".          ", kAttrDir, dir.first_cluster, 0);
      entry(buf, pos, "..         ", kAttrDir, parent_cluster, 0);
    }
    for (const auto& c : dir.children) {
      if (c->long_name) lfn(buf, pos, *c);
      entry(buf, pos, c->short_name, c->dir ? kAttrDir : kAttrArchive, c->first_cluster,
            c->dir ? 0 : static_cast<std::uint32_t>(c->data.size()));
    }
    chain(dir.first_cluster, dir.clusters);
    img.replace(cluster_at(dir.first_cluster), buf.size(), buf);
    for (const auto& c : dir.children) {
      if (c->dir) {
        // The ".." entry of a folder directly under the root must hold 0, not the root's real
        // cluster 2.
        self(self, *c, false, is_root ? 0 : dir.first_cluster);
      } else if (c->clusters) {
        chain(c->first_cluster, c->clusters);
        // Copies just the data; the rest of the last cluster keeps the zeros the image was filled
        // with.
        img.replace(cluster_at(c->first_cluster), c->data.size(), c->data);
      }
    }
  };
  write_dir(write_dir, *root_, true, 0);

  std::string fat_bytes(static_cast<std::size_t>(g.fat_sectors) * kSector, '\0');
  // Stays within the buffer because geometry() chose a FAT large enough for clusters + 2 entries;
  // unused entries remain 0, meaning free.
  for (std::size_t i = 0; i < fat.size(); ++i) put32(fat_bytes, i * 4, fat[i]);
  // Both FAT copies are identical and lie back to back after the reserved sectors.
  for (std::uint32_t f = 0; f < kFats; ++f) img.replace((kReserved + f * g.fat_sectors) * static_cast<std::size_t>(kSector), fat_bytes.size(), fat_bytes);
  return img;
}

}  // namespace kel_ctrl::driver::apple_virt
