// The `container` tool (Apple's CLI, the subcommands and output the daemon uses) and the `docker`
// command of the build's podman stores, as one small compiled front of podman, chosen by the
// name it is run under.
//
// Each store may have a podman API service on <store>/api.sock (`container system start` starts
// the container tool's, scripts/setup-containers.sh both). Questions that only read (listings,
// image inspection, the version), non-interactive execs, and the container tool's stop and forced
// delete go to that service, which answers without the start-up of a podman process. Whatever
// sets up a container's network (run, start) runs podman itself in the caller's namespace, as does
// everything when no service answers, so the answers are podman's either way.
//
//   container --version
//   container list [--all]
//   container start NAME | stop NAME | delete [--force] NAME
//   container exec [-it] NAME CMD...
//   container run -d --name NAME [--cpus C] [--memory M] [--publish H:C]... [-v H:S[:ro]]... IMAGE CMD...
//   container image inspect IMAGE | image pull --scheme http|https IMAGE | image load --input FILE
//   container system start|stop|status
// Its store is TOVVM_CONTAINER_HOME, else $BUILD_DIR/containers/apple, else the build folder
// beside this program's. While its service is stopped (no `service.started` flag) every other
// command fails naming the service, as Apple's tool does.
//
// As `docker`, it is podman-docker on the store that CONTAINERS_CONF names: `run` gets `--init`
// (podman 4.3 ignores containers.conf's `init`, and a `sleep infinity` without one waits out the
// whole stop grace period); `--version`, `ps [-a] --format '{{.ID}} {{.Names}}'`, `image inspect
// IMAGE`, `exec NAME CMD...`, `stop NAME` and `rm -f NAME` use the store's service when one
// answers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Args = std::vector<std::string>;
using nlohmann::json;

constexpr std::string_view kApi = "/v4.0.0/libpod";

[[noreturn]] void fail(std::string_view text, int code = 1) {
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  (void)!::write(2, line.data(), line.size());
  std::exit(code);
}

void put(int fd, std::string_view text) {
  while (!text.empty()) {
    auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string dir_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash == 0 ? 1 : slash));
}

std::string self_dir() {
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? dir_of(std::string_view(buf, static_cast<std::size_t>(n))) : ".";
}

// ---- one HTTP/1.1 request on a unix socket ----------------------------------------------------

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string url_path_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~/:@", c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

