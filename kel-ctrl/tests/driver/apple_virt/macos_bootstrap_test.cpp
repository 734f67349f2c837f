// The macOS bootstrap disc: setup.sh's text, the disc made through the hdiutil stand-in, and the
// script itself run under bash in a private root against stand-in macOS tools.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/macos_bootstrap.hpp"
#include "support/private_root.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace mb = macos_bootstrap;

// Looks for a newline followed by the prefix, so a match on the very first line of the text is not
// found. The result leaves out the closing newline and is empty when no line matches.
std::string line_starting(const std::string& text, std::string_view prefix) {
  auto at = text.find("\n" + std::string(prefix));
  if (at == std::string::npos) return {};
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

std::string tools_path() { return std::string(TOVVM_SOURCE_DIR "/tools/bin:") + std::getenv("PATH"); }

TEST(SetupScript, ValuesFilledAndQuotesRemoved) {
  // Both values carry a single quote and the key a trailing newline. The script puts values
  // between single quotes, so AA'AA has to arrive as AAAA; the space in the token may stay.
  const std::string s = mb::build_setup_script("ssh-ed25519 AA'AA tovvm\n", mb::BootstrapRegistration{"to'k en", 4321});
  // A key that kept its trailing newline would make this 65.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 64);
  EXPECT_TRUE(s.starts_with("#!/bin/bash\n# tovvm macOS guest bootstrap."));
  EXPECT_TRUE(s.ends_with("echo \"==> bootstrap complete\"\n"));
  EXPECT_EQ(line_starting(s, "PUBKEY="), "PUBKEY='ssh-ed25519 AAAA tovvm'");
  EXPECT_EQ(line_starting(s, "REGISTER_TOKEN="), "REGISTER_TOKEN='tok en'");
  EXPECT_EQ(line_starting(s, "REGISTER_PORT="), "REGISTER_PORT='4321'");
  // Without a registration both variables are still assigned, an empty token and port 0.
  const std::string none = mb::build_setup_script("k", std::nullopt);
  EXPECT_EQ(line_starting(none, "REGISTER_TOKEN="), "REGISTER_TOKEN=''");
  EXPECT_EQ(line_starting(none, "REGISTER_PORT="), "REGISTER_PORT='0'");
}

TEST(BootstrapIso, JolietVolumeWithExecutableSetupScript) {
  TempDir t;
  ScopedEnv path("PATH", tools_path());
  // Scratch files land under the same folder as the test's own, so the entry count at the end can
  // expect exactly four: sb, read.py, got.sh and out.txt.
  ScopedEnv tmp("TMPDIR", t.path().c_str());
  const fs::path iso = t.path() / "sb" / "new" / "tovvm-bootstrap.iso";
  fs::create_directories(iso.parent_path());
  // The target already exists, so the build has to replace it; pycdlib could not open the old text
  // as a disc.
  std::ofstream(iso) << "old disc";
  const mb::BootstrapRegistration reg{"tok", 7};
  ASSERT_TRUE(mb::build_bootstrap_iso("ssh-ed25519 KEY", iso, reg));
  const fs::path check = t.path() / "read.py";
  // The volume name and the script's text are read through the Joliet tree, the mode through Rock
  // Ridge, since Joliet records hold no Unix permissions.
  std::ofstream(check) << "import io, sys, pycdlib\n"
                          "iso = pycdlib.PyCdlib(); iso.open(sys.argv[1])\n"
                          "print(iso.joliet_vd.volume_identifier.decode('utf-16-be').strip())\n"
                          "out = io.BytesIO(); iso.get_file_from_iso_fp(out, joliet_path='/setup.sh')\n"
                          "open(sys.argv[2], 'wb').write(out.getvalue())\n"
                          "rec = iso.get_record(rr_path='/setup.sh')\n"
                          "print(oct(rec.rock_ridge.get_file_mode() & 0o7777))\n";
  const fs::path got = t.path() / "got.sh";
  const fs::path out = t.path() / "out.txt";
  // A Python exception, such as a missing setup.sh, ends in a nonzero status and stops the test
  // before the output files are read.
  ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 '{}' '{}' '{}' > '{}'", check.string(), iso.string(), got.string(),
                                    out.string()).c_str()),
            0);
  EXPECT_EQ(read_text(out), "tovvm-bootstrap\n0o755\n");
  EXPECT_EQ(read_text(got), mb::build_setup_script("ssh-ed25519 KEY", reg));
  // Only the disc is left: the scratch folder went away.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 4);
}

