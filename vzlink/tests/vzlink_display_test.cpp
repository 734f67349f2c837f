// The display window on a private X server (Xvfb, no TCP): the main thread serves the event loop
// while a second thread drives the window and the guest, as a host program would. One guest with
// a graphics device serves every test; the last one destroys it.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "graphics.hpp"
#include "guest.hpp"
#include "vm.hpp"
#include "x11.hpp"

// Last: its macros (None, Bool) would clash with the test framework's names.
#include <X11/Xlib.h>

using namespace vzlink_test;
using namespace std::chrono_literals;

namespace {

Xvfb* g_x = nullptr;
constexpr int kScreenW = 1280, kScreenH = 1024;
const char* const kTitle = "vzlink guest";

// Steps run on another thread while this (main) thread serves the loop; their stop ends it.
void with_loop(const std::function<void()>& steps) {
  std::thread t([&] {
    steps();
    avf_stop_app_event_loop();
  });
  avf_run_app_event_loop();
  t.join();
}

bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The test's own X connection, standing in for a window manager and for other applications.
class XClient {
 public:
  XClient() : dpy_(XOpenDisplay(g_x->display().c_str())) {}
  ~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() { return dpy_; }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XSync(dpy_, False);
  }

  Window cover_screen() {
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kScreenW, kScreenH, 0, 0, 0);
    XMapRaised(dpy_, w);
    XSync(dpy_, False);
    return w;
  }

  // The topmost mapped top-level window.
  Window top() {
    Window root, parent, *kids = nullptr, best = 0;
    unsigned n = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy_, kids[i], &a) && a.map_state == IsViewable) best = kids[i];
    }
    if (kids) XFree(kids);
    return best;
  }

 private:
  Display* dpy_;
};

pid_t engine_pid() {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc"), closedir);
  while (dirent* e = readdir(d.get())) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state;
    pid_t ppid = 0;
    if (f >> pid >> comm >> state >> ppid && ppid == getpid() && comm.find("qemu-system") != std::string::npos)
      return std::stoi(pid);
  }
  return -1;
}

void* vm_ = nullptr;  // the booted guest
Console* con_ = nullptr;
unsigned long win_ = 0;  // the process's display window, once shown

// The guest paints its whole framebuffer one colour; the window shows it.
void expect_guest_colour(Rgb c) {
  char px[40];
  // The guest's layout is XRGB in memory: blue, green, red, pad.
  std::snprintf(px, sizeof px, "\\%03o\\%03o\\%03o\\000", c.b, c.g, c.r);
  auto fill = con_->run(
      "i=0; while [ ! -e /dev/fb0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; "
      "echo 0 > /sys/class/graphics/fbcon/cursor_blink; "
      "printf '" + std::string(px) + "' > /tmp/px; i=0; "
      "while [ $i -lt 19 ]; do cat /tmp/px /tmp/px > /tmp/px2; mv /tmp/px2 /tmp/px; i=$((i+1)); done; "
      "dd if=/tmp/px of=/dev/fb0 bs=65536 2>/dev/null; [ -e /dev/fb0 ]");
  ASSERT_EQ(fill.rc, 0) << fill.out;
  for (auto [x, y] : {std::pair{320, 240}, {600, 450}, {40, 300}})
    EXPECT_TRUE(eventually([x = x, y = y, c] { return xwd_pixel(win_, x, y) == c; }))
        << x << "," << y << " is not the guest's colour";
}

// A second VM with a screen of that size, never started.
void* idle_vm(uint32_t width, uint32_t height) {
  void* c = linux_config(1, 256ull << 20);
  void* vm = nullptr;
  if (avf_config_add_mac_graphics(c, width, height, 72) != 0 || avf_vm_create(c, &vm) != 0) vm = nullptr;
  avf_config_destroy(c);
  return vm;
}

class DisplayWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    void* c = linux_config(1, 256ull << 20);
    ASSERT_EQ(avf_config_add_serial_console(c), 0);
    ASSERT_EQ(avf_config_add_mac_graphics(c, 640, 480, 72), 0);
    ASSERT_EQ(avf_vm_create(c, &vm_), 0) << avf_last_error();
    avf_config_destroy(c);
    con_ = new Console(vm_);
    ASSERT_EQ(avf_vm_start(vm_), 0) << avf_last_error();
    ASSERT_TRUE(con_->wait_for("READY\n", kBootWait));
  }
  static void TearDownTestSuite() {
    if (vm_) avf_vm_destroy(vm_);
    delete con_;
  }
};

