/*
 * Carries out `acp add`, `acp edit`, `acp update` and `acp install`. Each validates its input and
 * prepares an edit::Pending change of the agent entry. It then decides whether a launch check
 * applies, picking the record to test from the pending change. check_then_save runs check_agent
 * first and saves whatever the check found. A failed check comes back as the inner Status, after
 * the confirmation has printed. A save error is the outer error and stops the command before it
 * prints anything.
 */
#include "agent/setup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "acp/catalog/catalog.hpp"
#include "acp/catalog/pin.hpp"
#include "acp/client/permission.hpp"
#include "acp/profile/profile.hpp"
#include "agent/inspect.hpp"
#include "status/readers.hpp"

namespace deza_vezi::acp::setup {
namespace {

namespace rvz = reda_vovu_zira;
namespace cat = rvz::acp::catalog;
namespace ed = edit::acp;
using rvz::fail;
using rvz::Result;

// The command, one blank, then the arguments joined by one blank: "cat " when
// there are none.
std::string joined(const std::string& command, const std::vector<std::string>& args) {
  std::string out = command;
  // The blank is always added, so an agent with no arguments still ends in one.
  out += ' ';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

// The edited agent when a launch check applies, else none.
Result<std::optional<Record>> record_to_check(const edit::Pending& pending, std::string_view id, bool wanted) {
  // With no check wanted the pending change is not read at all.
  if (!wanted) return std::optional<Record>();
  // The record comes from the pending change, so the check tries the edited entry, not the one on
  // disk.
  DV_TRY_ASSIGN(auto record, pending.agent(id));
  return std::optional<Record>(std::move(record));
}

// Listed in the failure for an unknown catalog id.
constexpr std::string_view kCatalogIds =
    "claude, codex, qwen, copilot, auggie, qoder, opencode, openclaw, kimi, kiro, hermes, cline, kilo, droid, grok, "
    "codebuddy, dirac, dimcode, nova, glm, deepagents, pi, sigit, autohand, agoragentic, fast-agent, cursor, goose";

}  // namespace

Result<Status> check_then_save(std::string_view id, edit::Pending pending, const std::optional<Record>& record,
                               std::string_view word) {
  std::optional<Status> checked;
  if (record) {
    fmt::print("Checking '{}'…\n", id);
    std::fflush(stdout);
    // The check runs before the save, and its result is held until the save has succeeded.
    checked.emplace(check_agent(id, *record));
  }
  // The save happens whether or not the check passed; only a save failure stops here.
  DV_TRY(std::move(pending).save());
  if (checked && !checked->ok())
    return Status(fail("{}\n(the {} was saved — fix it and rerun `deza-vezi acp check {}`)", checked->error(), word, id));
  return Status{};
}

Status add(Record record, bool check) {
  // A record with no permission is validated as "deny"; the record itself is left as it is.
  DV_TRY(rvz::acp::client::Permission::parse(record.permission ? *record.permission : std::string("deny")));
  DV_TRY(record.timeouts.validate());
  // Parallelism is parsed only to reject a bad value; the parsed result is not kept.
  if (record.parallelism) DV_TRY(rvz::acp::types::parse_parallelism(*record.parallelism));
  DV_TRY_ASSIGN(auto pending, ed::acp_add(record));
  ed::warn_about_pin(record.id, record.command, record.args);
  std::optional<Record> to_check;
  if (check) to_check = record;
  DV_TRY_ASSIGN(Status outcome, check_then_save(record.id, std::move(pending), to_check, "agent"));
  // Printed even when the check failed; the check's outcome is returned afterwards.
  fmt::print("✓ configured '{}' — {}\n", record.name, joined(record.command, record.args));
  return outcome;
}

Status edit(std::string_view id, ed::AcpEdits edits, bool check) {
  DV_TRY_ASSIGN(auto prepared, ed::acp_edit(std::string(id), std::move(edits)));
  auto& [pending, launch_changed] = prepared;
  // A check runs only when asked for, when the edit changed launch settings, and when
  // pending.switch_of(id) holds.
  DV_TRY_ASSIGN(auto to_check, record_to_check(pending, id, check && launch_changed && pending.switch_of(id)));
  DV_TRY_ASSIGN(Status outcome, check_then_save(id, std::move(pending), to_check, "edit"));
  // Read back after the save so the printed line shows the entry as written.
  DV_TRY_ASSIGN(auto saved, configured(id));
  fmt::print("{}\n", ed::acp_line(saved, ""));
  ed::warn_about_pin(id, saved.command, saved.args);
  return outcome;
}

Status update(std::string_view id, bool check) {
  DV_TRY_ASSIGN(auto agent, configured(id));
  DV_TRY_ASSIGN(auto repin, ed::acp_repin(agent));
  if (!repin.moved()) {
    // Not moving has two cases: already on the served version, or the served version is not newer
    // than the pin.
    if (repin.pin.version == repin.current)
      fmt::print("'{}' is already on {}, the version the registry serves\n", agent.name, repin.current);
    else
      fmt::print("'{}' stays on {} — the registry serves {}, which is not newer\n", agent.name, repin.pin.version,
                 repin.current);
    return {};
  }
  // Only a warning: the re-pin goes ahead, and an unknown count (no value) prints nothing.
  if (auto in_flight = status::live_acp_in_flight(); in_flight && *in_flight > 0)
    fmt::print(
        "! this node is serving {} turn(s) right now — it restarts '{}' as soon as the entry is written, and a turn "
        "'{}' is serving dies with it\n",
        *in_flight, id, id);
  ed::AcpEdits edits;
  // Only the arguments change; every other field of the entry is left as it was.
  edits.args = repin.args;
  DV_TRY_ASSIGN(auto prepared, ed::acp_edit(std::string(id), std::move(edits)));
  auto& [pending, launch_changed] = prepared;
  DV_TRY_ASSIGN(auto to_check, record_to_check(pending, id, check && launch_changed && pending.switch_of(id)));
  DV_TRY_ASSIGN(Status outcome, check_then_save(id, std::move(pending), to_check, "update"));
  fmt::print("✓ re-pinned '{}' — {} → {}\n", agent.name, repin.pin.version, repin.current);
  return outcome;
}

Status install(std::string_view catalog_id, const InstallArgs& args, bool check) {
  const cat::Entry* entry = cat::get(catalog_id);
  if (entry == nullptr) {
    // Ids the catalog left out get their stated reason instead of the list of known ids.
    if (auto reason = cat::left_out(catalog_id)) return fail("'{}' is no longer in the catalog — {}.", catalog_id, *reason);
    return fail("no agent '{}' in the catalog — known: {}\n(see `deza-vezi acp catalog`)", catalog_id, kCatalogIds);
  }
  // Parallelism, permission and a given id are all validated before the catalog resolves anything.
  if (args.parallelism) DV_TRY(rvz::acp::types::parse_parallelism(*args.parallelism));
  DV_TRY_ASSIGN(auto permission, rvz::acp::client::Permission::parse(args.permission));
  cat::InstallOptions options;
  options.cwd = args.cwd;
  options.parallelism = args.parallelism;
  options.enabled = !args.disabled;
  options.pin = !args.no_pin;
  options.permission = permission;
  if (args.id) DV_TRY(rvz::acp::profile::validate_id(*args.id));
  DV_TRY_ASSIGN(auto resolved, cat::install(catalog_id, options));
  Record record = std::move(resolved.config);
  if (args.id) {
    // A custom id also renames the entry; for example entry "Claude" with --id work becomes
    // "Claude (work)".
    record.id = *args.id;
    record.name = fmt::format("{} ({})", entry->name, *args.id);
  }
  if (args.profile) record.auth_profile_id = args.profile;
  DV_TRY_ASSIGN(auto prepared, ed::acp_install_entry(record, args.force));
  // Copied out before the pending change is moved into check_then_save.
  const bool on = prepared.enabled;
  const auto installed = prepared.installed;
  DV_TRY_ASSIGN(auto to_check,
                record_to_check(prepared.pending, record.id,
                                check && on && installed != rvz::acp::types::Installed::already_on));
  DV_TRY_ASSIGN(Status outcome, check_then_save(record.id, std::move(prepared.pending), to_check, "agent"));
  std::string out;
  switch (installed) {
    case rvz::acp::types::Installed::added:
      out += fmt::format("✓ configured '{}' — {}\n", record.name, joined(record.command, record.args));
      break;
    case rvz::acp::types::Installed::enabled:
      out += fmt::format(
          "✓ enabled '{}' — it was already configured, so its working directory, environment and permission policy "
          "are unchanged\n",
          record.name);
      break;
    case rvz::acp::types::Installed::already_on: {
      // Under another instance id, name the catalog id too: the instance id
      // alone is no catalog id `acp install` would take.
      const std::string again = record.id == catalog_id
                                    ? fmt::format("deza-vezi acp install {} --force", record.id)
                                    : fmt::format("deza-vezi acp install {} --id {} --force", catalog_id, record.id);
      out += fmt::format("'{}' is already configured{}. `{}` moves it onto the current adapter.\n", record.name,
                         on ? " and on" : " (and off — `--disabled` leaves that as it is)", again);
      break;
    }
    case rvz::acp::types::Installed::updated:
      // With --force the message names the command it was moved onto; otherwise it only says it
      // was updated.
      if (args.force)
        out += fmt::format("✓ moved '{}' onto {}\n", record.name, joined(record.command, record.args));
      else
        out += fmt::format("✓ updated '{}'\n", record.name);
      break;
  }
  if (record.parallelism) out += fmt::format("  it works on at most {} conversation(s) at a time\n", *record.parallelism);
  if (resolved.warning) out += fmt::format("note: {}\n", *resolved.warning);
  if (entry->kind == cat::InstallKind::manual)
    out += fmt::format("note: this needs `{}` on your PATH — {}\n", entry->package, entry->docs);
  // Only "allow" and "ask" add a warning; "deny" prints nothing here.
  if (permission == rvz::acp::client::Permission::allow)
    out += "! it may act on this machine (--allow-tools): it runs with your own rights\n";
  else if (permission == rvz::acp::client::Permission::ask)
    out += "! each tool call it asks for goes to the Zolt thread (--ask-tools), and whoever answers there acts with your "
           "own rights\n";
  if (!on) out += fmt::format("  it is disabled — `deza-vezi acp enable {}` to serve it\n", record.id);
  // Everything is printed in one piece after the save.
  fmt::print("{}", out);
  return outcome;
}

}  // namespace deza_vezi::acp::setup
