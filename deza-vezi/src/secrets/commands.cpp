/*
 * Runs each `secrets` subcommand through an overload of handle. run picks the overload with
 * std::visit over the command's variant and flushes standard output once at the end. Handlers that
 * call asynchronous library code wrap the task in on_this_thread, which builds a single-threaded
 * runtime, blocks on the task, and drops the runtime before anything is printed. flatten then
 * merges the runtime's own failure with the task's Result. Policy and configuration edits read
 * their JSON through read_json and pass the parsed grant or settings to the edit layer. `browser`
 * and `request` first obtain an ExecutionContext, so they only run with tools enabled.
 */
#include "secrets/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/commands.hpp"
#include "config/paths.hpp"
#include "edit/mcp.hpp"
#include "edit/secrets.hpp"
#include "host/fs.hpp"
#include "host/text.hpp"
#include "mcp/protected_browser.hpp"
#include "rt/runtime.hpp"
#include "secrets/audit.hpp"
#include "secrets/browser_run.hpp"
#include "secrets/catalog.hpp"
#include "secrets/value_entry.hpp"
#include "secrets/onepassword.hpp"

namespace deza_vezi::secrets {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
namespace rvz = reda_vovu_zira;

// Loads the configuration, then resolves the profile directory. A disabled tools flag fails
// between the two steps, so the directory is never resolved for a refused command.
Result<ExecutionContext> execution_context() {
  DV_TRY_ASSIGN(config::Config c, config::load());
  if (!c.tools_enabled) return fail("radi tools are disabled");
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  return ExecutionContext{std::move(c), rvz::host::Paths(std::move(dir))};
}

namespace commands {
namespace {

using reda_vovu_zira::host::visible_if;
using Cmd = SecretsCmd;

constexpr std::string_view kOpInstallGuide = "https://developer.1password.com/docs/cli/get-started/";

// Outside text (what `op` lists) made visible when standard output is a terminal.
struct Shown {
  // Captured once, when a Shown is constructed, so every field printed through one Shown makes the
  // same terminal decision.
  bool terminal = rvz::host::is_terminal(1);
  std::string operator()(std::string_view s) const { return visible_if(terminal, s); }
};

// Runs one asynchronous operation on a runtime of the calling thread alone,
// dropped before the caller prints.
template <typename T>
Result<T> on_this_thread(boost::asio::awaitable<T> task) {
  // Kept in an optional so it can be dropped explicitly by reset below, before the result reaches
  // the caller. A constructor failure becomes a Result instead of an escaping exception.
  std::optional<rvz::rt::Runtime> runtime;
  try {
    runtime.emplace(rvz::rt::Runtime::current_thread());
  } catch (const std::exception& e) {
    return fail("start the async runtime: {}", e.what());
  }
  // An exception from the task is caught and only its text is kept. The runtime is then reset on
  // both the success path and the failure path.
  std::optional<T> out;
  std::string thrown;
  try {
    out.emplace(runtime->block_on(std::move(task)));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  runtime.reset();
  if (!out) return fail("secrets task failed: {}", thrown);
  return std::move(*out);
}

// An outer failure (the runtime would not start, or the task threw) is returned first. Otherwise
// the inner Result is returned as it is, whether it succeeded or failed.
template <typename T>
Result<T> flatten(Result<Result<T>> r) {
  if (!r) return std::move(r).take_error();
  return std::move(*r);
}

Status print_accounts(const std::vector<rvz::secrets::OpAccount>& accounts, const Shown& shown) {
  for (const auto& a : accounts)
    fmt::print("{}  {}  {}\n", shown(a.account_uuid), shown(a.email), shown(a.url));
  return {};
}

// Counts aliases by provider: native ones count as OS keychain, and every other provider kind
// counts as 1Password. After printing the counts and the pending native clean-up flag, it queries
// `op` unless only native aliases are configured.
Status handle(const Cmd::Status&) {
  DV_TRY_ASSIGN(config::Config c, config::load());
  std::size_t native_count = 0, one_password = 0;
  for (const auto& a : c.secrets)
    (a.provider == rvz::secrets::provider::ProviderKind::native ? native_count : one_password) += 1;
  fmt::print("configured aliases: {} OS keychain, {} 1Password (metadata only)\n", native_count, one_password);
  std::fflush(stdout);
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  DV_TRY_ASSIGN(bool pending, rvz::secrets::native::NativeVault::pending_cleanup(rvz::host::Paths(dir)));
  fmt::print("native cleanup pending: {}\n", pending);
  // Example: 2 native and 0 other aliases return here. 0 and 0 go on to query `op`, so the CLI
  // status is still shown when nothing is configured.
  if (native_count > 0 && one_password == 0) return {};
  // Flushes the lines printed so far before the blocking query, so they are visible while `op` is
  // being asked.
  std::fflush(stdout);
  DV_TRY_ASSIGN(rvz::secrets::OpStatus op, on_this_thread(rvz::secrets::op_status()));
  fmt::print("1Password CLI (op): {}\n", op.installed ? "installed" : "NOT installed");
  if (!op.installed) {
    fmt::print("  install: {}\n", kOpInstallGuide);
    return {};
  }
  if (op.accounts.empty()) {
    fmt::print("accounts: none signed in — run `op signin`\n");
    return {};
  }
  Shown shown;
  fmt::print("accounts signed in:\n");
  // Emails and UUIDs are text from `op`. They pass through Shown, so on a terminal they are made
  // visible instead of printed raw.
  for (const auto& a : op.accounts) fmt::print("  ● {}  ({})\n", shown(a.email), shown(a.account_uuid));
  return {};
}

Status handle(const Cmd::Accounts&) {
  // print_accounts prints uuid, email, url, which is a different order from the Status listing
  // (email first).
  DV_TRY_ASSIGN(auto accounts, flatten(on_this_thread(rvz::secrets::list_accounts())));
  return print_accounts(accounts, Shown{});
}

Status handle(const Cmd::Vaults& c) {
  DV_TRY_ASSIGN(auto vaults, flatten(on_this_thread(rvz::secrets::list_vaults(c.account))));
  Shown shown;
  for (const auto& v : vaults) fmt::print("{}  {}\n", shown(v.id), shown(v.name));
  return {};
}

Status handle(const Cmd::Items& c) {
  DV_TRY_ASSIGN(auto items, flatten(on_this_thread(rvz::secrets::list_items(c.vault, c.account))));
  Shown shown;
  for (const auto& i : items)
    fmt::print("{}  {} {} {}\n", shown(i.id), agent::pad(shown(i.title), 28), agent::pad(shown(i.category), 26),
               shown(i.url.value_or("")));
  return {};
}

Status handle(const Cmd::Fields& c) {
  DV_TRY_ASSIGN(auto fields, flatten(on_this_thread(rvz::secrets::list_fields(c.vault, c.item, c.account))));
  Shown shown;
  for (const auto& f : fields)
    fmt::print("{}  {}  {}  {}\n", shown(f.id), shown(f.field_type), shown(f.section.value_or("")), shown(f.label));
  return {};
}

Status handle(const Cmd::List&) {
  DV_TRY_ASSIGN(config::Config c, config::load());
  if (c.secrets.empty()) {
    fmt::print("no secrets configured (use secrets add or secrets store)\n");
    return {};
  }
  // Reads only the configuration. Fields are joined with commas, and an alias with no usages is
  // marked as needing configuration.
  for (const auto& a : c.secrets)
    fmt::print("{} {}  [{}]  {}\n", agent::pad(a.alias, 16),
               a.provider == rvz::secrets::provider::ProviderKind::native ? "OS keychain" : "1Password",
               fmt::join(a.fields, ","), a.usages.empty() ? "needs configuration" : "usage configured");
  return {};
}

Status handle(const Cmd::Store& c) {
  return native::store(c);
}

Status handle(const Cmd::Recover&) { return native::recover(); }

Status handle(const Cmd::Add& c) {
  return edit::secrets::secrets_add(c.alias, c.locator, c.fields, c.url, c.account, c.label);
}

Status handle(const Cmd::AllowHttp& c) {
  DV_TRY_ASSIGN(std::string text, read_json(c.policy));
  auto grant = rvz::secrets::http_policy::from_json_text(text);
  if (!grant) return fail("invalid HTTP policy JSON");
  // SecretUsage is built by variant index: 0 carries an HTTP grant here, 1 a browser grant in
  // AllowBrowser. ClearUsages passes nullopt instead of either.
  return edit::secrets::edit_usages(c.alias, rvz::secrets::policy::SecretUsage(std::in_place_index<0>, std::move(*grant)));
}

Status handle(const Cmd::AllowBrowser& c) {
  DV_TRY_ASSIGN(std::string text, read_json(c.policy));
  auto grant = rvz::secrets::browser_policy::from_json_text(text);
  if (!grant) return fail("invalid browser policy JSON");
  return edit::secrets::edit_usages(c.alias, rvz::secrets::policy::SecretUsage(std::in_place_index<1>, std::move(*grant)));
}

Status handle(const Cmd::ConfigureBrowser& c) {
  DV_TRY_ASSIGN(std::string text, read_json(c.config));
  auto settings = rvz::mcp::protected_browser::from_json(text);
  if (!settings) return fail("invalid browser configuration JSON");
  return edit::mcp::mcp_protected_browser(c.server, *settings);
}

Status handle(const Cmd::Browser& c) {
  DV_TRY_ASSIGN(ExecutionContext ctx, execution_context());
  std::vector<rvz::mcp::McpServerConfig> servers;
  // Only servers marked protected_browser are passed to browser::run. The other configured servers
  // are not handed to it.
  for (const auto& s : ctx.config.mcp_servers)
    if (s.protected_browser) servers.push_back(s);
  // The catalog is moved out of ctx into browser::run, so ctx.config.secrets must not be read
  // afterwards. The JSON result is printed on one compact line.
  DV_TRY_ASSIGN(auto result, flatten(on_this_thread(browser::run(std::move(ctx.config.secrets), std::move(servers),
                                                                 c.reference, c.action, ctx.paths))));
  fmt::print("{}\n", rvz::json::compact(result));
  return {};
}

Status handle(const Cmd::ClearUsages& c) { return edit::secrets::edit_usages(c.alias, std::nullopt); }

Status handle(const Cmd::Request& c) {
  // The request file is read and parsed before the configuration is loaded, so a malformed file
  // fails even when tools are disabled.
  DV_TRY_ASSIGN(std::string text, read_json(c.request));
  auto request = rvz::secrets::http::from_json_text(text);
  if (!request) return fail("invalid HTTP request JSON");
  DV_TRY_ASSIGN(ExecutionContext ctx, execution_context());
  DV_TRY_ASSIGN(auto outcome,
                flatten(on_this_thread(http_request(std::move(ctx.config.secrets), std::move(*request), ctx.paths))));
  std::string line;
  // Encoding is done into a local string inside try, so a throw returns a Status and no partial
  // line is printed.
  try {
    line = rvz::json::compact(rvz::secrets::http::to_json(outcome));
  } catch (...) {
    return fail("could not encode HTTP status");
  }
  fmt::print("{}\n", line);
  return {};
}

Status handle(const Cmd::Rm& c) { return edit::secrets::secrets_remove(c.alias); }

}  // namespace

Result<std::string> read_json(const std::filesystem::path& path) {
  // Reads in 16 KiB chunks, but each read asks for at most limit+1 minus what is already held.
  // Example: a 200000-byte file stops after eight full chunks plus 1 byte (131073 bytes) and fails
  // the size check without being read to the end. EINTR is retried. Any other read error, and
  // invalid UTF-8, both give the same message, without errno text.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path.string(), rvz::host::error_text(errno));
  std::string text;
  char buf[16384];
  bool failed = false;
  while (text.size() <= kJsonInputLimit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kJsonInputLimit + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return fail("could not read JSON input file");
  if (text.size() > kJsonInputLimit) return fail("JSON input exceeds 128 KiB");
  if (!rvz::host::valid_utf8(text)) return fail("could not read JSON input file");
  return text;
}

boost::asio::awaitable<Result<rvz::secrets::http::HttpOutcome>> http_request(
    std::vector<rvz::secrets::SecretAlias> aliases, rvz::secrets::http::HttpRequest request, rvz::host::Paths paths) {
  // Awaits installation of the catalog first. If installation fails, the request is never started.
  auto installing = rvz::secrets::set_catalog(std::move(aliases));
  reda_vovu_zira::Status installed = co_await std::move(installing);
  if (!installed) co_return std::move(installed).take_error();
  auto requesting = rvz::secrets::audit::execute_http_audited(std::move(paths), std::move(request));
  co_return co_await std::move(requesting);
}

Status run(const SecretsCmd& cmd) {
  // The single flush after any handler, successful or not, puts its standard output ahead of the
  // failure text the dispatcher prints.
  Status outcome = std::visit([](const auto& sub) { return handle(sub); }, cmd.value);
  std::fflush(stdout);
  return outcome;
}

}  // namespace commands
}  // namespace deza_vezi::secrets
