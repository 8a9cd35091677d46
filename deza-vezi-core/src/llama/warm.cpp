/*
 * Keeps one shared server and replaces it only under the mutex, so every caller gets either the
 * old server or the new one. The slot's old reference is dropped after the lock is released.
 */
#include "llama/warm.hpp"

namespace reda_vovu_zira::llama {

Result<Warm::Ref> Warm::get_or_start(const std::function<bool(const server::LlamaServer&)>& matches,
                                     const std::function<Result<server::LlamaServer>()>& starter) {
  Ref old;
  Ref fresh;
  {
    std::lock_guard lk(mu_);
    if (server_ && matches(*server_)) return server_;
    auto started = starter();
    // A failed start returns its error and leaves server_ as it was.
    if (!started.ok()) return std::move(started).take_error();
    fresh = std::make_shared<server::LlamaServer>(std::move(started).value());
    old = std::exchange(server_, fresh);
  }
  // The old process stops here unless a request still holds it.
  old.reset();
  return fresh;
}

void Warm::stop() {
  Ref old;
  {
    std::lock_guard lk(mu_);
    old = std::move(server_);
    server_.reset();
  }
}

Warm::Ref Warm::current() {
  std::lock_guard lk(mu_);
  return server_;
}

}  // namespace reda_vovu_zira::llama
