/*
 * Edits the [[acp_agents]] tables of config.toml and prints them for the terminal. Removal,
 * uninstall and the enable switch each load the document, change it and save it. Add, edit and
 * install instead hand an apply function to Pending::create, which runs it on the loaded document.
 * Field edits report whether a launch setting moved, and edits and installs read the changed table
 * back through the node's entry reader and resolve its auth profile before they succeed. The
 * listing joins the configured records with the running node's agent states and with adapter pin
 * notes checked against the ACP registry.
 */
#include "edit/acp.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "acp/agent_entry.hpp"
#include "acp/client/permission.hpp"
#include "acp/profile/resolve.hpp"
#include "acp/registry.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "edit/acp_profiles.hpp"
#include "edit/doc.hpp"
#include "edit/env.hpp"
#include "host/paths.hpp"
#include "host/text.hpp"
#include "log.hpp"
#include "status/readers.hpp"

namespace deza_vezi::edit::acp {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::toml::ItemKind;
using reda_vovu_zira::toml::Value;
namespace catalog = reda_vovu_zira::acp::catalog;
namespace types = reda_vovu_zira::acp::types;

constexpr std::string_view kArray = "acp_agents";
// Only used in the error text for a refused --clear; it has to name the same five keys that
// clearable accepts.
constexpr std::string_view kClearable = "args, env, cwd, parallelism, auth_profile_id";

auto edit_acp_log() { return reda_vovu_zira::log::get("deza_vezi::edit::acp"); }

bool clearable(std::string_view key) {
  return key == "args" || key == "env" || key == "cwd" || key == "parallelism" || key == "auth_profile_id";
}

// Pads `text` with blanks to `width` characters (UTF-8 code points); never cuts.
std::string pad(std::string_view text, std::size_t width) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each code point counts
  // once: "é" is two bytes but one character, so pad("é", 3) adds two blanks. Text already at or
  // past the width comes back unchanged, which pushes the later columns right.
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  // Single blanks, no quoting, so an argument that contains a blank reads as two; an empty list
  // gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out;
}

// 25 blanks line the note up under the state column of acp_line: "[on ] " is 6 characters, the id
// is padded to 18, then one separator blank, so 6 + 18 + 1 = 25.
std::string note_line(std::string_view note) { return fmt::format("{}└ {}\n", std::string(25, ' '), note); }

// The string values of an `args` array; none for a missing key or another type.
std::vector<std::string> string_items(const Value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  // Non-string items are dropped, so the changed-or-not comparison in set_args sees only the old
  // array's strings.
  for (const Value& item : v->items())
    if (auto s = item.as_string()) out.emplace_back(*s);
  return out;
}

std::map<std::string, std::string> env_of(const Value* v) {
  std::map<std::string, std::string> out;
  if (!v || !v->is_table()) return out;
  // A map, so two env tables with the same pairs in a different order compare equal; for a
  // repeated key the later entry wins.
  for (auto& [k, val] : env_map(*v)) out.insert_or_assign(k, val);
  return out;
}

Value string_array(const std::vector<std::string>& items) {
  Value a = Value::array();
  for (const std::string& s : items) a.push_back(Value(s));
  return a;
}

// Replaces `args` with `items`; whether the list changed.
Result<bool> set_args(toml::Document& doc, const toml::Path& table, const std::vector<std::string>& items) {
  // Read before the write, because after doc.set the old list is gone.
  std::vector<std::string> before = string_items(doc.get(table, "args"));
  DV_TRY(doc.set(table, "args", string_array(items)));
  return before != items;
}

// The table at `path` as the node reads an agent entry.
Result<Record> read_back(const toml::Document& doc, const toml::Path& path) {
  // Turning the table back into a record through the node's own reader means an edit that leaves
  // an entry the node could not load fails here with kInvalidEntry, before anything is saved.
  const Value* table = doc.get(path);
  if (!table) return fail(std::string(types::kInvalidEntry));
  auto record = types::read_entry(*table);
  if (!record) return fail(std::string(types::kInvalidEntry));
  return std::move(record).value();
}

