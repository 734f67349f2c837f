// The display window and the application's event loop on X11. The application is a connection to
// $DISPLAY made on first use; all X work runs on the process's first thread, through a main queue
// that only avf_run_app_event_loop serves. The window's view is an RFB client of the VM's VNC
// socket, which lives in the VM's private folder.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.hpp"
#include "rfb.hpp"
#include "vzlink.h"

namespace vzl {
namespace {

using Clock = std::chrono::steady_clock;

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

// Work for the main thread; run only while the main thread serves it.
class MainQueue {
 public:
  MainQueue() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  void drain() {
    uint64_t v;
    (void)!read(wake_, &v, sizeof v);
    while (true) {
      std::deque<std::function<void()>> items;
      {
        std::lock_guard lk(mu_);
        items.swap(items_);
      }
      if (items.empty()) return;
      for (auto& fn : items) fn();
    }
  }
  int fd() const { return wake_; }

 private:
  int wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
};

MainQueue& main_queue() {
  static MainQueue* q = new MainQueue();  // outlives static destruction: other threads may post late
  return *q;
}

void on_main(std::function<void()> fn) {
  if (on_main_thread()) fn();
  else main_queue().post(std::move(fn));
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }  // a refused request must not end the host
int ignore_x_io_error(Display*) { return 0; }

constexpr uint32_t kMaxWindowSide = 32767;
constexpr int kRetryMs = 250;

// The RFB client of one X window, connected to the VM's VNC socket (and again after it drops).
class RfbView {
 public:
  RfbView(Display* dpy, Window win, std::string socket)
      : dpy_(dpy), win_(win), socket_(std::move(socket)), rfb_(layout(dpy), [this](uint32_t x, uint32_t y, uint32_t w,
                                                                                      uint32_t h) { paint(x, y, w, h); }) {
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    Visual* vis = DefaultVisual(dpy_, DefaultScreen(dpy_));
    int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
    int bpp = 0;
    int n = 0;
    if (XPixmapFormatValues* f = XListPixmapFormats(dpy_, &n)) {
      for (int i = 0; i < n; ++i)
        if (f[i].depth == depth) bpp = f[i].bits_per_pixel;
      XFree(f);
    }
    // Pixels arrive in the visual's own layout, so frames go to the window unconverted.
    drawable_ = vis->c_class == TrueColor && bpp == 32;
    depth_ = depth;
  }
  ~RfbView() {
    disconnect();
    XFreeGC(dpy_, gc_);
  }

  int fd() const { return fd_; }
  bool wants_write() const { return fd_ >= 0 && !out_.empty(); }

  // Milliseconds until the next connection attempt is due, or -1 when none is.
  int retry_in() const {
    if (fd_ >= 0 || socket_.empty() || gone_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_try_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  void tick() {
    if (retry_in() == 0) try_connect();
  }

  void on_io(short revents) {
    if (fd_ < 0) return;
    if (revents & POLLOUT) flush();
    if (fd_ >= 0 && (revents & (POLLIN | POLLHUP | POLLERR))) on_readable();
  }

  void expose() { paint(0, 0, rfb_.fb_width(), rfb_.fb_height()); }

  // Leaves the guest's screen for good.
  void shut() {
    disconnect();
    gone_ = true;
  }

  void key(KeySym sym, bool down) {
    rfb_.key(static_cast<uint32_t>(sym), down);
    send();
  }

  void pointer(int x, int y, uint8_t mask) {
    rfb_.pointer(x, y, mask);
    send();
  }

 private:
  // The window's pixel layout, which the server is asked to send.
  static RfbClient::Layout layout(Display* dpy) {
    Visual* vis = DefaultVisual(dpy, DefaultScreen(dpy));
    RfbClient::Layout l;
    l.shifts[0] = vis->red_mask ? __builtin_ctzl(vis->red_mask) : 16;
    l.shifts[1] = vis->green_mask ? __builtin_ctzl(vis->green_mask) : 8;
    l.shifts[2] = vis->blue_mask ? __builtin_ctzl(vis->blue_mask) : 0;
    l.big_endian = ImageByteOrder(dpy) == MSBFirst;
    return l;
  }

  void try_connect() {
    next_try_ = Clock::now() + std::chrono::milliseconds(kRetryMs);
    // The VM's folder goes with the VM: once it is gone the VM never comes back.
    std::string dir = socket_.substr(0, socket_.rfind('/'));
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
      gone_ = true;
      return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof addr.sun_path) {
      gone_ = true;
      return;
    }
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      close(fd);
      return;
    }
    fd_ = fd;
    rfb_.reset();
    in_.clear();
    out_.clear();
  }

  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
    out_.clear();
    rfb_.reset();
    next_try_ = Clock::now() + std::chrono::milliseconds(kRetryMs);
  }

