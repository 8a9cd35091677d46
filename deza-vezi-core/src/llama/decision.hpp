// The decision side of the local model services: the process-wide decision
// server slot (keyed by the model path alone), the decision model the node
// last set, the decision request slot, and the start that falls back from the
// GPU to the CPU.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "json.hpp"
#include "llama/server.hpp"
#include "llama/slot.hpp"
#include "llama/types.hpp"
#include "llama/warm.hpp"
#include "result.hpp"
#include "rt/semaphore.hpp"

namespace reda_vovu_zira::llama::decision {

void set_decision_model(std::optional<std::string> id);
std::optional<std::string> decision_model();

// A decision server on the GPU, else on the CPU; the flag is true for the CPU.
Result<std::pair<server::LlamaServer, bool>> start(const std::string& model);
Result<Warm::Ref> ensure_loaded(const std::string& model);
// Ensures the server and tells whether the one in the slot runs on the CPU.
Result<bool> warm_decision(const std::string& model);
// One decision request on the decision server.
std::variant<json::Json, runtime::InferenceError> decide(const std::string& model, const json::Json& body);
// Stops the decision server and forgets the model id.
void unload_decision();
// Stops the decision server; the model id stays.
void shutdown_decision_server();
Warm& server_slot();
bool on_cpu();

// The decision request slot: one permit, its waiting count, 8 waiters, 10 s.
RequestSlot& request_slot();

}  // namespace reda_vovu_zira::llama::decision
