/*
 * Loads the settings, then pushes the configured server program and backend library choice to the
 * engine before any server starts, and converts the server options to the engine's type.
 */
#include "config/llama_engine.hpp"

#include "llama/discovery.hpp"
#include "llama/types.hpp"
#include "proc/env.hpp"

namespace deza_vezi::config {

namespace env = reda_vovu_zira::proc::env;
namespace discovery = reda_vovu_zira::llama::discovery;

Result<Config> load_with_engine() {
  DV_TRY_ASSIGN(Config c, load());
  const std::string var(discovery::kServerVar);
  // Set only when llama_server_export returns a value, which it does only when the variable is
  // still unset.
  if (auto program = llama_server_export(c, env::get(var))) env::set(var, *program);
  discovery::set_backend_lib_dir(llama_libs_choice(c, env::get("DEZA_VEZI_LLAMA_LIBS"), program_path()));
  return c;
}

reda_vovu_zira::llama::server::ServerOpts engine_opts(const Config& config) {
  const ServerOpts opts = config.server_opts();
  return {opts.flash_attn, opts.kv_cache_type, opts.ctx_size};
}

}  // namespace deza_vezi::config
