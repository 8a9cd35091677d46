/*
 * Turns the TOML settings text into a Config and derives runtime choices from it. Reader wraps the
 * parsed Document and turns each missing, mistyped or out-of-range key into an error quoting the
 * offending span. from_document starts from defaults() and reads the scalar keys, then the
 * mcp_servers, secrets, acp_agents and acp_profiles collections through their own readers.
 * read_text and load_from parse, convert and then run check, in that order, so profile validation
 * sees a fully read Config. The later functions pick the token store, llama paths, program path
 * and transcription settings from a loaded Config.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "acp/agent_entry.hpp"
#include "config/file.hpp"
#include "config/paths.hpp"
#include "host/fs.hpp"
#include "host/text.hpp"
#include "log.hpp"
#include "toml/write.hpp"

namespace deza_vezi::config {

namespace {

using reda_vovu_zira::Error;
using reda_vovu_zira::fail;
using reda_vovu_zira::toml::Document;
using reda_vovu_zira::toml::Kind;
using reda_vovu_zira::toml::Span;
using reda_vovu_zira::toml::Value;

// The api_url used when the config sets none; default_api_url copies it into a string.
constexpr std::string_view kApiUrl = "https://zolt.example.com/api";

// How a value is named in a report: `string "x"`, `integer 5`, `a table`.
std::string found(const Value& v) {
  // Strings are quoted through string_text and floats through value_text; any kind not listed
  // falls back to kind_name.
  switch (v.kind()) {
    case Kind::string: return "string " + reda_vovu_zira::toml::string_text(*v.as_string());
    case Kind::integer: return fmt::format("integer `{}`", *v.as_integer());
    case Kind::floating: return "floating point `" + reda_vovu_zira::toml::value_text(v) + "`";
    case Kind::boolean: return fmt::format("boolean `{}`", *v.as_bool());
    case Kind::array: return "array";
    case Kind::table: return "table";
    default: return std::string(reda_vovu_zira::toml::kind_name(v.kind()));
  }
}

// Reads typed keys of the document's tables; every error is the quoted
// report of the offending span.
class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}

  Error at(Span span, std::string_view message) const { return Error{doc_.report(span, message)}; }
  // Example: api_url = 5 gives "invalid type: integer `5`, expected a string" at the value's span.
  Error wrong_type(const Value& v, std::string_view expected) const {
    return at(v.span(), fmt::format("invalid type: {}, expected {}", found(v), expected));
  }

  // An absent key is an empty optional, not an error; only a present value of another type fails.
  Result<std::optional<std::string>> text(const Value& table, std::string_view key) const {
    const Value* v = table.find(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return wrong_type(*v, "a string");
    return std::optional<std::string>(std::string(*v->as_string()));
  }

  Result<std::optional<bool>> flag(const Value& table, std::string_view key) const {
    const Value* v = table.find(key);
    if (!v) return std::optional<bool>();
    if (!v->is_bool()) return wrong_type(*v, "a boolean");
    return std::optional<bool>(*v->as_bool());
  }

  // Rejects negatives and values above U's maximum: ctx_size = -1 and ctx_size = 4294967296 both
  // fail for u32, while for u64 every non-negative 64-bit integer passes. Negatives are ruled out
  // before the unsigned comparison, so the cast cannot wrap.
  template <typename U>
  Result<std::optional<U>> unsigned_int(const Value& table, std::string_view key, std::string_view name) const {
    const Value* v = table.find(key);
    if (!v) return std::optional<U>();
    if (!v->is_integer()) return wrong_type(*v, name);
    std::int64_t i = *v->as_integer();
    if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<U>::max())
      return at(v->span(), fmt::format("invalid value: integer `{}`, expected {}", i, name));
    return std::optional<U>(static_cast<U>(i));
  }

  // Every item must be a string; the first non-string item is reported at its own span.
  Result<std::optional<std::vector<std::string>>> texts(const Value& table, std::string_view key) const {
    const Value* v = table.find(key);
    if (!v) return std::optional<std::vector<std::string>>();
    if (!v->is_array()) return wrong_type(*v, "a sequence");
    std::vector<std::string> out;
    for (const Value& item : v->items()) {
      if (!item.is_string()) return wrong_type(item, "a string");
      out.emplace_back(*item.as_string());
    }
    return std::optional<std::vector<std::string>>(std::move(out));
  }

  // The tables of an array of tables (or of an inline array of inline tables).
  Result<std::vector<const Value*>> tables(const Value& root, std::string_view key) const {
    // An absent key gives an empty list; the pointers point into the document and stay valid only
    // while it lives.
    std::vector<const Value*> out;
    const Value* v = root.find(key);
    if (!v) return out;
    if (!v->is_array()) return wrong_type(*v, "a sequence");
    for (const Value& item : v->items()) {
      if (!item.is_table()) return wrong_type(item, "a table");
      out.push_back(&item);
    }
    return out;
  }

  // A key the record requires: "missing field `key`" at the table.
  Result<std::string> required_text(const Value& table, std::string_view key) const {
    DV_TRY_ASSIGN(auto v, text(table, key));
    // A missing key is reported at the enclosing table's span, since the key has none of its own.
    if (!v) return missing(table, key);
    return std::move(*v);
  }
  Result<bool> required_flag(const Value& table, std::string_view key) const {
    DV_TRY_ASSIGN(auto v, flag(table, key));
    if (!v) return missing(table, key);
    return *v;
  }
  Error missing(const Value& table, std::string_view key) const {
    return at(table.span(), fmt::format("missing field `{}`", key));
  }

 private:
  const Document& doc_;
};

// ---- element readers (each owning subsystem's record reader replaces its own) ----

Result<std::vector<McpServerEntry>> read_mcp_servers(const Reader& r, const Value& root) {
  // With no mcp_servers key the list is empty; otherwise the server reader reports through
  // Reader::at, so its errors quote the same document.
  const Value* v = root.find("mcp_servers");
  if (!v) return std::vector<McpServerEntry>();
  return reda_vovu_zira::mcp::read_servers(*v, [&r](Span span, std::string_view message) { return r.at(span, message); });
}

// One `secrets` table as a SecretAlias. The keys the alias reads are checked
// here first so that a refusal points at the offending value; what remains
// (the usages) is reported at the usages' own place.
Result<reda_vovu_zira::secrets::SecretAlias> read_secret(const Reader& r, const Value& t) {
  // These reads only validate, and their values are dropped; alias_from_toml below reads the table
  // again.
  DV_TRY(r.required_text(t, "alias"));
  DV_TRY_ASSIGN(auto provider, r.required_text(t, "provider"));
  // provider is known to be present here, so find cannot return null; an unknown kind is reported
  // at the provider value.
  if (!reda_vovu_zira::secrets::provider::parse_kind(provider))
    return r.at(t.find("provider")->span(),
                fmt::format("unknown variant `{}`, expected `one_password` or `native`", provider));
  DV_TRY(r.required_text(t, "locator"));
  DV_TRY_ASSIGN(auto fields, r.texts(t, "fields"));
  // fields must be present as an array of strings; an empty array passes this check.
  if (!fields) return r.missing(t, "fields");
  // url, label and account may be absent, but when present they must be strings.
  for (const char* key : {"url", "label", "account"}) DV_TRY(r.text(t, key));
  auto alias = reda_vovu_zira::secrets::alias_from_toml(t);
  // Any remaining refusal from alias_from_toml is placed on usages when that key exists, otherwise
  // on the whole table.
  if (!alias) {
    const Value* usages = t.find("usages");
    return r.at(usages ? usages->span() : t.span(), alias.error());
  }
  return alias;
}

Result<AcpAgentEntry> read_acp_agent(const Reader& r, const Value& t) {
  return reda_vovu_zira::acp::types::read_entry(t, [&r](Span span, std::string_view message) { return r.at(span, message); });
}


}  // namespace

std::string default_api_url() { return std::string(kApiUrl); }

// Sets api_url and device_name; every other field keeps the value Config itself initializes.
Config defaults() {
  Config c;
  c.api_url = default_api_url();
  c.device_name = default_device_name();
  return c;
}

ServerOpts Config::server_opts() const {
  // Fills the unset server settings: flash_attn auto, kv_cache_type f16, ctx_size 16384.
  return ServerOpts{flash_attn.value_or("auto"), kv_cache_type.value_or("f16"), ctx_size.value_or(16384)};
}

// The first failing read ends the conversion with its error.
Result<Config> from_document(const Document& doc) {
  Reader r(doc);
  const Value& root = doc.root();
  Config c = defaults();
  DV_TRY_ASSIGN(auto api_url, r.text(root, "api_url"));
  if (api_url) c.api_url = std::move(*api_url);
  DV_TRY_ASSIGN(auto device_name, r.text(root, "device_name"));
  if (device_name) c.device_name = std::move(*device_name);
  // The four switches are overwritten only when present, so an absent key keeps the value from
  // defaults().
  for (auto [key, field] : {std::pair{"inference_enabled", &c.inference_enabled}, std::pair{"tools_enabled", &c.tools_enabled},
                            std::pair{"transcribe_enabled", &c.transcribe_enabled}, std::pair{"acp_enabled", &c.acp_enabled}}) {
    DV_TRY_ASSIGN(auto v, r.flag(root, key));
    if (v) *field = *v;
  }
  // These optional fields are assigned outright: an absent key sets them to empty, whatever
  // defaults() held.
  DV_TRY_ASSIGN(c.acp_session_idle_minutes, r.unsigned_int<std::uint64_t>(root, "acp_session_idle_minutes", "u64"));
  DV_TRY_ASSIGN(c.transcribe_model, r.text(root, "transcribe_model"));
  DV_TRY_ASSIGN(c.transcribe_provider, r.text(root, "transcribe_provider"));
  DV_TRY_ASSIGN(c.model, r.text(root, "model"));
  DV_TRY_ASSIGN(c.decision_model, r.text(root, "decision_model"));
  DV_TRY_ASSIGN(c.llama_server, r.text(root, "llama_server"));
  DV_TRY_ASSIGN(c.llama_libs, r.text(root, "llama_libs"));
  DV_TRY_ASSIGN(c.ctx_size, r.unsigned_int<std::uint32_t>(root, "ctx_size", "u32"));
  DV_TRY_ASSIGN(c.flash_attn, r.text(root, "flash_attn"));
  DV_TRY_ASSIGN(c.kv_cache_type, r.text(root, "kv_cache_type"));
  DV_TRY_ASSIGN(c.token_store, r.text(root, "token_store"));

  DV_TRY_ASSIGN(c.mcp_servers, read_mcp_servers(r, root));
  // Each secrets entry goes through read_secret in file order; the first refused entry ends the
  // read.
  DV_TRY_ASSIGN(auto secrets, r.tables(root, "secrets"));
  for (const Value* t : secrets) {
    DV_TRY_ASSIGN(auto e, read_secret(r, *t));
    c.secrets.push_back(std::move(e));
  }
  DV_TRY_ASSIGN(auto agents, r.tables(root, "acp_agents"));
  for (const Value* t : agents) {
    DV_TRY_ASSIGN(auto e, read_acp_agent(r, *t));
    c.acp_agents.push_back(std::move(e));
  }
  // Read only when the key is present; otherwise acp_profiles keeps its value from defaults().
  if (const Value* profiles = root.find("acp_profiles")) {
    DV_TRY_ASSIGN(c.acp_profiles,
                  reda_vovu_zira::acp::profile::read_profiles(
                      *profiles, [&r](Span span, std::string_view message) { return r.at(span, message); }));
  }
  return c;
}

// Cross-checks the profiles once the whole Config is read; read_text and load_from call it after
// from_document.
Status check(const Config& config) { return reda_vovu_zira::acp::profile::validate_all(config.acp_profiles); }

// Unlike load_from, errors come back without a file-path prefix.
Result<Config> read_text(std::string text) {
  DV_TRY_ASSIGN(Document doc, Document::parse(std::move(text)));
  DV_TRY_ASSIGN(Config c, from_document(doc));
  DV_TRY(check(c));
  return c;
}

Result<Config> load_from(const std::filesystem::path& file) {
  // When read_settings_text yields no text, an empty document is parsed, so only defaults() values
  // remain before check.
  DV_TRY_ASSIGN(std::optional<std::string> read, read_settings_text(file));
  std::string text = std::move(read).value_or(std::string{});
  auto doc = Document::parse(std::move(text));
  // Parse and conversion errors are prefixed with the file path; errors from check are returned as
  // they are.
  if (!doc) return fail("parse {}: {}", file.string(), doc.error());
  auto c = from_document(*doc);
  if (!c) return fail("parse {}: {}", file.string(), c.error());
  DV_TRY(check(*c));
  return c;
}

Result<Config> load_at(const std::filesystem::path& profile_dir) { return load_from(profile_dir / "config.toml"); }

Result<Config> load() {
  DV_TRY_ASSIGN(auto dir, config_dir());
  return load_at(dir);
}

// ---- derived settings ----

Result<token::TokenStore> token_store(const Config& config) {
  // An absent setting means keychain. The word is trimmed, so " file " selects file, but matching
  // is case-sensitive and "File" fails.
  if (!config.token_store) return token::TokenStore::keychain;
  std::string_view word = reda_vovu_zira::host::trim_space(*config.token_store);
  if (word == "keychain") return token::TokenStore::keychain;
  if (word == "file") return token::TokenStore::file;
  return fail("token store must be one of keychain | file, got '{}'", word);
}

std::optional<std::string> llama_server_export(const Config& config, const std::optional<std::string>& current) {
  // Yields the configured llama_server only when current has no value; an existing current always
  // wins.
  if (current || !config.llama_server) return std::nullopt;
  return config.llama_server;
}

// Precedence is env_libs, then the config's llama_libs, then a llama-libs directory beside the
// program, so /usr/local/bin/deza-vezi gives /usr/local/bin/llama-libs. Only that last choice is
// checked for existence.
std::optional<std::filesystem::path> llama_libs_choice(const Config& config, const std::optional<std::string>& env_libs,
                                                       const std::optional<std::filesystem::path>& program) {
  if (env_libs) return std::filesystem::path(*env_libs);
  if (config.llama_libs) return std::filesystem::path(*config.llama_libs);
  if (!program || !program->has_parent_path()) return std::nullopt;
  std::filesystem::path dir = program->parent_path() / "llama-libs";
  std::error_code ec;
  // A stat error is treated like a missing directory and gives nullopt.
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<std::filesystem::path> program_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::filesystem::path canonical = std::filesystem::canonical(exe, ec);
  // If canonicalizing fails, the unresolved link target is returned rather than nothing.
  return ec ? exe : canonical;
}

deza_vezi_stt::device::Preference transcribe_provider(const Config& config) {
  using deza_vezi_stt::device::Preference;
  if (!config.transcribe_provider) return Preference::automatic();
  auto p = SpeechProvider::parse(*config.transcribe_provider);
  // An unparsable provider only logs a warning and falls back to automatic, so a bad value never
  // makes this call fail.
  if (!p) {
    reda_vovu_zira::log::get("deza_vezi::config")
        ->warn("transcribe: {} (config transcribe-provider) — choosing automatically", p.error());
    return Preference::automatic();
  }
  return Preference::pin(*p);
}

std::string default_transcribe_model_id(const SpeechCatalog& catalog) {
  auto dir = config_dir();
  // Without a config directory, kFallbackSpeechModel is used; otherwise the catalog's
  // preferred_present decides for that directory.
  if (!dir) return std::string(kFallbackSpeechModel);
  return catalog.preferred_present(*dir);
}

std::string transcribe_model_id(const Config& config, const SpeechCatalog& catalog) {
  // A configured model the catalog does not know is ignored without a message, and the default is
  // chosen.
  if (config.transcribe_model && catalog.knows(*config.transcribe_model)) return *config.transcribe_model;
  return default_transcribe_model_id(catalog);
}

}  // namespace deza_vezi::config
