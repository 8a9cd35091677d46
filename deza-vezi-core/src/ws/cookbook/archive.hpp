// The Python side of cookbook runs: the texts of the kit extractor and the
// kit supervisor that the program carries, and the command every Python
// process of a run is started with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc/child.hpp"

namespace reda_vovu_zira::ws::cookbook::archive {

// The kit extractor: run as `python3 -I -c <text> <execution dir> <top folder>`,
// never written to disk.
std::string_view extractor_script();
// The kit supervisor: written as "runner.py" and run as
// `python3 -I runner.py <execution dir> <store root>`.
std::string_view supervisor_script();

// "python3" found on `path` (the augmented PATH when none), which also
// becomes the child's PATH; standard streams on the null device; the node's
// environment otherwise, without the API token.
proc::Command python(std::vector<std::string> args, const std::optional<std::string>& path = std::nullopt);

}  // namespace reda_vovu_zira::ws::cookbook::archive