TEST(BootstrapIso, FailingHdiutilNamesStatusAndStderr) {
  TempDir t;
  fs::create_directories(t.path() / "bin");
  // The spaces around the message show that stderr is trimmed before it goes into the error.
  std::ofstream(t.path() / "bin" / "hdiutil") << "#!/bin/sh\necho ' disk full ' >&2\nexit 3\n";
  // A file made by ofstream has no execute bit, and without one this hdiutil could not be run.
  fs::permissions(t.path() / "bin" / "hdiutil", fs::perms(0755));
  ScopedEnv path("PATH", (t.path() / "bin").string() + ":" + std::getenv("PATH"));
  // A separate folder for TMPDIR, because the first one holds bin and could never be empty after
  // the failed build.
  TempDir scratch;
  ScopedEnv tmp("TMPDIR", scratch.path().c_str());
  auto r = mb::build_bootstrap_iso("k", t.path() / "x.iso", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Internal error: hdiutil makehybrid failed (exit status: 3): disk full");
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  // Now hdiutil cannot be found at all, which must read as a failure to spawn and not as an exit
  // status.
  ScopedEnv none("PATH", "/nonexistent");
  auto spawn = mb::build_bootstrap_iso("k", t.path() / "x.iso", std::nullopt);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().message(), "Internal error: spawn hdiutil makehybrid: No such file or directory");
}

// A loopback listener that answers 200 to each request and keeps the request texts.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes accept fail, which is how the thread ends.
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // A request may arrive in several reads. It is complete once the blank line and the
        // announced body are in: with the head ending at 100 and a length of 24, that is 128
        // bytes.
        for (;;) {
          auto head_end = req.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            auto cl = req.find("Content-Length: ");
            // 16 is the length of the header name with its colon and space. A request without the
            // header counts as having no body.
            std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
            if (req.size() >= head_end + 4 + want) break;
          }
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        {
          // Stored before the reply is written, so a client that has its answer is already in the
          // list and the test needs no wait.
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        // The array ends in a NUL, which the write leaves out by sending one byte less.
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::write(c, ok, sizeof ok - 1);
        ::close(c);
      }
    });
  }
  // Shutdown wakes the blocked accept, and the descriptor is closed only after the join, so the
  // thread cannot use a number that has been given out again.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    // The copy is made under the lock, since the thread may be appending at the same time.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(SetupScriptInGuest, InstallsKeyRecordsUserAndRegistersOnce) {
  Listener listener;
  PrivateRoot root;
  for (const char* tool : {"launchctl", "systemsetup", "dscl"}) root.add_program(tool, "echo \"$0 $*\" >> /tmp/calls\n");
  // Loopback is given as the gateway, which is where the listener waits for the script's
  // registration.
  root.add_program("route", "echo '   route to: default'\necho 'gateway: 127.0.0.1'\n");
  // With -M useradd does not create the home folder.
  ASSERT_EQ(root.run("useradd -M -d /Users/admin admin").status, 0);

  auto with = root.run(mb::build_setup_script("ssh-ed25519 KEY host", mb::BootstrapRegistration{"tok&1", listener.port()}),
                       "SUDO_USER=admin");
  ASSERT_EQ(with.status, 0) << with.output;
  EXPECT_EQ(read_text(root.host("/Users/admin/.ssh/authorized_keys")), "ssh-ed25519 KEY host\n");
  struct stat st {};
  ::stat(root.host("/Users/admin/.ssh").c_str(), &st);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::stat(root.host("/Users/admin/.ssh/authorized_keys").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_text(root.host("/etc/tovvm-bootstrap-user")), "admin\n");
  ASSERT_EQ(listener.requests().size(), 1u);
  EXPECT_TRUE(listener.requests()[0].starts_with("POST /v1/register HTTP/1.1\r\n")) << listener.requests()[0];
  // The & in the token must travel as %26; sent as it is, it would end the token at "tok" and
  // start another form field.
  EXPECT_TRUE(listener.requests()[0].ends_with("token=tok%261&user=admin")) << listener.requests()[0];

  // Again without a record: the key is not added twice and nothing is posted.
  auto without = root.run(mb::build_setup_script("ssh-ed25519 KEY host", std::nullopt), "SUDO_USER=admin");
  ASSERT_EQ(without.status, 0) << without.output;
  EXPECT_EQ(read_text(root.host("/Users/admin/.ssh/authorized_keys")), "ssh-ed25519 KEY host\n");
  EXPECT_EQ(listener.requests().size(), 1u);

  // Without SUDO_USER the script stops with status 64, and the exact comparison shows that it
  // prints nothing but the error.
  auto no_sudo = root.run(mb::build_setup_script("k", std::nullopt));
  EXPECT_EQ(no_sudo.status, 64);
  EXPECT_EQ(no_sudo.output, "error: run as 'sudo bash /Volumes/tovvm-bootstrap/setup.sh'\n");
}

}  // namespace
}  // namespace kel_ctrl::test
