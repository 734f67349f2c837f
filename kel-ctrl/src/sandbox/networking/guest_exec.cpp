/*
 * Races a guest call against a steady timer and folds the outcome into three cases: nothing when
 * the timer finished first, an error when the call itself failed, or the call's value. Both
 * exported functions start an operation on the handle and pass it to one shared template. A caller
 * therefore tests the optional before the result inside it.
 */
#include "sandbox/networking/guest_exec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_ctrl::sandbox::networking {

namespace asio = boost::asio;

namespace {

template <class T>
asio::awaitable<std::optional<Result<T>>> within(asio::awaitable<Result<T>> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The timer is armed before the call starts, since an awaitable runs only once it is awaited.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 is the call, index 1 the timer. A Result holding an error is still index 0, so a
  // failed call is not taken for a timeout.
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

asio::awaitable<std::optional<Result<models::ExecuteCommandResponse>>> execute_within(driver::VmHandle& handle,
                                                                                     std::string command,
                                                                                     std::chrono::milliseconds limit) {
  co_return co_await within(handle.execute(std::move(command)), limit);
}

asio::awaitable<std::optional<Result<bool>>> sync_hosts_entries_within(driver::VmHandle& handle,
                                                                       std::vector<driver::HostEntry> entries,
                                                                       std::chrono::milliseconds limit) {
  co_return co_await within(handle.sync_hosts_entries(std::move(entries)), limit);
}

}  // namespace kel_ctrl::sandbox::networking
