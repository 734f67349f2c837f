/*
 * Sets up the process logger and lets captures record what passes through it. A line goes from the
 * default logger to one shared hub sink, which copies it into the Sink of each attached
 * LogCapture; the query methods work on snapshots of that Sink. The default logger must be
 * installed before the hub is added, which capture_hub() sees to itself.
 */
#include "logging.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace kel_ctrl::logging {

std::optional<spdlog::level::level_enum> parse_level_filter(std::string_view text) {
  std::string t;
  for (char c : text) {
    // Blanks are dropped wherever they stand, so " De bug" reads as debug.
    if (c == ' ' || c == '\t' || c == '\n') continue;
    t += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  using L = spdlog::level::level_enum;
  if (t == "trace") return L::trace;
  if (t == "debug") return L::debug;
  if (t == "info") return L::info;
  if (t == "warn" || t == "warning") return L::warn;
  if (t == "error") return L::err;
  if (t == "critical") return L::critical;
  if (t == "off") return L::off;
  return std::nullopt;
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = spdlog::stderr_color_mt("tovvm");
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
    spdlog::set_default_logger(logger);
  });
  // Outside the call_once: a later init() keeps the logger but reads the variable again and resets
  // the level.
  const char* env = std::getenv(kFilterVariable);
  auto level = env ? parse_level_filter(env) : std::nullopt;
  spdlog::set_level(level.value_or(spdlog::level::info));
}

class LogCapture::Sink {
 public:
  void add(Line line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<Line> snapshot() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

namespace {

// One sink, added to the logger once, hands each line to the captures alive. The logger's own
// list of sinks is not safe to change while other threads log through it; this list is.
class CaptureHub final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void attach(std::shared_ptr<LogCapture::Sink> capture) {
    std::lock_guard lock(mutex_);
    captures_.push_back(std::move(capture));
  }
  void detach(const std::shared_ptr<LogCapture::Sink>& capture) {
    std::lock_guard lock(mutex_);
    std::erase(captures_, capture);
  }

 protected:
  // base_sink calls this with mutex_ held, the same lock attach() and detach() take, so
  // `captures_` cannot change during the loop.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    for (const auto& c : captures_) c->add({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<std::shared_ptr<LogCapture::Sink>> captures_;
};

CaptureHub& capture_hub() {
  static auto hub = std::make_shared<CaptureHub>();
  static std::once_flag once;
  std::call_once(once, [] {
    // Comes first because init() replaces the default logger; a hub added earlier would stay on
    // the old one.
    init();
    spdlog::default_logger()->sinks().push_back(hub);
  });
  return *hub;
}

}  // namespace

void LogCapture::prepare() { capture_hub(); }

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  auto& hub = capture_hub();
  auto logger = spdlog::default_logger();
  // Read after capture_hub(), whose first run sets the level through init().
  saved_level_ = logger->level();
  hub.attach(sink_);
  // Only lowers the threshold: info becomes debug, trace stays.
  if (saved_level_ > spdlog::level::debug) logger->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  capture_hub().detach(sink_);
  // Puts back the level this capture found, so captures that overlap must end in reverse order of
  // their start for the first level to return.
  spdlog::default_logger()->set_level(saved_level_);
}

std::vector<LogCapture::Line> LogCapture::lines() const { return sink_->snapshot(); }

std::size_t LogCapture::count(spdlog::level::level_enum level, std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& l : lines()) {
    if (l.level == level && l.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool LogCapture::contains(std::string_view needle) const {
  for (const auto& l : lines()) {
    if (l.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) {
    out += l.text;
    out += '\n';
  }
  return out;
}

}  // namespace kel_ctrl::logging
