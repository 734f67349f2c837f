/*
 * Lazily builds one four-thread pool that every caller then shares.
 */
#include "runtime/blocking.hpp"

namespace kel_ctrl::runtime {

boost::asio::thread_pool& shared_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace kel_ctrl::runtime
