// Re-authentication: how a running node takes up a new API token without a
// restart. Every 2 s it looks for a token that `pair` stored (a new token
// stamp); every 30 s, while the link says "unauthorized", it re-reads the
// token in case it was replaced some other way. The token is read through a
// reader the caller gives, since which store holds it is up to config.toml.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"

namespace deza_vezi::run::reauth {

using reda_vovu_zira::Result;

// A new token to take up, with the stamp it was stored under when known.
struct Apply {
  std::string token;
  std::optional<std::string> stamp;

  bool operator==(const Apply&) const = default;
};

// A new stamp whose token is the one in use (or no token at all).
struct StampOnly {
  std::string stamp;

  bool operator==(const StampOnly&) const = default;
};

// The poll found the link refused for another five minutes: the time spent
// unauthorized so far.
struct StillUnauthorized {
  std::uint64_t seconds = 0;

  bool operator==(const StillUnauthorized&) const = default;
};

using Paired = std::variant<std::monostate, StampOnly, Apply>;
using Polled = std::variant<std::monostate, StillUnauthorized, Apply>;

// Readers of the token storage.
using ReadText = std::function<Result<std::optional<std::string>>()>;

// The stamp of the stored token, as the profile keeps it.
Result<std::optional<std::string>> read_stamp();

// Whether `pair` stored a token since `last_stamp`: a stamp that is present,
// not empty and differs from it. Reads the stamp only.
bool new_stamp(std::string_view last_stamp, const ReadText& stamp = read_stamp);

// Looks for a token stored by `pair`: a new stamp (as `new_stamp` has it)
// becomes the last seen stamp at once; then the token is read. A token that
// cannot be read is logged and not tried again.
Paired paired_token(std::string& last_stamp, std::string_view current, const ReadText& stamp, const ReadText& token);

class Reauth {
 public:
  // Every polls of 30 s in a row without a new token after which the node warns again.
  static constexpr std::uint32_t warn_every = 10;
  static constexpr std::uint64_t poll_seconds = 30;

  // Whether a poll with the link status `status` reads the token: only
  // while the service refuses it.
  static bool reads_token(std::string_view status) { return status == "unauthorized"; }

  // One 30 s poll with the link status `status` and the token in use.
  Polled poll(std::string_view status, std::string_view current, const ReadText& token);

  [[nodiscard]] std::uint32_t counter() const { return counter_; }

 private:
  std::uint32_t counter_ = 0;
};

}  // namespace deza_vezi::run::reauth
