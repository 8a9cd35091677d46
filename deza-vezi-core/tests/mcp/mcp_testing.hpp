// Helpers for the local MCP server tests: the real npm servers and the raw fake
// server, configuration entries for them, a runtime, captured log lines, and
// shortened time bounds.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log.hpp"
#include "mcp/config.hpp"
#include "mcp/limits.hpp"
#include "rt/rt.hpp"
#include "testkit/testkit.hpp"

namespace mcp_testing {

namespace mcp = reda_vovu_zira::mcp;
namespace rt = reda_vovu_zira::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::filesystem::path npm_server(const std::string& package) {
  return testkit::source_dir() / "testing/npm/node_modules/@modelcontextprotocol" / package / "dist/index.js";
}
inline std::string everything() { return npm_server("server-everything").string(); }
inline std::string filesystem_server() { return npm_server("server-filesystem").string(); }
inline std::string fake_server() { return (testkit::source_dir() / "testing/mcp/fake-server.mjs").string(); }

// An enabled entry running `node <args...>`.
inline mcp::McpServerConfig node_entry(std::string id, std::vector<std::string> args) {
  mcp::McpServerConfig e;
  e.id = id;
  e.name = "Server " + id;
  e.command = "node";
  e.args = std::move(args);
  e.enabled = true;
  return e;
}

inline rt::RuntimeOptions small_runtime() {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

// Collects formatted log lines; readable while other threads log.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lk(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    text_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// Captures every log line from construction on (the sink stays installed).
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LineSink>()) { reda_vovu_zira::log::set_sink_for_testing(sink_); }
  std::string text() const { return sink_->text(); }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
  std::size_t count(const std::string& s) const {
    std::string t = text();
    std::size_t n = 0;
    for (std::size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<LineSink> sink_;
};

// Polls `pred` until it holds; false after a generous bound (catches hangs only).
inline asio::awaitable<bool> eventually(std::function<bool()> pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await rt::sleep(2ms);
  }
  co_return true;
}

// Short bounds for tests that wait for a time-out.
inline mcp::Limits short_limits() {
  mcp::Limits l;
  l.stop_wait = 1500ms;
  l.listing = 1500ms;
  l.call = 1500ms;
  l.client.initialize = 30s;  // node loading a server's modules can be slow on a busy machine
  l.transport.close_wait = 300ms;
  return l;
}

}  // namespace mcp_testing
