// The node's settings: `config.toml` in the profile directory read into one
// record, a default for every missing key, and the values other parts derive
// from it (inference server options, engine environment, speech model and
// provider, token store). Every reader loads afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/profile/profile.hpp"
#include "acp/types.hpp"
#include "config/token_store.hpp"
#include "device.hpp"
#include "engine.hpp"
#include "mcp/config.hpp"
#include "result.hpp"
#include "secrets/alias.hpp"
#include "toml/document.hpp"

namespace deza_vezi::config {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

// ---- element tables ----
// The four arrays of tables are read by their owning subsystems' records
// (reda_vovu_zira::mcp::McpServerConfig, secrets::SecretAlias,
// acp::types::AcpAgentConfig, acp::profile::Profile). Until each exists, its
// entry here holds the keys the settings themselves need, typed and required,
// and the whole table as written (values with their source spans); the owning
// subsystem's reader replaces the entry type and its read_* function in config.cpp.

// One `mcp_servers` table: reda_vovu_zira::mcp::McpServerConfig.
using McpServerEntry = reda_vovu_zira::mcp::McpServerConfig;

// One `acp_agents` table: reda_vovu_zira::acp::types::AcpAgentConfig.
using AcpAgentEntry = reda_vovu_zira::acp::types::AcpAgentConfig;

// One `acp_profiles` table: reda_vovu_zira::acp::profile::Profile.
using ProfileEntry = reda_vovu_zira::acp::profile::Profile;

// The chat server's options as the settings give them.
struct ServerOpts {
  std::string flash_attn;
  std::string kv_cache_type;
  std::uint32_t ctx_size = 0;
  bool operator==(const ServerOpts&) const = default;
};

// Every key of config.toml. Text values are kept as written; they are trimmed
// and checked where they are used.
struct Config {
  std::string api_url;
  std::string device_name;
  bool inference_enabled = true;
  bool tools_enabled = true;
  bool transcribe_enabled = true;
  bool acp_enabled = true;
  std::optional<std::uint64_t> acp_session_idle_minutes;
  std::optional<std::string> transcribe_model;
  std::optional<std::string> transcribe_provider;
  std::optional<std::string> model;
  std::optional<std::string> decision_model;
  std::optional<std::string> llama_server;
  std::optional<std::string> llama_libs;
  std::optional<std::uint32_t> ctx_size;
  std::optional<std::string> flash_attn;
  std::optional<std::string> kv_cache_type;
  std::optional<std::string> token_store;
  std::vector<McpServerEntry> mcp_servers;
  std::vector<reda_vovu_zira::secrets::SecretAlias> secrets;
  std::vector<AcpAgentEntry> acp_agents;
  std::vector<ProfileEntry> acp_profiles;

  // `flash_attn` or "auto", `kv_cache_type` or "f16", `ctx_size` or 16384.
  ServerOpts server_opts() const;
};

// The record of an absent or empty file: every default.
Config defaults();

// The service's API base address used when the file names none.
std::string default_api_url();

// ---- reading ----

// config.toml of the profile directory (config_dir's error is returned).
Result<Config> load();
// config.toml of a given profile directory.
Result<Config> load_at(const std::filesystem::path& profile_dir);
// One file: "read {path}: {error}" when it cannot be read (a missing file is
// every default), "parse {path}: {report}" when it is not valid TOML or holds
// a wrong value, or the auth profile check's own text.
Result<Config> load_from(const std::filesystem::path& file);

// The record from a parsed document; the error is the quoted report of the
// first wrong value, missing key or refused key.
Result<Config> from_document(const reda_vovu_zira::toml::Document& doc);
// The checks across entries that follow reading: the auth profiles' validate_all.
Status check(const Config& config);
// A whole text as the node reads it (parse, from_document, check); the error
// is the parser's report, the value report, or the check's text. The
// configuration editor reads edited documents through this.
Result<Config> read_text(std::string text);

// ---- derived settings ----

// The token store: none means keychain; otherwise the value trimmed of white
// space must be "keychain" or "file", else
// "token store must be one of keychain | file, got '{}'".
Result<token::TokenStore> token_store(const Config& config);

// The inference server program to export as DEZA_VEZI_LLAMA_SERVER: the
// configured `llama_server`, only when the environment has no value yet
// (`current` is the variable as the program's environment has it).
std::optional<std::string> llama_server_export(const Config& config, const std::optional<std::string>& current);

// The backend library directory to hand to the inference engine, first that
// applies: DEZA_VEZI_LLAMA_LIBS as given (`env_libs`), `llama_libs`, or the
// directory "llama-libs" beside the program when it is one. None: hand
// nothing on (the engine keeps what it had).
std::optional<std::filesystem::path> llama_libs_choice(const Config& config, const std::optional<std::string>& env_libs,
                                                       const std::optional<std::filesystem::path>& program);
// The running program's own path (/proc/self/exe), canonical when possible.
std::optional<std::filesystem::path> program_path();

// The speech engine's execution providers, read by the engine's own parser.
using SpeechProvider = deza_vezi_stt::engine::Provider;
// The configured execution device preference: Auto when absent; a value the
// provider parser refuses is logged as a warning and counts as Auto.
deza_vezi_stt::device::Preference transcribe_provider(const Config& config);

// What the speech model choice needs of the speech model catalog.
struct SpeechCatalog {
  // The catalog lists the id (it knows its engine).
  std::function<bool(std::string_view id)> knows;
  // The preferred speech model present in a profile directory's models, or the fallback.
  std::function<std::string(const std::filesystem::path& profile_dir)> preferred_present;
};
inline constexpr std::string_view kFallbackSpeechModel = "nemotron-3.5-streaming-0.6b";
// The preferred present speech model of the profile; the fallback when the
// profile directory cannot be resolved.
std::string default_transcribe_model_id(const SpeechCatalog& catalog);
// `transcribe_model` when the catalog knows it, else default_transcribe_model_id.
std::string transcribe_model_id(const Config& config, const SpeechCatalog& catalog);

}  // namespace deza_vezi::config
