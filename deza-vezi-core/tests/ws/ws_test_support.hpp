// Helpers for the presence link tests: a host event sink that records what the
// link reports, a small runtime, and log capture.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/events.hpp"
#include "log.hpp"
#include "rt/rt.hpp"

// The ACP records that cross the host interface come with the ACP modules.
// Until those exist in the tree, the recording sink below needs stand-ins to
// spell its (refusing) request operations; once they exist, the real ones are used.
#if __has_include("acp/types.hpp")
#include "acp/types.hpp"
#else
namespace reda_vovu_zira::acp::types {
struct AcpAgentConfig {};
}  // namespace reda_vovu_zira::acp::types
#endif
#if __has_include("acp/catalog/pin.hpp")
#include "acp/catalog/pin.hpp"
#else
namespace reda_vovu_zira::acp::catalog::pin {
struct Repinned {};
}  // namespace reda_vovu_zira::acp::catalog::pin
#endif
#if __has_include("acp/profile/request.hpp")
#include "acp/profile/request.hpp"
#else
namespace reda_vovu_zira::acp::profile::request {
struct Request {};
struct Reply {};
}  // namespace reda_vovu_zira::acp::profile::request
#endif

namespace ws_test {

namespace dv = reda_vovu_zira;
namespace rt = reda_vovu_zira::rt;
namespace json = reda_vovu_zira::json;
using json::Json;
using namespace std::chrono_literals;

// Records the link statuses, host events and transcription frames it gets.
class RecordingEvents final : public dv::host::RadiEvents {
 public:
  void ws_status(std::string_view status) override { add(statuses_, std::string(status)); }
  void ws_event(Json frame) override { add(events_, std::move(frame)); }
  void tool_call(Json record) override { add(tool_calls_, std::move(record)); }
  void inference_log(Json record) override { add(inference_logs_, std::move(record)); }
  void acp_start() override {}
  void acp_log(Json) override {}
  void inference_start() override { add(inference_starts_, std::string("start")); }
  void transcribe_start() override {}
  void transcribe_model_state(std::string_view) override {}
  void transcribe_log(Json) override {}
  void transcription_event(Json frame) override { add(transcription_, std::move(frame)); }

  dv::Result<dv::acp::profile::request::Reply> acp_profile_request(dv::acp::profile::request::Request) override {
    return dv::fail("not supported here");
  }
  std::vector<dv::acp::types::AcpAgentConfig> acp_configured() override { return {}; }
  std::vector<std::string> acp_installed() override { return {}; }
  dv::Result<dv::acp::types::Installed> acp_install(const dv::acp::types::AcpAgentConfig&) override {
    return dv::fail("not supported here");
  }
  dv::Result<bool> acp_uninstall(std::string_view) override { return dv::fail("not supported here"); }
  dv::Status acp_set_enabled(std::string_view, bool) override { return dv::fail("not supported here"); }
  dv::Result<dv::acp::types::AcpAgentConfig> acp_edit(std::string_view, const dv::acp::types::AcpEdit&) override {
    return dv::fail("not supported here");
  }
  dv::Result<dv::acp::catalog::pin::Repinned> acp_update(std::string_view) override {
    return dv::fail("not supported here");
  }
  dv::Result<std::vector<std::uint8_t>> capture_screen() override { return dv::fail("not supported here"); }

  std::vector<std::string> statuses() const { return copy(statuses_); }
  std::vector<Json> events() const { return copy(events_); }
  std::vector<Json> transcription() const { return copy(transcription_); }
  std::vector<Json> tool_calls() const { return copy(tool_calls_); }
  std::vector<Json> inference_logs() const { return copy(inference_logs_); }
  std::size_t inference_starts() const { return copy(inference_starts_).size(); }

  // Waits until the status list satisfies `pred`; true when it did in time.
  bool wait_statuses(const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds limit = 120s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(statuses_); });
  }
  // Waits for the `count`-th status equal to `status`.
  bool wait_status(const std::string& status, std::size_t count = 1, std::chrono::milliseconds limit = 120s) const {
    return wait_statuses(
        [&](const auto& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), status)) >= count; },
        limit);
  }
  bool wait_events(std::size_t count, std::chrono::milliseconds limit = 120s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return events_.size() >= count; });
  }
  bool wait_transcription(std::size_t count, std::chrono::milliseconds limit = 120s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return transcription_.size() >= count; });
  }

 private:
  template <class T>
  void add(std::vector<T>& v, T item) {
    {
      std::lock_guard lk(mu_);
      v.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  template <class T>
  std::vector<T> copy(const std::vector<T>& v) const {
    std::lock_guard lk(mu_);
    return v;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> statuses_;
  std::vector<Json> events_;
  std::vector<Json> transcription_;
  std::vector<Json> tool_calls_;
  std::vector<Json> inference_logs_;
  std::vector<std::string> inference_starts_;
};

// Every log line from the moment it is made, kept in memory.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // True once a line containing `text` was logged (waiting up to `limit`).
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 120s) const;
  std::size_t count(const std::string& text) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

// A small multi-threaded runtime for one test.
inline rt::RuntimeOptions small_runtime(std::size_t workers = 2) {
  rt::RuntimeOptions o;
  o.worker_threads = workers;
  o.shutdown_grace = 2s;
  return o;
}

}  // namespace ws_test