bool enabled_in(const toml::Document& doc, const toml::Path& path) {
  const Value* v = doc.get(path, "enabled");
  // A missing or non-boolean `enabled` counts as off.
  return v && v->as_bool().value_or(false);
}

std::optional<std::string> string_at(const toml::Document& doc, const toml::Path& path, std::string_view key) {
  const Value* v = doc.get(path, key);
  if (!v) return std::nullopt;
  // A key holding another type gives none, just like a missing key.
  if (auto s = v->as_string()) return std::string(*s);
  return std::nullopt;
}

}  // namespace

toml::Value agent_table(const Record& record) {
  Value t = types::write_entry(record);
  return t;
}

Result<toml::Path> acp_table(const toml::Document& doc, std::string_view id) {
  if (doc.item_kind({}, kArray) != ItemKind::array_of_tables) return fail("no ACP agents configured");
  // Takes the first table whose `id` matches, and requires an array of tables, so an inline
  // `acp_agents` array is reported as no agents at all.
  auto index = doc.find_table({}, kArray, "id", id);
  if (!index) return fail("no ACP agent with id '{}' (see `deza-vezi acp list`)", id);
  return toml::entry(std::string(kArray), *index);
}

Result<bool> set_str(toml::Document& doc, const toml::Path& table, std::string_view key, std::string_view text) {
  const Value* old = doc.get(table, key);
  // Only a string equal to `text` counts as unchanged; a missing key or a value of another type
  // counts as a change. The value is written either way.
  const bool same = old && old->as_string() && *old->as_string() == text;
  DV_TRY(doc.set(table, key, Value(text)));
  return !same;
}

std::vector<std::pair<std::string, std::string>> env_map(const toml::Value& table) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!table.is_table()) return out;
  // Non-string members are skipped, not rejected.
  for (const auto& m : table.members())
    if (auto s = m.value.as_string()) out.emplace_back(m.key, std::string(*s));
  return out;
}

Status validate_profile(const toml::Document& doc, const Record& record) {
  // Records without a profile skip the config-directory lookup entirely. Otherwise the profiles
  // are read from this same document, so a profile added in the same edit is already visible.
  if (!record.auth_profile_id) return {};
  DV_TRY_ASSIGN(auto profiles, acp_profiles::read(doc));
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  DV_TRY(reda_vovu_zira::acp::profile::resolve(record, profiles, reda_vovu_zira::host::Paths(dir)));
  return {};
}

Status apply_add(toml::Document& doc, const Record& record) {
  DV_TRY(validate_profile(doc, record));
  ItemKind kind = doc.item_kind({}, kArray);
  // An absent key is accepted: append_table then creates the array with this first table.
  if (kind != ItemKind::absent && kind != ItemKind::array_of_tables)
    return fail("`acp_agents` is not an array of tables");
  // A duplicate id is refused, because acp_table and the other lookups only ever reach the first
  // table with an id.
  if (doc.find_table({}, kArray, "id", record.id)) return fail("an ACP agent with id '{}' already exists", record.id);
  return doc.append_table({}, kArray, agent_table(record));
}

Result<Pending> acp_add(Record record) {
  DV_TRY_ASSIGN(auto made, Pending::create(
                               [record = std::move(record)](doc::Doc& d) -> Result<bool> {
                                 DV_TRY(apply_add(d.doc, record));
                                 return true;
                               },
                               [](bool) { return true; }));
  return std::move(made.first);
}

Status acp_remove(std::string_view id) {
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  if (d.doc.item_kind({}, kArray) != ItemKind::array_of_tables) return fail("no ACP agents configured");
  auto index = d.doc.find_table({}, kArray, "id", id);
  if (!index) return fail("no ACP agent with id '{}'", id);
  DV_TRY(d.doc.remove_table({}, kArray, *index));
  return std::move(d).save();
}

