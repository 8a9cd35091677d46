// The `acp_agents` entry as a file format: what reads (defaults, unknown
// keys), what fails (missing keys, wrong types), the written form and its
// read-back check, the parallelism check, install outcomes, and the status
// of a switched-off agent.
#include "acp/agent_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toml/document.hpp"
#include "host/text.hpp"
#include "toml/write.hpp"

namespace {
namespace agent_entry_test {

namespace types = reda_vovu_zira::acp::types;
namespace toml = reda_vovu_zira::toml;
using reda_vovu_zira::Result;

// Reads the first [[acp_agents]] table of `text`; errors quote the line.
Result<types::AcpAgentConfig> read(const std::string& text) {
  // A document that fails to parse never reaches read_entry; its error is prefixed "parse:"
  // instead of carrying the quoted-line report.
  auto doc = toml::Document::parse(text);
  if (!doc) return reda_vovu_zira::fail("parse: {}", doc.error());
  // An absent `acp_agents` key and an empty array both yield "no entry", so only the first table
  // is ever read.
  const toml::Value* agents = doc->root().find("acp_agents");
  if (!agents || agents->items().empty()) return reda_vovu_zira::fail("no entry");
  // The lambda captures this reference so each field error can quote its source span; `d` must
  // stay alive for the whole read_entry call.
  const toml::Document& d = *doc;
  return types::read_entry(agents->items()[0], [&d](toml::Span span, std::string_view message) {
    return reda_vovu_zira::Error{d.report(span, message)};
  });
}

// The last line of a quoted report: the message itself.
std::string message(const std::string& report) {
  // The search starts one character before the end, so a newline in the last position is never the
  // split point. A report with no earlier newline comes back whole.
  auto nl = report.rfind('\n', report.size() - 2);
  return nl == std::string::npos ? report : report.substr(nl + 1);
}

// The smallest accepted entry: exactly the four keys the missing-field cases below show to be
// required.
constexpr const char* kMinimal = "[[acp_agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"npx\"\nenabled = true\n";

TEST(AcpAgentEntry, MinimalEntryTakesEveryDefault) {
  auto c = read(kMinimal);
  ASSERT_TRUE(c.ok()) << c.error();
  types::AcpAgentConfig want;
  want.id = "a";
  want.name = "A";
  want.command = "npx";
  want.enabled = true;
  // Comparing against a default record that has only the four required fields set shows that every
  // other field took its default.
  EXPECT_EQ(*c, want);
  EXPECT_TRUE(c->args.empty() && c->env.empty());
  EXPECT_FALSE(c->auth_profile_id || c->cwd || c->permission || c->parallelism);
  // The defaults equal a value-initialized Timeouts, so later expectations such as 30 for writes
  // and 900 for idle come from that type.
  EXPECT_EQ(c->timeouts, reda_vovu_zira::acp::deadlines::Timeouts{});
}

// The `colour` and `future` keys are unknown; the read still succeeds and simply drops them.
TEST(AcpAgentEntry, FullEntryReadsEveryKeyAndIgnoresUnknownOnes) {
  auto c = read(R"([[acp_agents]]
id = "claude"
name = "Claude Code"
command = "npx"
args = ["-y", "@agentclientprotocol/claude-agent-acp@0.5.1"]
env = { HOME = "/h", "A B" = "x" }
auth_profile_id = "work"
cwd = "/src"
permission = "  Whatever  "
parallelism = 40
timeouts = { idle_timeout_secs = 60 }
enabled = false
colour = { any = ["thing", 1] }
future = 12
)");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->args, (std::vector<std::string>{"-y", "@agentclientprotocol/claude-agent-acp@0.5.1"}));
  // The map orders by key, so "A B" precedes "HOME", and the quoted key keeps its space.
  EXPECT_EQ(c->env, (std::map<std::string, std::string>{{"A B", "x"}, {"HOME", "/h"}}));
  EXPECT_EQ(c->auth_profile_id, "work");
  EXPECT_EQ(c->cwd, "/src");
  EXPECT_EQ(c->permission, "  Whatever  ");  // kept as written: checked at launch
  EXPECT_EQ(c->parallelism, 40u);           // read; the launch refuses it
  // A partial timeouts table overrides only the keys it names.
  EXPECT_EQ(c->timeouts.idle_timeout_secs, 60u);
  // The write timeout was not given, so it keeps the default of 30.
  EXPECT_EQ(c->timeouts.write_timeout_secs, 30u);
  EXPECT_FALSE(c->enabled);
}

// Each body breaks one key, and only the report's final line is compared. The location prefix
// varies with the line, so it is checked separately.
TEST(AcpAgentEntry, MissingKeysAndWrongTypesNameTheKey) {
  struct Case {
    std::string body;
    std::string error;  // the report's last line
  };
  const std::vector<Case> cases = {
      {"name = \"A\"\ncommand = \"x\"\nenabled = true\n", "missing field `id`"},
      {"id = \"a\"\ncommand = \"x\"\nenabled = true\n", "missing field `name`"},
      {"id = \"a\"\nname = \"A\"\nenabled = true\n", "missing field `command`"},
      {"id = \"a\"\nname = \"A\"\ncommand = \"x\"\n", "missing field `enabled`"},
      {"id = 1\nname = \"A\"\ncommand = \"x\"\nenabled = true\n", "invalid type: integer `1`, expected a string"},
      {"id = \"a\"\nname = \"A\"\ncommand = \"x\"\nenabled = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"id = \"a\"\nname = \"A\"\ncommand = \"x\"\nargs = \"-y\"\nenabled = true\n",
       "invalid type: string \"-y\", expected a sequence"},
      {"id = \"a\"\nname = \"A\"\ncommand = \"x\"\nargs = [\"-y\", 2]\nenabled = true\n",
       "invalid type: integer `2`, expected a string"},
      {"id = \"a\"\nname = \"A\"\ncommand = \"x\"\nenv = { K = 1 }\nenabled = true\n",
       "invalid type: integer `1`, expected a string"},
      {"id = \"a\"\nname = \"A\"\ncommand = \"x\"\nparallelism = -1\nenabled = true\n",
       "invalid value: integer `-1`, expected u32"},
      {"id = \"a\"\nname = \"A\"\ncommand = \"x\"\nparallelism = 4294967296\nenabled = true\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"id = \"a\"\nname = \"A\"\ncommand = \"x\"\nparallelism = \"2\"\nenabled = true\n",
       "invalid type: string \"2\", expected u32"},
      {"id = \"a\"\nname = \"A\"\ncommand = \"x\"\npermission = true\nenabled = true\n",
       "invalid type: boolean `true`, expected a string"},
      {"id = \"a\"\nname = \"A\"\ncommand = \"x\"\ntimeouts = \"long\"\nenabled = true\n",
       "timeouts must be a table or an array of up to 4 integers"},
  };
  // The header is prepended here, so each body's keys belong to the first and only table.
  for (const auto& c : cases) {
    auto r = read("[[acp_agents]]\n" + c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(message(r.error()), c.error) << r.error();
    // Every field error goes through the document's report, which gives the "TOML parse error at
    // line" prefix that message() strips.
    EXPECT_TRUE(r.error().starts_with("TOML parse error at line")) << r.error();
  }
}

// Reading accepts any u32; the 1..32 range is enforced only by parse_parallelism, which the launch
// uses.
TEST(AcpAgentEntry, ParallelismZeroAndFortyReadButTheCheckRefusesThem) {
  for (std::uint32_t n : {0u, 40u}) {
    auto c = read(std::string(kMinimal) + "parallelism = " + std::to_string(n) + "\n");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->parallelism, n);
    auto p = types::parse_parallelism(n);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "parallelism must be between 1 and 32, got " + std::to_string(n));
  }
  // Both bounds are inclusive: 1 and 32 pass, and 33 fails like 0 and 40.
  EXPECT_EQ(*types::parse_parallelism(1), 1u);
  EXPECT_EQ(*types::parse_parallelism(32), 32u);
  EXPECT_FALSE(types::parse_parallelism(33).ok());
}

// The writer emits `args` even when it is empty, and `permission` defaults to "deny". The optional
// keys appear only when set.
TEST(AcpAgentEntry, WrittenFormKeepsItsKeyOrderAndOmissions) {
  types::AcpAgentConfig c;
  c.id = "a";
  c.name = "A \"quoted\"";
  c.command = "npx";
  c.enabled = true;
  // Minimal: args always, permission "deny" when none, no optional keys.
  EXPECT_EQ(toml::lines_text(types::write_entry(c)),
            "id = \"a\"\nname = \"A \\\"quoted\\\"\"\ncommand = \"npx\"\nargs = []\npermission = \"deny\"\n"
            "enabled = true\n");

  // This second record sets every optional field, so the full key order and the env sorting can be
  // checked.
  c.args = {"-y", "pkg@1.2.3"};
  c.env = {{"Z", "1"}, {"A", "2"}};
  c.auth_profile_id = "work";
  c.cwd = "/w";
  c.permission = "ask";
  c.parallelism = 4;
  c.timeouts.hard_timeout_secs = 600;
  c.enabled = false;
  // env is written sorted (A before Z) and cwd precedes auth_profile_id. timeouts is always
  // written in full, so the defaults 30, 900 and 10 surround the one set value of 600.
  EXPECT_EQ(toml::lines_text(types::write_entry(c)),
            "id = \"a\"\nname = \"A \\\"quoted\\\"\"\ncommand = \"npx\"\nargs = [\"-y\", \"pkg@1.2.3\"]\n"
            "env = { A = \"2\", Z = \"1\" }\ncwd = \"/w\"\nauth_profile_id = \"work\"\npermission = \"ask\"\n"
            "parallelism = 4\ntimeouts = { write_timeout_secs = 30, idle_timeout_secs = 900, "
            "hard_timeout_secs = 600, cancel_grace_secs = 10 }\nenabled = false\n");

  // Both forms read back to the record through a whole document.
  auto back = read("[[acp_agents]]\n" + toml::lines_text(types::write_entry(c)));
  // Reading back yields an equal record, even though the written permission and timeouts keys were
  // made explicit.
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
  // checked_entry accepts this record because its written form reads back unchanged.
  auto checked = types::checked_entry(c);
  ASSERT_TRUE(checked.ok()) << checked.error();
}

TEST(AcpAgentEntry, ReadBackCheckRefusesWhatCannotBeWritten) {
  types::AcpAgentConfig c;
  c.id = "a";
  c.name = "A";
  c.command = "x";
  c.timeouts.idle_timeout_secs = std::uint64_t{1} << 63;  // no TOML integer holds it
  auto r = types::checked_entry(c);
  ASSERT_FALSE(r.ok());
  // The refusal is a single generic message and does not name the failing field.
  EXPECT_EQ(r.error(), "invalid ACP agent configuration");
}

TEST(AcpAgentEntry, InstalledWritesBareStrings) {
  // to_json produces a JSON string, so the compact form keeps its quotes; json_text gives the same
  // word bare.
  EXPECT_EQ(reda_vovu_zira::json::compact(types::to_json(types::Installed::added)), "\"added\"");
  EXPECT_EQ(types::json_text(types::Installed::enabled), "enabled");
  EXPECT_EQ(types::json_text(types::Installed::already_on), "already_on");
  EXPECT_EQ(types::json_text(types::Installed::updated), "updated");
}

// No agent process is involved: every runtime field stays empty, and only configured values carry
// over.
TEST(AcpAgentEntry, SwitchedOffStatusComesFromTheRecordAlone) {
  types::AcpAgentConfig c;
  c.id = "a";
  c.name = "A";
  c.command = "npx";
  c.auth_profile_id = "p";
  c.cwd = "/w";
  c.parallelism = 3;
  auto s = types::AcpAgentStatus::switched_off(c);
  EXPECT_EQ(s.id, "a");
  EXPECT_EQ(s.name, "A");
  // With no permission configured, the status shows "deny", matching the written form's default.
  EXPECT_EQ(s.permission, "deny");
  EXPECT_FALSE(s.pin || s.pid || s.parallelism || s.generation || s.error || s.agent_info || s.runtime);
  EXPECT_TRUE(s.auth_methods.empty());
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.auth_profile_id, "p");
  EXPECT_EQ(s.cwd, "/w");

