/*
 * Runs the Node script gate.js as a child process that plays the S3 server, and steers it over
 * HTTP. start() checks the Node modules, makes a scratch folder and calls launch(), which hands
 * over the options as one JSON argument and waits for a READY line with the port. Object access,
 * counters and fault switches then use /__gate/ routes on that port. kill() and restart() keep the
 * folder and the port; the destructor removes the folder. reference_signatures() needs no running
 * peer, as it runs a second script once.
 */
#include "support/s3_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "storage/s3/sigv4.hpp"

extern char** environ;

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(TOVVM_SOURCE_DIR) / "kel-ctrl/tests/support/s3_peer";
const fs::path kModules = fs::path(TOVVM_BINARY_DIR) / "s3-peer/node_modules";

// Runs node on `script` with `args`; the child's stdin and stdout are pipes handed back.
pid_t spawn_node(const fs::path& script, const std::vector<std::string>& args, int& in_fd, int& out_fd) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies on 0
  // and 1. If it inherited the write end of its own stdin, it would never see end of file there.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv_s{"node", script.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Our NODE_PATH goes in first and an inherited one is dropped, so the child sees a single value.
  std::vector<std::string> env_s{"NODE_PATH=" + kModules.string()};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("NODE_PATH=")) env_s.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  // The parent keeps only its own two ends; a write end of stdout left open here would stop
  // read_all from ever reaching end of file. The caller must close both descriptors and reap the
  // process.
  in_fd = in[1];
  out_fd = out[0];
  return pid;
}

// Reads until end of file or `limit`.
std::string read_all(int fd, std::chrono::milliseconds limit, std::string_view stop_at = {}) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline even when the child prints
    // nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (!stop_at.empty() && got.find(stop_at) != std::string::npos) break;
  }
  // A timeout, end of file and a read error all return what has arrived so far, so callers judge
  // by the text. With stop_at set, the text may run past the match.
  return got;
}

}  // namespace

std::unique_ptr<S3Peer> S3Peer::start(Options options) {
  if (!fs::exists(kModules / "s3rver") || !fs::exists(kModules / "aws4")) {
    std::cerr << "S3 peer: " << kModules << " lacks s3rver or aws4 (built by the s3_peer_modules target)\n";
    return nullptr;
  }
  std::unique_ptr<S3Peer> peer(new S3Peer());
  peer->options_ = options;
  char tmpl[] = "/tmp/s3-peer-XXXXXX";
  if (!::mkdtemp(tmpl)) return nullptr;
  peer->dir_ = tmpl;
  // If this fails, peer's destructor stops a child that was started and removes the folder.
  if (!peer->launch(0)) return nullptr;
  return peer;
}

bool S3Peer::launch(std::uint16_t port) {
  const auto& options = options_;
  nlohmann::json o{{"buckets", options.buckets}, {"access_key", options.access_key}, {"secret", options.secret},
                   {"region", options.region}, {"memory", options.memory}, {"directory", (dir_ / "data").string()},
                   {"port", port}};
  if (options.session_token) o["session_token"] = *options.session_token;
  if (options.container_token) o["container_token"] = *options.container_token;
  int out_fd = -1;
  // stdin_fd_ stays open while the peer runs; kill() and the destructor close it.
  pid_ = spawn_node(kScripts / "gate.js", {o.dump()}, stdin_fd_, out_fd);
  if (pid_ < 0) {
    std::cerr << "S3 peer: node could not be started\n";
    return false;
  }
  std::string line = read_all(out_fd, std::chrono::seconds(30), "\n");
  ::close(out_fd);
  // A script that died early or printed nothing within 30 seconds ends up here too, with whatever
  // it did print.
  if (!line.starts_with("READY ")) {
    std::cerr << "S3 peer did not come up: " << line << "\n";
    return false;
  }
  // "READY 40123" and its newline: the number starts at index 6, and stoul stops at the newline,
  // giving 40123.
  port_ = static_cast<std::uint16_t>(std::stoul(line.substr(6)));
  return true;
}

void S3Peer::kill() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool S3Peer::restart() {
  kill();
  // port_ still holds the port of the last successful launch, so endpoint() does not change.
  return launch(port_);
}

