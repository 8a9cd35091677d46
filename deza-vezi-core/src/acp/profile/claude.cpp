/*
 * Describes one provider's backend for auth profiles. It records which environment variables count
 * as credentials, rejects settings files that bring their own credentials, and defines probes that
 * read login status and quota through the provider's command-line program. check_settings looks at
 * the profile directory's settings, then the two project settings files of the working directory
 * and each ancestor, then the managed file, and stops at the first conflict. BACKEND collects
 * these functions and probe tables for the generic profile code.
 */
#include "acp/profile/claude.hpp"

#include "acp/profile/claude/status.hpp"
#include "acp/profile/claude/usage.hpp"
#include "acp/profile/environment.hpp"
#include "acp/profile/probe/probe.hpp"
#include "acp/profile/settings_file.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::profile::claude {

namespace {

// Exact variable names treated as credentials; any name starting with an entry of
// kCredentialPrefixes counts too, via provider::credential_match.
constexpr std::string_view kCredentialNames[] = {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_AWS_API_KEY",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_CUSTOM_HEADERS",
    "ANTHROPIC_PROFILE",
    "CLAUDE_CONFIG_DIR",
    "CLAUDE_CODE_API_KEY_HELPER",
    "CLAUDE_CODE_API_KEY_HELPER_TTL_MS",
    "CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_MANTLE",
    "CLAUDE_CODE_USE_VERTEX",
};
constexpr std::string_view kCredentialPrefixes[] = {"CLAUDE_CODE_OAUTH_"};

constexpr std::string_view kHomeVariables[] = {"CLAUDE_CONFIG_DIR"};

// This backend needs no directory preparation and accepts any arguments, so both hooks always
// succeed.
Status accept_dir(const std::filesystem::path&) { return {}; }
Status accept_args(std::span<const std::string>) { return {}; }

}  // namespace

bool credential_key(std::string_view name) noexcept {
  return provider::credential_match(name, kCredentialNames, kCredentialPrefixes);
}

Status check_file(const std::filesystem::path& path) {
  settings_file::Read file = settings_file::read(path);
  // A missing file holds nothing that could conflict, so it passes; an unreadable one fails
  // because it cannot be inspected.
  if (file.state == settings_file::Read::State::missing) return {};
  if (file.state == settings_file::Read::State::unreadable) return fail("auth_profile_conflict: cannot inspect Claude settings");
  auto doc = json::parse(file.text);
  if (!doc) return fail("auth_profile_conflict: invalid Claude settings");
  // Valid JSON that is not an object passes with no further checks.
  if (!doc->is_object()) return {};
  if (auto helper = doc->find("apiKeyHelper"); helper != doc->end()) {
    // Only an empty string is allowed for apiKeyHelper; any other value, including a non-string,
    // is a conflict.
    if (!(helper->is_string() && helper->get_ref<const std::string&>().empty()))
      return fail("auth_profile_conflict: remove apiKeyHelper from Claude settings");
  }
  if (auto env = doc->find("env"); env != doc->end()) {
    if (!env->is_object()) return fail("auth_profile_conflict: invalid env in Claude settings");
    environment::Entries entries;
    // Every env value must be a string. The pairs are then checked as this provider's environment,
    // with an empty second entry set.
    for (const auto& [name, value] : env->items()) {
      if (!value.is_string()) return fail("auth_profile_conflict: invalid env in Claude settings");
      entries.emplace_back(name, value.get<std::string>());
    }
    DV_TRY(environment::check_environment(provider::Provider::claude, entries, environment::Entries{}));
  }
  return {};
}

Status check_settings_with(const std::filesystem::path& directory, const std::filesystem::path& cwd,
                           const std::filesystem::path& managed) {
  // Order matters only for which error is reported: the profile's file first, then shared before
  // local per directory, the managed file last.
  DV_TRY(check_file(directory / "settings.json"));
  for (const std::filesystem::path& dir : settings_file::self_and_ancestors(cwd)) {
    DV_TRY(check_file(dir / ".claude" / "settings.json"));
    DV_TRY(check_file(dir / ".claude" / "settings.local.json"));
  }
  return check_file(managed);
}

Status check_settings(const std::filesystem::path& directory, const std::filesystem::path& cwd) {
  return check_settings_with(directory, cwd, std::filesystem::path(kManagedSettings));
}

namespace {

// Arguments for the status probe, whose output is read by `interpret`.
constexpr std::string_view kStatusArgs[] = {"auth", "status", "--json"};
// The quota probe's arguments turn off session persistence and pass an inline settings object that
// disables all hooks.
constexpr std::string_view kUsageArgs[] = {
    "-p",         "--input-format",         "stream-json", "--output-format",          "stream-json",
    "--verbose",  "--strict-mcp-config",    "--no-session-persistence", "--settings", R"({"disableAllHooks":true})",
};

// constinit forces constant initialisation, so BACKEND can point at these tables from static
// storage without any initialisation-order risk.
constinit const provider::StatusProbe STATUS{
    .program = "claude", .args = kStatusArgs, .interpret = &interpret, .drive = nullptr};

constinit const provider::QuotaProbe QUOTA{
    .program = "claude", .args = kUsageArgs, .read = &usage::read, .turn_window = &turn_window};

}  // namespace

// The adapter is fetched as a package, with no command or arguments of its own, and the backend
// lists no regions.
constinit const provider::Backend BACKEND{
    .status = &STATUS,
    .name = "claude",
    .home_variables = kHomeVariables,
    .login_command = "claude auth login",
    .regions = {},
    .credential_key = &credential_key,
    .prepare_directory = &accept_dir,
    .check_settings = &check_settings,
    .check_args = &accept_args,
    .adapter = {.kind = provider::Adapter::Kind::package, .command = {}, .args = {}, .package = "claude-agent-acp"},
    .quota = &QUOTA,
};

}  // namespace reda_vovu_zira::acp::profile::claude
