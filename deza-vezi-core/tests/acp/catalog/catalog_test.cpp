// The built-in catalog against a copy of its table, the command each row
// runs, installs pinned from the local test service's registries (or
// unpinned when they fail), and the cross-checks with the registry.
#include "acp/catalog/catalog.hpp"
#include "acp/catalog/pin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit/service.hpp"
#include "testkit/service_registry.hpp"

namespace acp_catalog_catalog_test {

namespace {
namespace acp_catalog_test {

namespace cat = reda_vovu_zira::acp::catalog;
namespace reg = reda_vovu_zira::acp::registry;
namespace pin = reda_vovu_zira::acp::catalog::pin;
using Json = reda_vovu_zira::json::Json;
using Strings = std::vector<std::string>;

// The expected fields of one catalog row, compared field by field against cat::Entry.
struct Row {
  const char* id;
  const char* install;
  const char* package;
  const char* name;
  Strings args;
  const char* registry_id;  // "" for none
};

// The catalog's rows as documented, copied in order.
const std::vector<Row> kRows = {
    {"claude", "npx", "@agentclientprotocol/claude-agent-acp", "Claude Code", {}, "claude-acp"},
    {"codex", "npx", "@agentclientprotocol/codex-acp", "Codex CLI", {}, "codex-acp"},
    {"qwen", "npx", "@qwen-code/qwen-code", "Qwen Code", {"--acp", "--experimental-skills"}, "qwen-code"},
    {"copilot", "npx", "@github/copilot", "GitHub Copilot", {"--acp"}, "github-copilot-cli"},
    {"auggie", "npx", "@augmentcode/auggie", "Auggie CLI", {"--acp"}, "auggie"},
    {"qoder", "npx", "@qoder-ai/qodercli", "Qoder CLI", {"--acp"}, "qoder"},
    {"opencode", "npx", "opencode-ai", "OpenCode", {"acp"}, "opencode"},
    {"openclaw", "npx", "openclaw", "OpenClaw", {"acp"}, ""},
    {"kimi", "manual", "kimi", "Kimi CLI", {"acp"}, "kimi"},
    {"kiro", "manual", "kiro-cli", "Kiro CLI", {"acp"}, ""},
    {"hermes", "manual", "hermes", "Hermes Agent", {"acp"}, ""},
    {"cline", "manual", "cline", "Cline", {"--acp"}, "cline"},
    {"kilo", "npx", "@kilocode/cli", "Kilo", {"acp"}, "kilo"},
    {"droid", "npx", "droid", "Factory Droid", {"exec", "--output-format", "acp-daemon"}, "factory-droid"},
    {"grok", "npx", "@xai-official/grok", "Grok Build", {"agent", "stdio"}, "grok-build"},
    {"codebuddy", "npx", "@tencent-ai/codebuddy-code", "CodeBuddy Code", {"--acp"}, "codebuddy-code"},
    {"dirac", "npx", "dirac-cli", "Dirac", {"--acp"}, "dirac"},
    {"dimcode", "npx", "dimcode", "DimCode", {"acp"}, "dimcode"},
    {"nova", "npx", "@compass-ai/nova", "Nova", {"acp"}, "nova"},
    {"glm", "npx", "glm-acp-agent", "GLM Agent", {}, "glm-acp-agent"},
    {"deepagents", "npx", "deepagents-acp", "DeepAgents", {}, "deepagents"},
    {"pi", "npx", "pi-acp", "pi", {}, "pi-acp"},
    {"sigit", "npx", "@smbcloud/sigit", "siGit Code", {}, "sigit"},
    {"autohand", "npx", "@autohandai/autohand-acp", "Autohand Code", {}, "autohand"},
    {"agoragentic", "npx", "agoragentic-mcp", "Agoragentic", {"--acp"}, "agoragentic-acp"},
    {"fast-agent", "uvx", "fast-agent-acp", "fast-agent", {"-x"}, "fast-agent"},
    {"cursor", "manual", "agent", "Cursor", {"acp"}, "cursor"},
    {"goose", "manual", "goose", "goose", {"acp"}, "goose"},
};

// A registry document that agrees with every row (versioned packages, the
// same arguments), plus agents the catalog does not list.
Json agreeing_document() {
  Json agents = Json::array();
  for (const Row& r : kRows) {
    // A row with an empty registry id has no registry agent, so it gets no entry in the document.
    if (!*r.registry_id) continue;
    Json a = {{"id", r.registry_id}, {"name", r.name}, {"version", "1.0.0"}};
    const std::string kind = r.install;
    if (kind != "manual") {
      const std::string sep = kind == "uvx" ? "==" : "@";
      a["distribution"] = {{kind, {{"package", std::string(r.package) + sep + "1.0.0"}, {"args", r.args}}}};
    } else {
      // Manual rows get only a binary distribution, leaving no package or arguments to compare.
      a["distribution"] = {{"binary", {{"linux-x86_64", {{"archive", "x.tar.gz"}}}}}};
    }
    agents.push_back(a);
  }
  // The extras are agents the catalog lacks: one with a left-out note, new uvx and npx agents, a
  // binary-only agent and an npx agent without a package; only the new ones that have packages
  // count as unlisted.
  agents.push_back({{"id", "gemini"}, {"name", "Gemini"}, {"distribution", {{"npx", {{"package", "g"}}}}}});
  agents.push_back({{"id", "newcomer"}, {"name", "New"}, {"distribution", {{"uvx", {{"package", "n==2"}}}}}});
  agents.push_back({{"id", "binary-only"}, {"name", "Bin"}, {"distribution", {{"binary", Json::object()}}}});
  agents.push_back({{"id", "no-package"}, {"name", "None"}, {"distribution", {{"npx", {{"args", {"x"}}}}}}});
  agents.push_back({{"id", "npx-one"}, {"name", "Npx One"}, {"distribution", {{"npx", {{"package", "o"}}}}}});
  return Json{{"version", "1.0.0"}, {"agents", agents}};
}

// Returns a pointer into doc so a test can edit an agent in place, or nullptr when the id is
// absent; callers rely on the id being present.
Json* agent_in(Json& doc, std::string_view id) {
  for (Json& a : doc["agents"])
    if (a["id"] == id) return &a;
  return nullptr;
}

// The fixture runs a local service that answers the ACP registry document and the npm and PyPI
// version lookups, each of which a test sets up.
class AcpCatalog : public ::testing::Test {
 protected:
  testkit::Service service_;
  testkit::ServiceRegistry registries_{service_};