  // Sends what the client has for the server.
  void send() {
    if (fd_ < 0) {
      (void)rfb_.take_output();
      return;
    }
    out_ += rfb_.take_output();
    flush();
  }

  void flush() {
    while (fd_ >= 0 && !out_.empty()) {
      ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN) return;
        disconnect();
        return;
      }
      out_.erase(0, static_cast<size_t>(n));
    }
  }

  void on_readable() {
    char buf[65536];
    while (fd_ >= 0) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      disconnect();  // closed or failed: the engine stopped; a restarted one is picked up again
      return;
    }
    size_t used = 0;
    while (fd_ >= 0) {
      size_t step = rfb_.parse(reinterpret_cast<const uint8_t*>(in_.data()) + used, in_.size() - used);
      if (rfb_.failed()) {
        disconnect();
        return;
      }
      send();
      if (step == 0) break;
      used += step;
    }
    if (fd_ >= 0) in_.erase(0, used);
  }

  void paint(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const auto& fb = rfb_.framebuffer();
    if (!drawable_ || fb.empty() || w == 0 || h == 0) return;
    const uint32_t fb_w = rfb_.fb_width(), fb_h = rfb_.fb_height();
    // XCreateImage only borrows the pixels; they stay the client's.
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), static_cast<unsigned>(depth_), ZPixmap,
                               0, const_cast<char*>(reinterpret_cast<const char*>(fb.data())), fb_w, fb_h, 32,
                               static_cast<int>(fb_w * 4));
    if (!img) return;
    XPutImage(dpy_, win_, gc_, img, static_cast<int>(x), static_cast<int>(y), static_cast<int>(x),
              static_cast<int>(y), w, h);
    img->data = nullptr;  // the pixels are ours
    XDestroyImage(img);
  }

  Display* dpy_;
  Window win_;
  GC gc_;
  std::string socket_;
  int fd_ = -1;
  bool gone_ = false;
  Clock::time_point next_try_{};
  std::string in_, out_;
  RfbClient rfb_;
  bool drawable_ = false;
  int depth_ = 24;
};

// The shared application object: the X connection, touched only on the main thread.
struct App {
  Display* dpy = nullptr;
  Atom wm_protocols = 0, wm_delete = 0, net_wm_name = 0, utf8 = 0, net_active = 0;
  bool stopping = false;
  bool lost = false;  // the X server went away: the connection is never touched again
  bool live() const { return dpy && !lost; }
};

App* g_app = nullptr;  // main thread only

// Xlib's default ends the process when the server goes; the host program carries on without it.
void on_x_lost(Display*, void*) {
  if (g_app) g_app->lost = true;
}

App& app() {
  if (!g_app) {
    g_app = new App();
    const char* d = getenv("DISPLAY");
    if (d && *d) {
      XSetErrorHandler(ignore_x_error);
      XSetIOErrorHandler(ignore_x_io_error);
      g_app->dpy = XOpenDisplay(d);
      if (g_app->dpy) XSetIOErrorExitHandler(g_app->dpy, on_x_lost, nullptr);
    }
    if (Display* dpy = g_app->dpy) {
      g_app->wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
      g_app->wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
      g_app->net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
      g_app->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
      g_app->net_active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    }
  }
  return *g_app;
}

