// The launch identity of a generation: a SHA-256 digest over a canonical
// compact JSON description of what decides whether a later generation may
// restore its sessions (adapter, account, place, permissions). The wide form
// also covers the adapter's version and every environment entry; dossiers
// found under it are moved to the binding when a generation starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reda_vovu_zira::acp {
struct ProcSpec;
}

namespace reda_vovu_zira::acp::agent::identity {

// The canonical text the binding (or with `wide` its wide form) digests, for
// a process that serves the service (`serving`) or not.
std::string canonical_text(const ProcSpec& spec, const std::optional<std::string>& adapter, bool wide, bool serving);

// 64 lower-case hexadecimal characters.
std::string binding_of(const ProcSpec& spec, const std::optional<std::string>& adapter);
std::string wide_binding_of(const ProcSpec& spec, const std::optional<std::string>& adapter);

// The permission as the binding writes it: "ask" counts as "deny" in a
// process that does not serve the service.
std::string_view effective_permission(const ProcSpec& spec, bool serving);

}  // namespace reda_vovu_zira::acp::agent::identity
