// The Apple VM handle against scripted VM threads: the command protocol, start retries, the
// console framing (split markers, silence, invalid UTF-8), and the start sequence's verdict on a
// guest that never answers. Real guests are in the *_vm_test programs.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "driver/apple_virt.hpp"
#include "driver/apple_virt_thread.hpp"
#include "logging.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace av = driver::apple_virt;
using namespace std::chrono_literals;

// Tests the Apple VM handle with no guest behind it: the handle sends commands over a channel, and
// the thread body given to spawn() answers them. Most tests use scripted_body(), which serves the
// commands from a shared ScriptedConsole: a write runs on_write, which may queue output, and each
// read takes one queued chunk. framed_shell() plays the root shell for marked commands, and
// handle_with() joins these parts with the short timings set here. The thread tests pass bodies of
// their own, one of them the real vm_thread_main(). Calls are driven to their end by
// run_awaitable() on an io_context local to the test.
av::AppleVirtTimings fast() {
  av::AppleVirtTimings t;
  t.start_retry_pause = 1ms;
  t.console_wake = 50ms;
  t.console_poll = 1ms;
  t.serial_poll = 1ms;
  t.prime_first_wait = 100ms;
  t.prime_wake_wait = 50ms;
  t.prime_login_wait = 100ms;
  t.prime_setup_wait = 20ms;
  t.provision_timeout = 1s;
  t.provision_pause = 1ms;
  t.ssh_wait = 1s;
  t.smoke_timeout = 1s;
  t.discovery_deadline = 1s;
  t.discovery_give_up = 0s;
  t.discovery_idle_pause = 1ms;
  t.discovery_miss_pause = 1ms;
  t.probe_timeout = 1s;
  t.probe_pause = 1ms;
  return t;
}

// A console whose guest side is a function of what was typed: each write may queue output
// chunks, each read hands out one chunk.
struct ScriptedConsole {
  // scripted_body() holds this while it serves a command, so on_write and start_reply run with it
  // held and must not lock it again. queue() takes no lock for the same reason.
  std::mutex mu;
  // Chunk borders are kept: one read returns one entry, never two joined, which lets a test split
  // a marker between reads.
  std::deque<std::string> pending;
  // All bytes written so far in order, for tests to check what the handle typed and what it left
  // out.
  std::string typed;
  // Gets the bytes of a single write, not the whole history. It may be left empty, and the console
  // then accepts input and stays silent.
  std::function<void(ScriptedConsole&, const std::string&)> on_write;
  // An empty string means the VM started; any other text becomes the error of the Start command.
  std::function<std::string(std::string_view)> start_reply = [](std::string_view) { return std::string(); };

  void queue(std::string chunk) { pending.push_back(std::move(chunk)); }
};

