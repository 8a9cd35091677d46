/*
 * Builds and compares launch recipes. with_profiles resolves the auth profile, working directory,
 * permission, parallelism and time-outs of a configured agent, returning the first failure
 * unchanged. Equality compares paths component by component, so different spellings of the same
 * path do not count as a change of recipe.
 */
#include "acp/proc_spec.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "acp/types.hpp"
#include "host/paths.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp {

namespace fs = std::filesystem;

namespace {

// A directory, following a symbolic link.
bool is_dir(const fs::path& p) {
  // stat follows symbolic links, so a link to a directory counts as one; any stat failure reads as
  // not a directory.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_profile(const std::optional<profile::ResolvedProfile>& a, const std::optional<profile::ResolvedProfile>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Both absent compare equal; a case where only one is present was already rejected above.
  if (!a) return true;
  return a->provider == b->provider && a->region == b->region && same_path(a->directory, b->directory);
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  // Checked first because the root "/" element is skipped below, which would otherwise make "/a"
  // equal "a".
  if (a.has_root_directory() != b.has_root_directory()) return false;
  auto skip = [](fs::path::const_iterator it, fs::path::const_iterator end) {
    while (it != end && (it->empty() || it->native() == "." || it->native() == "/")) ++it;
    return it;
  };
  auto i = a.begin(), j = b.begin();
  for (;;) {
    i = skip(i, a.end());
    j = skip(j, b.end());
    // Equal only if both run out together, so "a/b" against "a/b/c" is false.
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (i->native() != j->native()) return false;
    ++i;
    ++j;
  }
}

bool profile_differs(const ProcSpec& a, const ProcSpec& b) {
  // Different ids differ at once; only with equal ids are the resolved provider, region and
  // directory compared.
  return a.auth_profile_id != b.auth_profile_id || !same_profile(a.profile, b.profile);
}

Result<ProcSpec> ProcSpec::with_profiles(const types::AcpAgentConfig& config, const host::Paths& paths,
                                         std::span<const profile::Profile> profiles) {
  auto resolved = profile::resolve(config, profiles, paths);
  if (!resolved.ok()) return std::move(resolved).take_error();

  fs::path cwd;
  if (config.cwd) {
    cwd = fs::path(*config.cwd);
  } else {
    auto dir = paths.acp_dir(config.id);
    if (!dir.ok()) return std::move(dir).take_error();
    cwd = std::move(*dir);
  }
  // The path is only checked here, never created; a missing path or a non-directory fails with its
  // text, invalid UTF-8 replaced.
  if (!is_dir(cwd)) return fail("working directory {} does not exist", utf8::lossy(cwd.native()));

  // With no configured permission word, the policy stays deny.
  client::Permission permission = client::Permission::deny;
  if (config.permission) {
    auto parsed = client::Permission::parse(*config.permission);
    if (!parsed.ok()) return std::move(parsed).take_error();
    permission = *parsed;
  }

  // An absent parallelism is parsed as 1, so the default also passes the 1 to 32 check.
  auto parallelism = types::parse_parallelism(config.parallelism.value_or(1));
  if (!parallelism.ok()) return std::move(parallelism).take_error();

  if (auto checked = config.timeouts.validate(); !checked.ok()) return std::move(checked).take_error();

  ProcSpec spec;
  spec.ephemeral = paths.memory_only_turns();
  spec.turns_dir = paths.dir() / "acp-turns";
  spec.command = config.command;
  spec.args = config.args;
  spec.env = config.env;
  spec.auth_profile_id = config.auth_profile_id;
  spec.profile = std::move(*resolved);
  spec.cwd = std::move(cwd);
  spec.permission = permission;
  spec.parallelism = *parallelism;
  spec.timeouts = config.timeouts;
  return spec;
}

std::string ProcSpec::directory() const { return utf8::lossy(cwd.native()); }

// Time-outs and permission use their own equality; every path field goes through same_path.
bool operator==(const ProcSpec& a, const ProcSpec& b) {
  return a.ephemeral == b.ephemeral && same_path(a.turns_dir, b.turns_dir) && a.command == b.command &&
         a.args == b.args && a.env == b.env && a.auth_profile_id == b.auth_profile_id &&
         same_profile(a.profile, b.profile) && same_path(a.cwd, b.cwd) && a.permission == b.permission &&
         a.parallelism == b.parallelism && a.timeouts == b.timeouts;
}

}  // namespace reda_vovu_zira::acp
