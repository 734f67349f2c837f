// Every operation that takes a sandbox's lifecycle mutex, run on a stopped sandbox of each back
// end: the path where the lookup rebuilds or reattaches it under that mutex.
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/sandbox_handlers.hpp"
#include "sandbox/fake_containers.hpp"
#include "sandbox/update_settings.hpp"

namespace kel_ctrl::test {
namespace {

using driver::BackendType;
using Op = std::function<boost::asio::awaitable<std::string>(sandbox::SandboxManager&, std::string)>;

// Runs nine operations against a stopped sandbox of each of these back ends and requires an answer
// within a time bound, so that an operation waiting for a mutex it already holds shows up as a
// failure and not as a hung test. Each table entry reduces its operation to a text, ok or the
// error message, which lets one loop treat them all alike. The loop stores a new sandbox for each
// pair, runs the operation with the bound, and then checks that no lifecycle entry is left.
constexpr BackendType kKinds[] = {BackendType::Msb,     BackendType::Wasix,     BackendType::Docker,
                                  BackendType::AppleVf, BackendType::AppleVirt, BackendType::SandboxExec};

template <class T>
std::string outcome(const Result<T>& r) {
  // Errors are flattened to their message because an operation may fail here and still pass; what
  // matters is that it answers.
  return r ? std::string("ok") : r.error().message();
}

class StoppedOpsTest : public ContainerKindsTest {
 protected:
  void SetUp() override {
    use_kinds(kKinds);
    auto& waits = state().apple_restart_waits;
    // All three waits drop to 1 ms, so that waiting does not eat into the ten-second bound.
    waits.settle_after_stop = waits.settle_without_handle = waits.container_stop_timeout = std::chrono::milliseconds(1);
  }

  // The operation's outcome, or none when it has not answered within the bound (a deadlock).
  std::optional<std::string> run_bounded(const Op& op, std::string id) {
    // The id is moved into the coroutine's own parameter, so it stays valid however long the
    // operation is suspended.
    auto future = boost::asio::co_spawn(io, op(*manager, std::move(id)), boost::asio::use_future);
    // The future is polled with a zero wait while io keeps running. Blocking on it here would stop
    // the thread that has to drive the coroutine.
    if (!run_until(io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                   std::chrono::seconds(10)))
      return std::nullopt;
    // Ready by now, so this does not block; an exception thrown in the operation comes out here.
    return future.get();
  }
};

TEST_F(StoppedOpsTest, EveryLockingOperationAnswersOnAStoppedSandboxOfEachBackEnd) {
  struct Case {
    std::string_view name;
    Op op;
  };
  const Case ops[] = {
      {"update", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<std::string> {
         models::UpdateSandboxRequest patch;
         patch.name = "Renamed";
         auto r = co_await sandbox::update_sandbox(m, id, patch);
         co_return outcome(r);
       }},
      {"resize", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<std::string> {
         auto r = co_await api::ops::resize_sandbox(m, id, models::SizeClass::Small);
         co_return outcome(r);
       }},
      {"start", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<std::string> {
         auto r = co_await m.start_sandbox(id);
         co_return outcome(r);
       }},
      {"restart", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<std::string> {
         auto r = co_await m.restart_sandbox(id);
         co_return outcome(r);
       }},
      {"stop", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<std::string> {
         auto r = co_await m.stop(id);
         co_return outcome(r);
       }},
      {"kill", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<std::string> {
         // A forced stop returns no result to inspect, so reaching the next line is its outcome.
         co_await m.force_stop_sandbox(id);
         co_return "ok";
       }},
      {"execute", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<std::string> {
         auto r = co_await m.execute(id, "true");
         co_return outcome(r);
       }},
      {"add mount", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<std::string> {
         models::MountConfig mount{.host_path = "/tmp", .sandbox_path = "/data"};
         auto r = co_await m.add_mount(id, mount);
         co_return outcome(r);
       }},
      {"delete", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<std::string> {
         auto r = co_await m.delete_sandbox(id);
         co_return outcome(r);
       }},
  };
  int n = 0;
  for (auto kind : kKinds) {
    for (const auto& c : ops) {
      // Six back ends times nine operations give 54 sandboxes, sb-00000001 to sb-00000036 in hex.
      // A new id each time keeps one operation's effects, a delete for instance, away from the
      // next.
      const std::string id = fmt::format("sb-{:08x}", ++n);
      stored(id, fmt::format("s{}", n), kind);
      auto got = run_bounded(c.op, id);
      ASSERT_TRUE(got) << c.name << " of a stopped " << driver::debug_name(kind) << " sandbox never answered";
      // Update is the one operation that must succeed on each back end; the others may answer with
      // an error.
      if (c.name == "update") {
        EXPECT_EQ(*got, "ok") << driver::debug_name(kind);
      }
      // An entry still present would mean that a mutex was kept after its operation ended.
      EXPECT_EQ(state().lifecycle->size(), 0u) << c.name << " " << driver::debug_name(kind);
    }
  }
}

}  // namespace
}  // namespace kel_ctrl::test