// Serves the protocol as a VM thread would, with the console scripted.
av::VmThreadBody scripted_body(std::shared_ptr<ScriptedConsole> con) {
  // The body holds its own shared reference, so the console lives as long as the VM thread can use
  // it.
  return [con](av::CommandReceiver rx) {
    // Ends when the channel is closed, or through `done` after a Shutdown.
    while (auto c = rx.receive()) {
      bool done = false;
      // A command type without a branch below gets no reply, so a new one that the handle waits on
      // needs a branch here.
      std::visit(
          [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            std::lock_guard lk(con->mu);
            if constexpr (std::is_same_v<M, av::cmd::Start>) {
              std::string e = con->start_reply("");
              m.reply.send(e.empty() ? av::VoidReply{} : av::VoidReply(std::unexpected(e)));
            } else if constexpr (std::is_same_v<M, av::cmd::Stop> || std::is_same_v<M, av::cmd::CloseDisplay>) {
              m.reply.send({});
            } else if constexpr (std::is_same_v<M, av::cmd::WriteConsole>) {
              std::string bytes(m.bytes.begin(), m.bytes.end());
              con->typed += bytes;
              // Runs before the reply is sent, so the guest's answer is already queued when the
              // handle's write completes.
              if (con->on_write) con->on_write(*con, bytes);
              // Reports the full length: this console never takes part of a write.
              m.reply.send(m.bytes.size());
            } else if constexpr (std::is_same_v<M, av::cmd::ReadConsole>) {
              // An empty reply means nothing to read yet, not the end of the console; the handle
              // polls again.
              std::vector<std::uint8_t> out;
              if (!con->pending.empty()) {
                out.assign(con->pending.front().begin(), con->pending.front().end());
                con->pending.pop_front();
              }
              m.reply.send(std::move(out));
            } else if constexpr (std::is_same_v<M, av::cmd::State>) {
              m.reply.send(1);
            } else if constexpr (std::is_same_v<M, av::cmd::DisplayIsOpen>) {
              m.reply.send(false);
            } else if constexpr (std::is_same_v<M, av::cmd::OpenDisplay>) {
              m.reply.send(std::unexpected(std::string("no display")));
            } else if constexpr (std::is_same_v<M, av::cmd::NatHostPort>) {
              // A loopback port nothing listens on.
              m.reply.send(std::uint16_t{1});
            } else if constexpr (std::is_same_v<M, av::cmd::Shutdown>) {
              // A return here would leave only the visitor, so a flag carries the request out to
              // the loop.
              done = true;
            }
          },
          *c);
      if (done) return;
    }
  };
}

// A root shell that answers framed commands with `output` and `status`, the end marker split
// across two reads and the status in a read of its own after it (a slow guest's console hands
// them over as they come).
void framed_shell(ScriptedConsole& c, const std::string& typed, std::string output, int status) {
  // A bare newline, or input that starts with Ctrl-C, gets a new prompt, as from an idle shell.
  if (typed == "\n" || typed.starts_with("\x03")) {
    c.queue("# ");
    return;
  }
  // The first marker in the line is the framing's own start marker, even when the command text
  // holds other __TOVVM_ strings. Input without the framing is ignored.
  auto s = typed.find("__TOVVM_");
  if (!typed.starts_with("echo ") || s == std::string::npos) return;
  auto e = typed.find("_START__", s);
  // The prefix is 8 characters long. For "echo __TOVVM_ab12_START__", s is 5 and e is 17, so the
  // token is the 17 - 5 - 8 = 4 characters from position 13: "ab12".
  std::string token = typed.substr(s + 8, e - s - 8);
  // The handle must not take the markers in this echo for the real ones that follow.
  c.queue(typed);  // the echo of the typed line, markers after "echo "
  c.queue(fmt::format("\r\n__TOVVM_{}_START__\r\n{}", token, output));
  c.queue(fmt::format("\r\n__TOVVM_{}_E", token));
  c.queue("ND__");
  c.queue(fmt::format(" {}\r\n# ", status));
}

// The io_context a handle's calls run on is declared before the handle: the handle's VM thread
// may still be answering a call into it while the handle goes.
std::unique_ptr<av::AppleVirtHandle> handle_with(std::shared_ptr<ScriptedConsole> con, std::string id = "sb-script") {
  av::AppleVirtHandleInit init;
  init.sandbox_id = std::move(id);
  // The address that the refused-start test expects to find in its error message.
  init.guest_mac = "02:aa:bb:cc:dd:ee";
  init.timings = fast();
  auto h = av::AppleVirtHandle::spawn(std::move(init), scripted_body(std::move(con)));
  EXPECT_TRUE(h);
  return std::move(*h);
}