S3Peer::~S3Peer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // SIGTERM lets the peer end by itself, unlike kill(). Waiting for it before the folder is
  // removed means it no longer writes there.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string S3Peer::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string S3Peer::upload_url(const std::string& key) const {
  return fmt::format("{}/__gate/upload?key={}&X-Amz-Signature=0123456789abcdef", endpoint(), key);
}

std::string S3Peer::admin(const std::string& method, const std::string& path_and_query, const std::string& body) {
  http::Request r;
  r.method = method;
  r.url = endpoint() + path_and_query;
  r.body = body;
  r.no_proxy = true;
  auto resp = http::send_blocking(r);
  if (!resp) return "transport: " + resp.error().message;
  // Each outcome comes back as text: the body on success, otherwise "transport: ..." or, for
  // example, "status 403: ...". Callers tell them apart by the prefix.
  return resp->success() ? resp->body : fmt::format("status {}: {}", resp->status, resp->body);
}

namespace {
// Keys, buckets and codes go into query strings, where a raw & would start a new parameter.
std::string q(std::string_view v) { return storage::s3::uri_encode(v, false); }
}  // namespace

bool S3Peer::put(const std::string& key, const std::string& body, const std::string& bucket) {
  // An empty bucket name means the first configured one, so options_.buckets must not be empty
  // then.
  std::string b = bucket.empty() ? options_.buckets.front() : bucket;
  return !admin("PUT", fmt::format("/__gate/object?bucket={}&key={}", q(b), q(key)), body).starts_with("status");
}

std::optional<std::string> S3Peer::get(const std::string& key, const std::string& bucket) {
  std::string b = bucket.empty() ? options_.buckets.front() : bucket;
  // Sends its own request instead of using admin(), so an object whose content begins with
  // "status" is not taken for an error. A missing object and an unreachable peer both give
  // nullopt.
  http::Request r;
  r.url = endpoint() + fmt::format("/__gate/object?bucket={}&key={}", q(b), q(key));
  r.no_proxy = true;
  auto resp = http::send_blocking(r);
  if (!resp || !resp->success()) return std::nullopt;
  return resp->body;
}

bool S3Peer::put_many(const std::string& prefix, int count) {
  // Neither failure text of admin() begins with "put ", so both give false.
  return admin("POST", fmt::format("/__gate/bulk?prefix={}&count={}", q(prefix), count)).starts_with("put ");
}

std::map<std::string, int> S3Peer::stats() {
  // A failure text is not JSON and parses to a discarded value, which leaves the map empty.
  auto j = nlohmann::json::parse(admin("GET", "/__gate/stats"), nullptr, false);
  std::map<std::string, int> out;
  if (j.is_object())
    for (auto& [k, v] : j.items()) out[k] = v.get<int>();
  return out;
}

void S3Peer::reset_stats() { admin("POST", "/__gate/reset"); }

void S3Peer::fail_next(int count, int status, const std::string& code) {
  admin("POST", fmt::format("/__gate/fail?count={}&status={}&code={}", count, status, q(code)));
}

void S3Peer::cut_next_body(std::size_t bytes) { admin("POST", fmt::format("/__gate/cut?bytes={}", bytes)); }

void S3Peer::hold_next(std::size_t bytes) { admin("POST", fmt::format("/__gate/hold?bytes={}", bytes)); }

void S3Peer::truncate_without_token(bool on) {
  admin("POST", fmt::format("/__gate/truncate-without-token?on={}", on ? 1 : 0));
}

std::vector<std::string> S3Peer::reference_signatures(const std::string& requests_json) {
  int in_fd = -1, out_fd = -1;
  pid_t pid = spawn_node(kScripts / "aws4_sign.js", {}, in_fd, out_fd);
  if (pid < 0) return {};
  std::string_view rest = requests_json;
  // A pipe may take only part of the data at a time, so the loop goes on from where the last write
  // stopped.
  while (!rest.empty()) {
    ssize_t n = ::write(in_fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in_fd);
  std::string out = read_all(out_fd, std::chrono::seconds(30));
  ::close(out_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto j = nlohmann::json::parse(out, nullptr, false);
  // No process, no output within the limit, or output that is no JSON array all give an empty
  // list.
  if (!j.is_array()) return {};
  return j.get<std::vector<std::string>>();
}

}  // namespace kel_ctrl::test