Result<bool> acp_uninstall(std::string_view id) {
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  // Unlike acp_remove, a missing array or id is a plain false with nothing saved; load, remove and
  // save failures still come back as errors.
  if (d.doc.item_kind({}, kArray) != ItemKind::array_of_tables) return false;
  auto index = d.doc.find_table({}, kArray, "id", id);
  if (!index) return false;
  DV_TRY(d.doc.remove_table({}, kArray, *index));
  DV_TRY(std::move(d).save());
  return true;
}

Status acp_set_enabled(std::string_view id, bool enabled) {
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc());
  DV_TRY_ASSIGN(toml::Path path, acp_table(d.doc, id));
  // Written even when the value is already `enabled`, so the file is saved every time.
  DV_TRY(d.doc.set(path, "enabled", Value(enabled)));
  return std::move(d).save();
}

std::vector<Record> acp_configured() {
  auto cfg = config::load();
  if (!cfg.ok()) {
    // The caller gets an empty list both for no agents and for an unreadable file; only the log
    // tells them apart.
    edit_acp_log()->warn("acp: couldn't read the configured agents ({})", cfg.error());
    return {};
  }
  return std::move(cfg->acp_agents);
}

std::string acp_line(const Record& r, std::string_view state) {
  std::string line = "[";
  // "on " carries a trailing blank so that "[on ] " and "[off] " both take six characters and the
  // columns line up.
  line += r.enabled ? "on " : "off";
  line += "] ";
  line += pad(r.id, 18);
  line += ' ';
  line += pad(state, 12);
  line += ' ';
  line += pad(r.permission.value_or("deny"), 7);
  line += ' ';
  // An unset parallelism still fills its 7 columns with blanks, keeping the command column
  // aligned.
  line += pad(r.parallelism ? fmt::format("par {}", *r.parallelism) : std::string(), 7);
  line += ' ';
  line += r.command;
  line += ' ';
  line += joined(r.args);
  if (r.auth_profile_id) line += " profile=" + *r.auth_profile_id;
  return line;
}

Status acp_list() {
  DV_TRY_ASSIGN(config::Config cfg, config::load());
  if (cfg.acp_agents.empty()) {
    fmt::print("no ACP agents configured (add one with `deza-vezi acp add`)\n");
    return {};
  }
  auto live = status::live_acp_agents();
  // Without a live node, `state` below stays empty for every row.
  if (!live) fmt::print("(no node running — states unknown; start one with `deza-vezi run`)\n");

  std::vector<std::optional<catalog::pin::Pin>> pins;
  bool any_pin = false;
  // Pins are worked out first so that the registry is fetched only when at least one agent pins an
  // adapter. The fetch can still yield none, and then signal() gets a null registry.
  for (const Record& r : cfg.acp_agents) {
    pins.push_back(catalog::pin::pin_of(r.args));
    any_pin = any_pin || pins.back().has_value();
  }
  std::optional<std::vector<reda_vovu_zira::acp::registry::Agent>> registry;
  if (any_pin) registry = reda_vovu_zira::acp::registry::fetch_or_none();

  // Lets visible_if know whether the output is a terminal before it shows the agent's error text.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::string out;
  for (std::size_t i = 0; i < cfg.acp_agents.size(); ++i) {
    const Record& r = cfg.acp_agents[i];
    const status::AcpAgentLive* entry = nullptr;
    if (live)
      for (const auto& l : *live)
        if (l.id == r.id) {
          entry = &l;
          break;
        }
    const std::string_view reported = entry ? status::agent_state(entry->running, entry->error) : "";
    std::string_view state;
    // States appear only when a node answers and the agent is enabled. An enabled agent missing
    // from the live list shows "not started"; a disabled one shows an empty state.
    if (live && r.enabled) state = entry ? reported : "not started";
    out += acp_line(r, state);
    out += '\n';
    // The node's error text comes from the agent: shown, never acted on. A
    // launch in progress has none; its row's text is the state itself.
    if (entry && entry->error && reported != "starting")
      out += note_line(reda_vovu_zira::host::visible_if(terminal, *entry->error));
    // An obsolete pin gets the minimum-version note; any other signal is a newer registry version;
    // no signal gives no note.
    if (const auto& pin = pins[i]) {
      auto signal = pin->signal(registry ? &*registry : nullptr);
      const std::string hint = fmt::format("`deza-vezi acp update {}` moves it", r.id);
      if (signal && signal->kind == catalog::pin::PinSignal::Kind::obsolete)
        out += note_line(fmt::format("{} is obsolete: this adapter needs {} or later — {}", pin->version,
                                     signal->version, hint));
      else if (signal)
        out += note_line(fmt::format("{} → {} in the ACP registry — {}", pin->version, signal->version, hint));
    }
  }
  // The rows are built into one string and printed in a single call.
  fmt::print("{}", out);
  return {};
}

