// The agent listing, catalog, management and profile frames through a real
// `deza-vezi run` (the test build, whose registries are the local test
// service): exact replies in key order, the failure frames of the field
// readers, and config.toml as each change leaves it. The node finds the npx
// stand-in first on its PATH, so the catalog's adapters start as the local
// test agent and nothing is fetched from a package registry.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "acp_frames_support.hpp"
#include "testkit/service_registry.hpp"

namespace {
namespace acp_config_frames_test {

using namespace node_test;
using acp_frames_support::fail_text;
using acp_frames_support::Link;
using testkit::Service;

// The token is stored in the profile and also given to the node as DEZA_VEZI_TOKEN, so the node
// presents the token the profile holds.
constexpr const char* kToken = "test-token";

// The node runs the build named deza-vezi-test from the same directory as testkit::program_path(),
// while the command-line runs in ServiceAndCommandLineEditsAllLand use program_path() itself.
std::string test_program() { return (fs::path(testkit::program_path()).parent_path() / "deza-vezi-test").string(); }

// What the npx stand-in was asked to run, one "program arg..." text per call,
// from the records it appends to its log (the program's name, its arguments,
// then the environment, then "--").
std::multiset<std::string> standin_calls(const std::string& log) {
  // A multiset rather than a set, so the same call made twice counts twice and a second start of
  // an adapter makes the equality check in the management test fail.
  std::multiset<std::string> calls;
  std::istringstream lines(log);
  std::string line, call;
  // fresh means the next line opens a record with its program name; in_args stays true only while
  // arg: lines follow one another, so an arg:-like line among the environment lines is not taken
  // as an argument.
  bool fresh = true, in_args = false;
  while (std::getline(lines, line)) {
    if (fresh) {
      call = line;
      fresh = false;
      in_args = true;
    } else if (line == "--") {
      // A call counts only once its closing "--" is read, so a record cut off at the end of the
      // log is dropped. For example, "npx", "arg:-y", "arg:pkg", "PATH=/x", "--" gives "npx -y
      // pkg".
      calls.insert(call);
      fresh = true;
    } else if (in_args && line.rfind("arg:", 0) == 0) {
      // substr(4) drops the "arg:" prefix, and arguments are joined with single spaces, so an
      // argument holding a space reads the same as two arguments.
      call += ' ' + line.substr(4);
    } else {
      // The first line that is not an argument ends the argument part for the rest of this record.
      in_args = false;
    }
  }
  return calls;
}

// The profile's starting agents: one entry, off, pinned to 1.9.3. The listing reports it obsolete
// against min_version 1.10.0, acp_update re-pins it to the 1.12.0 that SetUp makes the npm answer,
// and ProfileRequests expects config.toml to end with exactly this text.
const std::string kAgents =
    "acp_enabled = true\n\n"
    "[[acp_agents]]\nid = \"codex\"\nname = \"Codex CLI\"\ncommand = \"npx\"\n"
    "args = [\"-y\", \"@agentclientprotocol/codex-acp@1.9.3\"]\npermission = \"deny\"\nenabled = false\n";

// Each test gets its own service, registry, profile and node. Members are built in declaration
// order, so registry_ and profile_ can take service_; node_ and link_ are optional because they
// are made in SetUp.
class AcpConfigFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the codex-acp entry has a version. The claude-acp entry's description and icon are what
    // the first catalog row carries in ListAndCatalog.
    registry_.set_document(json::Json::parse(
        R"J({"agents":[{"id":"codex-acp","name":"Codex","version":"1.12.0","distribution":{}},)J"
        R"J({"id":"claude-acp","name":"Claude","description":"Claude over ACP","icon":"c.svg","distribution":{}}]})J"));
    // The codex package resolves to 1.12.0 (the "latest" value and the update target). The claude
    // adapter's package answers 503, so acp_install configures it unpinned with the "registry
    // answered 503" warning.
    registry_.set_npm_version("@agentclientprotocol/codex-acp", "1.12.0");
    registry_.set_npm_answer("@agentclientprotocol/claude-agent-acp", testkit::HttpResponse::text(503, "down"));
    profile_.store_token(kToken, "stamp-1");
    const char* path = std::getenv("PATH");
    env_.set("PATH", (testkit::source_dir() / "testing" / "standins").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("DV_STANDIN_LOG", (profile_ / "standins.log").string());
    node_.emplace(profile_, std::vector<std::string>{"DEZA_VEZI_TOKEN=" + std::string(kToken),
                                                     "DEZA_VEZI_TEST_REGISTRY_BASE=" + service_.base_url()},
                  true, test_program());
    // The first connection (index 0) must appear within kStateLimit. Otherwise the test stops with
    // the node log, and link_ stays empty.
    auto conn = service_.wait_connection(0, kStateLimit);
    ASSERT_TRUE(conn) << node_->log();
    link_.emplace(service_, conn->id);
    // Kept beside link_ for the tests that send raw text through service_.send_text instead of
    // Link::ask.
    link_conn_ = conn->id;
  }
  void TearDown() override {
    // The node log is printed only for a failed test, and only when node_ was made.
    if (HasFailure() && node_) std::fprintf(stderr, "node log:\n%s\n", node_->log().c_str());
  }
  std::string config() const { return testkit::read_file(profile_ / "config.toml"); }
  std::string standin_log() const {
    // Any exception from reading the log gives an empty text, which standin_calls turns into an
    // empty multiset.
    try {
      return testkit::read_file(profile_ / "standins.log");
    } catch (...) {
      return {};
    }
  }
  // The agent's row in status.json (a running node lists the enabled agents
  // once a reconciliation has taken them up).
  std::optional<json::Json> row(const std::string& id) const {
    auto s = profile_.status();
    // A missing status.json, a missing acp_agents key or a non-array value all read as "no row".
    if (!s || !s->contains("acp_agents") || !(*s)["acp_agents"].is_array()) return std::nullopt;
    for (const auto& r : (*s)["acp_agents"])
      if (r.value("id", "") == id) return r;
    return std::nullopt;
  }
  bool listed(const std::string& id) const { return row(id).has_value(); }
  // The node reconnects when its "acp" capability changes (whether an agent
  // runs). Waits until its newest connection is open with `acp_capable` as
  // given and serves (its first ping), and moves the link there.
  void follow(bool acp_capable) {
    // The handshake carries acp_capable as text, so the wanted value is compared as "true" or
    // "false".
    const std::string want = acp_capable ? "true" : "false";
    std::optional<testkit::Connection> newest;
    ASSERT_TRUE(eventually([&] {
      auto conns = service_.connections();
      // Only the newest connection counts, since older ones stay in the list. It must be open and
      // carry the wanted value; otherwise eventually() tries again.
      if (conns.empty() || !conns.back().open ||
          service_.handshakes().at(conns.back().handshake_seq).query_param("acp_capable") != want)
        return false;
      newest = conns.back();
      return true;
    })) << node_->log();
    // The wait is for the first ping (index 0) on that connection, so the asks that follow go to a
    // connection that already serves.
    ASSERT_TRUE(service_.wait_action(newest->id, "ping", 0, kStateLimit)) << node_->log();
    link_.emplace(service_, newest->id);
    // link_ and link_conn_ move together, so raw sends and asks both use the new connection.
    link_conn_ = newest->id;
  }

