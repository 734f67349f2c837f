#pragma once
// The completion token of awaited operations that report their error as the first value of a
// tuple instead of throwing it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_ctrl::runtime {

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace kel_ctrl::runtime
