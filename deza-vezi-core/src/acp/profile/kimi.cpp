/*
 * Implements the kimi provider's checks and its Backend record. Adapter arguments are refused by
 * option name, and a profile directory holding config.json is refused. Its config.toml is parsed,
 * and the entries of its providers, models and services tables each go through check_auth. The
 * status probe runs the tool's local web server through status::check, and no quota probe is set.
 */
#include "acp/profile/kimi.hpp"

#include "acp/profile/kimi/status.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "acp/profile/settings_file.hpp"
#include "toml/document.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::profile::kimi {

namespace {

constexpr std::string_view kCredentialNames[] = {
    "KIMI_API_KEY",   "KIMI_BASE_URL",   "KIMI_CODE_HOME",          "KIMI_SHARE_DIR",
    "KIMI_OAUTH_HOST", "KIMI_CODE_BASE_URL", "KIMI_CODE_CUSTOM_HEADERS",
};
constexpr std::string_view kCredentialPrefixes[] = {"KIMI_MODEL_", "KIMI_CODE_OAUTH_"};
constexpr std::string_view kHomeVariables[] = {"KIMI_CODE_HOME", "KIMI_SHARE_DIR"};
constexpr std::string_view kAdapterArgs[] = {"acp"};
// Matched against the part of an argument before its first '=', so "--config=x.toml" is refused
// just as "--config" is.
constexpr std::string_view kRefusedOptions[] = {"--login", "--config", "--region", "--config-file"};
// check_auth refuses each of these keys whenever it is present with anything other than an empty
// string or an empty table.
constexpr std::string_view kAuthKeys[] = {"api_key", "env", "custom_headers", "source"};

constexpr provider::EnvPair kGlobalEnv[] = {
    {"KIMI_CODE_OAUTH_HOST", kEndpoints[0].oauth_host},
    {"KIMI_CODE_BASE_URL", kEndpoints[0].base_url},
};
constexpr provider::EnvPair kMainlandEnv[] = {
    {"KIMI_CODE_OAUTH_HOST", kEndpoints[1].oauth_host},
    {"KIMI_CODE_BASE_URL", kEndpoints[1].base_url},
};
// Each region's login command goes with the pairs that point the tool at that region's endpoints,
// and LoginShell::command writes those pairs ahead of the command.
constexpr provider::Region kRegions[] = {
    {kEndpoints[0].region, "Kimi Code (Global)", "kimi login --region global", kGlobalEnv},
    {kEndpoints[1].region, "Kimi Code (Mainland China)", "kimi login --region mainland-cn", kMainlandEnv},
};

// Nothing is prepared in a Kimi storage directory, so every directory is accepted.
Status accept_dir(const std::filesystem::path&) { return {}; }

// An empty string or an empty table counts as unset. Any other type, even false or 0, counts as
// set.
bool empty_value(const toml::Value& v) {
  if (v.is_string()) return v.as_string()->empty();
  if (v.is_table()) return v.members().empty();
  return false;
}

// A base URL passes if it equals a region's coding base, or is that base followed by '/'. So
// ".../coding/v1/chat" passes and ".../coding/v10" does not.
bool known_base_url(const toml::Value& v) {
  if (!v.is_string()) return false;
  std::string_view url = *v.as_string();
  for (const Endpoints& e : kEndpoints) {
    if (url == e.base_url) return true;
    if (url.size() > e.base_url.size() && url.starts_with(e.base_url) && url[e.base_url.size()] == '/') return true;
  }
  return false;
}

bool hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The table counts as local only if three things hold. Its key is "oauth/kimi-code", or the env
// prefix plus 16 hex digits (36 bytes in all). Its host, under either spelling with oauth_host
// looked up first, is absent or a region's sign-in host. Its storage is the string "file".
bool local_oauth(const toml::Value& oauth) {
  constexpr std::string_view kKey = "oauth/kimi-code";
  constexpr std::string_view kEnvKey = "oauth/kimi-code-env-";
  const toml::Value* key = oauth.find("key");
  if (!key || !key->is_string()) return false;
  std::string_view k = *key->as_string();
  if (k != kKey && !(k.size() == 36 && k.starts_with(kEnvKey) && hex(k.substr(kEnvKey.size())))) return false;
  const toml::Value* host = oauth.find("oauth_host");
  if (!host) host = oauth.find("oauthHost");
  if (host) {
    if (!host->is_string()) return false;
    bool known = false;
    for (const Endpoints& e : kEndpoints) known = known || *host->as_string() == e.oauth_host;
    if (!known) return false;
  }
  const toml::Value* storage = oauth.find("storage");
  return storage && storage->is_string() && *storage->as_string() == "file";
}

// "models" and "services": tables of entries that may name only the managed provider.
Status check_entries(const toml::Value& root, std::string_view key) {
  // A missing table passes. Entries are visited in sorted_members order and may omit "provider",
  // but an entry that names one must name the managed provider and then pass check_auth.
  const toml::Value* entries = root.find(key);
  if (!entries) return {};
  if (!entries->is_table()) return fail("auth_profile_conflict: invalid Kimi settings");
  for (const toml::Member* m : settings_file::sorted_members(*entries)) {
    const toml::Value* p = m->value.find("provider");
    if (p && !(p->is_string() && *p->as_string() == kManagedProvider))
      return fail("auth_profile_conflict: Kimi models must use the profile's managed provider");
    DV_TRY(check_auth(m->value));
  }
  return {};
}

}  // namespace

