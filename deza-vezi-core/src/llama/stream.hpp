// Reading a chat completion's event stream: body bytes in, text and
// reasoning pieces out as each "data: " line is parsed; tool-call pieces are
// assembled by index and usage is kept until the stream ends. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llama/types.hpp"

namespace reda_vovu_zira::llama::server {

class ChatStreamReader {
 public:
  using PieceFn = std::function<void(std::string piece)>;

  // The longest line kept; a longer one fails the stream (the server is not
  // one we can read).
  static constexpr std::size_t kMaxLine = std::size_t{16} << 20;

  ChatStreamReader(PieceFn on_content, PieceFn on_reasoning);

  // Feeds body bytes. False once the stream has ended (the end marker, an
  // error chunk or a bad line): the rest of the body is not wanted.
  bool feed(std::string_view bytes);
  // The body ended: a last line without a line feed is read as one.
  void finish();

  [[nodiscard]] bool ended() const { return ended_; }
  // Set when the stream failed ("read stream: …", "llama-server error: …").
  [[nodiscard]] const std::optional<runtime::InferenceError>& error() const { return error_; }
  // The assembled calls in ascending index order.
  [[nodiscard]] std::vector<ToolCall> tool_calls() const;
  [[nodiscard]] bool usage_seen() const { return usage_seen_; }
  [[nodiscard]] std::uint32_t prompt_tokens() const { return prompt_; }
  [[nodiscard]] std::uint32_t completion_tokens() const { return completion_; }

 private:
  void line(std::string_view text);
  void chunk(std::string_view data);
  void fail(std::string message);

  PieceFn on_content_;
  PieceFn on_reasoning_;
  std::string partial_;
  bool ended_ = false;
  std::optional<runtime::InferenceError> error_;
  std::map<std::int64_t, ToolCall> calls_;
  bool usage_seen_ = false;
  std::uint32_t prompt_ = 0;
  std::uint32_t completion_ = 0;
};

}  // namespace reda_vovu_zira::llama::server
