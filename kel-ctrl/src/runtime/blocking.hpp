#pragma once
// Runs blocking work (SQLite, file copies, library calls that block) on the shared thread pool
// and resumes the awaiting coroutine on its own executor with the result.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_ctrl::runtime {

// The process's pool for short blocking file-system work that has no pool of its own.
boost::asio::thread_pool& shared_pool();

// `fn` runs once on `pool`; its result (or exception) is handed back to the caller. The work
// cannot be cancelled once started.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> blocking(boost::asio::thread_pool& pool, F fn) {
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // Shared with the pool's task, which may outlive a caller torn down at shutdown.
  struct State {
    F fn;
    std::optional<Slot> result;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<State>(State{std::move(fn), std::nullopt, nullptr});
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        // Keeps the caller's io_context running while the work is away.
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(pool, [state, home = std::move(home), handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              state->fn();
              state->result.emplace();
            } else {
              state->result.emplace(state->fn());
            }
          } catch (...) {
            state->failure = std::current_exception();
          }
          boost::asio::post(home, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (state->failure) std::rethrow_exception(state->failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->result);
}

}  // namespace kel_ctrl::runtime
