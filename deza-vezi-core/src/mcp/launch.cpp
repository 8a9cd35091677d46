#include "mcp/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "keychain.hpp"
#include "proc/env.hpp"
#include "proc/fd.hpp"
#include "proc/path.hpp"
#include "rt/blocking.hpp"
#include "rt/cancel.hpp"
#include "secrets/wipe.hpp"

namespace reda_vovu_zira::mcp {

namespace asio = boost::asio;

std::filesystem::path work_dir() {
  std::optional<std::string> tmp = proc::env::get("TMPDIR");
  // An unset TMPDIR and an empty one both fall back to /tmp, so TMPDIR="" gives "/tmp/davu-ruv".
  std::filesystem::path base = tmp && !tmp->empty() ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp");
  return base / kWorkDirName;
}

Status prepare_work_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // An error while creating the parents is not reported here; a missing parent then shows up as
  // the mkdir failure below.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // An existing path passes here through EEXIST, and mkdir's 0700 mode does not apply to it, so
  // the checks after lstat are what hold an existing path to the rules.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("unsafe MCP working directory {}: {}", dir.string(), proc::errno_text(errno));
  struct stat st {};
  // lstat rather than stat: a symbolic link at this path is judged as itself and fails the
  // directory check instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail("unsafe MCP working directory {}: {}", dir.string(), proc::errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("unsafe MCP working directory {}: not a directory", dir.string());
  if (st.st_uid != ::geteuid()) return fail("unsafe MCP working directory {}: owned by another user", dir.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("unsafe MCP working directory {}: writable by others", dir.string());
  return {};
}

proc::Command build_command(const McpServerConfig& entry) {
  proc::Command cmd(entry.command, entry.args);
  cmd.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
  cmd.cwd = work_dir();
  cmd.in = proc::Stdio::pipe();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::inherit();
  return cmd;
}

Result<std::string> resolve_env_value(std::string_view value, std::string_view service) {
  if (!value.starts_with(kKeyringPrefix)) return std::string(value);
  std::string_view key = value.substr(kKeyringPrefix.size());
  if (!key.starts_with(kToolSecretPrefix)) return fail("refusing to read non-tool keychain key: {}", key);
  DV_TRY_ASSIGN(std::optional<std::string> secret, keychain::read(service, key));
  if (!secret) return fail("secret not in keychain: {}", key);
  Result<std::string> out(std::move(*secret));
  secrets::wipe(*secret);  // a short value stays in its own buffer after a move
  return out;
}

Result<ResolvedEnv> resolve_env(const std::map<std::string, std::string>& env, std::string_view service) {
  ResolvedEnv out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) {
    Result<std::string> resolved = resolve_env_value(value, service);
    // The first failing value ends the walk; values already in `out` are dropped with it, and
    // being WipedString they are wiped.
    if (!resolved.ok()) return std::move(resolved).take_error();
    out.emplace_back(name, secrets::WipedString(std::move(*resolved)));
    secrets::wipe(*resolved);
  }
  return out;
}

asio::awaitable<std::optional<Result<ResolvedEnv>>> resolve_env_apart(std::map<std::string, std::string> env,
                                                                      std::string service,
                                                                      const rt::CancelToken& abandon) {
  using Outcome = std::optional<Result<ResolvedEnv>>;
  // A token already cancelled returns nothing before any keychain access.
  if (abandon.is_cancelled()) co_return Outcome{};
  const bool reads_keychain = std::any_of(env.begin(), env.end(), [](const auto& entry) {
    return entry.second.starts_with(kKeyringPrefix);
  });
  // Without a keychain reference nothing can block, so the env is resolved on this thread.
  if (!reads_keychain) co_return Outcome(resolve_env(env, service));
  // The job owns what it reads from: the wait for it may be given up.
  auto read = [env = std::move(env), service = std::move(service)] { return resolve_env(env, service); };
  auto reading = rt::blocking(std::move(read));
  co_return co_await rt::with_cancel(std::move(reading), abandon);
}

void apply_env(proc::Command& cmd, ResolvedEnv resolved) {
  for (auto& [name, value] : resolved) {
    // operator[] inserts an empty value for a new name; an inherited value under the same name is
    // wiped before it is overwritten.
    std::string& slot = cmd.env[name];
    secrets::wipe(slot);
    slot = std::move(value.get());
    secrets::wipe(value.get());
  }
}

void wipe_env(proc::Command& cmd) noexcept {
  for (auto& [name, value] : cmd.env) secrets::wipe(value);
}

proc::Command with_augmented_path(proc::Command command, const McpServerConfig& entry) {
  // Only an ordinary entry whose own env sets PATH keeps that PATH; a protected browser entry
  // always gets the augmented PATH, even when its env names PATH.
  if (!entry.protected_browser && entry.env.contains("PATH")) return command;
  command.env["PATH"] = proc::augmented_path();
  return command;
}

}  // namespace reda_vovu_zira::mcp