  // Uncached lookups against the service, with short waits.
  cat::Lookup lookup() const {
    cat::Lookup l;
    const std::string base = service_.base_url();
    // The callback captures the base URL by value, so it keeps no reference into the fixture, and
    // each call fetches whatever document the test set last.
    l.registry = [base] {
      reda_vovu_zira::http::Limits lim;
      lim.connect = std::chrono::milliseconds(2000);
      // The 500 ms read limit is what cuts a stalled answer short: the stall case expects install
      // to end under 2500 ms against a 3000 ms delay.
      lim.read = std::chrono::milliseconds(500);
      return reg::download(base, lim);
    };
    l.npm_base = base;
    // Both package registries point at the same local service.
    l.pypi_base = base;
    l.limits.connect = std::chrono::milliseconds(2000);
    l.limits.read = std::chrono::milliseconds(500);
    return l;
  }
};

TEST(AcpCatalogTable, RowsMatchTheTableInOrder) {
  // entries() must match kRows in length, in order and in every field.
  auto rows = cat::entries();
  ASSERT_EQ(rows.size(), kRows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const cat::Entry& e = rows[i];
    const Row& r = kRows[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(e.id, r.id);
    EXPECT_EQ(cat::kind_text(e.kind), r.install);
    EXPECT_EQ(e.package, r.package);
    EXPECT_EQ(e.name, r.name);
    EXPECT_EQ(e.args, r.args);
    // An absent registry id compares equal to "".
    EXPECT_EQ(e.registry_id.value_or(""), r.registry_id);
    EXPECT_TRUE(e.docs.starts_with("https://")) << e.docs;
    EXPECT_FALSE(e.note.empty());
    // Exactly these five rows carry a deviation, and every other row must have none.
    const bool deviates = e.id == "opencode" || e.id == "kimi" || e.id == "cline" || e.id == "cursor" || e.id == "goose";
    EXPECT_EQ(e.deviation.has_value(), deviates);
  }
  // get returns the address of the very row entries() exposes, so both read one table; lookup is
  // case-sensitive, and an id outside the catalog gives nullptr.
  EXPECT_EQ(cat::get("claude"), &rows[0]);
  EXPECT_EQ(cat::get("Claude"), nullptr);
  EXPECT_EQ(cat::get("gemini"), nullptr);
}

TEST(AcpCatalogTable, CommandsOfEachInstallKind) {
  struct Case {
    const char* id;
    std::optional<std::string> version;
    const char* command;
    Strings args;
  };
  // npx puts "-y" before the package and pins with "@version"; uvx puts the package first without
  // "-y", also pinning with "@"; manual rows run their package as the command and ignore the
  // version, so kimi at 9.9.9 still runs "kimi acp".
  const std::vector<Case> cases = {
      {"claude", "0.5.1", "npx", {"-y", "@agentclientprotocol/claude-agent-acp@0.5.1"}},
      {"claude", std::nullopt, "npx", {"-y", "@agentclientprotocol/claude-agent-acp"}},
      {"qwen", "1.0.0", "npx", {"-y", "@qwen-code/qwen-code@1.0.0", "--acp", "--experimental-skills"}},
      {"fast-agent", "1.2.3", "uvx", {"fast-agent-acp@1.2.3", "-x"}},
      {"kimi", "9.9.9", "kimi", {"acp"}},
      {"cursor", std::nullopt, "agent", {"acp"}},
  };
  for (const auto& c : cases) {
    const cat::Entry* e = cat::get(c.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->command_args(c.version), c.args) << c.id;
    cat::InstallOptions o;
    o.cwd = "/w";
    o.parallelism = 2;
    o.enabled = false;
    o.permission = reda_vovu_zira::acp::client::Permission::ask;
    // to_config carries the install options over as given, leaves env empty and sets no auth
    // profile.
    auto cfg = e->to_config(c.version, o);
    EXPECT_EQ(cfg.id, c.id);
    EXPECT_EQ(cfg.name, e->name);
    EXPECT_EQ(cfg.command, c.command);
    EXPECT_EQ(cfg.args, c.args);
    EXPECT_EQ(cfg.cwd, "/w");
    EXPECT_EQ(cfg.parallelism, 2u);
    // The permission enum is stored as its text.
    EXPECT_EQ(cfg.permission, "ask");
    EXPECT_FALSE(cfg.enabled);
    EXPECT_TRUE(cfg.env.empty());
    EXPECT_FALSE(cfg.auth_profile_id);
  }
}

TEST(AcpCatalogTable, DescribeGoldens) {
  const cat::Entry* kimi = cat::get("kimi");
  // With no registry agents, describe gives exactly these keys in this order, and a manual row
  // gets no package key.
  EXPECT_EQ(reda_vovu_zira::json::compact(kimi->describe(nullptr)),
            R"({"id":"kimi","name":"Kimi CLI","install":"manual","command":"kimi","args":["acp"],"docs":")" +
                kimi->docs + R"(","note":")" + kimi->note + R"("})");
  const cat::Entry* fast = cat::get("fast-agent");
  // Two registry agents share an id: only the first is read, so its description appears and the
  // second one's icon does not.
  std::vector<reg::Agent> agents(2);
  agents[0].id = "fast-agent";
  agents[0].description = "first";
  agents[1].id = "fast-agent";
  agents[1].icon = "never: the first agent with the id counts";
  Json d = fast->describe(&agents);
  EXPECT_EQ(d["install"], "uvx");
  EXPECT_EQ(d["command"], "uvx");
  EXPECT_EQ(d["args"], Json::array({"fast-agent-acp", "-x"}));
  EXPECT_EQ(d["package"], "fast-agent-acp");
  EXPECT_EQ(d["description"], "first");
  EXPECT_FALSE(d.contains("icon"));
  Strings keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // The expected key order shows package and description coming after the fixed keys; the
  // comparison relies on the Json keeping insertion order.
  EXPECT_EQ(keys, (Strings{"id", "name", "install", "command", "args", "docs", "note", "package", "description"}));
}

TEST(AcpCatalogTable, LeftOutAndNodeNeed) {
  // left_out returns the reason text for an agent kept out of the catalog, and nothing for an
  // agent the catalog lists.
  auto minion = cat::left_out("minion-code");
  ASSERT_TRUE(minion);
  EXPECT_TRUE(minion->starts_with("0.1.44 dies at import"));
  auto gemini = cat::left_out("gemini");
  ASSERT_TRUE(gemini);
  // The note must stay between 900 and 1300 characters and must name no web host.
  EXPECT_GT(gemini->size(), 900u);
  EXPECT_LT(gemini->size(), 1300u);
  EXPECT_NE(gemini->find("2026-06-18"), std::string_view::npos);
  EXPECT_EQ(gemini->find("http"), std::string_view::npos);  // names no host
  EXPECT_EQ(gemini->find(".com"), std::string_view::npos);
  EXPECT_FALSE(cat::left_out("claude"));

  // node_need maps an npx argument list to the package and a minimum Node major version, 22 for
  // this package.
  auto need = cat::node_need({"-y", "@agentclientprotocol/claude-agent-acp@1.0.0"});
  ASSERT_TRUE(need);
  EXPECT_EQ(need->first, "@agentclientprotocol/claude-agent-acp");
  EXPECT_EQ(need->second, 22u);
  // The package also matches with a "==" suffix and without "-y".
  EXPECT_TRUE(cat::node_need({"@agentclientprotocol/claude-agent-acp==2"}));
  EXPECT_FALSE(cat::node_need({"-y", "@agentclientprotocol/codex-acp"}));
  EXPECT_FALSE(cat::node_need({"kimi"}));
  // A longer name that merely starts with the package does not match, so the whole name before the
  // version suffix must be equal.
  EXPECT_FALSE(cat::node_need({"@agentclientprotocol/claude-agent-acpx"}));
}

TEST(AcpCatalogTable, OnlyStrictSemanticVersionsArePinnable) {
  // Accepted: three numeric parts, optionally followed by a prerelease and by build metadata.
  for (const char* ok : {"1.2.3", "0.0.1", "10.20.30", "1.2.3-beta.1", "1.2.3-rc-1+build.5", "1.0.0+20130313"})
    EXPECT_TRUE(cat::pinnable(ok)) << ok;
  // Rejected: a leading v, spaces or a newline, two or four parts, shell characters, an empty
  // string, leading zeros in a number or in a numeric prerelease part, and an empty prerelease or
  // build after "-" or "+".
  for (const char* bad : {"v1.2.3", "1.2.3 beta", "1.2", "1.2.3;rm", "latest", "", "01.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1..3", "1.2.3.4", " 1.2.3", "1.2.3\n"})
    EXPECT_FALSE(cat::pinnable(bad)) << bad;
}

// The version in the registry agent wins; only when it is absent is the npm or PyPI latest version
// asked for.
TEST_F(AcpCatalog, InstallPinsTheRegistryVersionElseThePackageRegistrys) {
  Json doc = agreeing_document();
  (*agent_in(doc, "claude-acp"))["version"] = "0.6.0";
  // With its version removed, codex has to fall back to npm.
  agent_in(doc, "codex-acp")->erase("version");
  registries_.set_document(doc);
  registries_.set_npm_version("@agentclientprotocol/codex-acp", "1.11.0");
  registries_.set_pypi_version("fast-agent-acp", "0.3.1");

  cat::InstallOptions o;
  auto claude = cat::install("claude", o, lookup());
  ASSERT_TRUE(claude.ok()) << claude.error();
  EXPECT_EQ(claude->config.args, (Strings{"-y", "@agentclientprotocol/claude-agent-acp@0.6.0"}));
  EXPECT_FALSE(claude->warning);
  // The registry supplied 0.6.0, so npm was never asked about claude.
  EXPECT_EQ(registries_.npm_requests("@agentclientprotocol/claude-agent-acp"), 0u);

  auto codex = cat::install("codex", o, lookup());
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(codex->config.args, (Strings{"-y", "@agentclientprotocol/codex-acp@1.11.0"}));
  EXPECT_EQ(registries_.npm_requests("@agentclientprotocol/codex-acp"), 1u);

  // fast-agent's registry agent has a version; without it PyPI answers.
  agent_in(doc, "fast-agent")->erase("version");
  registries_.set_document(doc);
  auto fast = cat::install("fast-agent", o, lookup());
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(fast->config.args, (Strings{"fast-agent-acp@0.3.1", "-x"}));
  EXPECT_EQ(registries_.pypi_requests("fast-agent-acp"), 1u);

  // Manual rows and `pin = false` never ask anyone.
  const std::size_t before = registries_.requests();
  auto cursor = cat::install("cursor", o, lookup());
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(cursor->config.command, "agent");
  EXPECT_EQ(cursor->config.args, Strings{"acp"});
  o.pin = false;
  auto unpinned = cat::install("qwen", o, lookup());
  ASSERT_TRUE(unpinned.ok());
  EXPECT_EQ(unpinned->config.args[1], "@qwen-code/qwen-code");
  // The unchanged request count shows that neither the manual row nor the unpinned install reached
  // the service.
  EXPECT_EQ(registries_.requests(), before);

  // An unknown id is an error even with pinning turned off.
  auto unknown = cat::install("gemini", o, lookup());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "no agent 'gemini' in the catalog");
}

// Whenever no pinnable version can be found, install still succeeds, configuring the package
// unpinned with a warning.
TEST_F(AcpCatalog, UnpinnableOrUnreachableVersionsInstallUnpinnedWithTheWarning) {
  const std::string kWillNot =
      "' as a version, which this build will not pin: only a plain release number lands after a package name";
  struct Case {
    std::optional<std::string> registry_version;  // the ACP registry's candidate
    testkit::HttpResponse npm;                    // npm's answer when the registry has none
    std::string failure;                          // inside the warning's parentheses
  };
  // The cases are registry versions that fail pinnable, npm serving a version that is not a plain
  // release, an HTTP 500, a body that is not JSON, a number where the version should be, and an
  // array body.
  const std::vector<Case> cases = {
      {"v1.2.3", {}, "the registry served 'v1.2.3" + kWillNot},
      {"1.2.3 beta", {}, "the registry served '1.2.3 beta" + kWillNot},
      {"1.2", {}, "the registry served '1.2" + kWillNot},
      {"1.2.3;rm", {}, "the registry served '1.2.3;rm" + kWillNot},
      {std::nullopt, testkit::HttpResponse::json(200, {{"version", "latest"}}), "the registry served 'latest" + kWillNot},
      {std::nullopt, testkit::HttpResponse::json(500, {{"error", "x"}}), "registry answered 500"},
      {std::nullopt, testkit::HttpResponse::text(200, "<html>"), "decode registry answer: "},
      {std::nullopt, testkit::HttpResponse::json(200, {{"version", 3}}), "the registry answer carried no version"},
      {std::nullopt, testkit::HttpResponse::json(200, Json::array()), "the registry answer carried no version"},
  };
  for (const auto& c : cases) {
    Json doc = agreeing_document();
    Json* a = agent_in(doc, "qwen-code");
    // With no registry version, npm's answer decides the outcome.
    if (c.registry_version) (*a)["version"] = *c.registry_version;
    else a->erase("version");
    registries_.set_document(doc);
    registries_.set_npm_answer("@qwen-code/qwen-code", c.npm);
    auto r = cat::install("qwen", cat::InstallOptions{}, lookup());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->config.args, (Strings{"-y", "@qwen-code/qwen-code", "--acp", "--experimental-skills"}));
    ASSERT_TRUE(r->warning);
    // The reason sits in parentheses between the package name and the fixed closing words of the
    // warning.
    const std::string head = "could not reach the registry to pin '@qwen-code/qwen-code' (" + c.failure;
    EXPECT_TRUE(r->warning->starts_with(head)) << *r->warning;
    EXPECT_TRUE(r->warning->ends_with(") — configured unpinned, so a restart may pick up a newer adapter"));
  }

