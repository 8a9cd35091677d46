// The handler of what an agent sends the node on its own: requests (permission
// questions, file reads and writes) and notifications (session updates). The
// peer calls `prepare` and `notify` on its connection task, in line order; the
// jobs that `prepare` returns run on the blocking pool and their outcome is the
// reply to the agent.
#pragma once

#include <cstdint>
#include <memory>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "acp/proto/message.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::proto {

// A JSON-RPC error object as the protocol writes it: "code", "message", and
// "data" when present, in that order.
struct ProtocolError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Json> data;

  // -32601 "Method not found".
  static ProtocolError method_not_found();
  // -32602 "Invalid params" with {"reason": reason}.
  static ProtocolError invalid_params(std::string reason);
  // -32603 "Internal error" with {"reason": reason}.
  static ProtocolError internal_error(std::string reason);

  [[nodiscard]] json::Json to_json() const;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

// What a job answers: the result, or a protocol error.
using Answer = std::variant<json::Json, ProtocolError>;

// One agent request's slow part: a move-only callable run once on a blocking
// thread. May block (file access, waiting for a person).
class Job {
 public:
  Job() = default;
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_r_v<Answer, F&>)
  Job(F fn) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::move(fn))) {}  // NOLINT(google-explicit-constructor)
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;

  // Runs the job (once).
  Answer operator()() { return impl_->call(); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual Answer call() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    Answer call() override { return fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// Shared by the connection task and the blocking threads that run its jobs:
// implementations must be safe to call from several threads at once.
class Incoming {
 public:
  virtual ~Incoming() = default;

  // The plain answer to one request; may block. Called only by jobs.
  virtual Answer request(const std::string& method, json::Json params) = 0;

  // On the connection task, once per agent request that got a callback
  // permit, in line order; must neither block nor wait. The default returns a
  // job that calls `request` with the same method and params.
  virtual Job prepare(std::shared_ptr<Incoming> self, std::string method, json::Json params);

  // On the connection task, once per agent notification, in line order; must
  // neither block nor wait.
  virtual void notify(const std::string& method, json::Json params) = 0;

  // On the connection task, once per run of notifications that came in one
  // read with nothing else between them, in line order; must neither block
  // nor wait. Each one is dealt with, also after one of them failed; a
  // handler may take the members out of the messages. The default calls
  // `notify` for each and logs what it throws.
  virtual void notify_run(std::span<Message> run);

  // Whether the peer logs the agent's non-JSON lines (asked once per line).
  virtual bool log_unstructured_output() { return true; }
};

// Logs a notification whose handling threw; the connection goes on.
void notification_failed(std::string_view method, const std::exception& e);

// A handler that answers every request with "Method not found", ignores
// every notification and does not log non-JSON output (for short-lived
// probes that only send requests of their own).
class Unhandled final : public Incoming {
 public:
  Answer request(const std::string& method, json::Json params) override;
  void notify(const std::string& method, json::Json params) override;
  bool log_unstructured_output() override { return false; }
};

}  // namespace reda_vovu_zira::acp::proto
