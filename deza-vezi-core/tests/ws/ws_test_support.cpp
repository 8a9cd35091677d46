/*
 * Captures log output for tests. A LogCapture installs a spdlog sink that keeps each message's
 * text and wakes anyone waiting, and its queries read that list under the sink's own mutex.
 * Waiting, copying and counting all match by substring.
 */
#include "ws/ws_test_support.hpp"

#include <algorithm>

namespace ws_test {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  std::condition_variable_any cv;

 protected:
  // spdlog's base_sink holds mutex_ while calling this, so storing and notifying happen under the
  // same lock the queries take.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.payload.data(), msg.payload.size());
    cv.notify_all();
  }
  void flush_() override {}

  friend class LogCapture;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { dv::log::set_sink_for_testing(sink_); }

// The sink stays installed: the logging layer always needs one.
LogCapture::~LogCapture() = default;

// Returns a copy so the caller reads it without holding the sink's lock.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(sink_->mutex_);
  return sink_->lines;
}

bool LogCapture::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
  std::unique_lock lk(sink_->mutex_);
  // The predicate is checked before waiting and on each wake. The call returns false if the limit
  // passes with no line containing text.
  return sink_->cv.wait_for(lk, limit, [&] {
    return std::any_of(sink_->lines.begin(), sink_->lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  });
}

// Counts lines, not occurrences: one line holding text twice counts once.
std::size_t LogCapture::count(const std::string& text) const {
  std::lock_guard lk(sink_->mutex_);
  return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(),
                                                [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

}  // namespace ws_test
