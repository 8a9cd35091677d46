// The chat side of the local model services: the process-wide chat server
// slot, the active chat configuration the node last set, the one-at-a-time
// request slot, and one whole streamed completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "llama/server.hpp"
#include "llama/slot.hpp"
#include "llama/types.hpp"
#include "llama/warm.hpp"
#include "result.hpp"
#include "rt/semaphore.hpp"

namespace reda_vovu_zira::llama::runtime {

using server::ServerOpts;

// The active chat configuration: (catalog id, options).
using ActiveConfig = std::pair<std::string, ServerOpts>;

void set_active_config(std::optional<ActiveConfig> config);
std::optional<ActiveConfig> active_config();

// The running chat server for this model path and these options, started
// (or restarted) when needed; or the start's error text.
Result<Warm::Ref> ensure_loaded(const std::string& model, const ServerOpts& opts);
// Starts the server ahead of the first request.
Status warm(const std::string& model, const ServerOpts& opts);
// Stops the chat server and forgets the active configuration.
void unload();
// Stops the chat server; the active configuration stays.
void shutdown_server();
// The chat server slot (for tests and status).
Warm& server_slot();

using EventFn = std::function<void(InferenceEvent)>;
// One streamed completion on the chat server, on the calling (blocking)
// thread: pieces as they arrive, then the tool calls, then Done. None on
// success. `on_received` runs after the pieces of each read (see
// LlamaServer::chat_stream).
std::optional<InferenceError> run_streaming(const std::string& model, const ServerOpts& opts,
                                            const std::vector<json::Json>& messages,
                                            const std::optional<json::Json>& tools, std::uint32_t max_tokens,
                                            bool enable_thinking, const EventFn& on_event,
                                            const server::LlamaServer::ReceivedFn& on_received = {});

// The chat request slot: one permit, its waiting count, and its bounds
// (4 waiters, 120 s; process-wide so tests can shorten them).
RequestSlot& request_slot();

}  // namespace reda_vovu_zira::llama::runtime
