#pragma once
// The executor beneath a strand: for work that must not be serialised with the strand's own
// (pooled connections, detached tasks started from a connection).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace kel_ctrl::runtime {

inline boost::asio::any_io_executor without_strand(const boost::asio::any_io_executor& ex) {
  if (auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) return strand->get_inner_executor();
  return ex;
}

}  // namespace kel_ctrl::runtime
