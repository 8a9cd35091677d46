// Typed decisions: validating a decision request (a `state` and named
// `questions`), and asking the decision model for typed answers. Both are
// plain operations: the socket handler and the command line use them.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "json.hpp"

namespace reda_vovu_zira::decision {

// Why a decision was not given: the sentence for the caller and a fixed code
// ("invalid_request", "unsupported", "busy", "not_configured", "failed").
struct Refusal {
  std::string message;
  std::string code;

  static Refusal make(std::string_view code, std::string message) { return Refusal{std::move(message), std::string(code)}; }
  bool operator==(const Refusal&) const = default;
};

// The request body {"state", "questions"} from a frame or input document.
std::variant<json::Json, Refusal> request(const json::Json& input);

// The decision result {"provider","model","answers","usage","raw"} from the
// decision model at `model_path`. Blocks for the round trip (and a server start).
std::variant<json::Json, Refusal> decide(const std::string& model_id, const std::string& model_path,
                                         const json::Json& body);

}  // namespace reda_vovu_zira::decision
