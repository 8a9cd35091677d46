/*
 * Keeps one decision server for the whole process, the decision model id under its own lock, and
 * whether the running server was started on the CPU. Every path that needs the server goes through
 * ensure_loaded, which hands the slot a test of the running server's model and a starter built on
 * start; start tries the GPU first and falls back to the CPU. unload_decision stops the server and
 * forgets the id, while shutdown_decision_server stops it and keeps the id.
 */
#include "llama/decision.hpp"

#include <mutex>

#include "log.hpp"

namespace reda_vovu_zira::llama::decision {

namespace {

Warm g_server;
std::mutex g_model_mu;
std::optional<std::string> g_model;
// Written only when a start succeeds, so it describes the most recently started server, not the
// request that reads it.
std::atomic<bool> g_on_cpu{false};

}  // namespace

void set_decision_model(std::optional<std::string> id) {
  std::lock_guard lk(g_model_mu);
  g_model = std::move(id);
}

std::optional<std::string> decision_model() {
  std::lock_guard lk(g_model_mu);
  return g_model;
}

Result<std::pair<server::LlamaServer, bool>> start(const std::string& model) {
  const std::filesystem::path path(model);
  auto gpu = server::LlamaServer::start_decision(path, false);
  if (gpu.ok()) return std::pair<server::LlamaServer, bool>{std::move(gpu).value(), false};
  // Copied before the CPU attempt so the final failure can still name the GPU failure that came
  // first.
  const std::string e1 = gpu.error();
  log::get("reda_vovu_zira::llama::decision")
      ->warn("decision model did not start on the GPU ({}); starting it on the CPU", e1);
  auto cpu = server::LlamaServer::start_decision(path, true);
  if (cpu.ok()) return std::pair<server::LlamaServer, bool>{std::move(cpu).value(), true};
  // With both failing the text reads "<cpu error> (and before that, with the GPU: <gpu error>)".
  return fail("{} (and before that, with the GPU: {})", cpu.error(), e1);
}

Result<Warm::Ref> ensure_loaded(const std::string& model) {
  return g_server.get_or_start([&](const server::LlamaServer& s) { return s.model() == model; },
                               [&]() -> Result<server::LlamaServer> {
                                 auto started = start(model);
                                 if (!started.ok()) return std::move(started).take_error();
                                 // The flag is stored before the server is handed to the slot; a
                                 // failed start leaves the previous value.
                                 g_on_cpu.store(started.value().second);
                                 return std::move(started.value().first);
                               });
}

Result<bool> warm_decision(const std::string& model) {
  auto loaded = ensure_loaded(model);
  if (!loaded.ok()) return std::move(loaded).take_error();
  return g_on_cpu.load();
}

std::variant<json::Json, runtime::InferenceError> decide(const std::string& model, const json::Json& body) {
  auto loaded = ensure_loaded(model);
  if (!loaded.ok()) return runtime::InferenceError{loaded.error(), std::nullopt};
  return loaded.value()->systemone(body);
}

void unload_decision() {
  g_server.stop();
  // The server is stopped before the id is cleared.
  set_decision_model(std::nullopt);
}

void shutdown_decision_server() { g_server.stop(); }
Warm& server_slot() { return g_server; }
bool on_cpu() { return g_on_cpu.load(); }

RequestSlot& request_slot() {
  // Built on the first call and shared by every later caller.
  static RequestSlot slot(SlotLimits{8, std::chrono::milliseconds{10'000}});
  return slot;
}

}  // namespace reda_vovu_zira::llama::decision
