/*
 * Reads one agent table from a TOML value into an AcpAgentConfig, writes a config back as a TOML
 * table, and checks that the written table reads back to the same config. read_entry walks the
 * members once, dispatching on each key, and checks the required keys only after the loop.
 * write_entry emits optional keys only when they are set. checked_entry joins the two in a round
 * trip, counting an absent permission as "deny" because the writer fills that in.
 */
#include "acp/agent_entry.hpp"

#include <fmt/format.h>

#include <limits>

#include "mcp/read.hpp"

namespace reda_vovu_zira::acp::types {

namespace {

// Accepts only integers from 0 to 4294967295. For example, -1 or 4294967296 gives "invalid value:
// integer `-1`, expected u32" at the value's span, and a non-integer gives the reader's wrong-type
// error naming "u32".
Result<std::uint32_t> read_u32(const mcp::read::TomlReader& r, const toml::Value& v) {
  if (!v.is_integer()) return r.wrong_type(v, "u32");
  const std::int64_t i = *v.as_integer();
  // The negative test runs first, so the unsigned cast never sees a negative value.
  if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<std::uint32_t>::max())
    return r.at(v.span(), fmt::format("invalid value: integer `{}`, expected u32", i));
  return static_cast<std::uint32_t>(i);
}

}  // namespace

Result<AcpAgentConfig> read_entry(const toml::Value& value, const Report& report) {
  mcp::read::TomlReader r(report);
  if (!value.is_table()) return r.wrong_type(value, "struct AcpAgentConfig");
  AcpAgentConfig out;
  // Only the four required keys are tracked; optional fields keep their defaults when absent. A
  // repeated key is read again, so its last value wins.
  bool have_id = false, have_name = false, have_command = false, have_enabled = false;
  for (const toml::Member& m : value.members()) {
    const toml::Value& v = m.value;
    if (m.key == "id") {
      DV_TRY_ASSIGN(out.id, r.text(v));
      have_id = true;
    } else if (m.key == "name") {
      DV_TRY_ASSIGN(out.name, r.text(v));
      have_name = true;
    } else if (m.key == "command") {
      DV_TRY_ASSIGN(out.command, r.text(v));
      have_command = true;
    } else if (m.key == "args") {
      DV_TRY_ASSIGN(out.args, r.texts(v));
    } else if (m.key == "env") {
      DV_TRY_ASSIGN(out.env, r.text_map(v));
    } else if (m.key == "auth_profile_id") {
      DV_TRY_ASSIGN(auto s, r.text(v));
      out.auth_profile_id = std::move(s);
    } else if (m.key == "cwd") {
      DV_TRY_ASSIGN(auto s, r.text(v));
      out.cwd = std::move(s);
    } else if (m.key == "permission") {
      DV_TRY_ASSIGN(auto s, r.text(v));
      out.permission = std::move(s);
    } else if (m.key == "parallelism") {
      DV_TRY_ASSIGN(auto n, read_u32(r, v));
      out.parallelism = n;
    } else if (m.key == "timeouts") {
      // The timeouts table is parsed by deadlines::from_toml, and its error text is placed at the
      // span of the `timeouts` value.
      auto t = deadlines::from_toml(v);
      if (!t) return r.at(v.span(), t.error());
      out.timeouts = *t;
    } else if (m.key == "enabled") {
      DV_TRY_ASSIGN(out.enabled, r.flag(v));
      have_enabled = true;
    }
  }
  // The fixed order decides which missing key is reported when several are absent. The error
  // points at the whole table's span.
  for (auto [have, key] : {std::pair{have_id, "id"}, std::pair{have_name, "name"}, std::pair{have_command, "command"},
                           std::pair{have_enabled, "enabled"}}) {
    if (!have) return r.at(value.span(), fmt::format("missing field `{}`", key));
  }
  return out;
}

toml::Value write_entry(const AcpAgentConfig& c) {
  toml::Value t = toml::Value::table();
  t.set("id", toml::Value(c.id));
  t.set("name", toml::Value(c.name));
  t.set("command", toml::Value(c.command));
  toml::Value args = toml::Value::array();
  for (const std::string& a : c.args) args.push_back(toml::Value(a));
  t.set("args", std::move(args));
  if (!c.env.empty()) {
    toml::Value env = toml::Value::table();
    for (const auto& [k, v] : c.env) env.set(k, toml::Value(v));
    t.set("env", std::move(env));
  }
  if (c.cwd) t.set("cwd", toml::Value(*c.cwd));
  if (c.auth_profile_id) t.set("auth_profile_id", toml::Value(*c.auth_profile_id));
  // An absent permission is written as "deny", so reading the table back yields a set permission
  // rather than none.
  t.set("permission", toml::Value(c.permission.value_or("deny")));
  if (c.parallelism) t.set("parallelism", toml::Value(*c.parallelism));
  // Timeouts are compared with a default-constructed value. When any one differs, all four keys
  // are written in kTimeoutKeys order.
  if (c.timeouts != deadlines::Timeouts{}) {
    toml::Value tt = toml::Value::table();
    tt.set(std::string(deadlines::kTimeoutKeys[0]), toml::Value(c.timeouts.write_timeout_secs));
    tt.set(std::string(deadlines::kTimeoutKeys[1]), toml::Value(c.timeouts.idle_timeout_secs));
    tt.set(std::string(deadlines::kTimeoutKeys[2]), toml::Value(c.timeouts.hard_timeout_secs));
    tt.set(std::string(deadlines::kTimeoutKeys[3]), toml::Value(c.timeouts.cancel_grace_secs));
    t.set("timeouts", std::move(tt));
  }
  t.set("enabled", toml::Value(c.enabled));
  return t;
}

Result<toml::Value> checked_entry(const AcpAgentConfig& config) {
  toml::Value t = write_entry(config);
  // Reads back with the default Report. Any read error is replaced by kInvalidEntry, so the
  // detailed message is lost.
  auto back = read_entry(t);
  if (!back) return fail(std::string(kInvalidEntry));
  // The written form stores "deny" for an absent policy; everything else
  // must come back as it was.
  AcpAgentConfig expected = config;
  if (!expected.permission) expected.permission = "deny";
  if (!(*back == expected)) return fail(std::string(kInvalidEntry));
  return t;
}

}  // namespace reda_vovu_zira::acp::types
