// The plain values the local model services pass around: a chat server's
// options, a tool call the model asked for, and the events and error of one
// streamed completion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace reda_vovu_zira::llama::server {

// Options of a chat server; a change restarts it.
struct ServerOpts {
  std::string flash_attn = "auto";
  std::string kv_cache_type = "f16";
  std::uint32_t ctx_size = 16384;
  bool operator==(const ServerOpts&) const = default;
};

// One tool call, assembled from the stream's pieces. `arguments` is the
// model's text as written (normally JSON), never parsed here.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

}  // namespace reda_vovu_zira::llama::server

namespace reda_vovu_zira::llama::runtime {

// A failed completion: a sentence for logs and the requester, and an optional
// short code ("context_overflow"; for decisions also "unsupported" and "invalid_request").
struct InferenceError {
  std::string message;
  std::optional<std::string> code;
  bool operator==(const InferenceError&) const = default;
};

struct Content {
  std::string text;
};
struct Reasoning {
  std::string text;
};
struct Done {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
};
// What a completion hands to its caller, in stream order: text and reasoning
// pieces as they arrive, then the tool calls, then Done.
using InferenceEvent = std::variant<Content, Reasoning, server::ToolCall, Done>;

}  // namespace reda_vovu_zira::llama::runtime
