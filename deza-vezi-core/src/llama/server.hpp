// One local inference server process: started on a free loopback port with a
// bearer key of its own, waited for until healthy, asked for streamed chat
// completions and decisions over HTTP, and killed (with its process group)
// and reaped when the value goes away. Every call blocks the calling thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json.hpp"
#include "llama/types.hpp"
#include "result.hpp"

namespace reda_vovu_zira::llama::server {

// The bounds of a start and of the requests to a server. Process-wide; tests shorten them.
struct Limits {
  std::chrono::milliseconds health_deadline{180'000};  // a start gives up after this
  std::chrono::milliseconds health_poll{250};          // between health checks
  std::chrono::milliseconds health_request{5'000};     // one health check
  std::chrono::milliseconds connect{2'000};            // chat and decision requests
  std::chrono::milliseconds read{120'000};             // longest wait for the next bytes
};
Limits limits();
void set_limits(const Limits& limits);

// What a successful streamed completion leaves after its pieces.
struct ChatOutcome {
  std::vector<ToolCall> tool_calls;  // ascending index order
  bool usage_seen = false;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

class LlamaServer {
 public:
  // A chat server for `model` with `opts`.
  static Result<LlamaServer> start(const std::filesystem::path& model, const ServerOpts& opts);
  // A decision server: GPU offload, or the CPU alone with `cpu_only`.
  static Result<LlamaServer> start_decision(const std::filesystem::path& model, bool cpu_only);
  // The common start: "--model … --host 127.0.0.1 --port N", `extra`, "-lv 1".
  static Result<LlamaServer> spawn(const std::filesystem::path& model, const ServerOpts& opts,
                                   const std::vector<std::string>& extra);

  LlamaServer(LlamaServer&&) noexcept;
  LlamaServer& operator=(LlamaServer&&) noexcept;
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;
  // Kills the process group and reaps the server.
  ~LlamaServer();

  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  // The model path as text (invalid UTF-8 replaced).
  [[nodiscard]] const std::string& model() const { return model_; }
  [[nodiscard]] const ServerOpts& opts() const { return opts_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const;

  using PieceFn = std::function<void(std::string piece)>;
  // Runs after the pieces of each read from the server, told whether more
  // of the stream is already waiting to be read.
  using ReceivedFn = std::function<void(bool more_waiting)>;
  // One streamed chat completion; pieces are handed over as they arrive.
  // `on_received`, when given, runs after the pieces of each read: a caller
  // that writes pieces out can hold them while more is waiting and write
  // them together when nothing is, so no piece waits for bytes not yet sent.
  [[nodiscard]] std::variant<ChatOutcome, runtime::InferenceError> chat_stream(
      const std::vector<json::Json>& messages, const std::optional<json::Json>& tools, std::uint32_t max_tokens,
      bool enable_thinking, const PieceFn& on_content, const PieceFn& on_reasoning,
      const ReceivedFn& on_received = {}) const;

  // One request to the decision endpoint.
  [[nodiscard]] std::variant<json::Json, runtime::InferenceError> systemone(const json::Json& body) const;

  struct Process;

 private:
  LlamaServer() = default;
  std::string api_key_;
  std::string model_;
  ServerOpts opts_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> child_;
};

// The request body of a streamed completion, keys in the server's order (exposed for tests).
json::Json chat_body(const std::vector<json::Json>& messages, const std::optional<json::Json>& tools,
                     std::uint32_t max_tokens, bool enable_thinking);

// An error status's answer as an InferenceError (exposed for tests).
runtime::InferenceError map_status_error(long status, std::string_view body);

// The extra arguments of a chat server (exposed for tests).
std::vector<std::string> chat_args(const ServerOpts& opts);
// The extra arguments of a decision server (exposed for tests).
std::vector<std::string> decision_args(bool cpu_only);

// Node shutdown: every start in progress and every later one fails at once,
// and every running server process is killed now (holders still reap it).
void abandon_starts();
// Lets starts run again (a new run in the same process, and tests).
void allow_starts();
// Server processes alive now (started and not yet reaped).
std::size_t live_servers();

}  // namespace reda_vovu_zira::llama::server
