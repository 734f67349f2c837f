// The health probe that decides between attaching and serving, against loopback peers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "daemon/daemon_fixtures.hpp"
#include "daemon/local_api.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using daemon_test::run_sync;
using namespace std::chrono_literals;

// Answers one request on a loopback port with a fixed status line, or never answers.
class OneShotServer {
 public:
  // Port 0 lets the system choose. The acceptor is already listening when the thread starts, so
  // `port()` is valid at once and an early client waits in the backlog instead of being refused.
  explicit OneShotServer(std::string status_line) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, status_line] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || status_line.empty()) {
        std::this_thread::sleep_for(1s);  // holds the connection without a word
        return;
      }
      asio::streambuf buf;
      // The request is read before the answer goes out: closing a socket with unread input can
      // reset the connection and lose the reply.
      asio::read_until(s, buf, "\r\n\r\n", ec);
      asio::write(s, asio::buffer(status_line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), ec);
    });
  }
  // The join waits for the thread, so a server that stays silent holds its destructor up for the
  // rest of its second.
  ~OneShotServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Both 2xx answers count as up; error statuses, a banner that is not HTTP and silence do not.
TEST(ProbeHealth, OnlyATimelySuccessCounts) {
  struct Case {
    const char* status_line;  // empty: never answers
    bool up;
  };
  for (const auto& c : std::vector<Case>{{"HTTP/1.1 200 OK", true},
                                         {"HTTP/1.1 204 No Content", true},
                                         {"HTTP/1.1 500 Internal Server Error", false},
                                         {"HTTP/1.1 404 Not Found", false},
                                         {"SSH-2.0-OpenSSH", false},
                                         {"", false}}) {
    OneShotServer server(c.status_line);
    // The 500 ms limit is shorter than the second a silent server holds its connection, so that
    // case ends by the timeout and not by a close.
    EXPECT_EQ(run_sync(tovvmd::probe_health(server.port(), 500ms)), c.up) << c.status_line;
  }
  // Nobody listening.
  std::uint16_t closed;
  {
    // The probe inside the block shows that this port did answer, and it uses up the one accept,
    // which lets the thread end before the join.
    OneShotServer gone("HTTP/1.1 200 OK");
    closed = gone.port();
    EXPECT_TRUE(run_sync(tovvmd::probe_health(closed, 1s)));
  }
  // The same port with its listener gone: the result has changed from true to false for that
  // reason alone.
  EXPECT_FALSE(run_sync(tovvmd::probe_health(closed, 1s)));
}

}  // namespace
