// vmnet networks on Linux: each named network is a bridge in this network namespace with the
// gateway's address, dnsmasq leasing the rest of the subnet (leases written to the host's lease
// file by dhcpd-leases-hook) and nftables rules: "isolated" keeps guests to the host, the other
// modes forward and masquerade. A bridge carries its owner's pid and start time in its alias;
// everything goes when the owner exits, and a dead owner's network is reclaimed on creation.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "vzlink.h"

namespace vzl {
namespace {

// The same two numbers also serve as statuses on the next line, so a mode and a status cannot be
// told apart by value; create takes both as plain ints.
constexpr int kHostMode = 1000, kSharedMode = 1001;
constexpr int kSuccess = 1000, kFailure = 1001;
// This prefix is how a bridge is known as ours. If it changed, a bridge left behind under the old
// text would be joined like the host's own instead of being reclaimed.
constexpr const char* kAliasPrefix = "vzlink-vmnet owner=";
// Holds one folder per bridge with the owner mark and dnsmasq's pid file, lease file and log.
constexpr const char* kStateRoot = "/run/vzlink-vmnet";

// PATH is searched first, then the usual system folders, so ip, nft and dnsmasq are found even
// when PATH lacks the sbin folders. The result is empty when nothing matches.
std::string find_program(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// status stays -1 when the program is not found, a pipe or fork fails, or a signal ends the child;
// a failed exec gives 127. Only 0 means success.
struct RunResult {
  int status = -1;
  std::string output;
};

// Runs argv (no shell) with `input` on its stdin; output is stdout and stderr together.
RunResult run(std::vector<std::string> argv, const std::string& input = {}) {
  RunResult r;
  std::string prog = argv[0].find('/') == std::string::npos ? find_program(argv[0]) : argv[0];
  if (prog.empty()) {
    r.output = argv[0] + " not found";
    return r;
  }
  int in[2], out[2];
  // Close-on-exec keeps these ends out of programs another thread starts meanwhile. The dup2
  // copies on 0, 1 and 2 do not inherit the flag, so the child's own program keeps them.
  if (pipe2(in, O_CLOEXEC) != 0) return r;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return r;
  }
  // Built before the fork, because in a process with threads the child should not allocate memory
  // between fork and exec.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    syscall(SYS_close_range, 3, ~0U, 0);
    execv(prog.c_str(), av.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: with out[1] still open here, the read
  // loop below would never see end of file.
  close(in[0]);
  close(out[1]);
  if (pid > 0) (void)!write(in[1], input.data(), input.size());
  // Closing the write end is the end of input that "nft -f -" reads up to.
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  // Reaped only after the output has been read to its end, so a child with much to print is not
  // left blocked on a full pipe while we wait for it.
  if (pid > 0 && waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
  return r;
}

// A file that is missing or unreadable gives the same empty string as an empty one; callers use
// that as "no such process" or "no record".
std::string read_small(const std::string& path) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The start time of a process, from /proc/PID/stat; empty when there is no such process.
std::string start_time(pid_t pid) {
  std::string s = read_small("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' is the
  // one that ends it. Skipping two characters lands on field 3, and the loop counts from there to
  // field 22, the start time.
  auto close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return {};
  std::istringstream rest(s.substr(close_paren + 2));
  std::string f;
  for (int i = 3; i <= 22 && rest >> f; ++i)
    if (i == 22) return f;
  return {};
}

// Gives text such as "1234 start=567890", which owner_dead parses back. It goes both into the
// bridge's alias and into the state folder's owner file.
std::string owner_mark() { return std::to_string(getpid()) + " start=" + start_time(getpid()); }

// True when the mark names a process that is gone (or another one under a reused pid).
bool owner_dead(const std::string& mark) {
  std::istringstream in(mark);
  pid_t pid = 0;
  std::string start;
  // A mark that does not parse counts as a living owner, so in doubt nothing is removed.
  if (!(in >> pid >> start) || pid <= 0 || start.rfind("start=", 0) != 0) return false;
  // A process that is gone has an empty start time, and one that reused the pid has a different
  // one; both differ from the recorded text.
  return start_time(pid) != start.substr(6);
}

bool interface_exists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

// Kind and alias of a link, asked of the kernel (a /sys mounted in another namespace would answer
// for that namespace's links).
struct LinkInfo {
  std::string kind, alias;
};
// Both fields stay empty when ip fails or prints something other than a JSON array with an object;
// parsing is told not to throw. create then refuses the name, since an empty kind is not "bridge".
LinkInfo link_info(const std::string& name) {
  RunResult r = run({"ip", "-j", "-d", "link", "show", "dev", name});
  nlohmann::json j = nlohmann::json::parse(r.output, nullptr, false);
  LinkInfo info;
  if (r.status != 0 || !j.is_array() || j.empty() || !j[0].is_object()) return info;
  if (j[0].contains("ifalias") && j[0]["ifalias"].is_string()) info.alias = j[0]["ifalias"].get<std::string>();
  if (j[0].contains("linkinfo") && j[0]["linkinfo"].is_object() && j[0]["linkinfo"].contains("info_kind") &&
      j[0]["linkinfo"]["info_kind"].is_string())
    info.kind = j[0]["linkinfo"]["info_kind"].get<std::string>();
  return info;
}

// For example "br-lan.1" gives "vzlink_br_lan_1". Creation, undo, cleanup and reclaim each work
// the name out again, so the mapping must stay the same for all of them.
std::string nft_table(const std::string& bridge) {
  std::string t = "vzlink_";
  for (char c : bridge) t += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return t;
}

std::string state_dir(const std::string& bridge) { return std::string(kStateRoot) + "/" + bridge; }

// Ends the dnsmasq a state folder names, only when it is the one serving that bridge.
void stop_recorded_dnsmasq(const std::string& bridge) {
  std::string pidtext = read_small(state_dir(bridge) + "/dnsmasq.pid");
  pid_t pid = static_cast<pid_t>(std::atol(pidtext.c_str()));
  // Empty or non-numeric text becomes 0. Passing 0 or a negative number to kill would signal a
  // whole process group.
  if (pid <= 0) return;
  std::string cmd = read_small("/proc/" + std::to_string(pid) + "/cmdline");
  // The arguments in cmdline are separated by NULs. With spaces instead, the trailing space in the
  // search makes it match a whole argument: "--interface=vm1 " is not found in "--interface=vm10
  // ".
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  if (read_small("/proc/" + std::to_string(pid) + "/comm") == "dnsmasq" &&
      cmd.find("--interface=" + bridge + " ") != std::string::npos)
    kill(pid, SIGTERM);
}

// Removes what a dead owner left under this name: DHCP, rules, the bridge, its state folder.
void reclaim(const std::string& bridge) {
  // Must come before the folder is removed, because the pid is read from there. Failures of the
  // later steps are ignored, as a dead owner may have left only some of these things.
  stop_recorded_dnsmasq(bridge);
  run({"nft", "delete", "table", "ip", nft_table(bridge)});
  if (interface_exists(bridge)) run({"ip", "link", "del", bridge});
  std::error_code ec;
  std::filesystem::remove_all(state_dir(bridge), ec);
}

struct Subnet {
  uint32_t gateway = 0, mask = 0;  // host order
  uint32_t network() const { return gateway & mask; }
  uint32_t broadcast() const { return network() | ~mask; }
  int prefix() const { return __builtin_popcount(mask); }
};

std::string dotted(uint32_t host_order) {
  in_addr a{htonl(host_order)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// An interface of this namespace whose subnet overlaps s, or empty.
std::string overlapping_interface(const Subnet& s) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string hit;
  for (ifaddrs* i = list; i && hit.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    uint32_t m = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    uint32_t common = m & s.mask;
    if ((a & common) == (s.gateway & common)) hit = std::string(i->ifa_name) + " (" + dotted(a) + ")";
  }
  freeifaddrs(list);
  return hit;
}

// Describes a network this process created; joined bridges get no entry and so survive our exit.
// The pid is tested for > 0 before use, since kill with -1 would signal every process we may
// signal.
struct OwnedNetwork {
  std::string bridge;
  pid_t dnsmasq = -1;
};

// Hands out networks by name and removes the created ones at exit. The lock is held through a
// whole creation, so two threads asking for one name cannot both build it: the second finds the
// first one's entry.
class Registry {
 public:
  static Registry& shared() {
    static Registry* r = new Registry();  // never destroyed: the exit hook still needs it
    return *r;
  }

  VmnetNetwork network(const std::string& name, const std::string& mode, const std::string& gateway,
                       const std::string& netmask) {
    std::lock_guard lk(lock_);
    // For a known name, the mode, gateway and netmask of this call are not looked at. A failed
    // creation stores nothing, so the next call tries again.
    if (auto it = networks_.find(name); it != networks_.end()) return it->second;
    int status = kFailure;
    const int mode_number = mode == "isolated" ? kHostMode : kSharedMode;
    const std::string config_failed = "failed to create vmnet config for " + name + ": ";
    // IFNAMSIZ counts the closing NUL, which leaves 15 characters on Linux. The character check
    // below also keeps out quotes, which would break the quoted name in the nft rules.
    bool name_ok = !name.empty() && name.size() < IFNAMSIZ;
    for (char c : name)
      name_ok = name_ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
    if (!name_ok) throw err(config_failed + std::to_string(status) + " (not an interface name)");
    Subnet subnet = configure_subnet(gateway, netmask);
    VmnetNetwork net = create(name, mode_number, subnet, status);
    networks_[name] = net;
    return net;
  }

  void cleanup() {
    std::lock_guard lk(lock_);
    for (auto& n : owned_) {
      if (n.dnsmasq > 0) {
        kill(n.dnsmasq, SIGTERM);
        // Waiting reaps the child and makes sure it no longer writes to its folder when that is
        // removed below.
        waitpid(n.dnsmasq, nullptr, 0);
      }
      run({"nft", "delete", "table", "ip", nft_table(n.bridge)});
      run({"ip", "link", "del", n.bridge});
      std::error_code ec;
      std::filesystem::remove_all(state_dir(n.bridge), ec);
    }
    owned_.clear();
  }

 private:
  static Error err(const std::string& text) { return Error(kLibDomain, AVF_ERR_NETWORK, text); }

  static Subnet configure_subnet(const std::string& gateway, const std::string& netmask) {
    in_addr g{}, m{};
    if (inet_pton(AF_INET, gateway.c_str(), &g) != 1) throw err("invalid vmnet gateway: " + gateway);
    if (inet_pton(AF_INET, netmask.c_str(), &m) != 1) throw err("invalid vmnet netmask: " + netmask);
    // Host order is needed for the arithmetic and comparisons done on these values.
    Subnet s{ntohl(g.s_addr), ntohl(m.s_addr)};
    // A contiguous mask with room for the gateway and at least one guest, the gateway a host.
    bool contiguous = s.mask != 0 && ((~s.mask + 1) & ~s.mask) == 0;
    if (!contiguous || s.prefix() > 30 || s.gateway == s.network() || s.gateway == s.broadcast())
      throw err("failed to set vmnet subnet " + gateway + "/" + netmask);
    return s;
  }

  // status comes in as kFailure and turns to kSuccess only on the two successful returns; fail
  // reads it through the reference for its text.
  VmnetNetwork create(const std::string& name, int mode, const Subnet& s, int& status) {
    const std::string failed = "failed to create vmnet network " + name + ": ";
    auto fail = [&](const std::string& why) { return err(failed + std::to_string(status) + " (" + why + ")"); };
    if (interface_exists(name)) {
      LinkInfo link = link_info(name);
      const std::string& alias = link.alias;
      bool ours = alias.rfind(kAliasPrefix, 0) == 0;
      if (link.kind != "bridge") throw fail("interface " + name + " exists and is not a bridge");
      // A bridge the host keeps itself (or a live process of ours) is joined as it is.
      if (!ours || !owner_dead(alias.substr(std::strlen(kAliasPrefix)))) {
        // Returned without an entry in owned_, so cleanup leaves this bridge alone. The requested
        // subnet and mode are not applied to it.
        status = kSuccess;
        return {name};
      }
      reclaim(name);
    } else if (std::string owner = read_small(state_dir(name) + "/owner"); !owner.empty() && owner_dead(owner)) {
      reclaim(name);
    }
    // Checked after reclaim, or the address on a dead owner's bridge would count as an overlap
    // with its own successor.
    if (std::string other = overlapping_interface(s); !other.empty())
      throw fail("subnet " + dotted(s.network()) + "/" + std::to_string(s.prefix()) + " overlaps " + other);
    // A non-empty VZLINK_DHCP_SCRIPT wins over the search. Both programs are looked up before
    // anything is created, so these failures have nothing to undo.
    std::string hook = getenv("VZLINK_DHCP_SCRIPT") && *getenv("VZLINK_DHCP_SCRIPT") ? getenv("VZLINK_DHCP_SCRIPT")
                                                                                     : find_program("dhcpd-leases-hook");
    if (hook.empty()) throw fail("no lease writer: dhcpd-leases-hook is not on PATH");
    std::string dnsmasq = find_program("dnsmasq");
    if (dnsmasq.empty()) throw fail("dnsmasq is not installed");

    // The owner mark is written before the bridge exists. If this process dies in between, the
    // next creation finds the dead owner through the folder alone.
    const std::string dir = state_dir(name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    chmod(kStateRoot, 0700);
    if (ec) throw fail("cannot create " + dir + ": " + ec.message());
    { std::ofstream(dir + "/owner") << owner_mark() << "\n"; }

    OwnedNetwork owned{name};
    // From here on failures go through undo, which takes down whatever exists so far. It sees the
    // dnsmasq pid set later because it captures owned by reference.
    auto undo = [&](const std::string& why) {
      if (owned.dnsmasq > 0) {
        kill(owned.dnsmasq, SIGTERM);
        waitpid(owned.dnsmasq, nullptr, 0);
      }
      run({"nft", "delete", "table", "ip", nft_table(name)});
      if (interface_exists(name)) run({"ip", "link", "del", name});
      std::filesystem::remove_all(dir, ec);
      return fail(why);
    };
    const std::string cidr = dotted(s.gateway) + "/" + std::to_string(s.prefix());
    // The alias follows directly on the creation, because a bridge without it is taken for the
    // host's own and joined. A failure names the first three words, such as "ip addr add", and
    // then the command's output.
    for (auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", name, "type", "bridge"},
             {"ip", "link", "set", "dev", name, "alias", kAliasPrefix + owner_mark()},
             {"ip", "addr", "add", cidr, "dev", name},
             {"ip", "link", "set", "dev", name, "up"}}) {
      RunResult r = run(argv);
      if (r.status != 0) throw undo(argv[0] + " " + argv[1] + " " + argv[2] + ": " + r.output);
    }
    std::string t = nft_table(name);
    std::string q = "\"" + name + "\"";
    std::string rules = "table ip " + t + " {\n";
    // Drops what would be routed between the bridge and another interface, in both directions.
    // Traffic between a guest and the host itself does not pass the forward hook, so it still
    // works.
    if (mode == kHostMode) {
      rules += "  chain forward {\n    type filter hook forward priority 0; policy accept;\n"
               "    iifname " + q + " oifname != " + q + " drop\n"
               "    oifname " + q + " iifname != " + q + " drop\n  }\n";
    } else {
      // Guests may open connections outward, and from other interfaces only replies come back in.
      // The order matters: the first accept lets packets from the bridge through before the final
      // drop. Masquerading skips packets that leave by the bridge, so those keep their source
      // address.
      rules += "  chain forward {\n    type filter hook forward priority 0; policy accept;\n"
               "    iifname " + q + " accept\n"
               "    oifname " + q + " ct state established,related accept\n"
               "    oifname " + q + " drop\n  }\n"
               "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
               "    ip saddr " + dotted(s.network()) + "/" + std::to_string(s.prefix()) + " oifname != " + q +
               " masquerade\n  }\n";
    }
    rules += "}\n";
    if (RunResult r = run({"nft", "-f", "-"}, rules); r.status != 0) throw undo("nft: " + r.output);
    // Shared guests need the kernel to route their packets to other interfaces; an isolated
    // network does not, so it leaves the setting as it is.
    if (mode != kHostMode) {
      std::ofstream fwd("/proc/sys/net/ipv4/ip_forward");
      if (!(fwd << "1\n")) throw undo("cannot enable IPv4 forwarding");
    }

    // The rest of the subnet on the larger side of the gateway.
    uint32_t first = s.network() + 1, last = s.broadcast() - 1;
    // In a /24 with gateway .1, 0 addresses lie below and 253 above, so guests get .2 to .254;
    // with gateway .254 they get .1 to .253. A tie goes to the lower side. The /30 limit keeps the
    // range from being empty.
    if (s.gateway - first >= last - s.gateway) last = s.gateway - 1;
    else first = s.gateway + 1;
    const char* leases_env = getenv("VZLINK_DHCPD_LEASES");
    // This file is for the hook, which learns its path from DHCPD_LEASES_FILE; dnsmasq keeps its
    // own lease file in the state folder.
    std::string leases = leases_env && *leases_env ? leases_env : "/var/db/dhcpd_leases";
    std::filesystem::create_directories(std::filesystem::path(leases).parent_path(), ec);
    // Staying in the foreground keeps the forked pid the server's pid, which kill and waitpid rely
    // on. The empty configuration file shuts out the host's dnsmasq settings, and port 0 turns DNS
    // off.
    std::vector<std::string> args = {dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                                     "--interface=" + name, "--bind-interfaces", "--except-interface=lo",
                                     "--dhcp-range=" + dotted(first) + "," + dotted(last) + "," + dotted(s.mask) + ",12h",
                                     "--dhcp-authoritative", "--dhcp-leasefile=" + dir + "/dnsmasq.leases",
                                     "--dhcp-script=" + hook, "--pid-file=" + dir + "/dnsmasq.pid",
                                     "--log-facility=" + dir + "/dnsmasq.log"};
    // Started as root, dnsmasq would otherwise switch to an unprivileged user, who cannot enter
    // the 0700 state root.
    if (geteuid() == 0) args.insert(args.end(), {"--user=root", "--group=root"});
    if (mode == kHostMode) args.push_back("--dhcp-option=option:router");  // no way out to offer
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "DHCPD_LEASES_FILE=" + leases, "LANG=C.UTF-8"};
    // These point into the strings of args and env, so neither vector may change between here and
    // the exec.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      // dnsmasq lives as long as the network and would otherwise hold open whatever this process
      // has open without close-on-exec.
      syscall(SYS_close_range, 3, ~0U, 0);
      setpgid(0, 0);  // signals meant for our process group do not end the network early
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid < 0) throw undo(std::string("fork: ") + std::strerror(errno));
    owned.dnsmasq = pid;
    // dnsmasq that fails on its options exits at once; give it that moment.
    for (int i = 0; i < 20; ++i) {
      // At most 20 rounds of 10 ms. An exit leads to undo, a filled pid file means it is up, and
      // after about 200 ms a child still running is accepted as it is.
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        // Already reaped, so undo must not signal a pid that may belong to someone else by now.
        // The log is read before undo runs, since undo deletes it.
        owned.dnsmasq = -1;
        throw undo("dnsmasq exited: " + read_small(dir + "/dnsmasq.log"));
      }
      if (!read_small(dir + "/dnsmasq.pid").empty()) break;
      usleep(10000);
    }
    // Registered once, after the first network is complete. A process ended by a signal never runs
    // it; its leftovers are reclaimed when the name is next created.
    if (!hook_registered_) std::atexit([] { Registry::shared().cleanup(); });
    hook_registered_ = true;
    owned_.push_back(owned);
    status = kSuccess;
    return {name};
  }

  // Guards the three fields below. networks_ holds both joined and created networks, owned_ only
  // the created ones.
  std::mutex lock_;
  std::map<std::string, VmnetNetwork> networks_;
  std::vector<OwnedNetwork> owned_;
  bool hook_registered_ = false;
};

// Looks at the effective capabilities rather than the user id, since root in a container may lack
// this one. The value is hexadecimal: a mask of 1000 has just bit 12 set.
bool has_net_admin() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("CapEff:", 0) == 0) {
      unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      return caps & (1ull << 12);  // CAP_NET_ADMIN
    }
  return false;
}

}  // namespace

bool vmnet_available() {
  if (!has_net_admin()) return false;
  // Opening the device shows that this process may use it, which its mere existence would not. No
  // interface comes from opening alone, so closing it leaves nothing behind.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

VmnetNetwork vmnet_network(const std::string& name, const std::string& mode, const std::string& gateway,
                           const std::string& netmask) {
  return Registry::shared().network(name, mode, gateway, netmask);
}

}  // namespace vzl
