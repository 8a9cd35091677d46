// The launch command of a local MCP server: program, arguments, working
// directory and environment of an ordinary server, keychain references in its
// `env` values, and the augmented PATH. The protected browser driver's command
// is built in protected_browser.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/config.hpp"
#include "proc/child.hpp"
#include "result.hpp"
#include "secrets/wipe.hpp"

namespace reda_vovu_zira::rt {
class CancelToken;
}

namespace reda_vovu_zira::mcp {

inline constexpr std::string_view kKeyringPrefix = "keyring://";
inline constexpr std::string_view kToolSecretPrefix = "tool_secret.";
inline constexpr std::string_view kWorkDirName = "davu-ruv";

// The shared working directory of ordinary servers: $TMPDIR (or /tmp) joined
// with "davu-ruv".
std::filesystem::path work_dir();

// Creates the working directory 0700 when missing and checks it: a real
// directory (not a link) owned by us, without group or other write.
// Error: "unsafe MCP working directory {}: {}".
Status prepare_work_dir(const std::filesystem::path& dir);

// An ordinary server's command: `command` and `args` as written, the shared
// working directory, the node's environment (less DEZA_VEZI_TOKEN, PATH as the
// node has it). Standard input and output are pipes, standard error is the
// node's. The entry's `env` is applied by the caller. Cannot fail; a working
// directory that cannot be made safe is left unset in `cwd` and reported by
// the spawn (see start).
proc::Command build_command(const McpServerConfig& entry);

// The text a child receives for one configured `env` value: "keyring://<key>"
// reads the keychain entry (service, key), only for keys beginning
// "tool_secret."; anything else is returned unchanged.
// Errors: "refusing to read non-tool keychain key: {}", "secret not in
// keychain: {}", or the keychain's own error text.
Result<std::string> resolve_env_value(std::string_view value, std::string_view service);

// A configured `env` as a child receives it: every (name, value) with its
// keychain reference read. The values are wiped when dropped, wherever that
// happens (also on a blocking-pool thread whose launch was given up).
using ResolvedEnv = std::vector<std::pair<std::string, secrets::WipedString>>;

// Every value of `env` through resolve_env_value, in order; the first error
// stops it.
Result<ResolvedEnv> resolve_env(const std::map<std::string, std::string>& env, std::string_view service);

// resolve_env with the keychain reads on the blocking pool, so the thread
// that awaits it goes on serving however long the Secret Service takes (a
// locked keyring waiting on its unlock prompt, a daemon that stopped
// answering). An `env` without keychain references is resolved at once.
// Nothing when `abandon` is cancelled first: the wait ends there, and the
// reads finish on their own and their values are wiped.
boost::asio::awaitable<std::optional<Result<ResolvedEnv>>> resolve_env_apart(std::map<std::string, std::string> env,
                                                                              std::string service,
                                                                              const rt::CancelToken& abandon);

// Puts the resolved values into `cmd.env` without leaving a copy behind (a
// value it replaces is wiped first).
void apply_env(proc::Command& cmd, ResolvedEnv resolved);

// Overwrites and empties every value of the command's environment. For a
// command that carried keychain values, once it was spawned or given up.
void wipe_env(proc::Command& cmd) noexcept;

// Wipes a command's environment when it goes out of scope: declare it right
// after the command, so every return path (a failed resolution, an unsafe
// working directory, a failed spawn) leaves no secret in the record.
class EnvWipe {
 public:
  explicit EnvWipe(proc::Command& cmd) : cmd_(cmd) {}
  EnvWipe(const EnvWipe&) = delete;
  EnvWipe& operator=(const EnvWipe&) = delete;
  ~EnvWipe() { wipe_env(cmd_); }

 private:
  proc::Command& cmd_;
};

// Sets PATH to the augmented PATH, unless an ordinary entry's `env` sets PATH.
proc::Command with_augmented_path(proc::Command command, const McpServerConfig& entry);

}  // namespace reda_vovu_zira::mcp