Result<bool> apply_acp_edits(toml::Document& doc, std::string_view id, const AcpEdits& e) {
  // `name` counts toward "something to do" here but, further down, not toward the returned change
  // flag.
  const bool any = e.name || e.command || e.args || e.env || e.cwd || e.auth_profile_id || e.permission ||
                   e.parallelism || !e.clear.empty();
  if (!any)
    return fail(
        "nothing to change — pass at least one of --name, --command, --arg, --env, --cwd, --allow-tools / "
        "--deny-tools / --ask-tools, --parallelism, or --clear");
  // Every check on the flags runs before the document is touched, so a bad permission, parallelism
  // or --clear key fails without a lookup. For example, `--arg x --clear args` stops at the
  // both-set-and-cleared check below.
  if (e.permission) DV_TRY(reda_vovu_zira::acp::client::Permission::parse(*e.permission));
  if (e.parallelism) DV_TRY(types::parse_parallelism(*e.parallelism));
  for (const std::string& key : e.clear) {
    if (!clearable(key)) return fail("cannot clear '{}' — only {} have a default to fall back to", key, kClearable);
    const bool given = (key == "args" && e.args) || (key == "env" && e.env) || (key == "cwd" && e.cwd) ||
                       (key == "parallelism" && e.parallelism) || (key == "auth_profile_id" && e.auth_profile_id);
    if (given) return fail("'{}' is both set and cleared — pick one", key);
  }
  DV_TRY_ASSIGN(toml::Path path, acp_table(doc, id));

  const std::optional<std::string> profile_now = string_at(doc, path, "auth_profile_id");
  bool clears_profile = false;
  for (const std::string& key : e.clear) clears_profile = clears_profile || key == "auth_profile_id";
  // A new id counts as a change when it differs from the stored one, and also when none is stored
  // yet. Clearing counts only when a profile is present. Re-giving the current id skips both busy
  // checks.
  const bool profile_changes =
      (e.auth_profile_id && profile_now != *e.auth_profile_id) || (clears_profile && profile_now.has_value());
  if (profile_changes) {
    if (const Value* on = doc.get(path, "enabled"); on && on->as_bool() == true)
      return fail("auth_profile_busy: disable the agent before changing its profile");
    if (status::live_pid()) {
      auto live = status::live_acp_agents();
      // When a node runs but its agent list cannot be read, the agent is assumed to be listed, so
      // the profile change is refused rather than risked.
      bool listed = !live;
      if (live)
        for (const auto& l : *live) listed = listed || l.id == id;
      if (listed) return fail("auth_profile_busy: wait for the agent and its sessions to stop");
    }
  }

  bool changed = false;
  // A new name is written but leaves `changed` alone, because the flag tracks launch settings
  // only.
  if (e.name) DV_TRY(doc.set(path, "name", Value(*e.name)));
  if (e.command) {
    DV_TRY_ASSIGN(bool c, set_str(doc, path, "command", *e.command));
    changed = changed || c;
  }
  if (e.args) {
    DV_TRY_ASSIGN(bool c, set_args(doc, path, *e.args));
    changed = changed || c;
  }
  if (e.env) {
    auto before = env_of(doc.get(path, "env"));
    DV_TRY_ASSIGN(Value table, env_table(*e.env));
    DV_TRY(doc.set(path, "env", table));
    // The comparison runs on the parsed pairs before and after, so writing the same pairs again in
    // another order or layout reports no change.
    changed = changed || before != env_of(doc.get(path, "env"));
  }
  if (e.auth_profile_id) {
    DV_TRY_ASSIGN(bool c, set_str(doc, path, "auth_profile_id", *e.auth_profile_id));
    changed = changed || c;
  }
  if (e.cwd) {
    DV_TRY_ASSIGN(bool c, set_str(doc, path, "cwd", *e.cwd));
    changed = changed || c;
  }
  if (e.permission) {
    DV_TRY_ASSIGN(bool c, set_str(doc, path, "permission", *e.permission));
    changed = changed || c;
  }
  if (e.parallelism) {
    DV_TRY_ASSIGN(bool c, set_parallelism(doc, path, e.parallelism));
    changed = changed || c;
  }
  for (const std::string& key : e.clear) {
    DV_TRY_ASSIGN(bool removed, doc.remove(path, key));
    changed = changed || removed;
  }
  // Checks the whole edited table, so a profile id given here that does not resolve, or a clear
  // that leaves an unreadable entry, fails the edit.
  DV_TRY_ASSIGN(Record edited, read_back(doc, path));
  DV_TRY(validate_profile(doc, edited));
  return changed;
}

