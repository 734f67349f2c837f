// Pulling "(cloud) <name>" images from the cloud into the local image cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "sandbox/cloud_image.hpp"
#include "sandbox/manager_fixture.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

// One loopback HTTP/1.1 listener that answers every request the way `mode` says and remembers
// the request line and Authorization header of each.
class FakeImageServer {
 public:
  enum class Mode { Image, CutMidway, NotFound };
  // 22 bytes, the same as `size_bytes` in the catalogue that SetUp writes.
  static constexpr std::string_view kBody = "IMAGE-BYTES-0123456789";

  // The socket is listening and the port is known before the thread starts, so url() is valid as
  // soon as the constructor returns.
  FakeImageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still 0, so bind lets the kernel choose a free one, and getsockname
    // writes it back into `addr`.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A fatal ASSERT macro returns from its function, which a constructor does not allow, so the
      // failure is only recorded.
      ADD_FAILURE() << "fake server could not listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the accept call that serve() is blocked in, which ends its loop. The
  // descriptor is closed only after the join, so the thread never uses a number that has been
  // handed out again.
  ~FakeImageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Atomic because the test switches it while the server thread runs. It is read once per request,
  // so a change applies from the next answer on.
  std::atomic<Mode> mode{Mode::Image};

  struct Seen {
    std::string request_line;
    std::string authorization;
  };
  // Returns a copy made under the lock, which the caller can inspect while the server thread goes
  // on appending.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Handles one connection at a time until accept fails.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A request may arrive in several reads, so this collects until the blank line that ends the
      // headers, or until the client hangs up.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      Seen s{head.substr(0, head.find("\r\n")), ""};
      // `at` stands on the line break before the header being read, so the header starts at `at +
      // 2`. At the closing blank line `at + 2` equals the size of the head, which ends the loop.
      for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
        auto end = head.find("\r\n", at + 2);
        auto line = head.substr(at + 2, end - at - 2);
        // "Authorization: " is 15 characters long, so the rest is the bare value.
        if (line.rfind("Authorization: ", 0) == 0) s.authorization = line.substr(15);
        at = end;
      }
      {
        // Recorded before the answer is written, so a client that has its reply is already visible
        // in seen().
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      std::string answer;
      switch (mode.load()) {
        case Mode::Image:
          answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", kBody.size(),
                               kBody);
          break;
        case Mode::CutMidway:  // promises far more than it sends, then hangs up
          answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n{}", kBody);
          break;
        case Mode::NotFound:
          answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\nConnection: close\r\n\r\nno such image!";
          break;
      }
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

class CloudImageTest : public ManagerTest {
 protected:
  FakeImageServer server;
  std::optional<ScopedEnv> cloud;
  // `dir` belongs to the base class and is therefore constructed before this initializer uses it.
  fs::path images = dir.path() / "images" / "firecracker";

  void SetUp() override {
    ManagerTest::SetUp();
    // Trailing slashes are not part of the base.
    cloud.emplace("TOVU_CLOUD_URL", (server.url() + "//").c_str());
    // The catalogue is put on disk directly, so name lookups cost no request and seen() shows
    // downloads alone.
    nlohmann::json catalogue = nlohmann::json::array();
    // The last two entries carry a path separator in the name or the format, for the test that
    // such values are refused.
    for (auto [id, name, format] : {std::tuple{"img-1", "ubuntu", "ext4"}, {"img-2", "debian", "ext4"},
                                    {"img-3", "../evil", "ext4"}, {"img-4", "odd", "x/y"}}) {
      catalogue.push_back({{"id", id}, {"name", name}, {"backend_type", "firecracker"}, {"format", format},
                           {"size_bytes", 22}});
    }
    std::ofstream(dir.path() / "public_images_cache.json") << catalogue.dump();
  }

  // Tests that do not call this run without a stored token.
  void login() { std::ofstream(dir.path() / "token.json") << R"({"access_token":"tok-secret-123"})"; }

  Result<std::string> pull(std::string image) { return run(sandbox::pull_cloud_image_if_tagged(std::move(image))); }