  // Nothing answers at all: the registry refuses, npm stalls past the read limit.
  registries_.set_document_answer(testkit::HttpResponse::json(503, {}));
  // The 3000 ms delay outlasts the 500 ms read limit, so install must give up on npm early and
  // still configure the package unpinned.
  testkit::HttpResponse stall = testkit::HttpResponse::json(200, {{"version", "1.0.0"}});
  stall.delay = std::chrono::milliseconds(3000);
  registries_.set_npm_answer("@qwen-code/qwen-code", stall);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = cat::install("qwen", cat::InstallOptions{}, lookup());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->warning);
  EXPECT_EQ(r->config.args[1], "@qwen-code/qwen-code");
}

TEST_F(AcpCatalog, RepinAsksTheRegistryAndMovesOnlyForward) {
  Json doc = agreeing_document();
  (*agent_in(doc, "claude-acp"))["version"] = "0.6.0";
  registries_.set_document(doc);
  // pin_of reads the pinned package and its version out of the argument list.
  auto p = pin::pin_of({"-y", "@agentclientprotocol/claude-agent-acp@0.5.1"});
  ASSERT_TRUE(p);
  auto moved = std::move(*p).repin(lookup());
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->args, (Strings{"-y", "@agentclientprotocol/claude-agent-acp@0.6.0"}));
  // outcome records the new version first and then the old one, 0.6.0 replacing 0.5.1.
  EXPECT_EQ(moved->outcome(), (pin::Repinned{"0.6.0", "0.5.1"}));

  // A version this build will not pin fails the update; nothing moves.
  (*agent_in(doc, "claude-acp"))["version"] = "0.7.0 beta";
  registries_.set_document(doc);
  // A version the registry serves that fails pinnable turns repin into an error instead of new
  // arguments.
  auto refused = std::move(*pin::pin_of({"@agentclientprotocol/claude-agent-acp@0.5.1"})).repin(lookup());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("the registry served '0.7.0 beta' as a version")) << refused.error();
}