  Service service_;
  testkit::ServiceRegistry registry_{service_};
  Profile profile_{service_, kAgents};
  testkit::EnvGuard env_;  // the stand-ins first on the node's PATH
  std::optional<Node> node_;
  std::optional<Link> link_;
  std::uint64_t link_conn_ = 0;
};

TEST_F(AcpConfigFrames, ListAndCatalog) {
  // The listed row for the configured agent: off, so its status is "disabled" and its runtime
  // fields are null. Its version comes from the pin in kAgents, and "latest" from the npm answer
  // in SetUp.
  const std::string codex_row =
      R"J({"id":"codex","name":"Codex CLI","status":"disabled","error":null,"agent_info":null,"auth_methods":[],)J"
      R"J("auth_profile_id":null,"pid":null,"generation":null,"parallelism":null,"permission":"deny",)J"
      R"J("version":"1.9.3","latest":"1.12.0","min_version":"1.10.0","obsolete":true,"cwd":null,)J"
      R"J("auth_profile_supported":true,"auth_profile_provider":"codex"})J";
  // ask() matches the answer by action and request id "l1". The exact text pins the key order,
  // with request_id last.
  EXPECT_EQ(link_->ask({{"type", "acp_list"}, {"request_id", "l1"}}, "acp_list"),
            R"J({"action":"acp_list","agents":[)J" + codex_row + R"J(],"request_id":"l1"})J");
  // A request id that is not a string is not echoed: the answer comes
  // without one, and no answer carries it.
  const std::size_t from = service_.frames().size();
  // Sent as raw text, because ask() would wait for an answer carrying request_id 7 and none comes.
  ASSERT_TRUE(service_.send_text(link_conn_, json::Json{{"type", "acp_list"}, {"request_id", 7}}.dump()));
  EXPECT_TRUE(service_.wait_frame(
      [&](const testkit::Frame& f) { return f.data == R"J({"action":"acp_list","agents":[)J" + codex_row + "]}"; }, from,
      kStateLimit));
  const auto frames = service_.frames();
  // Every acp_list frame from `from` on is checked, so any answer that carried the numeric id
  // fails the test.
  for (std::size_t i = from; i < frames.size(); ++i) {
    auto j = frames[i].json();
    EXPECT_FALSE(frames[i].is_action("acp_list") && j && j->contains("request_id")) << frames[i].data;
  }

  auto catalog = json::Json::parse(link_->ask({{"type", "acp_catalog"}, {"request_id", "c1"}}, "acp_catalog"));
  // 28 entries, the same ids the unknown-catalog error of the next test lists, in that order.
  ASSERT_EQ(catalog["agents"].size(), 28u);
  // The note is copied from the answer itself, so its wording is not pinned. The description and
  // icon come from the registry document set in SetUp.
  EXPECT_EQ(catalog["agents"][0].dump(),
            R"J({"id":"claude","name":"Claude Code","install":"npx","command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp"],)J"
            R"J("docs":"https://www.npmjs.com/package/@agentclientprotocol/claude-agent-acp","note":)J" +
                catalog["agents"][0]["note"].dump() +
                R"J(,"package":"@agentclientprotocol/claude-agent-acp","description":"Claude over ACP","icon":"c.svg","installed":false})J");
  // The second entry reads installed, matching the off entry kAgents already configures for its
  // package.
  EXPECT_EQ(catalog["agents"][1]["installed"], true);
  // Entry 8 has no package and runs its own command, unlike the npx entries.
  EXPECT_EQ(catalog["agents"][8]["id"], "kimi");
  EXPECT_FALSE(catalog["agents"][8].contains("package"));
  EXPECT_EQ(catalog["agents"][8]["command"], "kimi");
  EXPECT_EQ(catalog.value("request_id", ""), "c1");
}

TEST_F(AcpConfigFrames, FieldReadersRefuseWithTheirCodes) {
  // Every refusal below must leave config.toml unchanged; this is compared at the end.
  const std::string before = config();
  struct Case {
    json::Json frame;
    std::string error;
    std::string code;
  };
  const std::string catalog_ids =
      "claude, codex, qwen, copilot, auggie, qoder, opencode, openclaw, kimi, kiro, hermes, cline, kilo, droid, grok, "
      "codebuddy, dirac, dimcode, nova, glm, deepagents, pi, sigit, autohand, agoragentic, fast-agent, cursor, goose";
  // Each helper starts from a valid request, and update() overwrites keys with `extra`, so a case
  // such as catalog_id 5 breaks exactly one field.
  auto install = [](json::Json extra) {
    json::Json f{{"type", "acp_install"}, {"request_id", "i"}, {"catalog_id", "claude"}};
    if (extra.is_object()) f.update(extra);
    return f;
  };
  auto edit = [](json::Json extra) {
    json::Json f{{"type", "acp_edit"}, {"request_id", "e"}, {"agent", "codex"}};
    if (extra.is_object()) f.update(extra);
    return f;
  };
  // Values that are not whole numbers share this text. 4294967296, one past the largest 32-bit
  // unsigned value, gets it, while 4294967295 is read and reported as out of range.
  const std::string whole = "parallelism must be a whole number";
  // The order of the checks shows here. An acp_edit naming no change fails as acp_edit_empty even
  // without an agent id, and the agent id is required only once a change is named. acp_enable
  // refuses a non-boolean enabled before looking for the agent. Catalog ids match exactly, so ""
  // and "Claude" are unknown.
  const std::vector<Case> cases = {
      {{{"type", "acp_install"}, {"request_id", "i"}}, "no catalog_id in the request", "acp_catalog_missing"},
      {install({{"catalog_id", 5}}), "no catalog_id in the request", "acp_catalog_missing"},
      {install({{"catalog_id", ""}}), "'' is not in this node's catalog (" + catalog_ids + ")", "acp_catalog_unknown"},
      {install({{"catalog_id", "Claude"}}), "'Claude' is not in this node's catalog (" + catalog_ids + ")",
       "acp_catalog_unknown"},
      {install({{"instance_id", ""}}),
       "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit", "acp_instance_invalid"},
      {install({{"instance_id", 3}}), "invalid instance_id", "acp_instance_invalid"},
      {install({{"auth_profile_id", "-x"}}),
       "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit", "auth_profile_invalid"},
      {install({{"cwd", 1}}), "cwd must be a path", "acp_cwd_invalid"},
      {install({{"cwd", "rel/dir"}}), "cwd must be an absolute path, got 'rel/dir'", "acp_cwd_invalid"},
      {install({{"cwd", " /tmp"}}), "cwd must be an absolute path, got ' /tmp'", "acp_cwd_invalid"},
      {install({{"cwd", "/no/such/dir"}}), "cwd '/no/such/dir' is not a directory on this machine", "acp_cwd_invalid"},
      {install({{"cwd", "/etc/hostname"}}), "cwd '/etc/hostname' is not a directory on this machine", "acp_cwd_invalid"},
      {install({{"parallelism", 0}}), "parallelism must be between 1 and 32, got 0", "acp_parallelism_invalid"},
      {install({{"parallelism", 33}}), "parallelism must be between 1 and 32, got 33", "acp_parallelism_invalid"},
      {install({{"parallelism", 4294967295ull}}), "parallelism must be between 1 and 32, got 4294967295",
       "acp_parallelism_invalid"},
      {install({{"parallelism", 4294967296ull}}), whole, "acp_parallelism_invalid"},
      {install({{"parallelism", -1}}), whole, "acp_parallelism_invalid"},
      {install({{"parallelism", 2.0}}), whole, "acp_parallelism_invalid"},
      {install({{"parallelism", "4"}}), whole, "acp_parallelism_invalid"},
      {edit({}), "nothing to change: name cwd, parallelism, permission or auth_profile_id", "acp_edit_empty"},
      {{{"type", "acp_edit"}, {"request_id", "e"}}, "nothing to change: name cwd, parallelism, permission or auth_profile_id",
       "acp_edit_empty"},
      {{{"type", "acp_edit"}, {"request_id", "e"}, {"parallelism", 2}}, "no agent id in the request",
       "acp_agent_missing"},
      {edit({{"permission", "Deny"}}), "permission must be deny, ask, allow or null (deny)", "acp_permission_invalid"},
      {edit({{"auth_profile_id", ""}}), "invalid auth_profile_id", "auth_profile_invalid"},
      {edit({{"auth_profile_id", 5}}), "invalid auth_profile_id", "auth_profile_invalid"},
      {edit({{"parallelism", 33}}), "parallelism must be between 1 and 32, got 33", "acp_parallelism_invalid"},
      {edit({{"cwd", "x"}}), "cwd must be an absolute path, got 'x'", "acp_cwd_invalid"},
      {{{"type", "acp_enable"}, {"request_id", "n"}, {"enabled", "true"}}, "enabled must be true or false",
       "acp_enabled_missing"},
      {{{"type", "acp_enable"}, {"request_id", "n"}, {"enabled", true}}, "no agent id in the request",
       "acp_agent_missing"},
      {{{"type", "acp_uninstall"}, {"request_id", "u"}, {"agent", 1}}, "no agent id in the request",
       "acp_agent_missing"},
      {{{"type", "acp_update"}, {"request_id", "p"}}, "no agent id in the request", "acp_agent_missing"},
      {{{"type", "acp_profile"}, {"request_id", "r"}}, "invalid profile request", "auth_profile_invalid"},
      {{{"type", "acp_profile"}, {"request_id", "r"}, {"request", {{"operation", "purge"}}}}, "invalid profile request",
       "auth_profile_invalid"},
      {{{"type", "acp_profile"}, {"request_id", "r"}, {"request", "list"}}, "invalid profile request",
       "auth_profile_invalid"},
  };
  for (const Case& c : cases) {
    const std::string type = c.frame["type"];
    const std::string action = type == "acp_enable" ? "acp_enable" : type;
    // Each case must get exactly the failure frame fail_text builds: action, request id, error and
    // code.
    EXPECT_EQ(link_->ask(c.frame, action), fail_text(action, c.frame["request_id"], c.error, c.code)) << c.frame.dump();
  }
  // The retired ids carry their reason.
  auto retired = json::Json::parse(link_->ask(install({{"catalog_id", "gemini"}}), "acp_install"));
  EXPECT_EQ(retired["error"].get<std::string>().rfind("'gemini' is no longer in this node's catalog — ", 0), 0u);
  EXPECT_EQ(retired["error_code"], "acp_catalog_unknown");
  // No text request id: no answer at all, however wrong the rest is.
  EXPECT_TRUE(link_->silent({{{"type", "acp_install"}}, {{"type", "acp_install"}, {"request_id", 1}}}, "acp_install"));
  EXPECT_TRUE(link_->silent({{{"type", "acp_enable"}, {"request_id", 2}, {"enabled", "x"}}}, "acp_enable"));
  EXPECT_TRUE(link_->silent({{{"type", "acp_profile"}, {"request", 3}}}, "acp_profile"));
  EXPECT_EQ(config(), before);
}

TEST_F(AcpConfigFrames, ManagementFramesEditTheConfiguration) {
  // Installed unpinned when the version cannot be learned, with the warning.
  EXPECT_EQ(
      link_->ask({{"type", "acp_install"}, {"request_id", "i1"}, {"catalog_id", "claude"}, {"parallelism", 2},
                  {"instance_id", "c2"}},
                 "acp_install"),
      R"J({"action":"acp_install","request_id":"i1","agent":{"id":"c2","name":"Claude Code (c2)","command":"npx",)J"
      R"J("args":["-y","@agentclientprotocol/claude-agent-acp"],"permission":"deny","auth_profile_id":null,"parallelism":2},)J"
      R"J("outcome":"added","starting":true,"warning":"could not reach the registry to pin '@agentclientprotocol/claude-agent-acp' ()J" +
          std::string("registry answered 503") +
          R"J() — configured unpinned, so a restart may pick up a newer adapter"})J");
  // The install writes config.toml, and the node reconciles on that change.
  EXPECT_TRUE(node_->wait_log("config changed — reconciling")) << node_->log();
  // The node takes the new agent up; when it runs, the node reconnects with
  // the capability, and the frames below go to the new connection.
  // Its row reads "starting" until it runs.
  ASSERT_TRUE(eventually([&] { return listed("c2") && row("c2")->value("running", false); })) << node_->log();
  // The first running agent turns the capability on and the node reconnects, so the link must move
  // before the next asks.
  follow(true);
  // An existing agent that is off is switched on; its arguments stay.
  EXPECT_EQ(link_->ask({{"type", "acp_install"}, {"request_id", "i2"}, {"catalog_id", "codex"}}, "acp_install"),
            R"J({"action":"acp_install","request_id":"i2","agent":{"id":"codex","name":"Codex CLI","command":"npx",)J"
            R"J("args":["-y","@agentclientprotocol/codex-acp@1.12.0"],"permission":"deny","auth_profile_id":null},)J"
            R"J("outcome":"enabled","starting":true})J");
  // The node takes the switch up: the agent gets its row in status.json.
  ASSERT_TRUE(eventually([&] { return listed("codex"); })) << node_->log();
  // Asking again for an agent that is already on answers "already_on" with starting false, since
  // there is nothing new to launch.
  EXPECT_EQ(link_->ask({{"type", "acp_install"}, {"request_id", "i3"}, {"catalog_id", "codex"}}, "acp_install"),
            R"J({"action":"acp_install","request_id":"i3","agent":{"id":"codex","name":"Codex CLI","command":"npx",)J"
            R"J("args":["-y","@agentclientprotocol/codex-acp@1.12.0"],"permission":"deny","auth_profile_id":null},)J"
            R"J("outcome":"already_on","starting":false})J");
  EXPECT_EQ(link_->ask({{"type", "acp_enable"}, {"request_id", "n1"}, {"agent", "codex"}, {"enabled", false}},
                       "acp_enable"),
            R"J({"action":"acp_enable","request_id":"n1","agent":"codex","enabled":false})J");
  // A profile change is refused while the running node still lists the
  // agent, before the profile is looked up: the edit below waits for the
  // switch to reach status.json.
  ASSERT_TRUE(eventually([&] { return profile_.status() && !listed("codex"); })) << node_->log();
  // An unknown id fails with no error_code: fail_text omits the key when the code is empty.
  EXPECT_EQ(link_->ask({{"type", "acp_enable"}, {"request_id", "n2"}, {"agent", "nope"}, {"enabled", true}},
                       "acp_enable"),
            fail_text("acp_enable", "n2", "no ACP agent with id 'nope' (see `deza-vezi acp list`)"));
  // Fields not named in the edit are echoed too: auth_profile_id reads null.
  EXPECT_EQ(link_->ask({{"type", "acp_edit"},
                        {"request_id", "e1"},
                        {"agent", "codex"},
                        {"cwd", "/tmp"},
                        {"parallelism", 3},
                        {"permission", "ask"}},
                       "acp_edit"),
            R"J({"action":"acp_edit","request_id":"e1","agent":"codex","cwd":"/tmp","parallelism":3,)J"
            R"J("auth_profile_id":null,"permission":"ask"})J");
  // A cwd of spaces clears the cwd, null clears parallelism, and a null permission falls back to
  // deny, as the reply shows.
  EXPECT_EQ(link_->ask({{"type", "acp_edit"},
                        {"request_id", "e2"},
                        {"agent", "codex"},
                        {"cwd", "  "},
                        {"parallelism", nullptr},
                        {"permission", nullptr}},
                       "acp_edit"),
            R"J({"action":"acp_edit","request_id":"e2","agent":"codex","cwd":null,"parallelism":null,)J"
            R"J("auth_profile_id":null,"permission":"deny"})J");
  // This profile has no auth profiles, so naming one fails with auth_profile_unknown.
  EXPECT_EQ(link_->ask({{"type", "acp_edit"}, {"request_id", "e3"}, {"agent", "codex"}, {"auth_profile_id", "work"}},
                       "acp_edit"),
            fail_text("acp_edit", "e3", "auth_profile_unknown: no ACP profile 'work'", "auth_profile_unknown"));
  // The first update re-pins 1.9.3 to the registry's 1.12.0 and reports "previous". The second
  // finds nothing newer and answers "current" with no "previous".
  EXPECT_EQ(link_->ask({{"type", "acp_update"}, {"request_id", "p1"}, {"agent", "codex"}}, "acp_update"),
            R"J({"action":"acp_update","request_id":"p1","agent":"codex","outcome":"updated","version":"1.12.0","previous":"1.9.3"})J");
  EXPECT_EQ(link_->ask({{"type", "acp_update"}, {"request_id", "p2"}, {"agent", "codex"}}, "acp_update"),
            R"J({"action":"acp_update","request_id":"p2","agent":"codex","outcome":"current","version":"1.12.0"})J");
  EXPECT_EQ(link_->ask({{"type", "acp_update"}, {"request_id", "p3"}, {"agent", "nope"}}, "acp_update"),
            fail_text("acp_update", "p3", "no ACP agent with id 'nope'"));
  // Uninstalling removes the entry. Uninstalling the same id again answers removed false rather
  // than a failure.
  EXPECT_EQ(link_->ask({{"type", "acp_uninstall"}, {"request_id", "u1"}, {"agent", "c2"}}, "acp_uninstall"),
            R"J({"action":"acp_uninstall","request_id":"u1","agent":"c2","removed":true})J");
  // With no agent left running, the node reconnects without the capability.
  ASSERT_TRUE(eventually([&] { return profile_.status() && !listed("c2"); })) << node_->log();
  follow(false);
  EXPECT_EQ(link_->ask({{"type", "acp_uninstall"}, {"request_id", "u2"}, {"agent", "c2"}}, "acp_uninstall"),
            R"J({"action":"acp_uninstall","request_id":"u2","agent":"c2","removed":false})J");
  // c2 is gone, and the edits from e1 were cleared by e2, so the codex entry is back to its
  // kAgents text except for the new pin.
  EXPECT_EQ(config(), "api_url = \"" + service_.api_url() +
                          "\"\ndevice_name = \"test node\"\ntoken_store = \"file\"\n" +
                          "acp_enabled = true\n\n[[acp_agents]]\nid = \"codex\"\nname = \"Codex CLI\"\n"
                          "command = \"npx\"\nargs = [\"-y\", \"@agentclientprotocol/codex-acp@1.12.0\"]\n"
                          "permission = \"deny\"\nenabled = false\n");
  const std::string log = node_->log();
  EXPECT_NE(log.find("acp: 'Claude Code (c2)' installed from the catalog (Added)"), std::string::npos) << log;
  EXPECT_NE(log.find("acp: 'codex' switched off from Zolt"), std::string::npos);
  EXPECT_NE(log.find("acp: 'codex' edited from Zolt"), std::string::npos);
  EXPECT_NE(log.find("acp: 'Codex CLI' re-pinned from Zolt (1.9.3 → 1.12.0)"), std::string::npos);
  EXPECT_NE(log.find("acp: 'c2' removed from the configuration"), std::string::npos);
  // Each adapter was started once through npx: the installed one unpinned,
  // the switched-on one with the arguments it kept (its pin before the update).
  EXPECT_EQ(standin_calls(standin_log()),
            (std::multiset<std::string>{"npx -y @agentclientprotocol/claude-agent-acp",
                                        "npx -y @agentclientprotocol/codex-acp@1.9.3"}))
      << standin_log();
}

