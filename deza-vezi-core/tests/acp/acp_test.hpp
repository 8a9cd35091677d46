// Helpers for the ACP tests: real agent processes (the SDK-based test agent
// and the raw scripted agent), a recording handler, log capture.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "acp/proto/peer.hpp"
#include "json.hpp"
#include "log.hpp"
#include "proc/child.hpp"
#include "proc/env.hpp"
#include "rt/rt.hpp"
#include "testkit/testkit.hpp"

namespace acp_test {

namespace rt = reda_vovu_zira::rt;
namespace proc = reda_vovu_zira::proc;
namespace proto = reda_vovu_zira::acp::proto;
namespace asio = boost::asio;
using Json = reda_vovu_zira::json::Json;
using namespace std::chrono_literals;

// Like the node: a write to a closed pipe is an error, not a signal.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Ends a coroutine test body when `cond` fails.
#define CO_ASSERT(cond)                                   \
  do {                                                    \
    if (!(cond)) {                                        \
      ADD_FAILURE() << "assertion failed: " << #cond;     \
      co_return;                                          \
    }                                                     \
  } while (0)

inline rt::RuntimeOptions small_runtime() {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  o.shutdown_grace = 2s;
  return o;
}

inline std::filesystem::path agents_dir() { return testkit::source_dir() / "testing" / "acp-agents"; }

// Starts `program` with all three standard streams piped; killed when dropped.
inline proc::Child spawn_piped(const asio::any_io_executor& ex, std::string program, std::vector<std::string> args,
                               const proc::env::Env& env = {}) {
  proc::Command cmd(std::move(program), std::move(args));
  cmd.env = proc::env::for_child(env, proc::env::PathChoice::inherited);
  cmd.in = proc::Stdio::pipe();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  cmd.kill_on_drop = proc::KillOnDrop::child;
  auto child = proc::spawn(ex, cmd);
  if (!child.ok()) throw std::runtime_error("spawn " + cmd.program + ": " + child.error());
  return std::move(child).value();
}

// The raw scripted agent running `script` (a JSON array of steps), logging
// what it reads to `log` when given.
inline proc::Child raw_agent(const asio::any_io_executor& ex, const Json& script, const std::string& log = {}) {
  proc::env::Env env{{"RAW_AGENT_SCRIPT", reda_vovu_zira::json::compact(script)}};
  if (!log.empty()) env["RAW_AGENT_LOG"] = log;
  return spawn_piped(ex, "node", {(agents_dir() / "raw-agent.mjs").string()}, env);
}

// The agent built on the protocol's SDK, scripted by ACP_TEST_* variables.
inline proc::Child sdk_agent(const asio::any_io_executor& ex, const proc::env::Env& env = {}) {
  return spawn_piped(ex, "node", {(agents_dir() / "sdk-agent.mjs").string()}, env);
}

inline std::shared_ptr<proto::Peer> connect(proc::Child& child, std::shared_ptr<proto::Incoming> handler,
                                            std::chrono::steady_clock::duration write_timeout = 30s,
                                            proto::Limits limits = {}) {
  return proto::Peer::with_write_timeout(proto::pipe_reader(std::move(*child.take_stdout())),
                                         std::move(*child.take_stdin()), std::move(handler), write_timeout, limits);
}

// A handler that records what reaches it, in order, and answers requests
// through `answer` (default: {"ok": true}).
class Recorder : public proto::Incoming {
 public:
  using AnswerFn = std::function<proto::Answer(const std::string&, const Json&)>;
  explicit Recorder(AnswerFn answer = {}, bool log_lines = true) : answer_(std::move(answer)), log_lines_(log_lines) {}

  proto::Answer request(const std::string& method, Json params) override {
    if (answer_) return answer_(method, params);
    return Json{{"ok", true}};
  }
  proto::Job prepare(std::shared_ptr<proto::Incoming> self, std::string method, Json params) override {
    record("prepare:" + method, params);
    return proto::Incoming::prepare(std::move(self), std::move(method), std::move(params));
  }
  void notify(const std::string& method, Json params) override { record("notify:" + method, params); }
  bool log_unstructured_output() override { return log_lines_; }

  std::vector<std::string> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Json> params() const {
    std::lock_guard lk(mu_);
    return params_;
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  void record(std::string event, const Json& params) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(event));
    params_.push_back(params);
  }

  AnswerFn answer_;
  bool log_lines_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<Json> params_;
};

// A gate that blocking jobs wait on until the test opens it (one at a time
// or all at once).
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return open_all_ || tickets_ > 0; });
    if (!open_all_) --tickets_;
    --waiting_;
  }
  void let_one() {
    {
      std::lock_guard lk(mu_);
      ++tickets_;
    }
    cv_.notify_all();
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_all_ = true;
    }
    cv_.notify_all();
  }
  int waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  ~Gate() { open(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int tickets_ = 0;
  int waiting_ = 0;
  bool open_all_ = false;
};

// Polls `pred` every 2 ms until it holds or `limit` passes.
template <typename Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await rt::sleep(2ms);
  }
  co_return true;
}

// The complete lines of a file another process may still be writing (a last
// line without its line feed is not counted yet).
inline std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream f(p, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    if (f.eof()) break;  // no line feed after it
    out.push_back(line);
  }
  return out;
}

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The JSON lines of a file, parsed.
inline std::vector<Json> json_lines(const std::filesystem::path& p) {
  std::vector<Json> out;
  for (const auto& l : file_lines(p)) out.push_back(Json::parse(l));
  return out;
}

// Captures log lines (at `filter` levels) for one test.
class LogCapture {
 public:
  explicit LogCapture(const std::string& filter = "debug") : sink_(std::make_shared<Sink>()) {
    reda_vovu_zira::log::install(reda_vovu_zira::log::Settings{filter, reda_vovu_zira::log::Style::never});
    reda_vovu_zira::log::set_sink_for_testing(sink_);
  }
  ~LogCapture() { reda_vovu_zira::log::install(reda_vovu_zira::log::Settings{}); }
  std::string text() { return sink_->text(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lk(mutex_);
      return text_;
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
  std::shared_ptr<Sink> sink_;
};

}  // namespace acp_test