  // Status text is trimmed and lower-cased, and "reject" shows as deny. Unrecognised or empty text
  // shows as no policy rather than failing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> policies = {
      {" ALLOW ", "allow"}, {"reject", "deny"}, {"Ask", "ask"}, {"sometimes", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, shown] : policies) {
    c.permission = text;
    EXPECT_EQ(types::AcpAgentStatus::switched_off(c).permission, shown) << text;
  }

  // The pin comes from a versioned package argument; "@…@1.2.3" gives version "1.2.3", and the
  // same package without a version gives no pin.
  c.args = {"-y", "@agentclientprotocol/codex-acp@1.2.3"};
  auto pinned = types::AcpAgentStatus::switched_off(c);
  ASSERT_TRUE(pinned.pin);
  EXPECT_EQ(pinned.pin->version, "1.2.3");
  c.args = {"-y", "@agentclientprotocol/codex-acp"};
  EXPECT_FALSE(types::AcpAgentStatus::switched_off(c).pin);
}

TEST(AcpPermission, ParseTrimsAndLowerCases) {
  using reda_vovu_zira::acp::client::Permission;
  EXPECT_EQ(*Permission::parse("  Allow "), Permission::allow);
  EXPECT_EQ(*Permission::parse("REJECT"), Permission::deny);
  EXPECT_EQ(*Permission::parse("deny"), Permission::deny);
  EXPECT_EQ(*Permission::parse("\task\n"), Permission::ask);
  for (const char* bad : {"", "   ", "yes", " Maybe "}) {
    auto r = Permission::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The expected text is normalised the way parse normalises it: " Maybe " is trimmed and
    // lower-cased to "maybe".
    std::string t(reda_vovu_zira::host::trim_space(bad));
    for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r.error(), "unknown permission policy '" + t + "' (expected deny | allow | ask)");
  }
  // The policy type must occupy a single byte.
  static_assert(sizeof(Permission) == 1);
  EXPECT_EQ(Permission(Permission::ask).name(), "ask");
}

}  // namespace agent_entry_test
}  // namespace