TEST_F(AcpCatalog, ManualRowsHaveNoPackageRegistry) {
  // kiro is a manual row, so current_version fails and the error names its package.
  auto v = cat::get("kiro")->current_version(lookup());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "'kiro-cli' has no registry");
}

// drift compares each catalog row with its registry agent and reports at most one finding per row,
// in catalog order; a document that agrees yields none.
TEST_F(AcpCatalog, DriftReportsOneFindingPerRowInTableOrder) {
  Json doc = agreeing_document();
  registries_.set_document(doc);
  auto none = cat::drift(lookup());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  // Deviating and manual rows only report a missing registry agent.
  for (const char* id : {"opencode", "kimi"}) {
    Json* a = agent_in(doc, id);
    (*a)["distribution"] = {{"npx", {{"package", "other"}}}};
  }
  // Index 2 is qwen-code because agents are appended in kRows order and the first three rows all
  // have registry ids.
  doc["agents"].erase(doc["agents"].begin() + 2);  // qwen-code
  (*agent_in(doc, "codex-acp"))["distribution"] = {{"npx", {{"package", "@other/codex@1"}}}};
  (*agent_in(doc, "claude-acp"))["distribution"]["npx"]["args"] = {"--flag"};
  (*agent_in(doc, "fast-agent"))["distribution"] = {{"npx", {{"package", "fast-agent-acp"}}}};
  (*agent_in(doc, "kilo"))["distribution"]["npx"].erase("package");
  for (std::size_t i = 0; i < doc["agents"].size(); ++i)
    if (doc["agents"][i]["id"] == "goose") doc["agents"].erase(doc["agents"].begin() + static_cast<long>(i));
  registries_.set_document(doc);
  auto found = cat::drift(lookup());
  ASSERT_TRUE(found.ok()) << found.error();
  const std::vector<cat::Drift> want = {
      {"claude", R"(we pass [], the registry says ["--flag"])"},
      {"codex", "we run '@agentclientprotocol/codex-acp', the registry says '@other/codex'"},
      {"qwen", "'qwen-code' is no longer in the ACP registry"},
      {"kilo", "the registry no longer distributes it through npx"},
      {"fast-agent", "the registry no longer distributes it through uvx"},
      {"goose", "'goose' is no longer in the ACP registry"},
  };
  // The whole vector is compared, so both the order and the exact text of each finding matter.
  EXPECT_EQ(*found, want);

  registries_.set_document_answer(testkit::HttpResponse::json(500, {}));
  auto failed = cat::drift(lookup());
  ASSERT_FALSE(failed.ok());
  // A failed registry download fails drift as a whole, and the error carries the status.
  EXPECT_EQ(failed.error(), "the ACP registry answered 500");
}

