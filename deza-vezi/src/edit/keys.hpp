// The scalar settings at the top level of config.toml: the eleven keys that
// `config set` and `config unset` name (each with its value check), the on/off
// switches, `config show`, and the identity `pair` records before it pairs.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "config/token_store.hpp"
#include "result.hpp"
#include "toml/document.hpp"
#include "toml/value.hpp"

namespace deza_vezi::edit {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

// Takes the open document and the value text; the TOML value to write or a refusal.
using Check = Result<reda_vovu_zira::toml::Value> (*)(const reda_vovu_zira::toml::Document& doc,
                                                      std::string_view value);

struct Key {
  std::string_view cli_name;    // as typed on the command line: "decision-model"
  std::string_view config_key;  // the key of config.toml: "decision_model"
  Check check;
};

// In the order the refusal of an unknown name lists them.
extern const std::array<Key, 11> KEYS;

// The entry named exactly `cli_name`, else "unknown key '{}' ({})" listing every name.
Result<const Key*> key(std::string_view cli_name);

// Checks the value and writes it under the key's configuration name. Prints nothing.
Status set(std::string_view cli_name, std::string_view value);
// Removes the key (absent is fine; the file is written either way) and prints
// "Removed '{cli_name}'.".
Status unset(std::string_view cli_name);
// Prints config.toml under a heading with its path, or the starter text when
// there is none yet. Takes no lock and writes nothing.
Status show();
// Writes a boolean switch (`inference_enabled`, `tools_enabled`,
// `transcribe_enabled`, `acp_enabled`). Prints nothing.
Status set_bool(std::string_view key, bool on);
// Writes `api_url`, `device_name` and, when given, `token_store`.
Status save_identity(std::string_view api_url, std::string_view device_name,
                     std::optional<config::token::TokenStore> store);

// ---- value checks ----

// The text as a string, unchanged.
Result<reda_vovu_zira::toml::Value> as_given(const reda_vovu_zira::toml::Document& doc, std::string_view value);
// "keychain" or "file"; switching away from a store that still holds this
// profile's token is refused.
Result<reda_vovu_zira::toml::Value> token_store(const reda_vovu_zira::toml::Document& doc, std::string_view value);
// A decimal integer that the node can read as `ctx_size` (0 to 4294967295).
Result<reda_vovu_zira::toml::Value> ctx_size(const reda_vovu_zira::toml::Document& doc, std::string_view value);
// Ids the matching model catalog lists.
Result<reda_vovu_zira::toml::Value> chat_model(const reda_vovu_zira::toml::Document& doc, std::string_view value);
Result<reda_vovu_zira::toml::Value> decision_model(const reda_vovu_zira::toml::Document& doc, std::string_view value);
Result<reda_vovu_zira::toml::Value> transcribe_model(const reda_vovu_zira::toml::Document& doc,
                                                     std::string_view value);

// What the model checks ask of the model catalogs: whether each lists an id
// (the chat catalog, the decision catalog, a transcription engine for the id).
struct ModelCatalogs {
  std::function<bool(std::string_view id)> chat;
  std::function<bool(std::string_view id)> decision;
  std::function<bool(std::string_view id)> transcription;
};
// Installs the catalogs; called once at start-up, before any thread runs.
// A model check whose catalog is not installed refuses with
// "the {kind} model catalog is not available in this build".
void use_model_catalogs(ModelCatalogs catalogs);
// Installs the chat catalog alone (the other two stay as they are).
void use_chat_catalog(std::function<bool(std::string_view id)> chat);

}  // namespace deza_vezi::edit
