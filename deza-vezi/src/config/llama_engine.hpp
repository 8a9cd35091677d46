// The settings as a command that runs its own inference server reads them:
// the configuration, with its inference server program and backend library
// settings handed to the engine before any server starts.
#pragma once

#include "config/config.hpp"
#include "llama/types.hpp"

namespace deza_vezi::config {

// load(), then the configured `llama_server` (unless DEZA_VEZI_LLAMA_SERVER
// is set) and the backend library directory applied to the engine.
Result<Config> load_with_engine();

// The chat server's options in the engine's form.
reda_vovu_zira::llama::server::ServerOpts engine_opts(const Config& config);

}  // namespace deza_vezi::config
