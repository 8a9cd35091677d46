/*
 * Validates the agent's reply to "session/prompt". The stop reason must match one of five fixed
 * strings, and a missing or unknown one is an error. Usage is copied member by member into a fresh
 * object, so members the reader does not name are dropped. A malformed usage gives no usage
 * instead of failing the answer.
 */
#include "acp/agent/prompt_answer.hpp"

#include <array>
#include <string_view>

namespace reda_vovu_zira::acp::agent {

namespace {

constexpr std::array<std::string_view, 5> kStopReasons = {"end_turn", "max_tokens", "max_turn_requests", "refusal",
                                                          "cancelled"};

// A count is a non-negative integer. For example, 5 passes, while -1 and 2.5 fail.
bool is_count(const json::Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0); }

}  // namespace

std::optional<json::Json> read_usage(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  json::Json out = json::Json::object();
  // If any of the three required counts is missing or not a count, the whole usage object is
  // discarded.
  for (const char* name : {"totalTokens", "inputTokens", "outputTokens"}) {
    auto it = value.find(name);
    if (it == value.end() || !is_count(*it)) return std::nullopt;
    out[name] = *it;
  }
  // For the optional counts, null is treated the same as absent.
  for (const char* name : {"thoughtTokens", "cachedReadTokens", "cachedWriteTokens"}) {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) continue;
    if (!is_count(*it)) return std::nullopt;
    out[name] = *it;
  }
  if (auto it = value.find("_meta"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    out["_meta"] = *it;
  }
  return out;
}

Result<PromptAnswer> read_prompt_answer(const json::Json& answer) {
  if (!answer.is_object()) return fail("invalid type: {}, expected struct PromptResponse", answer.type_name());
  auto reason = answer.find("stopReason");
  if (reason == answer.end()) return fail("missing field `stopReason`");
  if (!reason->is_string()) return fail("invalid type: {}, expected a stop reason", reason->type_name());
  const auto& text = reason->get_ref<const std::string&>();
  bool known = false;
  // The stop reason is compared against each of the five names in turn.
  for (auto r : kStopReasons) known = known || text == r;
  if (!known)
    return fail(
        "unknown variant `{}`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, `refusal`, `cancelled`",
        text);
  PromptAnswer out;
  out.stop_reason = text;
  // A bad usage becomes an empty optional here, while the answer itself still succeeds.
  if (auto u = answer.find("usage"); u != answer.end() && !u->is_null()) out.usage = read_usage(*u);
  return out;
}

}  // namespace reda_vovu_zira::acp::agent