Result<std::pair<Pending, bool>> acp_edit(std::string id, AcpEdits edits) {
  return Pending::create(
      [id = std::move(id), edits = std::move(edits)](doc::Doc& d) { return apply_acp_edits(d.doc, id, edits); },
      [](bool) { return true; });
}

Result<bool> replace_process(toml::Document& doc, const toml::Path& table, const Record& record) {
  // Both fields are written before they are combined, so `args` is replaced even when `command`
  // already changed.
  DV_TRY_ASSIGN(bool command, set_str(doc, table, "command", record.command));
  DV_TRY_ASSIGN(bool args, set_args(doc, table, record.args));
  return command || args;
}

Result<bool> set_parallelism(toml::Document& doc, const toml::Path& table, std::optional<std::uint32_t> value) {
  // With no value given, nothing is written and nothing counts as changed.
  if (!value) return false;
  const Value* old = doc.get(table, "parallelism");
  // The stored integer is compared as int64, so an old value of the same number counts as
  // unchanged.
  const bool same = old && old->as_integer() == static_cast<std::int64_t>(*value);
  DV_TRY(doc.set(table, "parallelism", Value(*value)));
  return !same;
}

Result<Installed> apply_install(toml::Document& doc, const Record& record, bool replace) {
  DV_TRY(validate_profile(doc, record));
  ItemKind kind = doc.item_kind({}, kArray);
  if (kind != ItemKind::absent && kind != ItemKind::array_of_tables)
    return fail("`acp_agents` is not an array of tables");
  auto index = doc.find_table({}, kArray, "id", record.id);
  if (!index) {
    DV_TRY(doc.append_table({}, kArray, agent_table(record)));
    return Installed::added;
  }
  const toml::Path path = toml::entry(std::string(kArray), *index);
  // Only a record that carries a profile can conflict; the table's profile must match it exactly,
  // and a table with none counts as different. A record without a profile leaves the stored one
  // alone.
  if (record.auth_profile_id && string_at(doc, path, "auth_profile_id") != record.auth_profile_id)
    return fail("auth_profile_conflict: use acp edit on the stopped instance to change its profile");
  const bool off = !enabled_in(doc, path);

  // Changes are made on a copy, so that an install that changes nothing
  // leaves the document (and so the file) as it was.
  toml::Document edited = doc;
  bool changes = false;
  if (replace) {
    DV_TRY_ASSIGN(bool moved, replace_process(edited, path, record));
    changes = moved;
  }
  DV_TRY_ASSIGN(bool par, set_parallelism(edited, path, record.parallelism));
  changes = changes || par;
  if (record.enabled) {
    // For example, an agent that is already on, installed again without --force and with the same
    // parallelism, returns already_on and leaves `doc` untouched.
    if (!changes && !off) return Installed::already_on;
    // An off agent with nothing else changed is switched on and reported as Installed::enabled.
    if (off) DV_TRY(edited.set(path, "enabled", Value(true)));
  } else if (!changes) {
    // A record that is not enabled and changes nothing also reports already_on, whatever the
    // stored switch says.
    return Installed::already_on;
  }
  DV_TRY_ASSIGN(Record back, read_back(edited, path));
  DV_TRY(validate_profile(edited, back));
  // The copy is committed only after the read-back and the profile check both pass.
  doc = std::move(edited);
  return changes ? Installed::updated : Installed::enabled;
}

