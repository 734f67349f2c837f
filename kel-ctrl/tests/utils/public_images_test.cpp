/*
 * Checks that the cached image list is read strictly and that its path lookup creates the data
 * directory. Each table case gets its own temporary directory, with KEL_DATA_DIR naming a "data"
 * folder inside it, so nothing carries over between cases. A fault in the file shows up as an
 * empty list, whereas a directory that cannot be created is an error from the path lookup.
 */
#include "utils/public_images.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

using kel_ctrl::test::ScopedEnv;
using kel_ctrl::test::TempDir;
using kel_ctrl::utils::CachedCloudImage;
namespace utils = kel_ctrl::utils;

TEST(PublicImagesCache, ReadsValidListsAndCountsAnyFaultAsEmpty) {
  // The "extra" key is not part of an image and must be ignored without spoiling the entry.
  const std::string full = R"({"id":"i1","name":"n","backend_type":"docker","format":"tar",)"
                           R"("size_bytes":42,"description":"d","extra":[1]})";
  // Leaves out size_bytes, which then counts as 0, and has a null description, which counts as
  // absent. A null size_bytes is refused further down, so null and missing are not the same for
  // that field.
  const std::string bare = R"({"id":"i2","name":"m","backend_type":"apple_virt","format":"img","description":null})";
  struct Case { std::optional<std::string> file; std::vector<CachedCloudImage> want; };
  const std::vector<Case> cases = {
      {"[" + full + "," + bare + "]",
       {{"i1", "n", "docker", "tar", 42, "d"}, {"i2", "m", "apple_virt", "img", 0, std::nullopt}}},
      {"[]", {}},
      {std::nullopt, {}},                                                   // no file
      {full, {}},                                                           // an object, not a list
      {R"([{"id":"i","name":"n","backend_type":"b"}])", {}},                // no format
      {R"([{"id":"i","id":"j","name":"n","backend_type":"b","format":"f"}])", {}},  // duplicate key
      {R"([{"id":1,"name":"n","backend_type":"b","format":"f"}])", {}},     // wrong type
      {R"([{"id":"i","name":"n","backend_type":"b","format":"f","size_bytes":-1}])", {}},
      {R"([{"id":"i","name":"n","backend_type":"b","format":"f","size_bytes":1.5}])", {}},
      {R"([{"id":"i","name":"n","backend_type":"b","format":"f","size_bytes":null}])", {}},
      {"[" + bare + "] x", {}},                                              // trailing text
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv kel("KEL_DATA_DIR", (dir.path() / "data").string());
    // With no file, "data" does not exist yet, so the directory check below shows that loading
    // created it.
    if (c.file) {
      std::filesystem::create_directory(dir.path() / "data");
      // The temporary stream is flushed and closed at the end of this statement, before the load
      // reads the file.
      std::ofstream(dir.path() / "data" / "public_images_cache.json") << *c.file;
    }
    EXPECT_EQ(utils::load_public_images_cache(), c.want) << c.file.value_or("(no file)");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data")) << "the data directory is created";
  }
}

TEST(PublicImagesCache, PathCreatesTheDataDirectoryOrFails) {
  TempDir dir;
  {
    // Neither "a" nor "b" exists, so parent directories must be created too.
    ScopedEnv kel("KEL_DATA_DIR", (dir.path() / "a" / "b").string());
    EXPECT_EQ(utils::get_public_images_cache_path().value(), dir.path() / "a" / "b" / "public_images_cache.json");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));
  }
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where a parent directory is needed, so creation fails even for root.
  ScopedEnv kel("KEL_DATA_DIR", (dir.path() / "file" / "sub").string());
  auto path = utils::get_public_images_cache_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "Internal error: Failed to create data dir: Not a directory");
}
