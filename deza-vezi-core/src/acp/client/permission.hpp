// An agent's policy for its tool permission requests: decide at once by
// allowing or rejecting, or ask the person behind the service.
#pragma once

#include <cstdint>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::acp::client {

// One byte: deny (0), allow (1) or ask (2). Compares and switches like the
// enumeration it wraps (`p == Permission::ask`).
class Permission {
 public:
  enum Value : std::uint8_t { deny = 0, allow = 1, ask = 2 };

  constexpr Permission(Value v = deny) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  // Trims white space, lower-cases ASCII letters, then reads "deny" or
  // "reject" (deny), "allow" or "ask". Anything else, the empty text
  // included: "unknown permission policy '{}' (expected deny | allow | ask)"
  // with the trimmed, lower-cased text.
  static Result<Permission> parse(std::string_view text);

  // "deny", "allow" or "ask".
  std::string_view name() const;

 private:
  Value v_;
};

}  // namespace reda_vovu_zira::acp::client
