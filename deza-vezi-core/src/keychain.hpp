// The node's one door to the OS keychain: the desktop Secret Service on the
// user's D-Bus session bus. An entry is a (service, account) pair holding one
// secret text; every call opens its own connection and drops it afterwards.
// The Secret Service client library is opened on the first call; without it
// every call fails with "Couldn't access platform storage: …" naming it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace reda_vovu_zira::keychain {

// Bounds of one keychain call. The whole call (connecting, opening the
// session, an unlock prompt, the operation) must finish within call_timeout;
// after that it is cancelled, and an operation that ignores the cancellation
// for cancel_grace more is abandoned. The generous default leaves a person
// time to answer an unlock prompt.
struct Limits {
  std::chrono::milliseconds call_timeout{60'000};
  std::chrono::milliseconds cancel_grace{2'000};
};

// The client library the keychain opens on first use.
inline constexpr const char* kClientLibrary = "libsecret-1.so.0";

// Opens `soname` and looks up every function the keychain calls: what a call
// meets when the library is missing or incomplete (an error naming it).
Status load_client(const char* soname);

// The secret of the entry, none when no such entry exists, or an error text:
// "Couldn't access platform storage: {}" when the Secret Service cannot be
// reached or the keychain stays locked, "Password data is not valid UTF-8",
// "Value of '{}' is invalid: {}" for texts that cannot name an entry.
Result<std::optional<std::string>> read(std::string_view service, std::string_view account,
                                        const Limits& limits = {});

// Creates the entry or replaces its secret.
Status write(std::string_view service, std::string_view account, std::string_view secret,
             const Limits& limits = {});

// Removes the entry; succeeds when there is none.
Status delete_entry(std::string_view service, std::string_view account, const Limits& limits = {});

}  // namespace reda_vovu_zira::keychain
