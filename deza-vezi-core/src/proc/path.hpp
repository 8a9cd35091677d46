// The PATH every child of the node receives: the node's own entries, the
// entries the user's login shell sets, and well-known tool directories, each
// directory once. The node often runs from a service manager or a desktop
// launcher with a much shorter PATH than the user's terminal has.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reda_vovu_zira::proc {

// The PATH text for a child process. Never fails. The first call in a
// process asks the login shell (at most about 2 s); later calls read only
// the environment (env::get) and the home directory.
std::string augmented_path();

// What augmented_path() is made of, for callers that have the pieces.
struct PathSources {
  std::optional<std::string> path;        // the node's own PATH, when set and valid UTF-8
  std::vector<std::string> shell_dirs;    // the login shell's directories, in order
  std::optional<std::filesystem::path> home;
};

// Joins the pieces in order: own PATH entries, shell directories,
// /usr/local/bin, /opt/homebrew/bin, /usr/bin, /bin, then (with a home)
// HOME/.local/bin, HOME/.cargo/bin and the bin directories of the Node.js
// versions under HOME/.nvm/versions/node, newest version first. Empty texts
// and repeats (exact text comparison) are dropped; the rest joined with ":".
std::string compose_path(const PathSources& sources);

// The "bin" directories of HOME/.nvm/versions/node/<entry>, ordered by the
// entry name's version, newest first; equal versions keep listing order.
// Nothing when the directory cannot be listed.
std::vector<std::string> nvm_bin_dirs(const std::filesystem::path& home);

struct ShellProbeLimits {
  std::chrono::milliseconds timeout{2000};    // per probe, for the shell's output and exit
  std::chrono::milliseconds term_grace{200};  // on time-out: SIGTERM to the group, then this, then SIGKILL
  std::chrono::milliseconds kill_wait{1000};  // after SIGKILL to a probe's group
};

// Asks `shell` for its PATH twice at once (as a login shell with "-l -i -c",
// and with "-i -c"), each in a session of its own with stdin and stderr on
// the null device; a probe that outlives the time-out has its whole group
// killed (SIGTERM first, so start-up files' exit traps can drop their locks). Collects the pieces of both, the login probe first. Not cached.
std::vector<std::string> probe_shell_dirs(const std::string& shell, const ShellProbeLimits& limits = {});

// The login shell's directories for this process: $SHELL (or /bin/sh)
// probed once, by the first caller; concurrent first callers share it.
const std::vector<std::string>& login_shell_dirs();

}  // namespace reda_vovu_zira::proc