class DisplayWindow {
 public:
  DisplayWindow(App& a, const std::string& title, uint32_t w, uint32_t h, std::string socket) : dpy_(a.dpy) {
    int scr = DefaultScreen(dpy_);
    // X sizes are 16-bit and never 0.
    w = w < 1 ? 1 : w > kMaxWindowSide ? kMaxWindowSide : w;
    h = h < 1 ? 1 : h > kMaxWindowSide ? kMaxWindowSide : h;
    int sw = DisplayWidth(dpy_, scr), sh = DisplayHeight(dpy_, scr);
    int x = (sw - static_cast<int>(w)) / 2, y = (sh - static_cast<int>(h)) / 2;
    x = x < 0 ? 0 : x;
    y = y < 0 ? 0 : y;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(dpy_, scr);
    attrs.backing_store = WhenMapped;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       ExposureMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, scr), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixel | CWBackingStore | CWEventMask, &attrs);
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = USPosition | USSize | PPosition | PSize;
    hints->x = x;
    hints->y = y;
    hints->width = static_cast<int>(w);
    hints->height = static_cast<int>(h);
    XSetWMNormalHints(dpy_, win_, hints);
    XFree(hints);
    XStoreName(dpy_, win_, title.c_str());
    XChangeProperty(dpy_, win_, a.net_wm_name, a.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XClassHint cls{const_cast<char*>("vzlink"), const_cast<char*>("vzlink")};
    XSetClassHint(dpy_, win_, &cls);
    Atom protocols[] = {a.wm_delete};
    XSetWMProtocols(dpy_, win_, protocols, 1);
    view_ = std::make_unique<RfbView>(dpy_, win_, std::move(socket));
  }

  Window id() const { return win_; }
  RfbView& view() { return *view_; }
  bool visible() const { return mapped_.load(std::memory_order_acquire); }
  void forget() { mapped_.store(false, std::memory_order_release); }

  void front(App& a) {
    XMapRaised(dpy_, win_);
    want_focus_ = true;
    if (visible()) focus(a);
  }
  void hide() {
    want_focus_ = false;
    XUnmapWindow(dpy_, win_);
  }

  void handle(App& a, XEvent& ev) {
    switch (ev.type) {
      case MapNotify:
        mapped_.store(true, std::memory_order_release);
        if (want_focus_) focus(a);
        break;
      case UnmapNotify:
        mapped_.store(false, std::memory_order_release);
        break;
      case Expose:
        if (ev.xexpose.count == 0) view_->expose();
        break;
      case ClientMessage:
        // The close button: hide, never close.
        if (ev.xclient.message_type == a.wm_protocols && static_cast<Atom>(ev.xclient.data.l[0]) == a.wm_delete)
          hide();
        break;
      case KeyPress:
      case KeyRelease: {
        KeySym sym = NoSymbol;
        char text[32];
        XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
        if (sym != NoSymbol) view_->key(sym, ev.type == KeyPress);
        break;
      }
      case ButtonPress:
      case ButtonRelease: {
        unsigned bit = ev.xbutton.button >= 1 && ev.xbutton.button <= 8 ? 1u << (ev.xbutton.button - 1) : 0;
        buttons_ = ev.type == ButtonPress ? (buttons_ | bit) : (buttons_ & ~bit);
        view_->pointer(ev.xbutton.x, ev.xbutton.y, static_cast<uint8_t>(buttons_));
        break;
      }
      case MotionNotify:
        view_->pointer(ev.xmotion.x, ev.xmotion.y, static_cast<uint8_t>(buttons_));
        break;
      default:
        break;
    }
  }

 private:
  void focus(App& a) {
    want_focus_ = false;
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    // Window managers take activation as a request on the root window.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win_;
    ev.xclient.message_type = a.net_active;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }

  Display* dpy_;
  Window win_;
  std::unique_ptr<RfbView> view_;
  std::atomic<bool> mapped_{false};
  bool want_focus_ = false;
  unsigned buttons_ = 0;
};

