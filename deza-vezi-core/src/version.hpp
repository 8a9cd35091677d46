// Version texts such as "20.11.1" or "v0.30.1" read as comparable
// (major, minor, patch) numbers, and the check for a plain version token.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace reda_vovu_zira::version {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Never fails: a missing or unreadable part is 0; suffixes after the digits are ignored.
Version parse(std::string_view text);

// True when `a` parses to a strictly greater version than `b`.
bool is_newer(std::string_view a, std::string_view b);

// True for a well-formed token: starts with a digit, only [A-Za-z0-9+-.], no empty dot piece.
bool is_plain(std::string_view text);

}  // namespace reda_vovu_zira::version