TEST(AppleVirtHelpers, StorageRaceAndMountTags) {
  // Either the attachment text or VZErrorDomain with code 2 marks the race, in any letter case.
  // Another code of the same domain does not, and such an error is not retried.
  for (auto [msg, want] : std::vector<std::pair<std::string, bool>>{
           {"The STORAGE device attachment is invalid.", true},
           {"Error Domain=VZErrorDomain Code=2 ...", true},
           {"vzerrordomain code=1 failed", false},
           {"", false}}) {
    EXPECT_EQ(av::is_vz_storage_attachment_transient(msg), want) << msg;
  }
  // Slashes become underscores and leading underscores are dropped: "/data/in" gives "_data_in",
  // then "data_in". A trailing one stays, as "data_" shows, and "/" leaves an empty tag.
  for (auto [path, tag] : std::vector<std::pair<std::string, std::string>>{
           {"/data/in", "data_in"}, {"/data/", "data_"}, {"/", ""}, {"__x", "x"}, {"/data/cache", "data_cache"}}) {
    EXPECT_EQ(av::virtiofs_mount_tag(path), tag) << path;
  }
  // True needs at least one device line and no device other than lo. A listing that names no
  // device proves nothing and gives false.
  for (auto [listing, want] : std::vector<std::pair<std::string, bool>>{
           {"__TOVVM_SERIAL_OK__\r\n__TOVVM_NET__=lo\r\n", true},
           {"__TOVVM_NET__=lo\n__TOVVM_NET__=eth0\n", false},
           {"__TOVVM_NET__=*\n", false},  // no /sys/class/net to list: nothing known
           {"__TOVVM_SERIAL_OK__\n", false}}) {
    EXPECT_EQ(av::only_loopback_devices(listing), want) << listing;
  }
}

TEST(AppleVirtThread, ConfigFailureAnswersEveryCommand) {
  TempDir dir;
  ScopedEnv d("KEL_DATA_DIR", dir.path().c_str());
  av::LinuxVmInputs in;
  // The parent folder does not exist, so the configuration fails before there is a VM to start.
  in.kernel = dir.path() / "missing" / "vmlinuz";
  in.root_disk = dir.path() / "rootfs.img";
  in.efi_vars = dir.path() / "efi_vars.fd";
  av::AppleVirtHandleInit init;
  init.sandbox_id = "sb-cfg";
  init.timings = fast();
  // Runs the real thread function instead of a script. The lambda is mutable so that it can move
  // its captured inputs into the call.
  auto h = av::AppleVirtHandle::spawn(std::move(init), [in](av::CommandReceiver rx) mutable {
    av::vm_thread_main(std::move(in), std::move(rx));
  });
  ASSERT_TRUE(h);
  boost::asio::io_context io;
  auto state = run_awaitable(io, (*h)->vm_state());
  ASSERT_TRUE(state);
  // The state reported when the thread has no VM.
  EXPECT_EQ(*state, -1);
  // One attempt only: a configuration error is not the storage race, so start() does not repeat
  // it.
  auto started = run_awaitable(io, (*h)->start());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with(
      "Failed to create sandbox: VM start failed after 1 attempt(s): VM config failed: Failed to create sandbox: "))
      << started.error().message();
  // The thread goes on answering after the failure, giving each command the configuration error;
  // if it simply ended, the cause would be lost.
  auto read = run_awaitable(io, (*h)->read_serial_buffer_once());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("Failed to execute command: Serial read failed: VM config failed: "));

  logging::LogCapture logs;
  EXPECT_TRUE(run_awaitable(io, (*h)->stop()));
  EXPECT_TRUE(logs.contains("Apple Virtualization: VM sb-cfg stopped"));
  // No thread any more: commands fail, stop and destroy still succeed at once.
  auto gone = run_awaitable(io, (*h)->read_serial_buffer_once());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Failed to execute command: Serial read failed: Internal error: VM thread has exited");
  EXPECT_TRUE(run_awaitable(io, (*h)->destroy()));
  EXPECT_FALSE(run_awaitable(io, (*h)->get_metrics()).running);
}

