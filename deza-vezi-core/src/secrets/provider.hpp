// Provider resolution: the current value of one selected field of an alias,
// read from 1Password through `op` or from the native keychain vault, and the
// locator checks of both providers. Nothing is cached, logged or printed.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/paths.hpp"
#include "result.hpp"
#include "secrets/alias.hpp"
#include "secrets/provider_kind.hpp"

namespace reda_vovu_zira::secrets::provider {

// A read that yields the value or an error text; both providers give one.
using PendingRead = boost::asio::awaitable<Result<std::string>>;

inline constexpr std::size_t kFieldReadLimit = 65536;

// "secret field is not selected" for a field the alias does not list
// (no provider is asked); otherwise the provider's value or error text.
PendingRead resolve(host::Paths paths, SecretAlias alias, std::string field);

// `op read --no-newline -- <locator>/<field>` with the alias's account.
PendingRead read_onepassword(host::Paths paths, SecretAlias alias, std::string field);
// The field of the alias's native entry.
PendingRead read_native(host::Paths paths, SecretAlias alias, std::string field);

// "op://" prefix, at most 1024 bytes, no control character; else
// "invalid 1Password item locator".
Status validate_onepassword(const SecretAlias& alias);
// "native://" + identifier ("invalid native secret locator"), and no
// account ("native secrets do not accept an external account").
Status validate_native(const SecretAlias& alias);

}  // namespace reda_vovu_zira::secrets::provider
