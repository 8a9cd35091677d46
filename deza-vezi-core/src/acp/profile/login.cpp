/*
 * Builds a profile's login instructions. login_instructions validates the profile and its private
 * directories, resolves the canonical directory and passes it to LoginShell::command. That
 * function joins quoted variable assignments with the provider's or the region's login command.
 */
#include "acp/profile/login.hpp"

#include "host/fs.hpp"
#include "json.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::profile::login {

std::string_view LoginShell::text() const { return kind_ == powershell ? "powershell" : "posix"; }

// Each single quote closes the quote, writes a double-quoted single quote and reopens it, so it's
// becomes 'it'"'"'s'.
std::string posix_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

Result<std::string> LoginShell::command(Provider provider, std::string_view directory,
                                        const std::optional<std::string>& region) {
  const provider::Backend& backend = provider::backend(provider);
  const provider::Region* r = nullptr;
  if (region) {
    r = provider::find_region(provider, *region);
    if (!r) return fail(std::string(provider::kUnsupportedRegion));
  }
  std::string out;
  auto assign = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += '=';
    out += posix_quote(value);
    out += ' ';
  };
  for (std::string_view var : backend.home_variables) assign(var, directory);
  if (r)
    for (const provider::EnvPair& e : r->environment) assign(e.name, e.value);
  out += r ? r->login_command : backend.login_command;
  if (out.size() > kMaxCommand) return fail("profile login command is too long");
  return out;
}

json::Json LoginInstructions::json() const {
  json::Json out = json::Json::object();
  out["profile_id"] = profile_id;
  out["provider"] = provider::to_json(provider);
  out["shell"] = std::string(shell.text());
  out["command"] = command;
  return out;
}

Result<LoginInstructions> login_instructions(const Profile& profile, const host::Paths& paths) {
  DV_TRY(profile.validate());
  const std::filesystem::path root = paths.dir() / kProfilesDir;
  DV_TRY(check_private_dir(root));
  const std::filesystem::path dir = root / profile.storage_id;
  DV_TRY(check_private_dir(dir));
  std::error_code ec;
  // The canonical path, with links resolved, is what goes into the command. The UTF-8 and
  // control-character checks below keep it fit to paste.
  std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  if (ec) return fail("resolve profile directory: {}", host::error_text(ec));
  const std::string& text = canonical.native();
  if (!utf8::valid(text)) return fail("profile directory is not valid UTF-8");
  if (has_control(text)) return fail("profile directory contains control characters");
  DV_TRY_ASSIGN(std::string command, LoginShell::command(profile.provider, text, profile.region));
  return LoginInstructions{profile.id, profile.provider, LoginShell::posix, std::move(command)};
}

}  // namespace reda_vovu_zira::acp::profile::login