TEST_F(DisplayWindow, OpenedFromAnotherThreadShowsWhenTheLoopRunsCentredWithItsTitleAndSize) {
  int seen = -1;
  std::thread([&] {
    std::string title = kTitle;
    EXPECT_EQ(avf_vm_open_display_window(vm_, title.c_str(), 640, 480), 0);
    title.assign(title.size(), 'x');  // the entry copied it
    seen = avf_vm_display_window_is_open();
  }).join();
  EXPECT_EQ(seen, 0) << "shown before the main thread ran the queued open";
  EXPECT_FALSE(window_named(kTitle).has_value());

  with_loop([] {
    // The first window waits for the X server's map while the rest of a loaded suite boots guests.
    ASSERT_TRUE(eventually([] { return avf_vm_display_window_is_open() == 1; }, 90s));
    auto w = window_named(kTitle);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->title, kTitle);
    EXPECT_EQ(w->width, 640);
    EXPECT_EQ(w->height, 480);
    EXPECT_EQ(w->x, (kScreenW - 640) / 2);
    EXPECT_EQ(w->y, (kScreenH - 480) / 2);
    EXPECT_EQ(w->map_state, "IsViewable");
    win_ = w->id;
  });
}

TEST_F(DisplayWindow, ShowsWhatTheGuestDraws) {
  ASSERT_NE(win_, 0u);
  with_loop([] { expect_guest_colour({255, 128, 0}); });
}

TEST_F(DisplayWindow, KeysAndPointerReachTheGuestsUsbDevices) {
  ASSERT_NE(win_, 0u);
  with_loop([] {
    // Open descriptors of the terminal and the input event nodes, whoever holds them.
    const auto readers = [] {
      return std::atoi(
          con_->out("ls -l /proc/[0-9]*/fd/ 2>/dev/null | grep -c -e '/dev/tty1$' -e '/dev/input/event'").c_str());
    };
    const int before = readers();
    ASSERT_EQ(con_->run("(read -r l < /dev/tty1; echo \"got:$l\" > /tmp/typed) &").rc, 0);
    // Each USB device's own event node, so the input is seen to come through that device.
    for (auto [device, file] : {std::pair{"USB Keyboard", "/tmp/keys"}, {"USB Tablet", "/tmp/pointer"}}) {
      std::string ev = con_->out(std::string("awk '/") + device +
                                 "/{t=1} t&&/Handlers/{for(i=1;i<=NF;i++) if($i~/^event/){print $i; exit}}' "
                                 "/proc/bus/input/devices");
      ASSERT_FALSE(ev.empty()) << device << " missing: " << con_->out("cat /proc/bus/input/devices");
      ASSERT_EQ(con_->run("(head -c 24 /dev/input/" + ev + " > " + file + ") &").rc, 0);
    }
    // Typing starts once the three readers hold their devices open.
    EXPECT_TRUE(eventually([&] { return readers() == before + 3; }))
        << con_->out("ls -l /proc/[0-9]*/fd/ 2>/dev/null | grep -e tty1 -e input");

    std::string id = std::to_string(win_);
    run_tool("xdotool windowfocus --sync " + id + " type --delay 40 'hello vzlink'");
    run_tool("xdotool key Return");
    EXPECT_TRUE(eventually([] { return con_->out("cat /tmp/typed 2>/dev/null") == "got:hello vzlink"; }))
        << con_->out("cat /tmp/typed");
    EXPECT_EQ(con_->out("wc -c < /tmp/keys"), "24");
    run_tool("xdotool mousemove --window " + id + " 100 100 click 1");
    EXPECT_TRUE(eventually([] { return con_->out("wc -c < /tmp/pointer") == "24"; }));
  });
}

TEST_F(DisplayWindow, CloseEntryAndCloseButtonHideTheSameWindow) {
  ASSERT_NE(win_, 0u);
  XClient x;
  with_loop([&] {
    auto reopen = [] {
      EXPECT_EQ(avf_vm_open_display_window(vm_, "another title", 320, 200), 0);
      EXPECT_TRUE(eventually([] { return avf_vm_display_window_is_open() == 1; }));
      auto w = window_by_id(win_);
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(w->map_state, "IsViewable");
      EXPECT_EQ(w->title, kTitle);
      EXPECT_EQ(w->width, 640);
    };
    EXPECT_EQ(avf_vm_close_display_window(), 0);
    EXPECT_TRUE(eventually([] { return avf_vm_display_window_is_open() == 0; }));
    EXPECT_EQ(window_by_id(win_)->map_state, "IsUnMapped");
    reopen();

    x.request_close(win_);
    EXPECT_TRUE(eventually([] { return avf_vm_display_window_is_open() == 0; }));
    auto w = window_by_id(win_);
    ASSERT_TRUE(w.has_value()) << "the close button destroyed the window";
    EXPECT_EQ(w->map_state, "IsUnMapped");
    reopen();
  });
}