TEST_F(AcpConfigFrames, ProfileRequests) {
  auto ask = [&](const std::string& rid, json::Json request) {
    return link_->ask({{"type", "acp_profile"}, {"request_id", rid}, {"request", std::move(request)}}, "acp_profile");
  };
  // A fresh profile has no auth profiles yet.
  EXPECT_EQ(ask("r1", {{"operation", "list"}}), R"J({"profiles":[],"action":"acp_profile","request_id":"r1"})J");
  // A null region becomes "global" for this provider, while the next request shows "global" is
  // refused for another provider.
  EXPECT_EQ(ask("r2", {{"operation", "add"}, {"id", "k1"}, {"name", "Kimi"}, {"provider", "kimi"}, {"region", nullptr}}),
            R"J({"profile":{"id":"k1","name":"Kimi","provider":"kimi","region":"global","agents":[]},"action":"acp_profile","request_id":"r2"})J");
  EXPECT_EQ(ask("r3", {{"operation", "add"}, {"id", "c1"}, {"name", "C"}, {"provider", "claude"}, {"region", "global"}}),
            fail_text("acp_profile", "r3", "auth_profile_invalid: unsupported region for this provider",
                      "auth_profile_invalid"));
  EXPECT_EQ(ask("r4", {{"operation", "rename"}, {"id", "k1"}, {"name", "Kimi at work"}}),
            R"J({"profile":{"id":"k1","name":"Kimi at work","provider":"kimi","region":"global","agents":[]},"action":"acp_profile","request_id":"r4"})J");
  EXPECT_EQ(ask("r5", {{"operation", "rename"}, {"id", "zz"}, {"name", "x"}}),
            fail_text("acp_profile", "r5", "auth_profile_unknown: no ACP profile 'zz'", "auth_profile_unknown"));
  auto login = json::Json::parse(ask("r6", {{"operation", "login_instructions"}, {"id", "k1"}}));
  EXPECT_EQ(login["instructions"]["profile_id"], "k1");
  EXPECT_EQ(login["instructions"]["shell"], "posix");
  // After the removal, the same id is unknown to every operation, as "check" shows.
  EXPECT_EQ(ask("r7", {{"operation", "remove"}, {"id", "k1"}}), R"J({"removed":true,"action":"acp_profile","request_id":"r7"})J");
  EXPECT_EQ(ask("r8", {{"operation", "check"}, {"id", "k1"}}),
            fail_text("acp_profile", "r8", "auth_profile_unknown: no ACP profile 'k1'", "auth_profile_unknown"));
  // None of the profile operations touched config.toml: it still holds the lines the fixture
  // wrote, followed by kAgents.
  EXPECT_EQ(config(), "api_url = \"" + service_.api_url() +
                          "\"\ndevice_name = \"test node\"\ntoken_store = \"file\"\n" + kAgents);
}