// unlisted returns, in document order, each registry agent the catalog lacks, skipping left-out
// and binary-only agents.
TEST_F(AcpCatalog, UnlistedKeepsDocumentOrderAndSkipsLeftOutAndBinaryOnly) {
  Json doc = agreeing_document();
  // minion-code has a left-out note, so it is skipped even though it has a package.
  doc["agents"].push_back({{"id", "minion-code"}, {"distribution", {{"uvx", {{"package", "m"}}}}}});
  // An id the document repeats is its first entry: a later entry neither
  // names it twice nor gives a package its first entry lacks.
  doc["agents"].push_back({{"id", "newcomer"}, {"name", "New again"}, {"distribution", {{"npx", {{"package", "n2"}}}}}});
  // The first no-package entry has no package, so this later one with a package does not list it.
  doc["agents"].push_back({{"id", "no-package"}, {"name", "None"}, {"distribution", {{"npx", {{"package", "p"}}}}}});
  registries_.set_document(doc);
  auto u = cat::unlisted(lookup());
  ASSERT_TRUE(u.ok()) << u.error();
  // newcomer keeps the name of its first entry; the left-out, binary-only and package-less agents
  // are absent.
  const std::vector<std::pair<std::string, std::string>> want = {{"newcomer", "New"}, {"npx-one", "Npx One"}};
  EXPECT_EQ(*u, want);
}

}  // namespace acp_catalog_test
}  // namespace

}  // namespace acp_catalog_catalog_test