TEST_F(DisplayWindow, ASecondVmsOpenRaisesTheFirstWindow) {
  ASSERT_NE(win_, 0u);
  // This one through the wrapper, as the daemon's back end would make it.
  std::filesystem::path store = std::filesystem::temp_directory_path() / ("vzlink-display-" + std::to_string(getpid()));
  auto cfg = vzlink::config::VmConfig::create(1, 256ull << 20).efi_boot(store);
  if (cfg) cfg = std::move(*cfg).add_mac_graphics(800, 600, 72);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
  auto other = vzlink::vm::VirtualMachine::create(std::move(*cfg));
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  XClient x;
  Window cover = x.cover_screen();
  with_loop([&] {
    ASSERT_EQ(x.top(), cover);
    EXPECT_TRUE(vzlink::graphics::open_display_window(*other, "second", 800, 600).has_value());
    EXPECT_TRUE(eventually([&] { return x.top() == win_; }));
    EXPECT_TRUE(vzlink::graphics::display_window_is_open());
    auto w = window_by_id(win_);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->title, kTitle);
    EXPECT_EQ(w->width, 640);
    EXPECT_EQ(w->height, 480);
    EXPECT_FALSE(window_named("second").has_value());
  });
  XDestroyWindow(x.dpy(), cover);
  XSync(x.dpy(), False);
  std::filesystem::remove(store);
}

TEST_F(DisplayWindow, AfterARestartTheViewShowsTheNewRun) {
  ASSERT_NE(win_, 0u);
  with_loop([] {
    ASSERT_EQ(avf_vm_stop(vm_), 0) << avf_last_error();
    ASSERT_TRUE(wait_state(vm_, AVF_STATE_STOPPED, kCommandWait));
    ASSERT_EQ(avf_vm_start(vm_), 0) << avf_last_error();
    ASSERT_TRUE(con_->wait_for("READY\n", kBootWait));
    expect_guest_colour({0, 64, 255});
  });
}

TEST_F(DisplayWindow, TheGuestScreenIsOnlyOnAPrivateUnixSocket) {
  pid_t qemu = engine_pid();
  ASSERT_GT(qemu, 0);
  std::ifstream f("/proc/" + std::to_string(qemu) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
  std::vector<std::string> vnc;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-vnc") vnc.push_back(args[i + 1]);
  ASSERT_EQ(vnc.size(), 1u);
  ASSERT_EQ(vnc[0].rfind("unix:", 0), 0u) << vnc[0];
  std::filesystem::path sock = vnc[0].substr(5);
  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(stat(sock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(tcp_listeners(qemu), 0);
  EXPECT_EQ(tcp_listeners(g_x->pid()), 0) << "the X server listens on TCP";
}

TEST_F(DisplayWindow, TheWindowOutlivesItsVmAndAStopEndsTheLoop) {
  ASSERT_NE(win_, 0u);
  with_loop([] {
    avf_vm_destroy(vm_);
    vm_ = nullptr;
    std::this_thread::sleep_for(500ms);  // the view sees its socket close
    EXPECT_EQ(avf_vm_display_window_is_open(), 1);
    auto w = window_by_id(win_);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->map_state, "IsViewable");
  });
  // A stop from another thread, the loop already running or not, ends it.
  std::thread t([] { avf_stop_app_event_loop(); });
  avf_run_app_event_loop();
  t.join();
}

TEST_F(DisplayWindow, ALostXServerEndsNeitherTheHostNorTheLoop) {
  ASSERT_EQ(avf_vm_display_window_is_open(), 1);
  void* other = idle_vm(640, 480);
  ASSERT_NE(other, nullptr) << avf_last_error();
  g_x->stop();
  with_loop([&] {
    EXPECT_TRUE(eventually([] { return avf_vm_display_window_is_open() == 0; }));
    EXPECT_EQ(avf_vm_open_display_window(other, kTitle, 640, 480), 0);
    EXPECT_EQ(avf_vm_close_display_window(), 0);
    EXPECT_TRUE(eventually([] { return avf_vm_display_window_is_open() == 0; }));
  });
  avf_vm_destroy(other);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  XInitThreads();  // the test's own connections live on its second thread
  Xvfb x(kScreenW, kScreenH);
  if (x.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  g_x = &x;
  return RUN_ALL_TESTS();
}
