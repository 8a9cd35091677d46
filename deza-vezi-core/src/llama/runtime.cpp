/*
 * Holds the process-wide chat server slot and the active configuration, and runs completions
 * through them. The active configuration sits behind its own mutex and is only read or replaced
 * whole. ensure_loaded asks the slot for a server matching the request and has it start one when
 * none does; warm, run_streaming and anything reaching the slot through server_slot all share that
 * one server. run_streaming turns the server's content and reasoning pieces into events, then
 * emits the tool calls and a final Done.
 */
#include "llama/runtime.hpp"

#include <mutex>

namespace reda_vovu_zira::llama::runtime {

namespace {

Warm g_server;
std::mutex g_active_mu;
std::optional<ActiveConfig> g_active;

}  // namespace

void set_active_config(std::optional<ActiveConfig> config) {
  std::lock_guard lk(g_active_mu);
  g_active = std::move(config);
}

std::optional<ActiveConfig> active_config() {
  std::lock_guard lk(g_active_mu);
  return g_active;
}

Warm& server_slot() { return g_server; }

Result<Warm::Ref> ensure_loaded(const std::string& model, const ServerOpts& opts) {
  return g_server.get_or_start(
      [&](const server::LlamaServer& s) {
        // A running server matches only when its model path and these three options equal the
        // request's; other ServerOpts fields are not compared.
        return s.model() == model && s.opts().ctx_size == opts.ctx_size && s.opts().flash_attn == opts.flash_attn &&
               s.opts().kv_cache_type == opts.kv_cache_type;
      },
      [&] { return server::LlamaServer::start(std::filesystem::path(model), opts); });
}

Status warm(const std::string& model, const ServerOpts& opts) {
  auto loaded = ensure_loaded(model, opts);
  if (!loaded.ok()) return std::move(loaded).take_error();
  return {};
}

void unload() {
  g_server.stop();
  set_active_config(std::nullopt);
}

void shutdown_server() { g_server.stop(); }

std::optional<InferenceError> run_streaming(const std::string& model, const ServerOpts& opts,
                                            const std::vector<json::Json>& messages,
                                            const std::optional<json::Json>& tools, std::uint32_t max_tokens,
                                            bool enable_thinking, const EventFn& on_event,
                                            const server::LlamaServer::ReceivedFn& on_received) {
  auto loaded = ensure_loaded(model, opts);
  if (!loaded.ok()) return InferenceError{loaded.error(), std::nullopt};
  Warm::Ref server = std::move(loaded).value();
  auto outcome = server->chat_stream(
      messages, tools, max_tokens, enable_thinking, [&](std::string piece) { on_event(Content{std::move(piece)}); },
      [&](std::string piece) { on_event(Reasoning{std::move(piece)}); }, on_received);
  // A failed stream returns here, so its caller has seen only the pieces already streamed: no tool
  // calls and no Done.
  if (auto* failed = std::get_if<InferenceError>(&outcome)) return std::move(*failed);
  auto& done = std::get<server::ChatOutcome>(outcome);
  for (auto& call : done.tool_calls) on_event(std::move(call));
  Done end;
  // Without a usage report from the stream, Done keeps its default token counts.
  if (done.usage_seen) {
    end.prompt_tokens = done.prompt_tokens;
    end.completion_tokens = done.completion_tokens;
  }
  on_event(end);
  return std::nullopt;
}

RequestSlot& request_slot() {
  // A function-local static, so it is built once, on the first call, even with concurrent callers.
  static RequestSlot slot(SlotLimits{4, std::chrono::milliseconds{120'000}});
  return slot;
}

}  // namespace reda_vovu_zira::llama::runtime
