#pragma once
// A user's whole road through one back end, over HTTP against the built daemon: create, look,
// run commands, read the command log, move files, change settings while running and stopped,
// stop, start, restart, kill and delete while commands run, and the daemon's own end by SIGTERM
// and SIGKILL on the same data directory. Each step names itself in its failures and in the
// summary the road prints.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/journey_daemon.hpp"
#include "utils/base64.hpp"

namespace kel_ctrl::test::journey {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The answer's JSON; an answer that is none reads as an object holding it, so a step's checks fail
// on it one by one instead of throwing.
inline nlohmann::json json_of(const http::Response& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return nlohmann::json{{"not json", r.body}};
  return j;
}

inline std::string error_of(const http::Response& r) {
  auto j = json_of(r);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

inline std::chrono::milliseconds since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

// A request on a thread of its own, for the steps that act while it is under way. Its own time-out
// bounds how long the end of a step may wait for it.
struct Background {
  Clock::time_point sent = Clock::now();
  std::future<http::Response> answer;
  std::optional<std::chrono::milliseconds> took;
  // The answer, waiting at most `limit`; status 0 when none came by then.
  http::Response get(std::chrono::milliseconds limit) {
    if (answer.wait_for(limit) != std::future_status::ready) return {.status = 0, .body = "still waiting"};
    auto r = answer.get();
    took = since(sent);
    return r;
  }
};

inline Background in_background(JourneyDaemon& d, std::string method, std::string path, std::string body,
                                std::chrono::milliseconds timeout) {
  Background b;
  b.answer = std::async(std::launch::async, [&d, method, path, body, timeout] { return d.call(method, path, body, timeout); });
  return b;
}

// The status of `id` in GET /sandboxes/:id, or the failure.
inline std::string status_of(JourneyDaemon& d, const std::string& id) {
  auto r = d.call("GET", "/sandboxes/" + id);
  if (r.status != 200) return "HTTP " + std::to_string(r.status) + " " + r.body;
  return json_of(r).value("status", "?");
}

inline std::string field(const std::string& name, const std::string& value) {
  return "--JourneyB\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

inline void walk(const Backend& b) {
  JourneyDaemon d(b);
  const std::string why = d.start();
  ASSERT_EQ(why, "");
  Road road(b.name);
  const fs::path work = d.scratch() / "work";
  fs::create_directories(work);
  const std::string sandboxes = "/sandboxes";
  auto at = [&](const std::string& id) { return sandboxes + "/" + id; };
  // Where a file of the /workspace mount is, as the sandbox's commands see it.
  auto inside = [&](const std::string& rel) { return b.mounts_at_host_path ? (work / rel).string() : "/workspace/" + rel; };
  auto image = [&] { return b.image.empty() ? std::string() : R"(,"image":")" + b.image + "\""; };
  auto exec = [&](const std::string& id, const std::string& command, std::chrono::milliseconds limit = 60s) {
    return d.call("POST", at(id) + "/execute", nlohmann::json{{"command", command}}.dump(), limit);
  };
  std::string id, unnamed;
  // Whatever a failed road leaves goes once the daemon is gone.
  struct Leftovers {
    const Backend& b;
    JourneyDaemon& d;
    std::string &id, &unnamed;
    ~Leftovers() {
      d.signal(SIGKILL);
      remove_leftovers(b, id);
      remove_leftovers(b, unnamed);
    }
  } leftovers{b, d, id, unnamed};

  road.step("create with a name, env, a mount, an open port and a ttl", [&] {
    const std::string body = R"({"name":"journey","sandbox_type":"shell","backend_type":")" + b.backend_type + "\"" +
                             image() + R"(,"env_vars":{"GREETING":"hello there"},"mounts":[{"host_path":")" +
                             work.string() + R"(","sandbox_path":"/workspace"}],"open_ports":[8000],"ttl_seconds":900})";
    auto r = d.call("POST", sandboxes, body, b.start_bound);
    ASSERT_EQ(r.status, 201u) << r.body;
    auto info = json_of(r);
    id = info.value("id", "");
    EXPECT_TRUE(id.starts_with("sb-")) << r.body;
    EXPECT_EQ(info["name"], "journey");
    EXPECT_EQ(info["backend_type"], b.backend_type);
    EXPECT_EQ(info["sandbox_type"], "shell");
    EXPECT_EQ(info["status"], "running");
    EXPECT_EQ(info["ttl_seconds"], 900);
    EXPECT_EQ(info["env_vars"], nlohmann::json({{"GREETING", "hello there"}}));
    EXPECT_EQ(info["mounts"][0]["host_path"], work.string()) << r.body;
    EXPECT_EQ(info["mounts"][0]["sandbox_path"], "/workspace") << r.body;
    EXPECT_EQ(live_instances(b, id), b.engine == Engine::Host ? 0u : 1u);
  });
  if (id.empty()) return;

  road.step("create without a name is refused; with an empty one it is made", [&] {
    const std::string rest = R"("sandbox_type":"shell","backend_type":")" + b.backend_type + "\"" + image() + "}";
    auto refused = d.call("POST", sandboxes, "{" + rest);
    EXPECT_EQ(refused.status, 422u) << refused.body;
    EXPECT_TRUE(refused.body.starts_with(
        "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column "))
        << refused.body;
    auto r = d.call("POST", sandboxes, R"({"name":"",)" + rest, b.start_bound);
    ASSERT_EQ(r.status, 201u) << r.body;
    auto info = json_of(r);
    unnamed = info.value("id", "");
    EXPECT_TRUE(unnamed.starts_with("sb-")) << r.body;
    EXPECT_NE(unnamed, id);
    EXPECT_EQ(info["name"], "");
    EXPECT_EQ(info["status"], "running");
  });

  road.step("get and list", [&] {
    auto got = d.call("GET", at(id));
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(json_of(got)["id"], id);
    EXPECT_EQ(json_of(got)["name"], "journey");
    EXPECT_EQ(json_of(got)["status"], "running");
    auto listed = d.call("GET", sandboxes);
    ASSERT_EQ(listed.status, 200u) << listed.body;
    std::set<std::string> ids;
    for (const auto& s : json_of(listed)) ids.insert(s.value("id", ""));
    EXPECT_EQ(ids, (std::set<std::string>{id, unnamed})) << listed.body;
    auto missing = d.call("GET", at("sb-nowhere"));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(error_of(missing), "Sandbox not found: sb-nowhere");
  });

  road.step("execute: stdout, stderr, exit code, a failing command, env per command", [&] {
    auto r = exec(id, "echo out; echo err >&2; exit 4");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto ran = json_of(r);
    EXPECT_EQ(ran["stdout"], "out\n") << r.body;
    EXPECT_EQ(ran["stderr"].get<std::string>().substr(0, 3), "err") << r.body;
    EXPECT_EQ(ran["exit_code"], 4) << r.body;
    auto failed = exec(id, "no-such-command-here");
    ASSERT_EQ(failed.status, 200u) << failed.body;
    EXPECT_EQ(json_of(failed)["exit_code"], 127) << failed.body;
    // The sandbox's own variables are its start command's; a command's variables are its own.
    auto env = d.call("POST", at(id) + "/execute", R"({"command":"echo \"$EXTRA\"","env":{"EXTRA":"it's here"}})");
    ASSERT_EQ(env.status, 200u) << env.body;
    EXPECT_EQ(json_of(env)["stdout"], "it's here\n") << env.body;
    EXPECT_EQ(json_of(exec(id, "echo \"[$EXTRA]\""))["stdout"], "[]\n");
  });

  road.step("the command log", [&] {
    ASSERT_EQ(exec(id, "echo 'WARNING: disk almost full'; echo; echo ready").status, 200u);
    auto r = d.call("GET", at(id) + "/logs?limit=2");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto page = json_of(r);
    EXPECT_EQ(page["limit"], 2);
    EXPECT_EQ(page["offset"], 0);
    ASSERT_EQ(page["logs"].size(), 2u) << r.body;
    EXPECT_EQ(page["logs"][0]["message"], "ready") << r.body;
    EXPECT_FALSE(page["logs"][0].contains("level")) << r.body;
    EXPECT_EQ(page["logs"][1]["message"], "WARNING: disk almost full") << r.body;
    EXPECT_EQ(page["logs"][1]["level"], "warning") << r.body;
    EXPECT_EQ(page["logs"][1]["source"], "stdout") << r.body;
  });

  road.step("files: JSON and multipart upload, list, download, delete", [&] {
    const std::string text = "first line\nsecond line\n";
    auto up = d.call("POST", at(id) + "/files/upload",
                     nlohmann::json{{"mount_path", "/workspace"}, {"file_path", "notes/a.txt"},
                                    {"content", utils::base64_encode(text)}}
                         .dump());
    EXPECT_EQ(up.status, 201u) << up.body;
    EXPECT_EQ(up.body, "");
    auto multi = d.call("POST", at(id) + "/files",
                        field("mount_path", "/workspace") + field("file_path", "b.py") +
                            "--JourneyB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n"
                            "print('b')\n\r\n--JourneyB--\r\n",
                        30s, "multipart/form-data; boundary=JourneyB");
    EXPECT_EQ(multi.status, 201u) << multi.body;
    auto seen = exec(id, "cat " + inside("notes/a.txt") + " " + inside("b.py"));
    EXPECT_EQ(json_of(seen)["stdout"], text + "print('b')\n") << seen.body;

    auto listed = d.call("GET", at(id) + "/files?mount_path=/workspace&path=notes");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    ASSERT_EQ(json_of(listed).size(), 1u) << listed.body;
    EXPECT_EQ(json_of(listed)[0]["path"], "notes/a.txt");
    EXPECT_EQ(json_of(listed)[0]["size"], text.size());
    EXPECT_EQ(json_of(listed)[0]["is_directory"], false);

    // A file the sandbox wrote is there to download.
    ASSERT_EQ(exec(id, "printf made-inside > " + inside("made.txt")).status, 200u);
    auto got = d.call("GET", at(id) + "/files/made.txt?mount_path=/workspace");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "made-inside");
    auto del = d.call("DELETE", at(id) + "/files/notes/a.txt?mount_path=/workspace");
    EXPECT_EQ(del.status, 204u) << del.body;
    EXPECT_FALSE(fs::exists(work / "notes" / "a.txt"));
    auto gone = d.call("GET", at(id) + "/files/notes/a.txt?mount_path=/workspace");
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(error_of(gone), "File not found: notes/a.txt");
  });

  auto patch = [&](const std::string& name, const std::string& state) {
    const auto t0 = Clock::now();
    auto r = d.call("PATCH", at(id), R"({"name":")" + name + R"(","env_vars":{"GREETING":"hi )" + state + R"("}})", 30s);
    ASSERT_EQ(r.status, 200u) << r.body << " after " << since(t0).count() << " ms";
    EXPECT_EQ(json_of(r)["name"], name) << r.body;
    EXPECT_EQ(json_of(r)["env_vars"], nlohmann::json({{"GREETING", "hi " + state}})) << r.body;
    EXPECT_EQ(json_of(d.call("GET", at(id)))["name"], name);
  };
  road.step("PATCH while running", [&] { patch("journey-running", "running"); });

  // How a stopped sandbox looks through GET: the Apple back ends report it stopped; a lookup on
  // the others rebuilds and starts it.
  const std::string seen_stopped = b.lookup_rebuilds ? "running" : "stopped";
  // Instances of a stopped sandbox: a container stays (stopped); a process or VM is gone.
  const std::size_t kept_when_stopped = b.engine == Engine::Containers ? 1u : 0u;
  const std::size_t kept_when_running = b.engine == Engine::Host ? 0u : 1u;

  road.step("stop", [&] {
    auto r = d.call("POST", at(id) + "/stop", "", b.start_bound);
    EXPECT_EQ(r.status, 204u) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(live_instances(b, id), kept_when_stopped);
  });

  road.step("PATCH while stopped", [&] {
    patch("journey", "stopped");
    EXPECT_EQ(status_of(d, id), seen_stopped);
  });

  road.step("execute while stopped starts the sandbox first", [&] {
    // Stopped again where the PATCH's lookup rebuilt it; a stopped Apple sandbox has no handle
    // to stop.
    auto stopped = d.call("POST", at(id) + "/stop", "", b.start_bound);
    if (b.lookup_rebuilds) {
      ASSERT_EQ(stopped.status, 204u) << stopped.body;
    } else {
      EXPECT_EQ(stopped.status, 404u) << stopped.body;
      EXPECT_EQ(error_of(stopped), "Sandbox not found: " + id);
    }
    auto r = exec(id, "cat " + inside("b.py"), b.start_bound);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json_of(r)["stdout"], "print('b')\n") << r.body;
    EXPECT_EQ(status_of(d, id), "running");
    EXPECT_EQ(live_instances(b, id), kept_when_running);
  });

  road.step("start", [&] {
    auto r = d.call("POST", at(id) + "/start", "", b.start_bound);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json_of(r)["id"], id);
    EXPECT_EQ(json_of(r)["status"], "running");
    EXPECT_EQ(live_instances(b, id), kept_when_running);
  });

  road.step("restart", [&] {
    auto r = d.call("POST", at(id) + "/restart");
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(r.body, R"({"already_in_flight":false,"id":")" + id + R"(","status":"restarting"})");
    // The restart runs in the background; it is done once the tracker lets a new one in.
    std::string last;
    const auto t0 = Clock::now();
    while (since(t0) < b.start_bound) {
      auto got = json_of(d.call("GET", at(id)));
      last = got.dump();
      if (got.value("status", "") == "running" && !got.contains("provisioning")) {
        if (json_of(exec(id, "echo back"))["stdout"] == "back\n") break;
      }
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(json_of(exec(id, "echo back"))["stdout"], "back\n") << last;
    EXPECT_EQ(live_instances(b, id), kept_when_running);
  });

  road.step("kill while sleep infinity runs answers promptly, and so does the command", [&] {
    auto busy = in_background(d, "POST", at(id) + "/execute", R"({"command":"sleep infinity"})", b.stop_bound + 30s);
    std::this_thread::sleep_for(1s);
    const auto t0 = Clock::now();
    auto r = d.call("POST", at(id) + "/kill", "", b.stop_bound + 20s);
    const auto took = since(t0);
    EXPECT_EQ(r.status, 204u) << r.body;
    EXPECT_LE(took, b.stop_bound) << "kill took " << took.count() << " ms";
    auto ended = busy.get(b.stop_bound + 5s);
    EXPECT_NE(ended.status, 0u) << "the running execute did not answer";
    EXPECT_EQ(live_instances(b, id), kept_when_stopped);
    EXPECT_EQ(status_of(d, id), seen_stopped);
  });

  road.step("a GET and a start while a kill is pending", [&] {
    auto up = d.call("POST", at(id) + "/start", "", b.start_bound);
    ASSERT_EQ(up.status, 200u) << up.body;
    auto busy = in_background(d, "POST", at(id) + "/execute", R"({"command":"sleep infinity"})", b.stop_bound + 30s);
    std::this_thread::sleep_for(1s);
    auto kill = in_background(d, "POST", at(id) + "/kill", "", b.stop_bound + 20s);
    std::this_thread::sleep_for(50ms);
    auto got = d.call("GET", at(id), "", b.stop_bound + 10s);
    EXPECT_EQ(got.status, 200u) << got.body;
    auto started = d.call("POST", at(id) + "/start", "", b.start_bound);
    EXPECT_EQ(started.status, 200u) << started.body;
    EXPECT_EQ(kill.get(b.stop_bound + 20s).status, 204u);
    busy.get(b.stop_bound + 5s);
    // Whatever order they ran in, what the daemon shows is what there is.
    const std::string now = status_of(d, id);
    if (now == "running") {
      auto ran = exec(id, "echo alive");
      EXPECT_EQ(ran.status, 200u) << ran.body;
      EXPECT_EQ(json_of(ran)["stdout"], "alive\n") << ran.body;
      EXPECT_EQ(live_instances(b, id), kept_when_running);
    } else {
      EXPECT_EQ(now, "stopped");
      EXPECT_EQ(live_instances(b, id), kept_when_stopped);
      auto again = d.call("POST", at(id) + "/start", "", b.start_bound);
      EXPECT_EQ(again.status, 200u) << again.body;
    }
  });

  road.step("delete while a command runs", [&] {
    ASSERT_FALSE(unnamed.empty());
    auto busy = in_background(d, "POST", at(unnamed) + "/execute", R"({"command":"sleep infinity"})", b.stop_bound + 30s);
    std::this_thread::sleep_for(1s);
    const auto t0 = Clock::now();
    auto r = d.call("DELETE", at(unnamed), "", b.stop_bound + 20s);
    const auto took = since(t0);
    EXPECT_EQ(r.status, 204u) << r.body;
    EXPECT_LE(took, b.stop_bound + 5s) << "delete took " << took.count() << " ms";
    EXPECT_NE(busy.get(b.stop_bound + 5s).status, 0u) << "the running execute did not answer";
    EXPECT_EQ(d.call("GET", at(unnamed)).status, 404u);
    EXPECT_FALSE(fs::exists(d.data() / "sandboxes" / unnamed));
    EXPECT_EQ(live_instances(b, unnamed), 0u);
  });

  // A daemon's end: containers outlive it; host processes and VMs end with it. The listing of the
  // next daemon shows what its engines still run (containers) and every Apple VM on disk; a
  // lookup by id brings the rest back.
  auto comes_back = [&](int sig) {
    ASSERT_EQ(status_of(d, id), "running");
    const int status = d.signal(sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 0) << d.output();
    }
    ASSERT_EQ(d.start(), "");
    auto listed = d.call("GET", sandboxes);
    ASSERT_EQ(listed.status, 200u) << listed.body;
    if (b.engine == Engine::Host) {
      EXPECT_EQ(listed.body, "[]");
    } else {
      ASSERT_EQ(json_of(listed).size(), 1u) << listed.body;
      EXPECT_EQ(json_of(listed)[0]["id"], id);
      EXPECT_EQ(json_of(listed)[0]["name"], "journey");
      EXPECT_EQ(json_of(listed)[0]["status"], b.engine == Engine::Vm ? "stopped" : "running") << listed.body;
    }
    EXPECT_EQ(status_of(d, id), b.engine == Engine::Vm ? "stopped" : "running");
    EXPECT_EQ(live_instances(b, id), b.engine == Engine::Containers ? 1u : 0u) << "left by the daemon's end";
    // The next command finds the sandbox (starting it where it had ended) and runs once.
    auto ran = exec(id, "cat " + inside("b.py"), b.start_bound);
    EXPECT_EQ(ran.status, 200u) << ran.body;
    EXPECT_EQ(json_of(ran)["stdout"], "print('b')\n") << ran.body;
    EXPECT_EQ(live_instances(b, id), kept_when_running);
    EXPECT_EQ(json_of(d.call("GET", sandboxes)).size(), 1u);
  };
  if (d.external()) {
    road.skip("daemon SIGTERM and start on the same data directory", "TOVVMD_UNDER_TEST");
    road.skip("daemon SIGKILL and start", "TOVVMD_UNDER_TEST");
  } else {
    road.step("daemon SIGTERM and start on the same data directory", [&] { comes_back(SIGTERM); });
    road.step("daemon SIGKILL and start", [&] { comes_back(SIGKILL); });
  }

  road.step("delete leaves no process, container, VM or folder", [&] {
    auto r = d.call("DELETE", at(id), "", b.start_bound);
    EXPECT_EQ(r.status, 204u) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(d.call("GET", at(id)).status, 404u);
    EXPECT_EQ(d.call("GET", sandboxes).body, "[]");
    EXPECT_FALSE(fs::exists(d.data() / "sandboxes" / id));
    EXPECT_EQ(live_instances(b, id), 0u);
    // The mount's files are the user's: they stay.
    EXPECT_TRUE(fs::exists(work / "b.py"));
  });
}

}  // namespace kel_ctrl::test::journey
