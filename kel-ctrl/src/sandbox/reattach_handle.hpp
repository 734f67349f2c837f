#pragma once
// The handle of an Apple VM that another live process runs, known only through its owner.json:
// commands, shells and exports go over SSH to the guest address the record names; stopping asks a
// dedicated owner to end. Releasing it leaves the VM alone.
#include <chrono>

#include "driver/apple_virt/owner_record.hpp"
#include "driver/driver.hpp"

namespace kel_ctrl::sandbox {

class ReattachHandle : public driver::VmHandle {
 public:
  ReattachHandle(driver::apple_virt::OwnerRecord owner, bool running) : owner_(std::move(owner)), running_(running) {}

  const driver::apple_virt::OwnerRecord& owner() const { return owner_; }

  driver::Task<void> start() override;
  driver::Task<void> stop() override;
  driver::Task<void> destroy() override;
  driver::Task<models::ExecuteCommandResponse> execute(std::string command) override;
  driver::Task<void> run_interactive_shell(std::optional<std::string> working_dir) override;
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override;
  std::optional<std::uint16_t> ssh_port() const override { return owner_.ssh_port; }
  std::optional<driver::VmAddresses> vm_addresses() const override;
  driver::Task<void> checkpoint(std::string name, bool include_memory) override;
  driver::Task<void> fork_to(std::string target_id) override;
  driver::Task<void> export_rootfs_tar(driver::AsyncWriter& out, driver::RootfsExportOpts opts) override;

  // How long stop waits for a signalled owner (30 s) and how often it looks (200 ms).
  static void set_stop_waits_for_tests(std::chrono::milliseconds wait, std::chrono::milliseconds poll);

 private:
  driver::Task<std::string> resolve_guest_ip(std::string_view action);
  // Writes the learnt address into owner.json when the record still names the same owner.
  void persist_guest_ip(const std::string& address, std::string_view failure_text);

  driver::apple_virt::OwnerRecord owner_;
  bool running_;
};

// Whether `pid` is the process the record names: started no later than the record, running
// this program.
bool is_recorded_owner(pid_t pid, std::uint64_t started_at);

}  // namespace kel_ctrl::sandbox
