/*
 * Implements the top-level settings. set finds the name in KEYS before touching the file, loads
 * the locked document, lets the key's check turn the text into a TOML value (token_store also
 * reads the document), then writes and saves. The model checks ask the catalogs kept in one
 * function-local static, which start empty until use_model_catalogs or use_chat_catalog installs
 * them. show reads without the lock and creates nothing.
 */
#include "edit/keys.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "config/file.hpp"
#include "config/init.hpp"
#include "config/paths.hpp"
#include "config/token.hpp"
#include "edit/doc.hpp"
#include "host/fs.hpp"
#include "host/text.hpp"

namespace deza_vezi::edit {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::toml::Document;
using reda_vovu_zira::toml::Value;
using config::token::TokenStore;

// A function-local static, built on first use with three empty std::function members, so every
// model check refuses until catalogs are installed.
ModelCatalogs& catalogs() {
  static ModelCatalogs installed;
  return installed;
}

// Joins the names in KEYS order, e.g. "api-url | device-name | token-store | …".
std::string names() {
  std::string out;
  for (const Key& k : KEYS) {
    if (!out.empty()) out += " | ";
    out += k.cli_name;
  }
  return out;
}

// `kind`: the model kind in the refusal; `group`: the group of `model list`.
Result<Value> model_check(const std::function<bool(std::string_view)>& listed, std::string_view value,
                          std::string_view kind, std::string_view group) {
  // An empty std::function converts to false: the catalog was never installed.
  if (!listed) return fail("the {} model catalog is not available in this build", kind);
  if (!listed(value))
    return fail("model '{}' is not a {} model — pick one from the {} group of `deza-vezi model list`", value, kind,
                group);
  return Value(value);
}

// Assigns one key of the root table under the lock.
Status assign(std::string_view config_key, const Value& value) {
  // No KEYS lookup or value check: the caller passes the configuration key itself.
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  DV_TRY(d.doc.set({}, config_key, value));
  return std::move(d).save();
}

}  // namespace

// Each row gives the command-line name, the config.toml key and the check that turns the typed
// text into the value written.
const std::array<Key, 11> KEYS = {{
    {"api-url", "api_url", as_given},
    {"device-name", "device_name", as_given},
    {"token-store", "token_store", token_store},
    {"model", "model", chat_model},
    {"decision-model", "decision_model", decision_model},
    {"transcribe-model", "transcribe_model", transcribe_model},
    {"llama-server", "llama_server", as_given},
    {"llama-libs", "llama_libs", as_given},
    {"ctx-size", "ctx_size", ctx_size},
    {"flash-attn", "flash_attn", as_given},
    {"kv-cache-type", "kv_cache_type", as_given},
}};

Result<const Key*> key(std::string_view cli_name) {
  // Exact, case-sensitive match on the command-line name only; "api_url" is unknown.
  for (const Key& k : KEYS)
    if (k.cli_name == cli_name) return &k;
  return fail("unknown key '{}' ({})", cli_name, names());
}

Status set(std::string_view cli_name, std::string_view value) {
  // The name is checked before load_doc, so an unknown key takes no lock and creates no file.
  DV_TRY_ASSIGN(const Key* k, key(cli_name));
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  // The check runs under the lock against the document about to be written, so token_store
  // compares with the stored value that this save will replace.
  DV_TRY_ASSIGN(Value v, k->check(d.doc, value));
  DV_TRY(d.doc.set({}, k->config_key, v));
  return std::move(d).save();
}

Status unset(std::string_view cli_name) {
  DV_TRY_ASSIGN(const Key* k, key(cli_name));
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  DV_TRY(d.doc.remove({}, k->config_key));
  DV_TRY(std::move(d).save());
  // Printed only after the save succeeds.
  fmt::print("Removed '{}'.\n", cli_name);
  return {};
}

