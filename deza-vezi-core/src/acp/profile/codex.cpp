/*
 * Holds the codex provider's rules and its Backend record. credential_key and check_args decide
 * what a profile refuses in the environment and in the adapter arguments. check_settings reads the
 * profile's own config.toml, which must select the file credential store, and then each project
 * ".codex/config.toml" from the working directory up to the root, each through read_config and
 * check_value. create_profile_settings writes the first file of a new directory, and the status
 * probe drives the tool's app server through status::check.
 */
#include "acp/profile/codex.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "acp/profile/codex/status.hpp"
#include "acp/profile/settings_file.hpp"
#include "host/fs.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::profile::codex {

namespace {

// Exact names matched by credential_key; kCredentialPrefixes also catches any name that starts
// with either prefix.
constexpr std::string_view kCredentialNames[] = {
    "CODEX_HOME",      "CODEX_CONFIG",    "CODEX_API_KEY",       "CODEX_ACCESS_TOKEN",
    "OPENAI_API_KEY",  "OPENAI_BASE_URL", "OPENAI_ORG_ID",       "OPENAI_ORGANIZATION",
    "OPENAI_PROJECT_ID", "MODEL_PROVIDER", "DEFAULT_AUTH_REQUEST",
};
constexpr std::string_view kCredentialPrefixes[] = {"CODEX_AUTH_", "OPENAI_AUTH_"};
constexpr std::string_view kHomeVariables[] = {"CODEX_HOME"};

constexpr std::string_view kArgOptions[] = {"--oss", "--config", "--profile", "--local-provider"};
constexpr std::string_view kArgPrefixes[] = {"--config=", "--profile=", "--local-provider=", "-c", "-p"};

// True only for a present string equal to want; absent or non-string values give false.
bool is_string(const toml::Value* v, std::string_view want) {
  return v && v->is_string() && *v->as_string() == want;
}

}  // namespace

bool credential_key(std::string_view name) noexcept {
  return provider::credential_match(name, kCredentialNames, kCredentialPrefixes);
}

Status check_args(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    // Arguments under two bytes, such as "-", cannot match and are skipped.
    if (arg.size() < 2) continue;
    bool hit = false;
    for (std::string_view o : kArgOptions) hit = hit || arg == o;
    // The prefixes also catch joined forms such as "--config=x", "-cfoo" or "-p"; the first hit
    // refuses the whole argument list.
    for (std::string_view p : kArgPrefixes) hit = hit || arg.starts_with(p);
    if (hit) return fail("auth_profile_conflict: use Codex profile settings instead of adapter configuration overrides");
  }
  return {};
}

Result<std::optional<toml::Document>> read_config(const std::filesystem::path& path) {
  settings_file::Read file = settings_file::read(path);
  // A missing file is not an error; it gives an empty optional for the caller to judge.
  if (file.state == settings_file::Read::State::missing) return std::optional<toml::Document>();
  // An unreadable file, or text that is not valid UTF-8, is refused before parsing.
  if (file.state == settings_file::Read::State::unreadable || !utf8::valid(file.text))
    return fail("auth_profile_conflict: cannot inspect Codex settings");
  auto doc = toml::Document::parse(std::move(file.text));
  if (!doc) return fail("auth_profile_conflict: invalid Codex settings");
  return std::optional<toml::Document>(std::move(*doc));
}

Status check_value(const toml::Value& value) {
  // Anything but a table has nothing to check and passes.
  if (!value.is_table()) return {};
  // When present, the credential store must be "file" and the model provider "openai"; absent keys
  // pass.
  if (const toml::Value* v = value.find("cli_auth_credentials_store"); v && !is_string(v, "file"))
    return fail("auth_profile_conflict: remove cli_auth_credentials_store override from Codex settings");
  if (const toml::Value* v = value.find("model_provider"); v && !is_string(v, "openai"))
    return fail("auth_profile_conflict: remove model_provider override from Codex settings");
  const toml::Value* providers = value.find("model_providers");
  // Any openai_base_url, or an "openai" entry under model_providers, is refused whatever its
  // value.
  if (value.find("openai_base_url") || (providers && providers->find("openai")))
    return fail("auth_profile_conflict: remove OpenAI provider overrides from Codex settings");
  if (const toml::Value* profiles = value.find("profiles")) {
    if (!profiles->is_table()) return fail("auth_profile_conflict: invalid Codex settings profiles");
    // Each profile is checked with these same rules in key order, and the first failing profile's
    // error is returned.
    for (const toml::Member* m : settings_file::sorted_members(*profiles)) DV_TRY(check_value(m->value));
  }
  return {};
}

Status check_settings(const std::filesystem::path& directory, const std::filesystem::path& cwd) {
  DV_TRY_ASSIGN(auto own, read_config(directory / "config.toml"));
  // Unlike project files, the profile's own file must exist and must set the store to "file"
  // explicitly.
  if (!own) return fail("auth_profile_conflict: missing Codex profile settings");
  if (!is_string(own->root().find("cli_auth_credentials_store"), "file"))
    return fail("auth_profile_conflict: Codex profiles require cli_auth_credentials_store = file");
  DV_TRY(check_value(own->root()));
  // Project files are read from the working directory upward. A missing one is skipped, and the
  // first failure stops the walk.
  for (const std::filesystem::path& dir : settings_file::self_and_ancestors(cwd)) {
    DV_TRY_ASSIGN(auto project, read_config(dir / ".codex" / "config.toml"));
    if (project) DV_TRY(check_value(project->root()));
  }
  return {};
}

Result<bool> create_profile_settings(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / "config.toml";
  // O_EXCL turns an existing file into EEXIST rather than an overwrite, and O_NOFOLLOW refuses a
  // symbolic link at the path.
  host::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    // An existing file means this call created nothing; that is reported as false, not as an
    // error.
    if (errno == EEXIST) return false;
    return fail("cannot initialize Codex profile settings");
  }
  // fchmod sets exactly 0600, since the process umask can narrow the creation mode.
  if (::fchmod(fd.get(), 0600) != 0 || host::write_all(fd.get(), kProfileSettings) != 0)
    return fail("cannot initialize Codex profile settings");
  return true;
}

Status prepare_directory(const std::filesystem::path& directory) {
  // Whether the file was created or already existed is dropped here; only a failure matters.
  DV_TRY(create_profile_settings(directory));
  return {};
}

namespace {

constexpr std::string_view kStatusArgs[] = {"app-server", "--listen", "stdio://"};

// There is no output interpreter: the status comes from driving a conversation with the tool's app
// server over standard input and output.
constinit const provider::StatusProbe STATUS{
    .program = "codex", .args = kStatusArgs, .interpret = nullptr, .drive = &status::check};

}  // namespace

// The login command forces the file credential store that check_settings requires. No separate
// quota reader is set; the status probe's conversation can attach a quota.
constinit const provider::Backend BACKEND{
    .status = &STATUS,
    .name = "codex",
    .home_variables = kHomeVariables,
    .login_command = "codex -c 'cli_auth_credentials_store=\"file\"' login",
    .regions = {},
    .credential_key = &credential_key,
    .prepare_directory = &prepare_directory,
    .check_settings = &check_settings,
    .check_args = &check_args,
    .adapter = {.kind = provider::Adapter::Kind::package, .command = {}, .args = {}, .package = "codex-acp"},
    .quota = nullptr,
};

}  // namespace reda_vovu_zira::acp::profile::codex