// What an idle VM thread sees when its handle is released: the power-down request, and only then
// the closed channel (a thread that saw the close first would end its guest without a stop).
TEST(AppleVirtThread, ReleaseAsksForShutdownBeforeTheChannelCloses) {
  TempDir dir;
  ScopedEnv d("KEL_DATA_DIR", dir.path().c_str());
  // The order under test lies between two threads, and a single round could come out right by
  // luck.
  for (int round = 0; round < 20; ++round) {
    auto seen = std::make_shared<std::promise<std::string>>();
    auto body = [seen](av::CommandReceiver rx) {
      // Remains the answer if receive() comes back empty before any Shutdown was seen.
      std::string got = "closed";
      while (auto c = rx.receive()) {
        if (std::holds_alternative<av::cmd::Shutdown>(*c)) {
          got = "shutdown";
          break;
        }
      }
      seen->set_value(got);
    };
    av::AppleVirtHandleInit init;
    init.sandbox_id = "sb-release";
    auto h = av::AppleVirtHandle::spawn(std::move(init), body);
    ASSERT_TRUE(h);
    auto outcome = seen->get_future();
    std::this_thread::sleep_for(2ms);  // the thread waits for a command by now
    // `h` is the result that wraps the owning pointer, so this destroys the handle itself and
    // begins the release.
    h->reset();
    // The time limit turns a thread that never finishes into a failed check instead of a hung
    // test.
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "shutdown") << "round " << round;
  }
}

