/*
 * Maps providers to their static Backend records and names, and answers questions built on those
 * records: which region an id names, whether an agent's command starts the provider's ACP adapter,
 * and what environment a profile's command gets. Every lookup goes through backend, so each
 * Provider value needs a case there, and the name lookups only try the providers in kAll.
 */
#include "acp/profile/provider.hpp"

#include <algorithm>

#include "acp/profile/claude.hpp"
#include "acp/profile/codex.hpp"
#include "acp/profile/kimi.hpp"
#include "acp/types.hpp"
#include "json.hpp"
#include "mcp/read.hpp"
#include "proc/child.hpp"

namespace reda_vovu_zira::acp::profile::provider {

namespace {

// Package adapters are found through a launcher given this scope plus the package name, e.g. "npx
// @agentclientprotocol/<package>".
constexpr std::string_view kScope = "@agentclientprotocol/";
constexpr std::string_view kLaunchers[] = {"npx", "bunx", "pnpx"};

// The last component of a command without its final extension ("npx.cmd" and
// "/usr/bin/npx" both give "npx"); empty when there is none.
std::string_view file_stem(std::string_view command) {
  std::size_t slash = command.rfind('/');
  std::string_view name = slash == std::string_view::npos ? command : command.substr(slash + 1);
  // "." and ".." name directories, not programs, so they give no stem.
  if (name == "." || name == "..") return {};
  std::size_t dot = name.rfind('.');
  // A leading dot is kept: ".npx" stays ".npx", while "npx.cmd" gives "npx".
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

}  // namespace

std::string_view text(Provider p) { return backend(p).name; }

// The same lookup as read_variant; only the error text differs.
Result<Provider> from_str(std::string_view s) {
  for (Provider p : kAll)
    if (text(p) == s) return p;
  return fail("unsupported ACP profile provider");
}

Result<Provider> read_variant(std::string_view s) {
  for (Provider p : kAll)
    if (text(p) == s) return p;
  return fail("unknown variant `{}`, expected one of `claude`, `codex`, `kimi`", s);
}

nlohmann::ordered_json to_json(Provider p) { return json::Json(std::string(text(p))); }

Result<Provider> from_json(const json::Json& v) {
  if (!v.is_string()) return fail("invalid type: {}, expected enum Provider", mcp::read::describe(v));
  return read_variant(v.get_ref<const std::string&>());
}

const Backend& backend(Provider p) {
  switch (p) {
    case Provider::claude: return claude::BACKEND;
    case Provider::codex: return codex::BACKEND;
    case Provider::kimi: return kimi::BACKEND;
  }
  // Reached only for a value outside the enum, which falls back to claude's record.
  return claude::BACKEND;
}

const Region* find_region(Provider p, std::string_view id) {
  for (const Region& r : backend(p).regions)
    if (r.id == id) return &r;
  return nullptr;
}

bool compatible(Provider p, const types::AcpAgentConfig& agent) {
  const Adapter& a = backend(p).adapter;
  std::string_view stem = file_stem(agent.command);
  if (stem.empty()) return false;
  if (a.kind == Adapter::Kind::native) {
    // Native form: the stem must equal the adapter's command, and the agent's arguments must begin
    // with the adapter's; extra arguments after them are allowed.
    if (stem != a.command || agent.args.size() < a.args.size()) return false;
    for (std::size_t i = 0; i < a.args.size(); ++i)
      if (agent.args[i] != a.args[i]) return false;
    return true;
  }
  // Package form: the package's own executable matches directly; otherwise a known launcher must
  // be given the scoped package.
  if (stem == a.package) return true;
  if (std::find(std::begin(kLaunchers), std::end(kLaunchers), stem) == std::end(kLaunchers)) return false;
  const std::string scoped = std::string(kScope) + std::string(a.package);
  for (const std::string& arg : agent.args) {
    if (arg == scoped) return true;
    if (arg.size() > scoped.size() && arg.compare(0, scoped.size(), scoped) == 0 && arg[scoped.size()] == '@') return true;
  }
  return false;
}

Status check_settings(Provider p, const std::filesystem::path& directory, const std::filesystem::path& cwd) {
  return backend(p).check_settings(directory, cwd);
}

Status configure_command(Provider p, proc::Command& command, const std::filesystem::path& directory,
                         const std::optional<std::string>& region) {
  const Region* r = nullptr;
  // The region is looked up before any change, so a bad one leaves the command untouched.
  if (region) {
    r = find_region(p, *region);
    if (!r) return fail(std::string(kUnsupportedRegion));
  }
  // insert_or_assign overwrites values the command already had; the region's pairs come after and
  // win on a shared name.
  for (std::string_view var : backend(p).home_variables) command.env.insert_or_assign(std::string(var), directory.string());
  if (r)
    for (const EnvPair& e : r->environment) command.env.insert_or_assign(std::string(e.name), std::string(e.value));
  return {};
}

}  // namespace reda_vovu_zira::acp::profile::provider