bool credential_key(std::string_view name) noexcept {
  return provider::credential_match(name, kCredentialNames, kCredentialPrefixes);
}

Status check_args(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    std::string_view option = std::string_view(arg).substr(0, arg.find('='));
    for (std::string_view refused : kRefusedOptions)
      if (option == refused) return fail("auth_profile_conflict: use the Kimi profile's local login and settings");
  }
  return {};
}

Status check_auth(const toml::Value& entry) {
  for (std::string_view key : kAuthKeys) {
    const toml::Value* v = entry.find(key);
    if (v && !empty_value(*v)) return fail("auth_profile_conflict: remove {} from Kimi profile settings", key);
  }
  if (const toml::Value* url = entry.find("base_url"); url && !known_base_url(*url))
    return fail("auth_profile_conflict: remove the Kimi endpoint override");
  if (const toml::Value* oauth = entry.find("oauth"); oauth && !local_oauth(*oauth))
    return fail("auth_profile_conflict: Kimi OAuth must use the profile's local credential store");
  return {};
}

Status check_settings(const std::filesystem::path& directory, const std::filesystem::path&) {
  struct stat st {};
  const std::filesystem::path json = directory / "config.json";
  // Any lstat outcome other than ENOENT refuses, so a dangling link named config.json, or one that
  // cannot be examined, fails just as a real file does.
  if (::lstat(json.c_str(), &st) == 0 || errno != ENOENT) return fail("auth_profile_conflict: use config.toml for Kimi profiles");
  settings_file::Read file = settings_file::read(directory / "config.toml");
  if (file.state == settings_file::Read::State::missing) return {};
  // A missing file passes, but one that exists and cannot be read, or is not UTF-8, fails rather
  // than being skipped.
  if (file.state == settings_file::Read::State::unreadable || !utf8::valid(file.text))
    return fail("auth_profile_conflict: cannot inspect Kimi settings");
  auto doc = toml::Document::parse(std::move(file.text));
  if (!doc) return fail("auth_profile_conflict: invalid Kimi settings");
  const toml::Value& root = doc->root();
  if (const toml::Value* providers = root.find("providers")) {
    if (!providers->is_table()) return fail("auth_profile_conflict: invalid Kimi providers");
    for (const toml::Member* m : settings_file::sorted_members(*providers)) {
      // Every key of the providers table must be the managed provider, so one extra provider fails
      // the whole file.
      if (m->key != kManagedProvider) return fail("auth_profile_conflict: Kimi profiles require the managed Kimi Code provider");
      DV_TRY(check_auth(m->value));
    }
  }
  DV_TRY(check_entries(root, "models"));
  return check_entries(root, "services");
}

namespace {

// Port 0 leaves the choice of port to the system, so status::check reads the port, together with
// the token, from the server's output.
constexpr std::string_view kStatusArgs[] = {"web", "--no-open", "--host", "127.0.0.1", "--port", "0"};

constinit const provider::StatusProbe STATUS{
    .program = "kimi", .args = kStatusArgs, .interpret = nullptr, .drive = &status::check};

}  // namespace

// quota is null, so probe::check never runs a quota read for Kimi, and reported() finds no turn
// window; the status stays without quota.
constinit const provider::Backend BACKEND{
    .status = &STATUS,
    .name = "kimi",
    .home_variables = kHomeVariables,
    .login_command = "kimi login",
    .regions = kRegions,
    .credential_key = &credential_key,
    .prepare_directory = &accept_dir,
    .check_settings = &check_settings,
    .check_args = &check_args,
    .adapter = {.kind = provider::Adapter::Kind::native, .command = "kimi", .args = kAdapterArgs, .package = {}},
    .quota = nullptr,
};

}  // namespace reda_vovu_zira::acp::profile::kimi
