// Where the node's API token lives and how it is kept: handed in through
// DEZA_VEZI_TOKEN, or stored in the OS keychain or in the profile's private
// `token` file as `token_store` says, with a `token-stamp` that changes on
// every store so a running node notices a new token. The token never reaches
// a log line or an error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/token_store.hpp"
#include "result.hpp"

namespace deza_vezi::config {
struct Config;
}  // namespace deza_vezi::config

namespace deza_vezi::config::token {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

inline constexpr std::string_view TOKEN_ENV = "DEZA_VEZI_TOKEN";
inline constexpr std::string_view KEYCHAIN_SERVICE = "deza-vezi";
inline constexpr std::string_view KEYCHAIN_ACCOUNT = "zolt_api_token";
inline constexpr std::string_view TOKEN_FILE = "token";

// Where the effective token is: kind "env", "file" or "keychain" and a
// location (DEZA_VEZI_TOKEN, the token file's path, or "deza-vezi / {account}").
struct TokenPlace {
  std::string kind;
  std::string location;

  // "in {} (mode 600)" for a file, otherwise "in the OS keychain ({})".
  std::string stored_in() const;
  bool operator==(const TokenPlace&) const = default;
};

// What a store held when it was forgotten.
struct Held {
  enum class Kind { token, nothing_stored, unreadable };
  Kind kind = Kind::nothing_stored;
  std::string prefix;  // the first 12 characters of the token (kind token)

  bool operator==(const Held&) const = default;
};

// The outcome of forgetting the token.
struct Forgotten {
  enum class Kind {
    from_environment,  // the token comes from DEZA_VEZI_TOKEN; nothing was touched
    no_device_id,      // keychain store, a non-default profile and no device id: no entry to remove
    removed,
  };
  Kind kind = Kind::removed;
  TokenPlace place;  // kind removed
  Held held;         // kind removed
  bool stamp_removed = false;
};

// DEZA_VEZI_TOKEN trimmed; none when unset, not valid UTF-8 or blank.
std::optional<std::string> env_token();

// The effective token: the environment's, else the configured store's.
Result<std::optional<std::string>> token();
// The same with the store that `config` names, reading no config.toml.
Result<std::optional<std::string>> token(const Config& config);
// The token kept in one store.
Result<std::optional<std::string>> token_in(TokenStore store);
// Where the effective token is or would be (may create the device id).
Result<TokenPlace> token_place();

// Stores the token in the configured store and stamps it; the new stamp, or
// none when the stamp could not be written (a warning is logged).
Result<std::optional<std::string>> store_token(std::string_view token);
// The stamp of the last stored token; none when missing or blank.
Result<std::optional<std::string>> token_stamp();

// Removes the token from the configured store and removes the stamp.
Result<Forgotten> forget_token();
// Removes the token from one store: the place and what it held, or none when
// there is no entry of this profile to remove.
Result<std::optional<std::pair<TokenPlace, Held>>> forget_in(TokenStore store);

// The keychain account ("zolt_api_token" for the default profile directory,
// else "zolt_api_token@{device id}"), creating the device id when needed.
Result<std::string> token_key();
// The same without creating the device id; none without one.
Result<std::optional<std::string>> token_key_if_present();

// Whether `dir` is the default profile directory (both compared in canonical
// form where that succeeds); never when the default is unknown.
bool is_default_dir(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& default_dir);
// The profile directory resolution gives without DEZA_VEZI_DIR; none when the
// OS configuration directory is unknown.
std::optional<std::filesystem::path> default_profile_dir();

// The advice shown when the keychain cannot be used.
std::string keychain_unavailable(std::string_view error);
// What a store held, from the result of reading it (logs a warning on error).
Held held_of(const Result<std::optional<std::string>>& read);

// The file's text trimmed; none when missing or blank; "read {}: {}" otherwise.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);
// Deletes the file; a missing file is fine; "remove {}: {}" otherwise.
Status remove_file(const std::filesystem::path& path);

// "keychain" or "file" (trimmed), else
// "token store must be one of keychain | file, got '{}'".
Result<TokenStore> parse_store(std::string_view text);
// The configuration and command-line spelling of a store.
std::string_view store_name(TokenStore store);

}  // namespace deza_vezi::config::token