TEST_F(AcpConfigFrames, ServiceAndCommandLineEditsAllLand) {
  // Taken before the sends, so the replies are looked for only among the frames that follow.
  const std::size_t from = service_.frames().size();
  const std::vector<std::string> ids = {"qwen", "auggie", "qoder", "opencode"};
  // The four installs are sent without waiting for answers, so they are still in flight while the
  // command line edits the same file.
  for (const auto& id : ids)
    ASSERT_TRUE(service_.send_text(
        link_conn_, json::Json{{"type", "acp_install"}, {"request_id", "x-" + id}, {"catalog_id", id}}.dump()));
  // Meanwhile, on the command line: the edits wait for each other on config.lock.
  testkit::RunOptions opts;
  // DEZA_VEZI_DIR points the command line at the node's own profile directory.
  opts.env = {"DEZA_VEZI_DIR=" + profile_.dir().string()};
  auto enabled = testkit::run({testkit::program_path(), "acp", "enable", "codex"}, opts);
  EXPECT_EQ(enabled.status, 0) << enabled.err;
  // Each install's reply is found by its own request id, in any order, and each must read "added".
  for (const auto& id : ids) {
    auto reply = service_.wait_frame(
        [&](const testkit::Frame& fr) {
          auto j = fr.json();
          return fr.is_action("acp_install") && j && j->value("request_id", "") == "x-" + id;
        },
        from, kStateLimit);
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(json::Json::parse(reply->data).value("outcome", ""), "added") << reply->data;
  }
  // The disable runs only after qoder's install has been answered, so its entry exists by then.
  auto disabled = testkit::run({testkit::program_path(), "acp", "disable", "qoder"}, opts);
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  const std::string text = config();
  for (const auto& id : ids) EXPECT_NE(text.find("id = \"" + id + "\""), std::string::npos) << text;
  // The codex entry keeps its 1.9.3 pin and reads enabled = true, so the command-line enable was
  // not lost to the installs written around it.
  EXPECT_NE(text.find("id = \"codex\"\nname = \"Codex CLI\"\ncommand = \"npx\"\nargs = [\"-y\", "
                      "\"@agentclientprotocol/codex-acp@1.9.3\"]\npermission = \"deny\"\nenabled = true\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("id = \"qoder\""), std::string::npos);
  // Exactly one entry is off: qoder's. The codex entry's original "enabled = false" line is gone.
  EXPECT_EQ(node_test::count_of(text, "enabled = false"), 1u) << text;
}

}  // namespace acp_config_frames_test
}  // namespace