Result<InstallEntry> acp_install_entry(Record record, bool replace) {
  // Copied before the record is moved into the closure, because switch_of needs the id afterwards.
  std::string id = record.id;
  DV_TRY_ASSIGN(auto made, Pending::create(
                               [record = std::move(record), replace](doc::Doc& d) {
                                 return apply_install(d.doc, record, replace);
                               },
                               [](Installed i) { return i != Installed::already_on; }));
  const bool on = made.first.switch_of(id);
  return InstallEntry{std::move(made.first), on, made.second};
}

Result<catalog::pin::Repin> acp_repin(const Record& record, const catalog::Lookup& lookup) {
  // A recognised pin is moved on through `lookup`. The failures below only say why nothing can
  // move: an id outside the catalog, a manually installed CLI, or arguments that do not pin the
  // catalog's package.
  if (auto pin = catalog::pin::pin_of(record.args)) return std::move(*pin).repin(lookup);
  const std::string line = fmt::format("{} {}", record.command, joined(record.args));
  const catalog::Entry* entry = catalog::get(record.id);
  if (!entry)
    return fail("'{}' pins no package this build's catalog carries (it runs `{}`) — `deza-vezi acp edit {} --arg …` "
                "changes it by hand",
                record.id, line, record.id);
  if (entry->kind == catalog::InstallKind::manual)
    return fail(
        "'{}' runs `{}`, a CLI installed on this machine — nothing to re-pin here; update it with its own installer ({})",
        record.id, line, entry->docs);
  return fail("'{}' does not pin `{}` (it runs `{}`) — `deza-vezi acp install {} --force` moves it onto the catalog's "
              "current adapter",
              record.id, entry->package, line, record.id);
}

std::string pin_warning(std::string_view id, std::string_view command, const std::vector<std::string>& args) {
  // stem() drops the directory and extension, so "/usr/bin/npx" and "npx.cmd" both give "npx".
  const std::string runner = std::filesystem::path(std::string(command)).stem().string();
  const bool runs_packages =
      runner == "npx" || runner == "uvx" || runner == "bunx" || runner == "pnpx" || runner == "pipx";
  if (runs_packages && !args.empty()) {
    // Only the first argument that is not a flag is examined: for "npx -y pkg", "-y" is skipped
    // and "pkg", having no '@', gets the note. An empty argument ends the scan.
    for (const std::string& a : args) {
      if (a.empty()) break;
      if (a.front() == '-') continue;
      if (a.find('@', 1) == std::string::npos)
        return fmt::format(
            "note: '{}' has no version — a restart may pull a newer adapter.\nPin it (e.g. {}@1.2.3) to keep this "
            "node on a known one.",
            a, a);
      break;
    }
  }
  // Reached only when the runner check gave no note, so at most one of the two notes is returned.
  if (auto pin = catalog::pin::pin_of(args))
    if (auto minimum = pin->obsolete())
      return fmt::format("note: {}@{} is obsolete: this adapter needs {} or later — `deza-vezi acp update {}` moves it",
                         pin->package, pin->version, *minimum, id);
  return {};
}

void warn_about_pin(std::string_view id, std::string_view command, const std::vector<std::string>& args) {
  std::string note = pin_warning(id, command, args);
  if (!note.empty()) fmt::print("{}\n", note);
}

}  // namespace deza_vezi::edit::acp