TEST(AppleVirtStart, StorageRaceIsRetriedThriceWithTheSuffix) {
  boost::asio::io_context io;
  {
    auto con = std::make_shared<ScriptedConsole>();
    // Fails every attempt with a text that matches the storage race, so the retries run out.
    con->start_reply = [](std::string_view) {
      return std::string("VM start failed: Error Domain=VZErrorDomain Code=2 \"The storage device attachment is invalid.\"");
    };
    auto h = handle_with(con, "sb-race");
    logging::LogCapture logs;
    auto r = run_awaitable(io, h->start());
    ASSERT_FALSE(r);
    // Three attempts have two pauses between them, and the warning belongs to a retry: the last
    // failure is returned instead.
    EXPECT_EQ(logs.count(spdlog::level::warn, "hit VZ storage-attachment race"), 2u);
    const std::string m = r.error().message();
    EXPECT_TRUE(m.starts_with("Failed to create sandbox: VM start failed after 3 attempt(s): VM start failed: ")) << m;
    // The advice is added after the VM's own message, which stays readable in front of it, and
    // names this sandbox's files.
    EXPECT_NE(m.find("\"The storage device attachment is invalid.\" — the rootfs is still attached to another process. "
                     "Check `lsof ~/.tovu/sandboxes/sb-race/rootfs.img`"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("~/.tovu/sandboxes/sb-race/owner.json"), std::string::npos);
    EXPECT_FALSE(h->running());
  }
  {
    auto con = std::make_shared<ScriptedConsole>();
    // An error that is not the race ends start() at the first attempt.
    con->start_reply = [](std::string_view) { return std::string("VM start failed: boom"); };
    auto h = handle_with(con);
    auto r = run_awaitable(io, h->start());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to create sandbox: VM start failed after 1 attempt(s): VM start failed: boom");
  }
}

TEST(AppleVirtSerial, LoginThenFramedCommandWithSplitMarker) {
  ScopedEnv pw("TOVU_GUEST_PASSWORD", "s3cret");
  auto con = std::make_shared<ScriptedConsole>();
  con->queue("\r\nssh login: ");
  // Splits the script in two: until the password arrives only the login answers, afterwards the
  // shell does.
  bool logged_in = false;
  con->on_write = [&](ScriptedConsole& c, const std::string& typed) {
    if (!logged_in) {
      if (typed == "root\n") c.queue("Password: ");
      if (typed == "s3cret\n") {
        logged_in = true;
        c.queue("\r\nbash-5.2# ");
      }
      return;
    }
    // Ctrl-C and Ctrl-U drop whatever was left on the line before the shell set-up is typed.
    if (typed.starts_with("\x03\x15\n")) {
      c.queue("# ");
      return;
    }
    framed_shell(c, typed, "  one\r\ntwo \xff\r\n", 7);
  };
  boost::asio::io_context io;
  auto h = handle_with(con);
  auto r = run_awaitable(io, h->execute_via_serial_with_timeout("printf x", 5s));
  ASSERT_TRUE(r) << r.error().message();
  // Leading blanks and inner line ends are kept, and the line breaks before the end marker are
  // removed. The byte FF is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(r->output, "  one\r\ntwo \xEF\xBF\xBD");
  // The command runs with 2>&1 on a single console, so both streams arrive together and stderr
  // stays empty.
  EXPECT_EQ(r->stdout, r->output);
  EXPECT_EQ(r->stderr, "");
  EXPECT_EQ(r->exit_code, 7);
  const std::string typed = con->typed;
  // The set-up gives the shell known terminal modes and the short prompt "# ", and turns off
  // bracketed paste, whose escape sequences would mix with the output.
  const auto setup = typed.find("\x03\x15\nstty sane opost onlcr icrnl echo 2>/dev/null || true\nexport PS1='# '\n"
                                "bind 'set enable-bracketed-paste off' 2>/dev/null || true\n");
  EXPECT_NE(setup, std::string::npos);
  // Position 0: the prompt was already waiting, so nothing was typed ahead of the user name.
  EXPECT_EQ(typed.find("root\ns3cret\n"), 0u);
  // The parentheses run the command in a subshell, so an `exit` inside it cannot end the login
  // shell before the end marker is printed.
  EXPECT_NE(typed.find("; (printf x) 2>&1; echo __TOVVM_"), std::string::npos);
}

TEST(AppleVirtSerial, SilentConsoleFailsPriming) {
  auto con = std::make_shared<ScriptedConsole>();
  boost::asio::io_context io;
  auto h = handle_with(con);
  auto r = run_awaitable(io, h->execute_via_serial_with_timeout("true", 1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to execute command: Serial shell not ready on hvc0; last console output: \"\"");
  // One newline to wake the console and nothing more: the command is not typed into a shell that
  // never showed a prompt.
  EXPECT_EQ(con->typed, "\n");
}

TEST(AppleVirtSerial, TimeOutInterruptsTheHungCommand) {
  auto con = std::make_shared<ScriptedConsole>();
  // A prompt is waiting and the set-up is answered below, so priming succeeds and only the framed
  // command gets no reply.
  con->queue("# ");
  con->on_write = [](ScriptedConsole& c, const std::string& typed) {
    if (typed.starts_with("\x03\x15")) c.queue("# ");
  };
  boost::asio::io_context io;
  auto h = handle_with(con);
  logging::LogCapture logs;
  auto r = run_awaitable(io, h->execute_via_serial_with_timeout("sleep 100", 1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to execute command: Serial console execute timed out");
  EXPECT_TRUE(logs.contains("apple_virt: serial exec timed out after 1s"));
  // The last thing typed is Ctrl-C, so the hung command does not keep the console from the next
  // one.
  EXPECT_TRUE(con->typed.ends_with("\x03"));
}

TEST(AppleVirtStart, GuestWithoutConsoleOrNetworkIsRefused) {
  TempDir data;
  ScopedEnv d("KEL_DATA_DIR", data.path().c_str());
  ScopedEnv home("HOME", data.path().c_str());
  // Without an on_write this console accepts input and never prints, and nothing supplies an
  // address either.
  auto con = std::make_shared<ScriptedConsole>();
  boost::asio::io_context io;
  auto h = handle_with(con, "sb-dark");
  logging::LogCapture logs;
  auto r = run_awaitable(io, h->start());
  ASSERT_FALSE(r);
  const std::string m = r.error().message();
  EXPECT_TRUE(m.starts_with("Failed to create sandbox: apple_virt: sb-dark booted but never came up on the network: no "
                            "DHCP lease for guest MAC 02:aa:bb:cc:dd:ee, and the hvc0 serial console produced no output"))
      << m;
  EXPECT_NE(m.find("~/.tovu/sandboxes/sb-dark/owner.log."), std::string::npos);
  // start() reports failure but leaves the VM up, so the caller must still stop or destroy the
  // handle.
  EXPECT_TRUE(h->running());
  EXPECT_TRUE(logs.contains("apple_virt: sb-dark produced no serial output in 15s"));
  EXPECT_TRUE(logs.contains("apple_virt: sb-dark key provisioning failed: "));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "sandboxes" / "sb-dark" / "owner.json"));
}

// A guest whose console shows its login prompt before start reads it, and whose framed commands
// answer as a guest with `devices` would: the prompt is answered at once (no wake-up newline
// first), and a guest with no network device but loopback is not searched for on the network.
TEST(AppleVirtStart, ConsoleOnlyGuestIsNotSearchedForWithoutANetworkDevice) {
  TempDir data;
  ScopedEnv d("KEL_DATA_DIR", data.path().c_str());
  ScopedEnv home("HOME", data.path().c_str());
  ScopedEnv pw("TOVU_GUEST_PASSWORD", "s3cret");
  // `devices` is what the guest lists as its network devices; `searched` says whether start()
  // should then look for its address from the host.
  struct Case {
    std::string devices;
    bool searched;
  };
  for (const auto& [devices, searched] : std::vector<Case>{{"__TOVVM_NET__=lo\r\n", false},
                                                            {"__TOVVM_NET__=eth0\r\n__TOVVM_NET__=lo\r\n", true}}) {
    auto con = std::make_shared<ScriptedConsole>();
    // The first chunk holds no prompt, so the handle must read on to the second before it logs in.
    con->queue("[    1.000000] booting\r\n");
    con->queue("\r\nconsole login: ");
    con->on_write = [devices](ScriptedConsole& c, const std::string& typed) {
      if (typed == "root\n") return c.queue("Password: ");
      if (typed == "s3cret\n" || typed.starts_with("\x03\x15\n")) return c.queue("\r\n# ");
      // The key set-up command is known by the file it writes. Its empty address fields are what
      // the log below shows as None.
      if (typed.find("authorized_keys") != std::string::npos) {
        return framed_shell(c, typed, "__TOVVM_GUEST_MAC__=\r\n__TOVVM_GUEST_IP__=\r\n", 0);
      }
      // The smoke command gets its expected answer together with the device list, from which
      // start() decides about the search.
      if (typed.find("__TOVVM_SERIAL_OK__") != std::string::npos) {
        return framed_shell(c, typed, "__TOVVM_SERIAL_OK__\r\n" + devices, 0);
      }
      // Any other framed command ends with status 1 and no output.
      framed_shell(c, typed, "", 1);
    };
    boost::asio::io_context io;
    auto h = handle_with(con, "sb-console-only");
    logging::LogCapture logs;
    auto r = run_awaitable(io, h->start());
    ASSERT_TRUE(r) << r.error().message() << "\n" << logs.text();
    // No address is found in either case, yet start() succeeds, because the serial console alone
    // is enough to run commands.
    EXPECT_FALSE(h->guest_ip());
    EXPECT_TRUE(con->typed.starts_with("root\ns3cret\n")) << con->typed.substr(0, 40);
    EXPECT_TRUE(logs.contains("apple_virt: sb-console-only key provisioned (attempt 1, guest_mac=None, guest_ip=None)"))
        << logs.text();
    // The search, its probes and the "no network device" note exclude each other: lo alone gives
    // only the note, eth0 gives the first two without it.
    EXPECT_EQ(logs.contains("host-side IP discovery"), searched) << devices << logs.text();
    EXPECT_EQ(logs.contains("ip probe attempt"), searched) << devices;
    EXPECT_EQ(logs.contains("apple_virt: sb-console-only has no network device; commands use the serial console"),
              !searched)
        << devices;
  }
}

}  // namespace
}  // namespace kel_ctrl::test
