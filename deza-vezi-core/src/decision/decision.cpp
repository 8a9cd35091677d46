/*
 * Checks the shape of a decision request and reshapes the decision model's reply into a result,
 * returning a Refusal with one of the fixed codes in place of either. request copies only `state`
 * and `questions` into a new body. decide hands that body to llama::decision::decide and builds
 * the result from its JSON.
 */
#include "decision/decision.hpp"

#include "llama/decision.hpp"

namespace reda_vovu_zira::decision {

using json::Json;

std::variant<Json, Refusal> request(const Json& input) {
  // File and image members are checked first, so such input is refused as unsupported even when
  // `state` is malformed.
  if (input.is_object() && (input.contains("files") || input.contains("images")))
    return Refusal::make("unsupported", "this node's decision model reads text only");
  const Json* state = nullptr;
  const Json* questions = nullptr;
  if (input.is_object()) {
    if (auto it = input.find("state"); it != input.end()) state = &*it;
    if (auto it = input.find("questions"); it != input.end()) questions = &*it;
  }
  // Numbers, booleans and null are refused as `state`.
  if (state == nullptr || !(state->is_string() || state->is_array() || state->is_object()))
    return Refusal::make("invalid_request", "`state` must be a string, an object or an array");
  // Only the shape of `questions` is checked here, not its entries.
  if (questions == nullptr || !questions->is_object() || questions->empty())
    return Refusal::make("invalid_request", "`questions` must be a non-empty object");
  Json body = Json::object();
  body["state"] = *state;
  body["questions"] = *questions;
  return body;
}

std::variant<Json, Refusal> decide(const std::string& model_id, const std::string& model_path, const Json& body) {
  auto answered = llama::decision::decide(model_path, body);
  if (auto* err = std::get_if<llama::runtime::InferenceError>(&answered))
    return Refusal{err->message, err->code.value_or("failed")};
  Json& response = std::get<Json>(answered);
  // find is called only on an object, so a reply of another type reaches the refusal below.
  auto answers = response.is_object() ? response.find("answers") : response.end();
  if (!response.is_object() || answers == response.end() || !answers->is_object())
    return Refusal::make("failed", "llama-server answered without answers: " + json::compact(response));
  Json result = Json::object();
  result["provider"] = "radi";
  result["model"] = model_id;
  result["answers"] = *answers;
  auto usage = response.find("usage");
  if (usage != response.end() && usage->is_object())
    result["usage"] = *usage;
  else
    result["usage"] = Json{{"input_tokens", 0}, {"output_tokens", 0}};
  // The reply is moved in last, after answers and usage were copied out of it.
  result["raw"] = std::move(response);
  return result;
}

}  // namespace reda_vovu_zira::decision
