// A prompt: the user's input to one turn as a list of ACP content blocks,
// taken from a service frame or from plain text. Each block is kept in one
// canonical form (the protocol's member order, absent optional members
// omitted, unknown members dropped, "_meta" as given) and its compact JSON
// encoding; sizes and digests are taken over that encoding, so stored hashes
// stay comparable across releases.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::prompt {

// The encoded block list may hold at most this many bytes.
inline constexpr std::size_t kMaxPromptBytes = 4194304;

// A refused prompt: an error code ("acp_prompt_empty", ...) and its text or label.
struct Refusal {
  std::string code;
  std::string text;
  bool operator==(const Refusal&) const = default;
};

// The prompt capabilities an agent announced in "initialize".
struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;

  // From the answer's "agentCapabilities" (its "promptCapabilities" member);
  // anything missing or not a boolean is false.
  static PromptCapabilities from_agent(const json::Json& agent_capabilities);
};

enum class BlockKind { text, image, audio, resource_link, resource };

// One content block in canonical form.
class Block {
 public:
  // A text block.
  static Block text(std::string text);
  // Decodes one wire value; the error is the decoder's message.
  static Result<Block> decode(json::Json value);

  BlockKind kind() const { return kind_; }
  const json::Json& value() const { return value_; }
  // The compact JSON encoding of value().
  const std::string& encoded() const { return encoded_; }
  // The text of a text block (empty for other kinds).
  std::string_view text_content() const;

 private:
  friend class Prompt;
  Block(BlockKind kind, json::Json value);
  BlockKind kind_ = BlockKind::text;
  json::Json value_;
  std::string encoded_;
};

class Prompt {
 public:
  Prompt() = default;
  // The text conversion: one text block holding `text`, unchecked.
  static Prompt from(std::string text);
  // A prompt value of a service frame: a string, or a list of content
  // blocks; null, an empty list or blank text only is "acp_prompt_empty",
  // other kinds "acp_prompt_invalid".
  static std::variant<Prompt, Refusal> from_wire(json::Json value);

  const std::vector<Block>& blocks() const { return blocks_; }
  // The blocks as a JSON array, for "session/prompt".
  json::Json to_json() const;
  // The compact encoding of the whole list.
  std::string encoded() const;
  // The length of encoded(), without building it.
  std::size_t encoded_size() const;

  // "ACP prompt size limit exceeded" past kMaxPromptBytes.
  Status check_size() const;
  // The code and label of the first block the agent cannot take.
  std::optional<Refusal> unsupported(const PromptCapabilities& caps) const;
  // None for text only; else the SHA-256 of encoded() in lower-case hex.
  std::optional<std::string> content_hash() const;
  // One line per block: the text, or an attachment line with the block's digest.
  std::string checkpoint() const;
  // Puts `text` in front: into the first text block ("{text}\n\n---\n\n{old}"),
  // or as a new first block when the prompt does not start with text.
  void prepend(std::string_view text);

 private:
  std::vector<Block> blocks_;
};

}  // namespace reda_vovu_zira::acp::prompt
