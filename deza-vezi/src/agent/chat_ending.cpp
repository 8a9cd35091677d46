// The end of an `acp chat` run: its exit status and the JSON ending record.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "acp/source.hpp"
#include "agent/chat.hpp"

namespace deza_vezi::acp::chat::ending {
namespace {

namespace types = reda_vovu_zira::acp::types;
using reda_vovu_zira::json::Json;

// code_text indexes this array by the numeric value of EndingCode, so its order must follow the
// enum's order. A code with no text here makes at() throw std::out_of_range.
constexpr std::array<std::string_view, 8> kCodeTexts = {"answered",       "failed",  "invalid_input",
                                                       "agent_failed",   "login_required", "refusal",
                                                       "truncated",      "cancelled"};

// Both "max_tokens" and "max_turn_requests" give truncated. Any reason not listed here counts as
// failed rather than answered.
EndingCode of_stop_reason(std::string_view reason) {
  if (reason == "end_turn") return EndingCode::answered;
  if (reason == "refusal") return EndingCode::refusal;
  if (reason == "max_tokens" || reason == "max_turn_requests") return EndingCode::truncated;
  if (reason == "cancelled") return EndingCode::cancelled;
  return EndingCode::failed;
}

}  // namespace

std::string_view code_text(EndingCode code) { return kCodeTexts.at(static_cast<std::size_t>(code)); }

Failure Failure::agent(std::string message) {
  // A message that the login check recognizes becomes login_required; every other agent failure
  // becomes agent_failed.
  const EndingCode code =
      reda_vovu_zira::acp::login_required(message) ? EndingCode::login_required : EndingCode::agent_failed;
  return Failure{std::move(message), code};
}

EndingCode ending(const RunResult& result) {
  // A Failure carries the code chosen where it was made (see Failure::agent). A RunResult holding
  // neither alternative counts as answered.
  if (const auto* failure = std::get_if<Failure>(&result)) return failure->code;
  if (const auto* outcome = std::get_if<types::PromptOutcome>(&result)) return of_stop_reason(outcome->stop_reason);
  return EndingCode::answered;
}

Json record(std::string_view agent, std::string_view text, const RunResult& result) {
  const auto* outcome = std::get_if<types::PromptOutcome>(&result);
  const auto* failure = std::get_if<Failure>(&result);
  Json r = Json::object();
  r["version"] = 1;
  r["agent"] = std::string(agent);
  // Fields that come from the outcome are written as JSON null on failure, so the record keeps the
  // same keys in every case. usage is also null when the outcome has no extra data.
  r["session_id"] = outcome != nullptr ? Json(outcome->session_id) : Json(nullptr);
  r["stop_reason"] = outcome != nullptr ? Json(outcome->stop_reason) : Json(nullptr);
  r["text"] = std::string(text);
  r["usage"] = outcome != nullptr && outcome->extra ? *outcome->extra : Json(nullptr);
  // error holds the code text and the message only for a Failure, e.g.
  // {"code":"login_required","message":...}; otherwise it is null.
  if (failure != nullptr) {
    Json error = Json::object();
    error["code"] = std::string(code_text(failure->code));
    error["message"] = failure->message;
    r["error"] = std::move(error);
  } else {
    r["error"] = nullptr;
  }
  return r;
}

}  // namespace deza_vezi::acp::chat::ending
