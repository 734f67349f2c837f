// One Apple VM image install (fetch, hash, extract, validate) from a store given by
// TOVU_APPLE_VIRT_IMAGE_BASE_URL into KEL_DATA_DIR; prints the seconds it took.
//   apple_virt_image_bench IMAGE_NAME
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "driver/apple_virt/image_download.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: apple_virt_image_bench IMAGE_NAME\n");
    return 2;
  }
  namespace av = kel_ctrl::driver::apple_virt;
  auto cache = av::images_base_dir();
  if (!cache) return 1;
  boost::asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto done = boost::asio::co_spawn(io, av::ensure_image(argv[1], *cache / argv[1]), boost::asio::use_future);
  io.run();
  auto result = done.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("%.3f\n", secs);
  return 0;
}