Status show() {
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  std::filesystem::path file = dir / "config.toml";
  // nullopt means no file yet; then the starter text is printed in its place.
  DV_TRY_ASSIGN(std::optional<std::string> read, config::read_settings_text(file));
  if (!read) {
    fmt::print("# {} — not written yet; these are the defaults in use\n\n{}", file.string(), config::starter_toml());
    return {};
  }
  const std::string& text = *read;
  fmt::print("# {}\n\n", file.string());
  // Written as raw bytes so the file appears exactly as stored.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

Status set_bool(std::string_view key_name, bool on) { return assign(key_name, Value(on)); }

Status save_identity(std::string_view api_url, std::string_view device_name, std::optional<TokenStore> store) {
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  DV_TRY(d.doc.set({}, "api_url", Value(api_url)));
  DV_TRY(d.doc.set({}, "device_name", Value(device_name)));
  // Without a store, any existing `token_store` line is left unchanged.
  if (store) DV_TRY(d.doc.set({}, "token_store", Value(config::token::store_name(*store))));
  return std::move(d).save();
}

// ---- value checks ----

Result<Value> as_given(const Document&, std::string_view value) { return Value(value); }

Result<Value> token_store(const Document& doc, std::string_view value) {
  DV_TRY_ASSIGN(TokenStore wanted, config::token::parse_store(value));
  // An absent or non-string `token_store` counts as keychain; a string that does not parse as a
  // store refuses the change.
  TokenStore current = TokenStore::keychain;
  if (const Value* v = doc.get({}, "token_store"); v && v->is_string()) {
    DV_TRY_ASSIGN(current, config::token::parse_store(*v->as_string()));
  }
  Value word(config::token::store_name(wanted));
  // Choosing the store already in use needs no token check.
  if (wanted == current) return word;

  auto left = config::token::token_in(current);
  // When the old store cannot be checked, only a note is printed and the switch goes ahead.
  if (!left) {
    fmt::print("note: couldn't check the {} store for a token left behind ({})\n",
               config::token::store_name(current), left.error());
    return word;
  }
  if (left.value())
    return fail(
        "the {} store holds this profile's token: `deza-vezi pair --token-store {}` re-pairs into the new store and "
        "forgets that one, or `deza-vezi unpair` first",
        config::token::store_name(current), config::token::store_name(wanted));
  return word;
}

Result<Value> ctx_size(const Document&, std::string_view value) {
  // A whole decimal number with an optional sign that fits a signed 64-bit integer.
  std::string_view number = value;
  // from_chars does not accept a leading "+", so it is stripped first. A "-" is allowed only when
  // no "+" was stripped, so "+-5" is refused.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::string_view digits = number;
  if (number.data() == value.data() && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  bool decimal = !digits.empty();
  // The digit test skips the sign: "-12" passes, while "", "-", "1e3" and " 5" do not.
  for (char c : digits) decimal = decimal && c >= '0' && c <= '9';
  std::int64_t n = 0;
  if (decimal) {
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // A number outside the signed 64-bit range makes from_chars report out of range, which also
    // gives "must be an integer".
    decimal = ec == std::errc{} && end == number.data() + number.size();
  }
  if (!decimal) return fail("ctx-size must be an integer");
  // The node reads ctx_size as an unsigned 32-bit number; a value outside
  // that range would stop it reading the file at all.
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
    return fail("ctx-size must be between 0 and {}", std::numeric_limits<std::uint32_t>::max());
  // Stored as a TOML integer, e.g. "+4096" is written as 4096; "-0" is accepted as 0.
  return Value(n);
}

Result<Value> chat_model(const Document&, std::string_view value) {
  return model_check(catalogs().chat, value, "chat", "LLM");
}

Result<Value> decision_model(const Document&, std::string_view value) {
  return model_check(catalogs().decision, value, "decision", "Decision");
}

Result<Value> transcribe_model(const Document&, std::string_view value) {
  return model_check(catalogs().transcription, value, "transcription", "Transcription");
}

// Replaces all three catalogs, including any installed earlier by use_chat_catalog.
void use_model_catalogs(ModelCatalogs installed) { catalogs() = std::move(installed); }

void use_chat_catalog(std::function<bool(std::string_view id)> chat) { catalogs().chat = std::move(chat); }

}  // namespace deza_vezi::edit
