// The session table: its stored configuration form, the helpers of session
// opening, the table's operations, the binding of turns and the recording of
// session updates into a durable conversation record.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "../acp_test.hpp"
#include "../record/fixtures.hpp"
#include "acp/profile/claude/status.hpp"
#include "acp/record/admission.hpp"
#include "acp/record/recording.hpp"
#include "acp/session/config.hpp"
#include "acp/session/helpers.hpp"
#include "acp/session/sessions.hpp"
#include "acp/turns/control.hpp"
#include "journal_lock.hpp"
#include "testkit/testkit.hpp"

namespace sessions_test {

namespace fs = std::filesystem;
namespace session = reda_vovu_zira::acp::session;
namespace client = reda_vovu_zira::acp::client;
namespace turns = reda_vovu_zira::acp::turns;
namespace record = reda_vovu_zira::acp::record;
namespace usage = reda_vovu_zira::acp::usage;
namespace quota = reda_vovu_zira::acp::profile::quota;
using reda_vovu_zira::json::Json;

// Shorthand for parsing the JSON literals in the cases below.
Json j(const char* text) { return Json::parse(text); }

// SessionConfig reads two stored forms. One is an object whose config_options and modes members
// are optional, where null counts as absent and other members are ignored. The other is a
// two-element array in that same order. Other array lengths, duplicate keys and scalars fail with
// pinned texts.
TEST(AcpSessionConfig, ReadsAndWritesItsStoredForm) {
  struct Case {
    const char* text;
    std::optional<Json> options;
    std::optional<Json> modes;
    const char* error;
  };
  const Case cases[] = {
      {R"({"config_options":[{"id":"model"}],"modes":{"currentModeId":"ask"}})", j(R"([{"id":"model"}])"),
       j(R"({"currentModeId":"ask"})"), nullptr},
      {R"({"config_options":null,"modes":null})", std::nullopt, std::nullopt, nullptr},
      {R"({"modes":{"a":1},"other":true})", std::nullopt, j(R"({"a":1})"), nullptr},
      {R"({})", std::nullopt, std::nullopt, nullptr},
      {R"([[1],{"m":2}])", j("[1]"), j(R"({"m":2})"), nullptr},
      {R"([null,null])", std::nullopt, std::nullopt, nullptr},
      {R"([[1]])", {}, {}, "invalid length 1, expected struct SessionConfig with 2 elements"},
      {R"([1,2,3])", {}, {}, "invalid length 3, expected struct SessionConfig with 2 elements"},
      {R"({"modes":{},"modes":{}})", {}, {}, "duplicate field `modes`"},
      {R"("x")", {}, {}, "invalid type: string \"x\", expected struct SessionConfig"},
  };
  for (const auto& c : cases) {
    auto read = session::SessionConfig::parse(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
    EXPECT_EQ(read->config_options, c.options) << c.text;
    EXPECT_EQ(read->modes, c.modes) << c.text;
    // Written back: both keys, in order, null for what is absent; read again the same.
    auto again = session::SessionConfig::parse(reda_vovu_zira::json::compact(read->to_json()));
    // Every form that reads must survive a write and a second read unchanged.
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *read);
  }
  // A default config writes both keys as null, and an empty options array stays an array rather
  // than turning into null.
  EXPECT_EQ(reda_vovu_zira::json::compact(session::SessionConfig{}.to_json()),
            R"({"config_options":null,"modes":null})");
  EXPECT_EQ(reda_vovu_zira::json::compact(session::SessionConfig{j("[]"), std::nullopt}.to_json()),
            R"({"config_options":[],"modes":null})");
}

// mcp_servers checks each entry by its type. An entry without type is read as stdio and needs
// command. http and sse entries need url. Each env entry needs a value. A valid list comes back
// unchanged, and an empty list is accepted.
TEST(AcpSessionHelpers, McpServers) {
  const Json stdio = j(R"({"name":"fs","command":"node","args":["x"],"env":[{"name":"A","value":"1"}]})");
  const Json http = j(R"({"type":"http","name":"web","url":"http://127.0.0.1/","headers":[]})");
  const Json sse = j(R"({"type":"sse","name":"ev","url":"http://127.0.0.1/","headers":[{"name":"h","value":"v"}]})");
  auto good = session::mcp_servers({stdio, http, sse});
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(*good, (std::vector<Json>{stdio, http, sse}));
  EXPECT_TRUE(session::mcp_servers({}).ok());

  struct Case {
    Json bad;
    const char* error;
  };
  // The bad entry is third in a four-entry list, and every error names it "mcp server 2", so the
  // index counts from zero.
  const Case cases[] = {
      {j(R"({"name":"fs","args":[],"env":[]})"), "mcp server 2: missing field `command`"},
      {j(R"({"name":"fs","command":5,"args":[],"env":[]})"), "mcp server 2: invalid type: integer `5`, expected a string"},
      {j(R"({"type":"http","name":"web","headers":[]})"), "mcp server 2: missing field `url`"},
      {j(R"({"type":"ws","name":"web"})"),
       "mcp server 2: unknown variant `ws`, expected one of `http`, `sse`, `stdio`"},
      {j(R"({"name":"fs","command":"c","args":[],"env":[{"name":"A"}]})"), "mcp server 2: missing field `value`"},
      {j("7"), "mcp server 2: invalid type: integer `7`, expected internally tagged enum McpServer"},
  };
  for (const auto& c : cases) {
    auto r = session::mcp_servers({stdio, http, c.bad, stdio});
    ASSERT_FALSE(r.ok()) << c.bad;
    EXPECT_EQ(r.error(), c.error);
  }
}

// merge copies an object's members onto an object target, replacing same-named ones. For example,
// {"a":1,"b":2} merged with {"c":3,"a":9} gives a=9, b=2, c=3. An array source, or a scalar
// target, leaves the target as it was.
TEST(AcpSessionHelpers, MergePresentRootsAndDirectories) {
  Json target = j(R"({"a":1,"b":2})");
  session::merge(target, j("[1]"));
  EXPECT_EQ(reda_vovu_zira::json::compact(target), R"({"a":1,"b":2})");
  session::merge(target, j(R"({"c":3,"a":9})"));
  EXPECT_EQ(reda_vovu_zira::json::compact(target), R"({"a":9,"b":2,"c":3})");
  Json scalar = 5;
  session::merge(scalar, j(R"({"a":1})"));
  EXPECT_EQ(scalar, 5);

  // present gives a member only when the value is an object holding it with a non-null value.
  // false counts as present.
  EXPECT_EQ(session::present(j(R"({"k":null})"), "k"), std::nullopt);
  EXPECT_EQ(session::present(j(R"({"k":false})"), "k"), Json(false));
  EXPECT_EQ(session::present(j(R"({})"), "k"), std::nullopt);
  EXPECT_EQ(session::present(j("[1]"), "k"), std::nullopt);

  using Paths = std::vector<fs::path>;
  // roots_of treats "/w/", "/w//" and the cwd "/w" as one path, and "//a" as "/a". It keeps first
  // appearances and puts the cwd first. So the five inputs reduce to /w, /a, /a/b, and an empty
  // list gives only the cwd.
  EXPECT_EQ(session::roots_of("/w", {"/a", "/w/", "//a", "/a/b", "/w//"}), (Paths{"/w", "/a", "/a/b"}));
  EXPECT_EQ(session::roots_of("/w", {}), (Paths{"/w"}));

  testkit::TempDir tmp;
  fs::create_directory(tmp / "d");
  std::ofstream(tmp / "f") << "x";
  fs::create_directory_symlink(tmp / "d", tmp / "link");
  // directory needs an absolute path to an existing directory, and its second argument opens each
  // message. A regular file gets the same "does not exist" text as a missing path. A symlink to a
  // directory is accepted and returned as given.
  EXPECT_EQ(session::directory("proj", "cwd").error(), "cwd proj must be an absolute path");
  EXPECT_EQ(session::directory(tmp / "none", "additional directory").error(),
            "additional directory " + (tmp / "none").string() + " does not exist");
  EXPECT_EQ(session::directory(tmp / "f", "cwd").error(), "cwd " + (tmp / "f").string() + " does not exist");
  EXPECT_EQ(*session::directory(tmp / "d", "cwd"), tmp / "d");
  EXPECT_EQ(*session::directory(tmp / "link", "cwd"), tmp / "link");
}

// model_of prefers the option whose category is "model" and falls back to one whose id is "model".
// Its currentValue counts only as a non-empty string of at most 256 bytes, so 257 bytes, "", a
// number or a missing value give no model. A non-array also gives none.
TEST(AcpSessionModel, ModelFromConfigOptions) {
  const std::string m256(256, 'm');
  const std::string m257(257, 'm');
  auto opt = [](const char* key, const char* val, Json current) {
    return Json{{key, val}, {"currentValue", std::move(current)}};
  };
  struct Case {
    Json options;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {Json::array({opt("category", "model", "opus")}), "opus"},
      {Json::array({opt("id", "model", "by-id"), opt("category", "model", "by-category")}), "by-category"},
      {Json::array({opt("id", "model", "by-id"), opt("category", "mode", "x")}), "by-id"},
      {Json::array({opt("id", "model", m256)}), m256},
      {Json::array({opt("id", "model", m257)}), std::nullopt},
      {Json::array({opt("id", "model", "")}), std::nullopt},
      {Json::array({opt("id", "model", 5)}), std::nullopt},
      {Json::array({Json{{"id", "model"}}}), std::nullopt},
      {Json::array({opt("id", "other", "x")}), std::nullopt},
      {j(R"({"id":"model","currentValue":"x"})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session::model_of(c.options), c.model) << c.options;
}

// Sink that counts delivered events. count is captured by reference, so it must outlive every use
// of the sink.
client::EventSink counting_sink(std::atomic<int>& count) {
  return std::make_shared<const std::function<void(client::AcpEvent)>>(
      [&count](client::AcpEvent) { count.fetch_add(1); });
}

// Roots fall back to the table's working directory, both for unknown sessions and for sessions
// opened without roots. last_reported follows the config most recently set, whether by open or by
// record.
TEST(AcpSessions, TableOperations) {
  session::Sessions table("/work");
  EXPECT_EQ(table.roots("nobody"), std::vector<fs::path>{"/work"});
  EXPECT_FALSE(table.last_reported());
  table.open("s1", {}, {}, std::nullopt);
  EXPECT_EQ(table.roots("s1"), std::vector<fs::path>{"/work"});
  table.open("s2", {"/p", "/q"}, session::SessionConfig{j("[]"), std::nullopt}, std::nullopt);
  EXPECT_EQ(table.roots("s2"), (std::vector<fs::path>{"/p", "/q"}));
  EXPECT_EQ(table.last_reported()->config_options, j("[]"));

  // emit tells whether a sink took the event. It is false both for an unknown session and for a
  // session with no turn attached.
  EXPECT_FALSE(table.emit("nobody", client::AcpEvent{client::AcpEvent::Update{Json::object()}}));
  EXPECT_FALSE(table.emit("s1", client::AcpEvent{client::AcpEvent::Update{Json::object()}}));

  // Modes: absent becomes an object; an object keeps its other members in place.
  table.set_current_mode("s1", "code");
  EXPECT_EQ(table.config("s1").modes, j(R"({"currentModeId":"code"})"));
  // A stored null modes is handled like an absent one.
  table.open("s3", {}, session::SessionConfig{std::nullopt, j("null")}, std::nullopt);
  table.set_current_mode("s3", "x");
  EXPECT_EQ(table.config("s3").modes, j(R"({"currentModeId":"x"})"));
  table.open("s4", {}, session::SessionConfig{std::nullopt, j(R"({"currentModeId":"a","availableModes":[1],"z":0})")},
             std::nullopt);
  table.record("s4", j(R"({"sessionUpdate":"current_mode_update","currentModeId":"b"})"));
  EXPECT_EQ(reda_vovu_zira::json::compact(*table.config("s4").modes),
            R"({"currentModeId":"b","availableModes":[1],"z":0})");
  // A currentModeId that is not a string is ignored, so "b" stays.
  table.record("s4", j(R"({"sessionUpdate":"current_mode_update","currentModeId":7})"));
  EXPECT_EQ((*table.config("s4").modes)["currentModeId"], "b");
  EXPECT_EQ(table.last_reported(), table.config("s4"));

  // Config options: null is stored as null; a missing member changes nothing.
  table.record("s2", j(R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model"}]})"));
  EXPECT_EQ(table.config("s2").config_options, j(R"([{"id":"model"}])"));
  table.record("s2", j(R"({"sessionUpdate":"config_option_update"})"));
  EXPECT_EQ(table.config("s2").config_options, j(R"([{"id":"model"}])"));
  table.record("s2", j(R"({"sessionUpdate":"config_option_update","configOptions":null})"));
  EXPECT_EQ(table.config("s2").config_options, Json(nullptr));
  // Updates for an unknown session are dropped without creating an entry.
  table.record("nobody", j(R"({"sessionUpdate":"config_option_update","configOptions":[]})"));
  EXPECT_FALSE(table.entry("nobody"));

  // Forgetting keeps what was last reported.
  auto last = table.last_reported();
  // forget ignores unknown ids. Afterwards config falls back to the default, while last_reported
  // keeps its value.
  table.forget("s2");
  table.forget("never");
  EXPECT_FALSE(table.entry("s2"));
  EXPECT_EQ(table.config("s2"), session::SessionConfig{});
  EXPECT_EQ(table.last_reported(), last);
}

// attach_turn returns a binding, and the sink is used only while that binding lives. The Control
// outlives the binding. A later attach with another Control makes earlier Controls count as
// retired in checkpoint_tool.
TEST(AcpSessions, TurnBindings) {
  session::Sessions table("/work");
  auto a = std::make_shared<turns::Control>();
  auto b = std::make_shared<turns::Control>();
  std::atomic<int> a_events{0};
  std::atomic<int> b_events{0};
  const Json tool = j(R"({"sessionUpdate":"tool_call","toolCallId":"c1"})");

  {
    // A session never opened gets a default entry, without an identity.
    auto binding = table.attach_turn("fresh", counting_sink(a_events), a);
    EXPECT_TRUE(table.entry("fresh"));
    // retain_turn tells apart an entry with no usage identity (opened with nullopt) and no entry
    // at all.
    EXPECT_EQ(table.retain_turn("fresh", record::Records::in_memory(), "r").error(), "ACP session identity is missing");
    EXPECT_EQ(table.retain_turn("unknown", record::Records::in_memory(), "r").error(), "ACP session is not tracked");
    EXPECT_TRUE(table.emit("fresh", client::AcpEvent{client::AcpEvent::Update{Json::object()}}));
    EXPECT_EQ(a_events.load(), 1);
    // A's own Control before anyone else attached: accepted, nothing to record.
    EXPECT_TRUE(table.checkpoint_tool("fresh", a, tool).ok());
    EXPECT_TRUE(table.checkpoint_tool("unknown", a, tool).ok());
  }
  // A's binding dropped: no sink, Control kept.
  EXPECT_FALSE(table.emit("fresh", client::AcpEvent{client::AcpEvent::Update{Json::object()}}));
  EXPECT_EQ(table.permission_scope("fresh").control, a);
  EXPECT_TRUE(table.checkpoint_tool("fresh", a, tool).ok());

  // Attaching A again and then B makes B current. A's Control is now refused, while B's and a null
  // Control are accepted.
  auto a2 = table.attach_turn("fresh", counting_sink(a_events), a);
  auto b_binding = table.attach_turn("fresh", counting_sink(b_events), b);
  EXPECT_EQ(table.checkpoint_tool("fresh", a, tool).error(), "ACP permission belongs to a retired turn");
  EXPECT_TRUE(table.checkpoint_tool("fresh", b, tool).ok());
  EXPECT_TRUE(table.checkpoint_tool("fresh", nullptr, tool).ok());
  // Dropping A's binding after B attached leaves B in place.
  { auto gone = std::move(a2); }
  EXPECT_TRUE(table.emit("fresh", client::AcpEvent{client::AcpEvent::Update{Json::object()}}));
  EXPECT_EQ(b_events.load(), 1);
  EXPECT_EQ(table.permission_scope("fresh").control, b);

  // A second open of the session clears the running turn's sink.
  table.open("fresh", {}, {}, std::nullopt);
  // Reopening drops the sink and the Control, and B's count stays at 1.
  EXPECT_FALSE(table.emit("fresh", client::AcpEvent{client::AcpEvent::Update{Json::object()}}));
  EXPECT_FALSE(table.permission_scope("fresh").control);
  EXPECT_EQ(b_events.load(), 1);
}

// The sink calls every table operation, emit included, from inside a running emit. emit must
// therefore leave the table usable while it delivers. inner reaching 2 shows the nested emit also
// reached the sink.
TEST(AcpSessions, SinkMayCallTheTableAgain) {
  session::Sessions table("/work");
  auto control = std::make_shared<turns::Control>();
  std::atomic<int> inner{0};
  auto sink = std::make_shared<const std::function<void(client::AcpEvent)>>([&](client::AcpEvent) {
    // Every operation of the table from inside a sink.
    (void)table.permission_scope("s");
    (void)table.config("s");
    table.record("s", j(R"({"sessionUpdate":"current_mode_update","currentModeId":"m"})"));
    // Only the first call emits again, so nesting stops at two levels.
    if (inner.fetch_add(1) == 0) table.emit("s", client::AcpEvent{client::AcpEvent::Update{Json::object()}});
  });
  table.open("s", {}, {}, std::nullopt);
  auto binding = table.attach_turn("s", sink, control);
  EXPECT_TRUE(table.emit("s", client::AcpEvent{client::AcpEvent::Update{Json::object()}}));
  EXPECT_EQ(inner.load(), 2);
  EXPECT_EQ(table.config("s").modes, j(R"({"currentModeId":"m"})"));
}

// The quota report store of the test: counts what reaches it.
std::atomic<int> g_reported{0};
// Window parser for the report store that only counts calls and yields no window. Each usage
// update that reaches the store adds one.
std::optional<quota::Window> count_reports(const Json&) {
  g_reported.fetch_add(1);
  return std::nullopt;
}

// Fixture with one turn admitted into records under tmp. The constructor throws unless admit gives
// a Recording.
struct DurableTurn {
  testkit::TempDir tmp;
  std::shared_ptr<record::Records> records = record_test::open_records(tmp / "acp-turns");
  std::string result_id;
  std::optional<record::Recording> recording;  // the turn runs while it is held

  DurableTurn() {
    record::admission::Request r;
    r.agent = "claude";
    r.conversation = "conv-1";
    r.turn = "t1";
    r.prompt = "hello";
    auto a = records->admit(r);
    if (!a.ok() || !std::holds_alternative<record::Recording>(*a)) throw std::runtime_error("admit");
    recording.emplace(std::move(std::get<record::Recording>(*a)));
    result_id = recording->result_id();
  }
  // The admitted turn is the record's first entry. Each call reads the current state again, so
  // later writes show.
  record::Entry entry() const { return *records->state().entries.at(0); }
};

TEST(AcpSessions, UpdatesReachTheDurableRecord) {
  DurableTurn turn;
  g_reported = 0;
  // The report store lives in tmp/profile, with count_reports as its parser.
  session::Sessions table("/work", quota::reports::TurnReports::of(turn.tmp / "profile", &count_reports));
  auto ident = usage::SessionUsage::create("s", std::nullopt);
  ASSERT_TRUE(ident.ok());
  table.open("s", {}, session::SessionConfig{j(R"([{"category":"model","currentValue":"opus"}])"), std::nullopt},
             *ident);
  auto control = std::make_shared<turns::Control>();
  auto binding = table.attach_turn("s", nullptr, control);
  // Retaining the turn writes the session's usage onto its record entry. Its model "opus" comes
  // from the config option whose category is "model".
  ASSERT_TRUE(table.retain_turn("s", turn.records, turn.result_id).ok());
  ASSERT_TRUE(turn.entry().session);
  EXPECT_EQ(turn.entry().session->model, "opus");
  EXPECT_EQ(table.usage("s")->model, "opus");

  // Tool calls go into the turn's checkpoint.
  table.record("s", j(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read","status":"pending"})"));
  table.record("s", j(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})"));
  EXPECT_NE(turn.entry().tools->to_json().dump().find("\"c1\""), std::string::npos);
  // A Control of another turn is refused and records nothing more.
  auto other = std::make_shared<turns::Control>();
  EXPECT_EQ(table.checkpoint_tool("s", other, j(R"({"toolCallId":"c2"})")).error(),
            "ACP permission belongs to a retired turn");
  EXPECT_EQ(turn.entry().tools->to_json().dump().find("\"c2\""), std::string::npos);

  // A usage update that passes its checks: a latest report, on the record too.
  table.record("s", j(R"({"sessionUpdate":"usage_update","used":10,"size":100})"));
  ASSERT_TRUE(table.usage("s")->usage_report);
  // The latest report carries the result id of the retained turn, and the record entry holds the
  // same usage.
  EXPECT_EQ(table.usage("s")->usage_report->source_result_id, turn.result_id);
  EXPECT_EQ(*turn.entry().session, *table.usage("s"));
  EXPECT_EQ(g_reported.load(), 1);
  // One that fails them: no latest report, and the account is still written.
  table.record("s", j(R"({"sessionUpdate":"usage_update","used":"ten","size":100})"));
  EXPECT_FALSE(table.usage("s")->usage_report);
  EXPECT_FALSE(turn.entry().session->usage_report);
  EXPECT_EQ(g_reported.load(), 2);
  // Unknown sessions and sessions without an account still reach the store.
  table.record("nobody", j(R"({"sessionUpdate":"usage_update","used":1,"size":2})"));
  table.open("bare", {}, {}, std::nullopt);
  table.record("bare", j(R"({"sessionUpdate":"usage_update","used":1,"size":2})"));
  // Two updates from s, one from nobody and one from bare make 4.
  EXPECT_EQ(g_reported.load(), 4);
  EXPECT_FALSE(table.usage("bare"));

  // Both are on disk.
  std::ifstream state_file(turn.tmp / "acp-turns" / "state.json");
  const std::string stored((std::istreambuf_iterator<char>(state_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("\"c1\""), std::string::npos);
  EXPECT_NE(stored.find("\"opus\""), std::string::npos);

  // Once the binding is dropped, tool calls are no longer recorded.
  { auto gone = std::move(binding); }
  // With the binding gone, the record no longer gains tool calls.
  table.record("s", j(R"({"sessionUpdate":"tool_call","toolCallId":"c3"})"));
  EXPECT_EQ(turn.entry().tools->to_json().dump().find("\"c3\""), std::string::npos);
}

// The store's lock is held elsewhere, and lock_wait is cut to 50 ms. record still sets the
// session's latest report but only logs a warning and stores no window. resetsAt is an hour ahead,
// so the window is still current when checked.
TEST(AcpSessions, BusyQuotaStoreOnlyLogs) {
  testkit::TempDir tmp;
  const fs::path profile = tmp / "profile";
  fs::create_directory(profile);
  auto reports = quota::reports::TurnReports::of(profile, &reda_vovu_zira::acp::profile::claude::turn_window);
  reports.limits.lock_wait = std::chrono::milliseconds(50);
  session::Sessions table("/work", reports);
  table.open("s", {}, {}, *usage::SessionUsage::create("s", std::nullopt));
  const Json update = Json{{"sessionUpdate", "usage_update"},
                           {"used", 1},
                           {"size", 2},
                           {"_meta",
                            {{"_claude/rateLimit",
                              {{"rateLimitType", "five_hour"},
                               {"status", "allowed"},
                               {"resetsAt", record::now_ms() / 1000 + 3600}}}}}};
  acp_test::LogCapture logs("warn");
  {
    // Holds the store's lock for this block, so the record below finds it busy.
    auto held = reda_vovu_zira::journal_lock::take(quota::reports::lock_path(profile));
    ASSERT_TRUE(held);
    table.record("s", update);
  }
  EXPECT_TRUE(table.usage("s")->usage_report);
  EXPECT_NE(logs.text().find("the quota report store is busy"), std::string::npos);
  EXPECT_FALSE(quota::reports::stored(profile, record::now_ms()));
  // Free again: the window is kept.
  table.record("s", update);
  // After the lock is released, the same update stores its window.
  EXPECT_TRUE(quota::reports::stored(profile, record::now_ms()));
}

}  // namespace sessions_test
