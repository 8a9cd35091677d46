// The values a prompt turn is handed and hands back: which conversation it
// belongs to (a named one, or a one-off conversation given back after the
// turn), its result together with the record's snapshot of it, and the handle
// of the task that owns an admitted (or replayed) turn.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "acp/types.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::agent {

// The conversation of a turn.
struct PromptSession {
  // A conversation the caller names; its continuation goes unchanged to the
  // record at admission and decides the resume rules of the run.
  struct Named {
    std::string conversation_id;
    std::optional<json::Json> continuation;
  };
  // A conversation of one turn, keyed "request:{request id}"; its session is
  // closed when the turn ends.
  struct OneOff {
    std::string key;
  };
  std::variant<Named, OneOff> form;

  static PromptSession named(std::string conversation_id, std::optional<json::Json> continuation = std::nullopt) {
    return PromptSession{Named{std::move(conversation_id), std::move(continuation)}};
  }
  static PromptSession one_off(std::string_view request_id) {
    return PromptSession{OneOff{"request:" + std::string(request_id)}};
  }

  [[nodiscard]] bool is_one_off() const noexcept { return std::holds_alternative<OneOff>(form); }
  // The conversation key: the named id, or the one-off key.
  [[nodiscard]] const std::string& key() const noexcept {
    if (const auto* n = std::get_if<Named>(&form)) return n->conversation_id;
    return std::get<OneOff>(form).key;
  }
  // The continuation of a named conversation; null otherwise.
  [[nodiscard]] const json::Json* continuation() const noexcept {
    if (const auto* n = std::get_if<Named>(&form)) return n->continuation ? &*n->continuation : nullptr;
    return nullptr;
  }
};

// What a turn ends with: its outcome or error text, and the record's snapshot
// of the turn when the record holds one.
struct TurnResult {
  Result<types::PromptOutcome> result;
  std::optional<json::Json> snapshot;
};

// The result a repeated admission is answered with, from the retained turn's
// snapshot, which is marked "replayed": true.
TurnResult replay_result(json::Json snapshot);

namespace detail {
struct TurnCell;
}

// The handle of a turn's task. Dropping it leaves the turn running to its
// recorded result; `wait` may be called once.
class TurnHandle {
 public:
  TurnHandle() = default;
  explicit TurnHandle(std::shared_ptr<detail::TurnCell> cell) : cell_(std::move(cell)) {}

  // The task's result; the error "ACP prompt task: {}" when the task ended
  // without one (it failed or was stopped).
  [[nodiscard]] boost::asio::awaitable<Result<TurnResult>> wait() const;
  [[nodiscard]] bool valid() const noexcept { return cell_ != nullptr; }

 private:
  std::shared_ptr<detail::TurnCell> cell_;
};

}  // namespace reda_vovu_zira::acp::agent