  std::vector<std::string> cache_files() {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a missing directory gives an empty list instead of an exception. The
    // names are sorted afterwards because directory order is unspecified.
    for (const auto& e : fs::directory_iterator(images, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CloudImageTest, OtherImagesPassThrough) {
  // The tag must match exactly, in lower case and followed by a space. Near misses such as
  // `(cloud)ubuntu` come back unchanged and cause no request.
  for (std::string image : {"alpine", "(Cloud) ubuntu", "(cloud)ubuntu", "", "(cloud"}) {
    auto got = pull(image);
    ASSERT_TRUE(got) << image;
    EXPECT_EQ(*got, image);
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(CloudImageTest, PullsOnceWithTheStoredToken) {
  login();
  logging::LogCapture logs;
  // Blanks around the name are dropped before the lookup.
  auto got = pull("(cloud)   ubuntu \t");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ubuntu");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The path uses the catalogue id, not the name. The single slash in front shows that both
  // trailing slashes of the base were removed.
  EXPECT_EQ(seen[0].request_line, "GET /public-images/img-1 HTTP/1.1");
  EXPECT_EQ(seen[0].authorization, "Bearer tok-secret-123");
  std::ifstream in(images / "ubuntu.ext4");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), FakeImageServer::kBody);
  // Exactly one file may remain, so a leftover partial download would fail here.
  EXPECT_EQ(cache_files(), std::vector<std::string>{"ubuntu.ext4"});
  EXPECT_FALSE(logs.contains("tok-secret-123"));

  // Cached: neither a second pull nor a create asks again, and no token is needed.
  fs::remove(dir.path() / "token.json");
  ASSERT_EQ(pull("(cloud) ubuntu").value_or(""), "ubuntu");
  sandbox::CreateArgs args;
  args.name = "c";
  args.image = "(cloud) ubuntu";
  (void)run(manager->create_with_id(args));
  // Still the one request from the first pull, after another pull and a create.
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_TRUE(logs.contains("Cloud image 'ubuntu' already cached at "));
}

TEST_F(CloudImageTest, RefusalsSendNothing) {
  struct Case {
    std::string image;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"(cloud) missing",
            "Invalid request: Cloud image 'missing' not in local cache — run `tovvm images list` to refresh"},
           {"(cloud) ", "Invalid request: Cloud image '' not in local cache — run `tovvm images list` to refresh"},
           {"(cloud) ubuntu", "Invalid request: Pulling cloud images requires authentication — run `tovvm login` first"},
       }) {
    // These cases run before login(), which the "ubuntu" one depends on: it is in the catalogue,
    // so only the missing token can stop it.
    auto got = pull(c.image);
    ASSERT_FALSE(got) << c.image;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // Catalogue names and formats never become paths outside the cache.
  login();
  for (std::string image : {"(cloud) ../evil", "(cloud) odd"}) {
    auto got = pull(image);
    ASSERT_FALSE(got) << image;
    // The token is in place by now, so the refusal comes from the name or the format and not from
    // the login check.
    EXPECT_EQ(got.error().kind(), AppError::Kind::InvalidRequest);
  }
  EXPECT_TRUE(server.seen().empty());
  // Where `../evil` would land: images/firecracker/../evil.ext4 is images/evil.ext4.
  EXPECT_FALSE(fs::exists(dir.path() / "images" / "evil.ext4"));
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(CloudImageTest, FailedDownloadsLeaveNoFiles) {
  login();
  fs::create_directories(images);
  // A stale partial file under the name of the next pull; it has to be gone after the failure as
  // well.
  std::ofstream(images / ".debian.ext4.partial") << "left by an older pull";

  // 22 bytes arrive out of the 100000 promised, so the error comes up while the body is being
  // read, after a 200 status.
  server.mode = FakeImageServer::Mode::CutMidway;
  auto cut = pull("(cloud) debian");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("Internal error: stream read failed: ")) << cut.error().message();
  EXPECT_TRUE(cache_files().empty());

  server.mode = FakeImageServer::Mode::NotFound;
  auto missing = pull("(cloud) debian");
  ASSERT_FALSE(missing);
  // The server's own body text is carried into the message after the status.
  EXPECT_EQ(missing.error().message(), "Internal error: public-image download failed (404 Not Found): no such image!");
  EXPECT_TRUE(cache_files().empty());

  // The pull is the first step of a create: its error is the create's.
  sandbox::CreateArgs args;
  args.name = "c";
  args.image = "(cloud) debian";
  auto created = run(manager->create_with_id(args));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), missing.error().message());

  server.mode = FakeImageServer::Mode::Image;
  ASSERT_EQ(pull("(cloud) debian").value_or(""), "debian");
  EXPECT_EQ(cache_files(), std::vector<std::string>{"debian.ext4"});
  // The cut download, the 404, the create and the final success make four, so no failure was
  // retried.
  EXPECT_EQ(server.seen().size(), 4u);
}

}  // namespace
}  // namespace kel_ctrl::test