// Written once on the main thread; read from any thread by is_open.
std::atomic<DisplayWindow*> g_current{nullptr};

void dispatch_x_events(App& a) {
  DisplayWindow* w = g_current.load(std::memory_order_acquire);
  while (a.live() && XPending(a.dpy)) {
    XEvent ev;
    XNextEvent(a.dpy, &ev);
    if (w && ev.xany.window == w->id() && a.live()) w->handle(a, ev);
  }
  if (a.lost && w) {
    w->forget();
    w->view().shut();
  }
}

// Lets the server's answer to a window change land before the caller asks whether it is shown.
void settle(App& a) {
  if (!a.live()) return;
  XSync(a.dpy, False);
  dispatch_x_events(a);
}

void open_window(const std::string& title, uint32_t w, uint32_t h, const std::string& socket) {
  App& a = app();
  if (!a.live()) return;
  DisplayWindow* cur = g_current.load(std::memory_order_acquire);
  if (!cur) {
    cur = new DisplayWindow(a, title, w, h, socket);
    g_current.store(cur, std::memory_order_release);
  }
  cur->front(a);
  settle(a);
}

void close_window() {
  App& a = app();
  if (DisplayWindow* cur = g_current.load(std::memory_order_acquire); cur && a.live()) {
    cur->hide();
    settle(a);
  }
}

void run_loop() {
  App& a = app();
  a.stopping = false;
  MainQueue& q = main_queue();
  while (true) {
    q.drain();
    dispatch_x_events(a);
    if (a.stopping) break;
    DisplayWindow* w = g_current.load(std::memory_order_acquire);
    if (!a.live()) w = nullptr;  // without a server the view has nowhere to draw
    if (w) w->view().tick();
    if (a.live()) XFlush(a.dpy);
    pollfd fds[3] = {{q.fd(), POLLIN, 0}, {a.live() ? ConnectionNumber(a.dpy) : -1, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (w) {
      fds[2] = {w->view().fd(), static_cast<short>(POLLIN | (w->view().wants_write() ? POLLOUT : 0)), 0};
      timeout = w->view().retry_in();
    }
    int n = poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) break;
    if (w && fds[2].revents) w->view().on_io(fds[2].revents);
  }
  a.stopping = false;
}

}  // namespace
}  // namespace vzl

VZL_EXPORT int32_t avf_vm_open_display_window(void* vm, const char* title, uint32_t width, uint32_t height) {
  // Everything the queued work needs is copied now: the caller may free the title, and the
  // window keeps only the VM's socket name, never the VM.
  std::string text = vzl::utf8_clean(title ? title : "");
  std::string socket = vm ? vzl::vm_vnc_socket(vm) : std::string();
  vzl::on_main([text = std::move(text), width, height, socket = std::move(socket)] {
    vzl::open_window(text, width, height, socket);
  });
  return 0;
}

VZL_EXPORT int32_t avf_vm_close_display_window(void) {
  vzl::on_main([] { vzl::close_window(); });
  return 0;
}

VZL_EXPORT int32_t avf_vm_display_window_is_open(void) {
  vzl::DisplayWindow* w = vzl::g_current.load(std::memory_order_acquire);
  return w && w->visible() ? 1 : 0;
}

VZL_EXPORT void avf_run_app_event_loop(void) { vzl::run_loop(); }

VZL_EXPORT void avf_stop_app_event_loop(void) {
  vzl::main_queue().post([] {
    if (vzl::g_app) vzl::g_app->stopping = true;
  });
}
