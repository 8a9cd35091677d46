// The "inference_request" frame handler: takes the chat request slot, checks
// that inference is configured and the model file is installed, streams one
// completion on a blocking thread and sends every piece back as an
// "inference_result" frame; then appends one "inference" record to the
// diagnostics log and tells the host.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "ws/ctx.hpp"
#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws::inference {

// The request as read from the frame's top level.
struct Request {
  std::string request_id;
  std::vector<json::Json> messages;
  std::optional<json::Json> tools;  // an array; none when absent or not an array
  std::uint32_t max_tokens = 512;
  bool enable_thinking = false;
  std::optional<std::string> conversation_id;
};

// None without a string "request_id" (such a frame gets no answer).
std::optional<Request> read_request(const json::Json& frame);

// {"action":"inference_result","request_id":…, name: value}.
json::Json result_frame(std::string_view request_id, std::string_view name, json::Json value);

// The text of frame(result_frame(request_id, name, text)) for string pieces,
// built without a JSON tree: the part before the piece's name is made once
// per request, and each piece only has its text escaped.
class PieceFrames {
 public:
  explicit PieceFrames(std::string_view request_id);
  // `name` is one of this handler's own member names (no escaping needed).
  [[nodiscard]] std::string make(std::string_view name, std::string text) const;
  // The same text appended to `out` (a buffer being reused).
  void append(std::string& out, std::string_view name, std::string_view text) const;

 private:
  std::string head_;  // {"action":"inference_result","request_id":"…",
};

// Queues the failure frame with the non-blocking send; a refusal is not reported.
void fail(const outbox::Sender& sender, std::string_view request_id, std::string_view error,
          const std::optional<std::string>& code = std::nullopt);

// How one streamed completion ended.
struct Outcome {
  std::string model;
  std::uint32_t ctx_size = 0;
  std::chrono::milliseconds duration{0};
  std::optional<std::string> error;  // status "error" when set
  std::size_t tools_called = 0;
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
};

// The "inference" log record (exposed for tests).
json::Json log_record(const Request& request, const Outcome& outcome);
// Appends the record to logs.jsonl and raises the host's inference_log.
void emit_log(const Ctx& ctx, const Request& request, const Outcome& outcome);

// The handler task of one frame.
boost::asio::awaitable<void> handle(json::Json frame, Ctx ctx, outbox::Sender sender);

// Installs the "inference_request" route of the frame router.
void install();

}  // namespace reda_vovu_zira::ws::inference
