// Pairing this profile with the service and unpairing it: the device-code
// flow (a code and a link, approved in the service, then a token), the
// pasted API key, cleaning up a store this profile no longer reads, bringing
// a new token into use, and `unpair`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/token_store.hpp"
#include "result.hpp"

namespace deza_vezi::pair {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
using config::token::TokenStore;

// What the service puts in front of its API keys.
inline constexpr std::string_view KEY_PREFIX = "zolt_";

// The answer to the pairing request.
struct PairInit {
  std::string pair_token;
  std::string pair_code;
  std::string pair_url;
};
// The answer to one claim.
struct PairClaim {
  std::string status;
  std::optional<std::string> token;
};

// "pair init decode: {}" / "pair claim decode: {}" on failure.
Result<PairInit> decode_init(std::string_view body);
Result<PairClaim> decode_claim(std::string_view body);

// The option, else the configured value; trimmed, without trailing "/", and
// starting with http:// or https://.
Result<std::string> target_api_url(const std::optional<std::string>& option, std::string_view configured);
// The option, else the configured value; trimmed and not empty.
Result<std::string> target_device_name(const std::optional<std::string>& option, std::string_view configured);
// Refuses when DEZA_VEZI_TOKEN is set, or (without `force`) when the token in
// `store` still works at `api_url` (the address the profile was paired with).
Status preflight(std::string_view api_url, bool force, TokenStore store);
// The device-code flow up to the stored token; the new token stamp.
Result<std::optional<std::string>> run(std::string_view api_url, std::string_view device_name, std::string_view os,
                                       std::string_view device_id);
// The pasted-key road: read, check, store, verify.
Status run_token_stdin(std::string_view api_url);
// Removes the token left in a store this profile no longer reads; never fails.
void forget_previous(std::optional<TokenStore> previous);
// Waits for a running node to connect with the token of `stamp`; never fails.
void hold_until_applied(const std::optional<std::string>& stamp);
// `unpair`.
Status forget();

// "linux (x86_64)" on this build.
std::string os_label();

struct Options {
  std::optional<std::string> api_url;
  std::optional<std::string> name;
  bool token = false;
  bool no_run = false;
  bool force = false;
  std::optional<std::string> token_store;
};
// `pair`: the whole command in its order.
Status command(const Options& options);

}  // namespace deza_vezi::pair
