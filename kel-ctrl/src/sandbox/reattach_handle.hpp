#pragma once
// The handle of an Apple VM that another live process runs, known only through its owner.json.
// It reports running while the owner lives; releasing it leaves the VM alone. Controlling such a
// VM over SSH belongs to the VM back end; until then its operations refuse.
#include "driver/driver.hpp"
#include "sandbox/owner_record.hpp"

namespace kel_ctrl::sandbox {

class ReattachHandle : public driver::VmHandle {
 public:
  ReattachHandle(OwnerRecord owner, bool running) : owner_(std::move(owner)), running_(running) {}

  const OwnerRecord& owner() const { return owner_; }

  driver::Task<void> start() override;
  driver::Task<void> stop() override;
  driver::Task<models::ExecuteCommandResponse> execute(std::string command) override;
  driver::Task<void> run_interactive_shell(std::optional<std::string> working_dir) override;
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override;

 private:
  OwnerRecord owner_;
  bool running_;
};

}  // namespace kel_ctrl::sandbox
