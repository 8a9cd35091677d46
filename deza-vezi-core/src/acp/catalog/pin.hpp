// Version pins of catalog adapters inside an agent's arguments ("pkg@1.2.3"
// or "pkg==1.2.3"): found, judged (too old to work, or behind the registry),
// moved to the adapter's current version on request, or stripped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace reda_vovu_zira::acp::registry {
struct Agent;
}

namespace reda_vovu_zira::acp::catalog {
struct Entry;
struct Lookup;
}

namespace reda_vovu_zira::acp::catalog::pin {

// The one adapter with a minimum working version: the codex row's.
inline constexpr std::string_view kCodexMinimum = "1.10.0";

// What an update did, for the reply.
struct Repinned {
  std::string version;                  // the version in effect afterwards
  std::optional<std::string> previous;  // the version before, only when the pin moved

  bool operator==(const Repinned&) const = default;
};

// How a pin stands for listings.
struct PinSignal {
  enum class Kind { obsolete, behind };
  Kind kind = Kind::obsolete;
  std::string version;  // obsolete: the minimum version; behind: the registry's newer one

  bool operator==(const PinSignal&) const = default;
};

struct Repin;

// A version pin found in an agent's arguments.
struct Pin {
  std::string version;            // what follows the separator
  std::vector<std::string> args;  // the whole argument list
  const Entry* entry = nullptr;   // the catalog row whose package is pinned (never null in a found pin)
  std::string package;            // that row's package
  std::string separator;          // "@" or "=="
  std::size_t index = 0;          // position of the pinned argument in `args`

  // kCodexMinimum when the row is codex and the version is older; else none.
  std::optional<std::string> obsolete() const;
  // The registry's version of the row's registry agent when it is newer than the pin.
  std::optional<std::string> behind(const std::vector<registry::Agent>& agents) const;
  // Obsolete first; else behind (only with registry agents); else none.
  std::optional<PinSignal> signal(const std::vector<registry::Agent>* agents) const;
  // Looks the adapter's current version up (blocking, network); the lookup's
  // error text when it fails.
  Result<Repin> repin() &&;
  Result<Repin> repin(const Lookup& lookup) &&;
  // `args` with the pinned argument rewritten to `version`, same separator.
  std::vector<std::string> repinned(std::string_view version) const;
  // `args` with the pinned argument reduced to the bare package.
  std::vector<std::string> unpinned() const;

  bool operator==(const Pin&) const = default;
};

// A pin together with the adapter's current version.
struct Repin {
  Pin pin;
  std::string current;
  std::vector<std::string> args;  // to store: moved to `current` when newer, else unchanged

  // Whether `current` is newer than the pinned version.
  bool moved() const;
  Repinned outcome() const;
};

// The pin of the first pinned catalog package (manual rows never pin) in
// `args`, or none. A bare package, "pkg@" and "pkg==" pin nothing and the
// walk goes on.
std::optional<Pin> pin_of(const std::vector<std::string>& args);

// `pin.repin()` with the current version already known (the network-free half).
Repin repin_to(Pin pin, std::string current);

}  // namespace reda_vovu_zira::acp::catalog::pin
