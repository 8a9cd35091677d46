// Self-update from a signed manifest: whether a newer build is offered (the
// node's start-up notice and the status report), and the `update` command
// that downloads, checks and installs it beside the running program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace deza_vezi::update {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

// This program's own version.
inline constexpr std::string_view RUNNING_VERSION = DEZA_VEZI_VERSION;
// The platform key looked up in the manifest.
inline constexpr std::string_view PLATFORM = "x86_64-unknown-linux-gnu";

// DEZA_VEZI_MANIFEST_URL when set, else the build's manifest address; none
// when neither is there.
std::optional<std::string> manifest_url();

// The manifest's version when it is newer than this program's; none when it
// is not; an error when the manifest could not be fetched, verified or read
// ("the manifest has no version" among them). Blocking.
Result<std::optional<std::string>> check();

// check() without its error: the newer version or none. Blocking.
std::optional<std::string> available();

// The `update` command.
Status run();

}  // namespace deza_vezi::update