struct Reply {
  int status = 0;
  std::string headers;  // lower-cased, each line ending in CRLF
  std::string body;
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(std::string_view method, const std::string& path, const std::string* body) {
    std::string req = std::string(method) + " " + path + " HTTP/1.1\r\nHost: d\r\nConnection: close\r\n";
    if (body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    req += "\r\n";
    if (body) req += *body;
    std::string_view rest = req;
    while (!rest.empty()) {
      auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Status and headers; what followed them stays in the buffer. Header names come lower-cased.
  bool read_head(int& status, std::string& headers) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    headers = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (headers.size() < 12 || !headers.starts_with("http/1.")) return false;
    status = std::atoi(headers.c_str() + 9);
    return status > 0;
  }

  // Bytes of the body as they come (until the peer closes), `buffered` first.
  bool fill() {
    char chunk[65536];
    for (;;) {
      auto n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  std::string& buffered() { return buf_; }

 private:
  int fd_;
  std::string buf_;
};

std::string dechunk(const std::string& raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    auto eol = raw.find("\r\n", i);
    if (eol == std::string::npos) break;
    auto size = std::strtoull(raw.c_str() + i, nullptr, 16);
    if (size == 0) break;
    out.append(raw, eol + 2, size);
    i = eol + 2 + size + 2;
  }
  return out;
}

// The whole answer, or nothing when the service cannot be reached or breaks off.
std::optional<Reply> request(const std::string& sock, std::string_view method, const std::string& path,
                             const std::string* body = nullptr) {
  int fd = connect_unix(sock);
  if (fd < 0) return std::nullopt;
  Connection c(fd);
  Reply r;
  if (!c.send(method, path, body) || !c.read_head(r.status, r.headers)) return std::nullopt;
  while (c.fill()) {
  }
  r.body = std::move(c.buffered());
  if (r.headers.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) r.body = dechunk(r.body);
  return r;
}

bool answers(const std::string& sock) {
  auto r = request(sock, "GET", "/_ping");
  return r && r->status == 200;
}

// A refused request's cause and message, as the service words them.
std::pair<std::string, std::string> refusal(const Reply& r) {
  auto j = json::parse(r.body, nullptr, false);
  const auto field = [&](const char* key) {
    auto it = j.is_object() ? j.find(key) : j.end();
    return j.is_object() && it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto message = field("message");
  return {field("cause"), message.empty() ? r.body : message};
}

// podman's own wording of a refused request: "Error: <message>", status 125.
[[noreturn]] void fail_with_reply(const Reply& r, int code = 125) { fail("Error: " + refusal(r).second, code); }

// ---- podman itself -----------------------------------------------------------------------------

[[noreturn]] void exec_podman(const Args& args) {
  std::vector<char*> argv;
  std::string prog = "podman";
  argv.push_back(prog.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp("podman", argv.data());
  fail(std::string("podman: ") + std::strerror(errno), 127);
}

struct Ran {
  int code = 1;
  std::string out, err;
};

// podman run to its end with both streams captured; stdin is the caller's.
Ran run_podman(const Args& args) {
  Ran r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail(std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  std::string prog = "podman";
  argv.push_back(prog.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "podman", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) fail(std::string("podman: ") + std::strerror(rc), 127);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      auto n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

[[noreturn]] void relay(const Ran& r) {
  put(1, r.out);
  put(2, r.err);
  std::exit(r.code);
}

// ---- what both tools ask the service ------------------------------------------------------------

// The service's container listing, or podman's own in the same form (`ps --format json`).
json list_containers(const std::string& sock, bool all) {
  if (auto r = request(sock, "GET", std::string(kApi) + "/containers/json?all=" + (all ? "true" : "false"))) {
    if (r->status != 200) fail_with_reply(*r);
    return json::parse(r->body, nullptr, false);
  }
  Args args{"ps", "--format", "json"};
  if (all) args.insert(args.begin() + 1, "--all");
  auto ran = run_podman(args);
  if (ran.code != 0) relay(ran);
  return json::parse(ran.out, nullptr, false);
}

std::string string_at(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string first_name(const json& row) {
  auto it = row.find("Names");
  if (it != row.end() && it->is_array() && !it->empty() && (*it)[0].is_string()) return (*it)[0].get<std::string>();
  return string_at(row, "Id").substr(0, 12);
}

[[noreturn]] void image_inspect(const std::string& sock, const std::string& image) {
  if (auto r = request(sock, "GET", std::string(kApi) + "/images/" + url_path_escape(image) + "/json")) {
    if (r->status == 404) {  // as podman says it
      put(1, "[]\n");
      fail("Error: inspecting object: " + image + ": " + refusal(*r).first, 125);
    }
    if (r->status != 200) fail_with_reply(*r);
    put(1, "[" + r->body + "]\n");
    std::exit(0);
  }
  exec_podman({"image", "inspect", image});
}

// A command in a running container through the service (no terminal, no input), its streams
// relayed as they come and its exit status as this program's. Without a service: `podman exec`.
[[noreturn]] void exec_in(const std::string& sock, const std::string& name, const Args& cmd) {
  const std::string create = json{{"AttachStdout", true}, {"AttachStderr", true}, {"AttachStdin", false}, {"Cmd", cmd}}.dump();
  auto made = request(sock, "POST", std::string(kApi) + "/containers/" + url_path_escape(name) + "/exec", &create);
  if (!made) {
    Args args{"exec", name};
    args.insert(args.end(), cmd.begin(), cmd.end());
    exec_podman(args);
  }
  // podman exec's status for a container that is not running is 255.
  if (made->status != 201) fail_with_reply(*made, refusal(*made).first == "container state improper" ? 255 : 125);
  const auto id = string_at(json::parse(made->body, nullptr, false), "Id");
  if (id.empty()) fail("Error: the podman service answered no exec session", 125);

  int fd = connect_unix(sock);
  if (fd < 0) fail("Error: the podman service went away", 125);
  Connection c(fd);
  const std::string start = R"({"Detach":false,"Tty":false})";
  int status = 0;
  std::string headers;
  if (!c.send("POST", std::string(kApi) + "/exec/" + id + "/start", &start) || !c.read_head(status, headers))
    fail("Error: the podman service broke off the exec", 125);
  if (status != 200) {
    Reply r{status, {}, {}};
    while (c.fill()) {
    }
    r.body = c.buffered();
    fail_with_reply(r);
  }
  // Frames: stream (1 out, 2 err), three zero bytes, a 32-bit big-endian length, the bytes.
  auto& buf = c.buffered();
  for (;;) {
    while (buf.size() >= 8) {
      const auto* h = reinterpret_cast<const unsigned char*>(buf.data());
      const std::size_t len = (std::size_t(h[4]) << 24) | (std::size_t(h[5]) << 16) | (std::size_t(h[6]) << 8) | h[7];
      if (buf.size() < 8 + len) break;
      put(h[0] == 2 ? 2 : 1, std::string_view(buf).substr(8, len));
      buf.erase(0, 8 + len);
    }
    if (!c.fill()) break;
  }
  auto inspected = request(sock, "GET", std::string(kApi) + "/exec/" + id + "/json");
  if (!inspected || inspected->status != 200) fail("Error: the podman service lost the exec session", 125);
  auto j = json::parse(inspected->body, nullptr, false);
  auto code = j.is_object() && j.contains("ExitCode") && j["ExitCode"].is_number_integer() ? j["ExitCode"].get<int>() : 125;
  std::exit(code);
}

// ---- the container tool ----------------------------------------------------------------------

struct Store {
  std::string home;
  std::string socket() const { return home + "/api.sock"; }
  std::string flag() const { return home + "/service.started"; }
  std::string pid_file() const { return home + "/service.pid"; }
};

Store container_store() {
  if (const char* h = std::getenv("TOVVM_CONTAINER_HOME"); h && *h) return {h};
  if (const char* b = std::getenv("BUILD_DIR"); b && *b) return {std::string(b) + "/containers/apple"};
  return {dir_of(dir_of(self_dir())) + "/containers/apple"};  // <build>/tools/bin
}

const char* kUsage =
    "Usage: container --version\n"
    "       container list [--all]\n"
    "       container start NAME | stop NAME | delete [--force] NAME\n"
    "       container exec [-it] NAME CMD...\n"
    "       container run -d --name NAME [--cpus C] [--memory M] [--publish H:C]... [-v H:S[:ro]]... IMAGE CMD...\n"
    "       container image inspect IMAGE | image pull --scheme http|https IMAGE | image load --input FILE\n"
    "       container system start|stop|status";

[[noreturn]] void usage() { fail(kUsage, 64); }

bool valid_name(std::string_view s) {
  if (s.empty() || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

void need_name(const std::string& s) {
  if (!valid_name(s)) usage();
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void use_store_env(const Store& st) {
  ::setenv("CONTAINERS_CONF", (st.home + "/containers.conf").c_str(), 1);
  ::setenv("CONTAINERS_STORAGE_CONF", (st.home + "/storage.conf").c_str(), 1);
  ::setenv("CONTAINERS_REGISTRIES_CONF", (st.home + "/registries.conf").c_str(), 1);
}

void need_service(const Store& st) {
  if (!exists(st.home + "/containers.conf"))
    fail("container service is not configured (" + st.home + "): run scripts/setup-containers.sh");
  if (!exists(st.flag()))
    fail("XPC connection error: the container system service is not running; start it with `container system start`");
}

// podman's answer; a missing container is reported as "not found".
[[noreturn]] void relay_naming(const Ran& r, const std::string& name) {
  std::string lower = r.err;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (r.code != 0 && lower.find("no such container") != std::string::npos)
    fail("Error: container " + name + " not found");
  relay(r);
}

[[noreturn]] void cmd_list(const Store& st, const Args& a) {
  if (!(a.empty() || (a.size() == 1 && a[0] == "--all"))) usage();
  need_service(st);
  auto rows_json = list_containers(st.socket(), !a.empty());
  std::string arch = "amd64";
#if defined(__aarch64__)
  arch = "arm64";
#endif
  std::vector<std::vector<std::string>> rows{{"ID", "IMAGE", "OS", "ARCH", "STATE", "ADDR"}};
  if (rows_json.is_array()) {
    for (const auto& row : rows_json) {
      rows.push_back({first_name(row), string_at(row, "Image"), "linux", arch,
                      string_at(row, "State") == "running" ? "running" : "stopped", "-"});
    }
  }
  std::size_t widths[6] = {};
  for (const auto& r : rows)
    for (int i = 0; i < 6; ++i) widths[i] = std::max(widths[i], r[i].size());
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (int i = 0; i < 6; ++i) {
      if (i) line += "  ";
      line += r[i];
      line.append(widths[i] - r[i].size(), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  put(1, out);
  std::exit(0);
}

// Stop and forced removal through the service (no network is set up by either, so it does not
// matter in which namespace the service runs); a start or run stays with podman in the caller's.
std::optional<Reply> change_through_service(const Store& st, const Args& podman_verb, const std::string& name) {
  const auto at = std::string(kApi) + "/containers/" + url_path_escape(name);
  if (podman_verb == Args{"stop"}) return request(st.socket(), "POST", at + "/stop");
  if (podman_verb == Args{"rm", "--force"}) return request(st.socket(), "DELETE", at + "?force=true");
  return std::nullopt;
}

[[noreturn]] void cmd_one_name(const Store& st, const Args& a, const Args& podman_verb) {
  if (a.size() != 1) usage();
  need_name(a[0]);
  need_service(st);
  if (auto r = change_through_service(st, podman_verb, a[0])) {
    const bool forced = podman_verb.size() == 2;  // `rm --force`, which podman lets pass a missing one
    if (r->status == 404 && !forced) fail("Error: container " + a[0] + " not found");
    if (r->status >= 300 && r->status != 304 && r->status != 404) fail_with_reply(*r);  // 304: stopped already
    put(1, a[0] + "\n");
    std::exit(0);
  }
  Args args = podman_verb;
  args.push_back(a[0]);
  auto r = run_podman(args);
  if (r.code == 0) {
    put(1, a[0] + "\n");
    std::exit(0);
  }
  relay_naming(r, a[0]);
}

[[noreturn]] void cmd_exec(const Store& st, Args a) {
  bool tty = !a.empty() && a[0] == "-it";
  if (tty) a.erase(a.begin());
  if (a.size() < 2) usage();
  need_name(a[0]);
  need_service(st);
  if (tty) {
    Args args{"exec", "-i", "-t"};
    args.insert(args.end(), a.begin(), a.end());
    exec_podman(args);
  }
  exec_in(st.socket(), a[0], Args(a.begin() + 1, a.end()));
}

bool memory_value(std::string_view v) {
  if (!v.empty() && (v.back() == 'k' || v.back() == 'm' || v.back() == 'g')) v.remove_suffix(1);
  return digits(v);
}

bool cpus_value(std::string_view v) {
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return digits(v);
  return digits(v.substr(0, dot)) && digits(v.substr(dot + 1));
}

bool publish_value(std::string_view v) {
  auto colon = v.find(':');
  return colon != std::string_view::npos && digits(v.substr(0, colon)) && digits(v.substr(colon + 1));
}

bool volume_value(std::string_view v) {
  if (v.ends_with(":ro")) v.remove_suffix(3);
  auto colon = v.find(':');
  return colon != std::string_view::npos && colon > 0 && colon + 1 < v.size() &&
         v.find(':', colon + 1) == std::string_view::npos;
}

[[noreturn]] void cmd_run(const Store& st, Args a) {
  if (a.empty() || a[0] != "-d") usage();
  Args out{"run", "-d", "--init", "--network", "slirp4netns:allow_host_loopback=false"};
  std::optional<std::string> name;
  std::size_t i = 1;
  while (i < a.size() && a[i].starts_with("-")) {
    if (i + 1 >= a.size()) usage();
    const auto& opt = a[i];
    const auto& val = a[i + 1];
    i += 2;
    if (opt == "--name") {
      need_name(val);
      name = val;
      out.insert(out.end(), {"--name", val});
    } else if (opt == "--cpus" && cpus_value(val)) {
      out.insert(out.end(), {"--cpus", val});
    } else if (opt == "--memory" && memory_value(val)) {
      out.insert(out.end(), {"--memory", val});
    } else if (opt == "--publish" && publish_value(val)) {
      out.insert(out.end(), {"-p", "127.0.0.1:" + val});  // published on the loopback address only
    } else if (opt == "-v" && volume_value(val)) {
      out.insert(out.end(), {"-v", val});
    } else {
      usage();
    }
  }
  if (!name || i >= a.size() || a[i].starts_with("-")) usage();
  need_service(st);
  out.insert(out.end(), {"--pull", "never"});
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  auto r = run_podman(out);
  if (r.code == 0) {
    put(1, *name + "\n");
    std::exit(0);
  }
  relay(r);
}

[[noreturn]] void cmd_image(const Store& st, const Args& a) {
  if (a.size() == 2 && a[0] == "inspect") {
    need_service(st);
    image_inspect(st.socket(), a[1]);
  }
  if (a.size() == 4 && a[0] == "pull" && a[1] == "--scheme" && (a[2] == "http" || a[2] == "https")) {
    need_service(st);
    relay(run_podman({"pull", "-q", std::string("--tls-verify=") + (a[2] == "http" ? "false" : "true"), a[3]}));
  }
  if (a.size() == 3 && a[0] == "load" && a[1] == "--input") {
    need_service(st);
    relay(run_podman({"load", "-q", "-i", a[2]}));
  }
  usage();
}

std::optional<pid_t> service_pid(const Store& st) {
  std::ifstream in(st.pid_file());
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return std::nullopt;
  // Only the service this store started: its command line names this store's socket.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (text.find("system") == std::string::npos || text.find("unix://" + st.socket()) == std::string::npos)
    return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The store's podman API service, started once in a session of its own and left running.
bool start_service(const Store& st) {
  if (answers(st.socket())) return true;
  ::unlink(st.socket().c_str());
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    int log = ::open((st.home + "/service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(log >= 0 ? log : null, 2);
    if (::fork() != 0) ::_exit(0);  // not a child of the caller: nobody has to reap it
    const std::string url = "unix://" + st.socket();
    ::execlp("podman", "podman", "system", "service", "--time=0", url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status;
  ::waitpid(pid, &status, 0);
  for (int i = 0; i < 200; ++i) {  // up to 10 s for its first answer
    if (answers(st.socket())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!answers(st.socket())) return false;
  // The listener's pid, for `system stop`.
  ucred cred{};
  socklen_t len = sizeof cred;
  int fd = connect_unix(st.socket());
  if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    std::ofstream(st.pid_file()) << cred.pid << "\n";
  }
  if (fd >= 0) ::close(fd);
  return true;
}

[[noreturn]] void cmd_system(const Store& st, const Args& a) {
  if (a.size() != 1) usage();
  if (a[0] == "start") {
    if (!exists(st.home + "/containers.conf"))
      fail("container service is not configured (" + st.home + "): run scripts/setup-containers.sh");
    // Without the API service the commands still work, through podman itself (slower).
    if (!start_service(st)) put(2, "container: the podman API service did not start; see " + st.home + "/service.log\n");
    std::ofstream(st.flag()).flush();
    put(1, "container system service started\n");
  } else if (a[0] == "stop") {
    ::unlink(st.flag().c_str());
    if (auto pid = service_pid(st)) ::kill(*pid, SIGTERM);
    ::unlink(st.pid_file().c_str());
    put(1, "container system service stopped\n");
  } else if (a[0] == "status") {
    if (!exists(st.flag())) fail("apiserver is not running");
    put(1, "apiserver is running\n");
  } else {
    usage();
  }
  std::exit(0);
}

[[noreturn]] void container_main(const Args& argv) {
  if (argv.size() == 1 && argv[0] == "--version") {
    put(1, "container CLI version 0.5.0 (podman stand-in)\n");
    std::exit(0);
  }
  if (argv.empty()) usage();
  const Store st = container_store();
  use_store_env(st);
  const auto& verb = argv[0];
  const Args rest(argv.begin() + 1, argv.end());
  if (verb == "list") cmd_list(st, rest);
  if (verb == "start") cmd_one_name(st, rest, {"start"});
  if (verb == "stop") cmd_one_name(st, rest, {"stop"});
  if (verb == "delete") {
    if (!rest.empty() && rest[0] == "--force") cmd_one_name(st, Args(rest.begin() + 1, rest.end()), {"rm", "--force"});
    cmd_one_name(st, rest, {"rm"});
  }
  if (verb == "exec") cmd_exec(st, rest);
  if (verb == "run") cmd_run(st, rest);
  if (verb == "image") cmd_image(st, rest);
  if (verb == "system") cmd_system(st, rest);
  usage();
}

// ---- docker ------------------------------------------------------------------------------------

[[noreturn]] void docker_main(const Args& argv) {
  if (!argv.empty() && argv[0] == "run") {
    Args args{"run", "--init"};
    args.insert(args.end(), argv.begin() + 1, argv.end());
    exec_podman(args);
  }
  const char* conf = std::getenv("CONTAINERS_CONF");
  const std::string sock = conf && *conf ? dir_of(conf) + "/api.sock" : std::string();
  // Every call below falls back to podman itself when the service cannot be reached, so none
  // pings the service first: that would be a second round trip on every call (the daemon's
  // listing among them).
  const bool served = !sock.empty();
  const bool ps_ids = argv.size() >= 3 && argv[0] == "ps" && argv.back() == "{{.ID}} {{.Names}}" &&
                      argv[argv.size() - 2] == "--format" && (argv.size() == 3 || (argv.size() == 4 && argv[1] == "-a"));
  if (served && ps_ids) {
    auto rows = list_containers(sock, argv.size() == 4);
    std::string out;
    if (rows.is_array()) {
      for (const auto& row : rows) out += string_at(row, "Id").substr(0, 12) + " " + first_name(row) + "\n";
    }
    put(1, out);
    std::exit(0);
  }
  if (served && argv.size() == 1 && argv[0] == "--version") {
    // The service's own version, which `/version` would gather slowly from every component.
    constexpr std::string_view kHeader = "\r\nlibpod-api-version: ";
    if (auto r = request(sock, "GET", "/_ping"); r && r->status == 200) {
      if (auto at = r->headers.find(kHeader); at != std::string::npos) {
        const auto from = at + kHeader.size();
        put(1, "podman version " + r->headers.substr(from, r->headers.find("\r\n", from) - from) + "\n");
        std::exit(0);
      }
    }
  }
  if (served && argv.size() == 3 && argv[0] == "image" && argv[1] == "inspect" && !argv[2].starts_with("-"))
    image_inspect(sock, argv[2]);
  if (served && argv.size() >= 3 && argv[0] == "exec" && !argv[1].starts_with("-"))
    exec_in(sock, argv[1], Args(argv.begin() + 2, argv.end()));
  // Stop and forced removal, answered as podman answers them (a forced removal of a missing
  // container succeeds silently).
  const bool stop = argv.size() == 2 && argv[0] == "stop";
  const bool remove = argv.size() == 3 && argv[0] == "rm" && (argv[1] == "-f" || argv[1] == "--force");
  if (served && (stop || remove) && !argv.back().starts_with("-")) {
    const auto at = std::string(kApi) + "/containers/" + url_path_escape(argv.back());
    if (auto r = stop ? request(sock, "POST", at + "/stop") : request(sock, "DELETE", at + "?force=true")) {
      if (remove && r->status == 404) std::exit(0);
      if (r->status >= 300 && r->status != 304) fail_with_reply(*r);
      put(1, argv.back() + "\n");
      std::exit(0);
    }
  }
  exec_podman(argv);
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  std::string_view self = argv[0];
  if (auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  try {
    if (self == "docker") docker_main(args);
    container_main(args);
  } catch (const std::exception& e) {
    fail(std::string("container: ") + e.what());
  }
}
