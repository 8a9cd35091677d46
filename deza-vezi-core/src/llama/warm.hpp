// A server slot: at most one running server of one kind, started on demand,
// reused while its key matches, replaced when it does not. The slot's lock is
// held for a whole start; holders of a reference keep the process alive after
// the slot lets go of it (the last release kills it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "llama/server.hpp"
#include "result.hpp"

namespace reda_vovu_zira::llama {

class Warm {
 public:
  using Ref = std::shared_ptr<server::LlamaServer>;

  // The server when `matches` accepts it; otherwise a new one from `starter`
  // (the old one keeps running during the start and stays when it fails).
  Result<Ref> get_or_start(const std::function<bool(const server::LlamaServer&)>& matches,
                           const std::function<Result<server::LlamaServer>()>& starter);
  // Takes the server out of the slot and releases the slot's reference.
  void stop();
  // The server in the slot now (for status and tests).
  Ref current();

 private:
  std::mutex mu_;
  Ref server_;
};

}  // namespace reda_vovu_zira::llama
