// The environment side of a profile's identity: variables that would make a
// provider's tool sign in, or look for its home, somewhere other than the
// profile's storage directory are refused, never removed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/profile/provider.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::profile::environment {

// "auth_profile_conflict: remove {name} to use an ACP profile".
Error conflict(std::string_view name);

// Refuses the first entry with a value whose name is a credential key of the
// provider: the overrides first, in their iteration order, then the inherited
// entries in theirs. An entry whose value is empty never conflicts.
// `Overrides` and `Inherited` are ranges of (name, value) pairs of text.
template <typename Overrides, typename Inherited>
Status check_environment(provider::Provider p, const Overrides& overrides, const Inherited& inherited) {
  const provider::CredentialKey key = provider::backend(p).credential_key;
  for (const auto& [name, value] : overrides)
    if (!std::string_view(value).empty() && key(name)) return conflict(name);
  for (const auto& [name, value] : inherited)
    if (!std::string_view(value).empty() && key(name)) return conflict(name);
  return {};
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The node's own environment as its children inherit it (the start-up
// snapshot with the program's overrides), names and values decoded as UTF-8
// with invalid bytes replaced by U+FFFD. Read afresh on every call.
Entries inherited_environment();

// Whether a name takes part in an agent's identity: it begins with one of the
// identity prefixes, or it is a credential key of any provider.
bool identity_key(std::string_view name) noexcept;

}  // namespace reda_vovu_zira::acp::profile::environment
