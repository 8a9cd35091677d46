// `deza-vezi status` through the built program: what it gathers from a
// profile, a token and a live record, and how it stays a report (never an
// error) when those are missing, damaged or hostile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "json.hpp"
#include "run/node_support.hpp"
#include "status/report.hpp"
#include "testkit/service.hpp"
#include "testkit/service_api.hpp"
#include "testkit/testkit.hpp"
#include "testkit/python.hpp"

namespace status_report_test {

namespace {

namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
namespace st = deza_vezi::status;
namespace sn = deza_vezi::status::snapshot;

// Profile is a throwaway profile directory holding a config file, with helpers that write the
// token and the live record and run the built program against it; each test builds its own Profile
// so no file carries over from one case to the next.
struct Profile {
  testkit::TempDir dir;
  // Extra KEY=VALUE entries that run() appends after its base environment;
  // ServiceStateAndLingerWarning uses it to put its own directory first on PATH.
  std::vector<std::string> env_extra;

  // The default api_url is port 9 on loopback, where the tests expect nothing to answer, so any
  // agent listing from such a profile fails; extra_config is appended verbatim after the three
  // base keys, so it may add whole tables such as [[mcp_servers]].
  explicit Profile(const std::string& extra_config = {}, const std::string& api_url = "http://127.0.0.1:9/api") {
    testkit::write_file(dir / "config.toml", "api_url = \"" + api_url + "\"\ndevice_name = \"test node\"\n"
                                             "token_store = \"file\"\n" + extra_config);
  }
  // The program writes device-id on its first run, so this only works after some run(); taking the
  // first 36 characters drops anything after the id, such as a newline.
  std::string device_id() const { return testkit::read_file(dir / "device-id").substr(0, 36); }
  fs::path operator/(const std::string& name) const { return dir / name; }
  // The token is written with a trailing newline and then restricted to owner read and write, so
  // the program reads it as a file-store token would be laid out.
  void token(const std::string& t) const {
    testkit::write_file(dir / "token", t + "\n");
    ::chmod((dir / "token").c_str(), 0600);
  }
  // updated_at is now minus age_ms and started_at is 5000 ms before that, so age_ms alone decides
  // freshness: 1000 gives a fresh record, 61000 one past the 60 s cutoff. extra is spliced in
  // before the closing brace, so it must begin with a comma, and ws is inserted raw, so JSON
  // escapes in it reach the parser.
  void live(std::uint64_t age_ms, bool running, const std::string& ws, const std::string& extra = {}) const {
    const auto now = json::now_ms();
    testkit::write_file(dir / "status.json",
                        "{\"pid\": 4242, \"running\": " + std::string(running ? "true" : "false") +
                            ", \"started_at\": " + std::to_string(now - age_ms - 5000) +
                            ", \"updated_at\": " + std::to_string(now - age_ms) + ", \"ws\": \"" + ws + "\"" + extra +
                            "}");
  }
  // Both DEZA_VEZI_DIR and HOME point at the temp dir, so config and per-user files resolve inside
  // it. DEZA_VEZI_TOKEN and XDG_CONFIG_HOME are removed so the caller's shell cannot supply a
  // token or config location. TZ is fixed and the timeout is long so slow builds still finish.
  testkit::RunResult run(std::vector<std::string> words) const {
    std::vector<std::string> argv{testkit::program_path()};
    argv.insert(argv.end(), words.begin(), words.end());
    testkit::RunOptions o;
    o.env = {"DEZA_VEZI_DIR=" + dir.path().string(), "HOME=" + dir.path().string(), "TZ=UTC"};
    o.env.insert(o.env.end(), env_extra.begin(), env_extra.end());
    o.unset_env = {"DEZA_VEZI_TOKEN", "XDG_CONFIG_HOME"};
    o.timeout_ms = 120000;
    return testkit::run(argv, o);
  }
  // This requires exit 0 and exactly one JSON document ending in a single newline. On a parse
  // failure it returns an empty Json, so the caller's checks fail as expectations instead of
  // dereferencing a failed result.
  json::Json status_json() const {
    auto r = run({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("}\n") && !r.out.ends_with("\n\n")) << r.out;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    return v.ok() ? *v : json::Json();
  }
};

// Only the config exists here: no token, no live record and no downloaded models, so each section
// shows its empty or unconfigured form.
TEST(StatusReport, FreshProfile) {
  Profile p;
  auto s = p.status_json();
  // The expected order is not alphabetical, so comparing the whole vector checks both that the
  // report writes its sections in this fixed order and that the parsed Json keeps document order.
  const std::vector<std::string> keys = {"taken_at", "version",  "update",   "api_url",     "device_name",
                                         "device_id", "paired",  "pairing",  "keychain",    "inference",
                                         "decision",  "transcribe", "diarization", "tools", "acp",
                                         "secrets",   "service", "agents",   "hardware",    "runtime"};
  std::vector<std::string> got;
  for (auto it = s.begin(); it != s.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(s["version"], "0.30.1");
  EXPECT_EQ(s["update"], json::Json::parse(R"({"state":"unchecked"})"));
  EXPECT_EQ(s["api_url"], "http://127.0.0.1:9/api");
  EXPECT_EQ(s["device_name"], "test node");
  // The device id is created by this same status run, so status works on a profile that has never
  // run.
  EXPECT_EQ(s["device_id"], testkit::read_file(p / "device-id").substr(0, 36));
  EXPECT_EQ(s["paired"], false);
  EXPECT_EQ(s["pairing"], json::Json::parse(R"({"state":"unpaired"})"));
  EXPECT_EQ(s["keychain"]["store"], "file");
  // Only the file name is compared because the directory part is the random temp path.
  EXPECT_EQ(fs::path(s["keychain"]["entry"].get<std::string>()).filename(), "token");
  EXPECT_EQ(s["inference"], json::Json::parse(R"({"state":"unconfigured"})"));
  EXPECT_EQ(s["decision"], json::Json::parse(R"({"state":"unconfigured"})"));
  EXPECT_EQ(s["diarization"], json::Json::parse(R"({"on":false,"model":"nemotron-diarization"})"));
  EXPECT_EQ(s["agents"], json::Json::parse(R"({"state":"unpaired"})"));
  EXPECT_EQ(s["acp"], json::Json::parse(R"({"enabled":true,"agents":[]})"));
  EXPECT_EQ(s["runtime"]["state"], "stopped");
  // With no live record, every runtime detail is null rather than missing, while the in-flight
  // count reads 0.
  for (const char* k : {"pid", "ws", "started_at", "updated_at", "model", "last_tool", "last_acp_at"})
    EXPECT_TRUE(s["runtime"][k].is_null()) << k;
  EXPECT_EQ(s["runtime"]["inference_in_flight"], 0);
  // taken_at must fall within the last minute, which bounds it between roughly the start of the
  // run and now.
  const auto taken = s["taken_at"].get<std::uint64_t>();
  EXPECT_LE(taken, json::now_ms());
  EXPECT_GT(taken + 60000, json::now_ms());

  // The same snapshot as text: sections in order, a problem line names its fix.
  auto text = p.run({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // The text form begins with the Config section, and its labels are padded to one column.
  EXPECT_TRUE(text.out.starts_with("Config\n  version       0.30.1\n  api url       http://127.0.0.1:9/api\n"))
      << text.out;
  EXPECT_NE(text.out.find("\n  paired        no — run `deza-vezi pair`\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n  transcribe    model 'nemotron-3.5-streaming-0.6b' NOT downloaded — `deza-vezi model "
                          "download nemotron-3.5-streaming-0.6b`\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n  diarization   off — `deza-vezi model download nemotron-diarization`\n"),
            std::string::npos)
      << text.out;
  // Without a token the Agents section does not query the service; it points to pairing instead.
  EXPECT_NE(text.out.find("\n\nAgents\n  inference     — (run `deza-vezi pair` first)\n"), std::string::npos);
  // The Runtime section is last, and the output ends right after its single line.
  EXPECT_TRUE(text.out.ends_with("\nRuntime\n  ○ not running — start with `deza-vezi run`\n")) << text.out;
}

TEST(StatusReport, SettingsAndTheModelCatalogs) {
  Profile p(R"(inference_enabled = false
transcribe_enabled = false
transcribe_model = "parakeet-x"
tools_enabled = false
decision_model = "judge"

[[mcp_servers]]
id = "a"
name = "A"
command = "x"
enabled = true

[[mcp_servers]]
id = "b"
name = "B"
command = "y"
enabled = false
)");
  // A setting that is turned off is reported as disabled, while an unknown id is reported with the
  // id echoed back.
  auto s = p.status_json();
  EXPECT_EQ(s["inference"], json::Json::parse(R"({"state":"disabled"})"));
  // decision_model is judged against the catalog on its own: inference_enabled = false does not
  // hide an unknown decision model.
  EXPECT_EQ(s["decision"], json::Json::parse(R"({"state":"unknown_model","model":"judge"})"));
  // An id the speech catalog lacks gives way to the default model.
  EXPECT_EQ(s["transcribe"], json::Json::parse(R"({"state":"disabled","model":"nemotron-3.5-streaming-0.6b"})"));
  EXPECT_EQ(s["diarization"], json::Json::parse(R"({"on":false,"model":"nemotron-diarization"})"));
  // Server counts include disabled servers and are given even when tools are off: 2 listed, 1
  // enabled.
  EXPECT_EQ(s["tools"], json::Json::parse(R"({"enabled":false,"servers":2,"servers_enabled":1})"));

  // The chat catalog is part of the build: an id it lacks, and one of its
  // models that is not downloaded (this build has no digests, so none is).
  Profile q("model = \"qwen\"\n");
  // transcribe is on by default, and its default model has no local files, so it shows
  // not_downloaded.
  auto t = q.status_json();
  EXPECT_EQ(t["inference"], json::Json::parse(R"({"state":"unknown_model","model":"qwen"})"));
  EXPECT_EQ(t["transcribe"], json::Json::parse(R"({"state":"not_downloaded","model":"nemotron-3.5-streaming-0.6b"})"));
  // Ids that each catalog does know, none of them downloaded here, so all three report
  // not_downloaded with their own ids.
  Profile r("model = \"qwen3.5-4b-q4\"\ndecision_model = \"d1-3b-q4\"\ntranscribe_model = \"canary-180m-flash\"\n");
  auto u = r.status_json();
  EXPECT_EQ(u["inference"], json::Json::parse(R"({"state":"not_downloaded","model":"qwen3.5-4b-q4"})"));
  EXPECT_EQ(u["decision"], json::Json::parse(R"({"state":"not_downloaded","model":"d1-3b-q4"})"));
  EXPECT_EQ(u["transcribe"], json::Json::parse(R"({"state":"not_downloaded","model":"canary-180m-flash"})"));
}

// A token with the live record a node would write: the pairing state follows
// the record only while it is fresh.
TEST(StatusReport, PairingFollowsAFreshRecordOnly) {
  // Each row gives the record's age in ms, its running flag and ws, then the expected pairing
  // state, paired flag and runtime state.
  struct Case {
    std::uint64_t age;
    bool running;
    std::string ws;
    std::string pairing;
    bool paired;
    std::string run_state;
  } cases[] = {
      {1000, true, "open", "paired", true, "running"},
      {1000, true, "unauthorized", "rejected", false, "running"},
      {1000, true, "unavailable", "feature_off", true, "running"},
      {61000, true, "unauthorized", "paired", true, "stale"},
      {1000, false, "unauthorized", "paired", true, "stopped"},
  };
  // A fresh Profile per case keeps one case's record and token from leaking into the next.
  for (const auto& c : cases) {
    Profile p;
    p.token("tok-123");
    p.live(c.age, c.running, c.ws);
    auto s = p.status_json();
    // The fresh unauthorized case turns a stored token into rejected and paired false. The 61 s
    // old or not-running records are ignored, leaving the token alone to decide: paired.
    EXPECT_EQ(s["pairing"]["state"], c.pairing) << c.ws << " " << c.age;
    EXPECT_EQ(s["paired"], c.paired) << c.ws << " " << c.age;
    EXPECT_EQ(s["runtime"]["state"], c.run_state) << c.ws << " " << c.age;
    // The pid is taken from the record even when it is stale or stopped.
    EXPECT_EQ(s["runtime"]["pid"], 4242);
    EXPECT_EQ(s["runtime"]["ws"], c.ws);
  }
}

TEST(StatusReport, AcpRowsFromTheConfigurationAndAFreshNode) {
  const std::string agents = R"(
[[acp_agents]]
id = "claude"
name = "Claude"
command = "claude-acp"
args = ["--x", "y"]
cwd = "/work"
permission = "allow"
parallelism = 2
enabled = true

[[acp_agents]]
id = "kimi"
name = "Kimi"
command = "kimi"
enabled = true

[[acp_agents]]
id = "off"
name = "Off"
command = "off"
enabled = false
)";
  // Three configured agents: claude is fully specified, kimi uses defaults, and off is disabled.
  Profile p(agents);
  p.token("tok");
  // The node's list names claude and off but not kimi, so the three rows cover a known, an unknown
  // and a disabled agent.
  const std::string node_agents =
      R"(, "acp_in_flight": 1, "acp_agents": [{"id": "claude", "generation": 3, "running": true, "agent_info": "c 1.0"},
          {"id": "off", "generation": 9, "running": false, "error": "stopped"}])";
  p.live(1000, true, "open", node_agents);
  auto s = p.status_json();
  const auto& rows = s["acp"]["agents"];
  ASSERT_EQ(rows.size(), 3u);
  // A row merges the config fields with the node's generation and agent_info, and the node's
  // running true becomes state ready.
  EXPECT_EQ(json::compact(rows[0]),
            R"({"id":"claude","generation":3,"name":"Claude","enabled":true,"permission":"allow","parallelism":2,"command":"claude-acp","args":["--x","y"],"cwd":"/work","state":"ready","error":null,"agent_info":"c 1.0"})");
  // kimi is absent from the node's list, so its node fields are null and its state is "not
  // started"; its unset config keys default to permission deny, empty args, and null parallelism
  // and cwd.
  EXPECT_EQ(json::compact(rows[1]),
            R"({"id":"kimi","generation":null,"name":"Kimi","enabled":true,"permission":"deny","parallelism":null,"command":"kimi","args":[],"cwd":null,"state":"not started","error":null,"agent_info":null})");
  // A disabled agent gets a null state even though the node reports on it, yet the node's error
  // text still passes through.
  EXPECT_EQ(rows[2]["state"], nullptr);
  EXPECT_EQ(rows[2]["error"], "stopped");
  EXPECT_EQ(s["runtime"]["acp_in_flight"], 1);

  // The same node 60 s later: its view of the agents is no longer used.
  p.live(60000, true, "open", node_agents);
  auto stale = p.status_json();
  for (const auto& row : stale["acp"]["agents"]) {
    EXPECT_TRUE(row["state"].is_null());
    EXPECT_TRUE(row["generation"].is_null());
    EXPECT_TRUE(row["agent_info"].is_null());
  }
  auto text = p.run({"status"});
  // The count covers all three agents and two enabled ones; only claude, with permission allow, is
  // listed for tool calls.
  EXPECT_NE(text.out.find("\n  acp agents    3 agent(s), 2 enabled\n                tool calls allowed for: claude\n"),
            std::string::npos)
      << text.out;
  // The record was 60 s old when written; a slow start (sanitizers) adds seconds.
  EXPECT_NE(text.out.find("\n  ○ stale — last update 1m "), std::string::npos) << text.out;
  // The seconds after "1m " are not pinned, since the run may start a few seconds after the record
  // was written.
  EXPECT_NE(text.out.find("s ago (the run process may have crashed)\n"), std::string::npos) << text.out;
}

// Whatever lies in place of status.json, the report says "stopped", at once.
TEST(StatusReport, DamagedOrHostileLiveRecords) {
  // Each entry names a case and builds that kind of file at the status.json path.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"torn", [](const fs::path& f) { testkit::write_file(f, R"({"pid": 1, "running": true, "started_at)"); }},
      {"not the record", [](const fs::path& f) { testkit::write_file(f, R"({"hello": "world"})"); }},
      {"an array", [](const fs::path& f) { testkit::write_file(f, "[1,2,3]"); }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); }},
      {"1 GB", [](const fs::path& f) {
         testkit::write_file(f, "{");
         ASSERT_EQ(::truncate(f.c_str(), 1ll << 30), 0);
       }},
      {"nested a million deep", [](const fs::path& f) {
         testkit::write_file(f, std::string(1000000, '[') + std::string(1000000, ']'));
       }},
      {"nested inside the record", [](const fs::path& f) {
         testkit::write_file(f, R"({"pid": 1, "running": true, "started_at": 1, "updated_at": 1, "ws": "open", "x": )" +
                                    std::string(1000000, '[') + std::string(1000000, ']') + "}");
       }},
  };
  for (const auto& [what, make] : cases) {
    Profile p;
    p.token("tok");
    make(p / "status.json");
    // The elapsed time is measured so that a hang or very slow read fails the 20 s check instead
    // of stalling the suite.
    auto start = std::chrono::steady_clock::now();
    auto r = p.run({"status", "--json"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << what;
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    auto v = json::parse(r.out);
    ASSERT_TRUE(v.ok()) << what << "\n" << r.out;
    // A deep value under a key the record does not know is the reader's to
    // refuse; here it only must not crash or hang the report.
    if (what != "nested inside the record") {
      EXPECT_EQ((*v)["runtime"]["state"], "stopped") << what;
    }
    // With no usable record, pairing falls back to the token alone, which is present, so every
    // case stays paired.
    EXPECT_EQ((*v)["pairing"]["state"], "paired") << what;
  }
}

TEST(StatusReport, OnlyConfigurationAndDeviceIdErrorsEndIt) {
  {
    // A string where the config expects a boolean fails the config parse: exit 1, nothing on
    // stdout and an "error: parse" message.
    Profile p("tools_enabled = \"yes\"\n");
    auto r = p.run({"status", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: parse ")) << r.err;
  }
  {
    Profile p;
    // A directory where device-id should be means the id can be neither read nor written, and that
    // ends the report too.
    fs::create_directory(p / "device-id");
    auto r = p.run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
  {
    // A token that cannot be read: pairing unreadable with its text, agents unpaired.
    Profile p;
    // A directory in place of the token is not fatal: the read error becomes the pairing state's
    // error text.
    fs::create_directory(p / "token");
    auto s = p.status_json();
    EXPECT_EQ(s["pairing"]["state"], "unreadable");
    EXPECT_FALSE(s["pairing"]["error"].get<std::string>().empty());
    EXPECT_EQ(s["paired"], false);
    EXPECT_EQ(s["agents"], json::Json::parse(R"({"state":"unpaired"})"));
  }
}

// On a terminal, outside text has its control characters made visible; JSON
// and piped text keep it raw.
TEST(StatusReport, ControlCharactersOnATerminalOnly) {
  Profile p;
  p.token("tok");
  // The record holds JSON escapes for ESC and BEL in ws, and for a C1 control in last_tool, so the
  // parsed strings hold real control characters.
  p.live(1000, true, "op\\u001b]0;x\\u0007en", R"(, "last_tool": "t\u009b1", "last_tool_at": 1)");
  auto piped = p.run({"status"});
  // The string literal is split after \x07 because a hex escape is greedy and would otherwise
  // swallow the following "e".
  EXPECT_NE(piped.out.find("  ws            op\x1b]0;x\x07" "en\n"), std::string::npos) << piped.out;
  auto js = p.status_json();
  EXPECT_EQ(js["runtime"]["ws"], "op\x1b]0;x\x07" "en");

  // The program on a pseudo-terminal.
  auto r = testkit::run({testkit::python3(), "-c", R"(
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "status"])
out = b""
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
)", testkit::program_path()},
                        [&] {
                          // The Python script forks the program onto a pseudo-terminal so its
                          // stdout is a terminal, reads until EOF or the OSError raised once the
                          // child closes, then copies the bytes to its own stdout. These options
                          // repeat Profile::run's isolation without TZ or the timeout.
                          testkit::RunOptions o;
                          o.env = {"DEZA_VEZI_DIR=" + p.dir.path().string(), "HOME=" + p.dir.path().string()};
                          o.unset_env = {"DEZA_VEZI_TOKEN", "XDG_CONFIG_HOME"};
                          return o;
                        }());
  // On the terminal, ESC and BEL appear as the text \x1b and \x07, and the terminal's output
  // processing turns each newline into \r\n.
  EXPECT_NE(r.out.find("  ws            op\\x1b]0;x\\x07en\r\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("  last tool     t\\u009b1 ("), std::string::npos) << r.out;
  // No raw ESC byte appears at all, so the program also writes no escape sequences of its own on
  // this terminal.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// The agents section from the test service's "My Agents" list: which record
// counts, and every way the listing can fail, with the report still printed.
TEST(StatusReport, AgentsFromTheService) {
  testkit::Service service;
  testkit::ServiceApi api(service);
  const std::string key = api.issue_key();
  Profile p({}, service.api_url());
  p.token(key);
  (void)p.run({"status", "--json"});  // makes the device id
  const std::string me = p.device_id();
  // The helper builds {id, name} and copies each key of extra over it.
  auto agent = [](const char* id, const char* name, json::Json extra) {
    json::Json a = {{"id", id}, {"name", name}};
    for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
    return a;
  };
  struct Case {
    const char* what;
    std::vector<json::Json> agents;
    const char* inference;
    const char* transcribe;
  };
  // In the mixed case, agent 1 is pinned elsewhere and agent 2 has a non-empty acp_agent_id, so
  // neither counts. Agent 3, with an empty acp_agent_id, wins inference with scope any_device even
  // though agent 4 is pinned here and comes later, and agent 5 wins transcribe because of its
  // channel_type.
  const std::vector<Case> cases = {
      {"none", {}, "null", "null"},
      {"pinned elsewhere only", {agent("1", "far", {{"radi_device_id", "other-device"}, {"model", "m"}})}, "null", "null"},
      {"unpinned before pinned here",
       {agent("1", "far", {{"radi_device_id", "other-device"}}), agent("2", "acp", {{"acp_agent_id", "claude"}}),
        agent("3", "first", {{"channel_type", "text"}, {"acp_agent_id", ""}}),
        agent("4", "mine", {{"radi_device_id", me}, {"model", "qwen"}}),
        agent("5", "voice", {{"radi_device_id", me}, {"channel_type", "transcription"}})},
       R"({"name":"first","model":null,"scope":"any_device"})", R"({"name":"voice","model":null,"scope":"this_device"})"},
      {"pinned here", {agent("4", "mine", {{"radi_device_id", me}, {"model", "qwen"}})},
       R"({"name":"mine","model":"qwen","scope":"this_device"})", "null"},
  };
  for (const auto& c : cases) {
    // The service's listing is replaced before each run, so each case sees only its own agents.
    api.set_agents(c.agents);
    auto s = p.status_json();
    EXPECT_EQ(s["agents"]["state"], "checked") << c.what << "\n" << s["agents"].dump();
    EXPECT_EQ(json::compact(s["agents"]["inference"]), c.inference) << c.what;
    EXPECT_EQ(json::compact(s["agents"]["transcribe"]), c.transcribe) << c.what;
  }
  // This run sees the last case's listing, pinned here, so transcribe reads as not created.
  auto text = p.run({"status"});
  EXPECT_NE(text.out.find("\nAgents\n  inference     created: mine (qwen, this device)\n"
                          "  transcribe    not created — `deza-vezi agent create -t`\n"),
            std::string::npos)
      << text.out;

  // Failures: a 500 with its body, a refused token, nobody listening.
  api.fault(testkit::ApiRoute::agents, testkit::HttpResponse::text(500, "boom"));
  auto failed = p.status_json();
  EXPECT_EQ(failed["agents"]["state"], "unreachable");
  EXPECT_NE(failed["agents"]["error"].get<std::string>().find("boom"), std::string::npos) << failed["agents"].dump();
  // A failed listing leaves the rest of the report intact.
  EXPECT_EQ(failed["runtime"]["state"], "stopped");

  // The service refuses this key, and only the agents section reflects that.
  Profile wrong({}, service.api_url());
  wrong.token("not-a-key");
  auto refused = wrong.status_json();
  EXPECT_EQ(refused["agents"]["state"], "unreachable");
  EXPECT_EQ(refused["pairing"]["state"], "paired");  // the report does not judge the token by the listing

  // The default api_url is used here, so the request has nothing to connect to.
  Profile nobody;  // api_url on a port nobody listens on
  nobody.token("tok");
  auto unreachable = nobody.run({"status"});
  EXPECT_EQ(unreachable.status, 0) << unreachable.err;
  EXPECT_NE(unreachable.out.find("\n  inference     (couldn't check: agent request failed: "), std::string::npos)
      << unreachable.out;

  // Without a token no request is made.
  const auto before = service.http_requests().size();
  Profile unpaired({}, service.api_url());
  auto s = unpaired.status_json();
  EXPECT_EQ(s["agents"]["state"], "unpaired");
  EXPECT_EQ(service.http_requests().size(), before);
}

// A real node against the test service: running with its pid and open link,
// the service's agents checked with the same key; stopped once it ends.
TEST(StatusReport, ARunningNodeAndAfterItStopped) {
  testkit::Service service;
  testkit::ServiceApi api(service);
  const std::string key = api.issue_key();
  node_test::Profile profile(service);
  profile.store_token(key, "stamp-1");
  node_test::Node node(profile);
  // Wait until the node's own record says its link is open before reading status.
  ASSERT_TRUE(node_test::eventually([&] {
    return profile.status_is([](const json::Json& s) { return s.value("ws", "") == "open"; });
  })) << node.log();
  // The same isolation as Profile::run, pointed at the node's profile directory.
  auto status = [&](std::vector<std::string> words) {
    std::vector<std::string> argv{testkit::program_path()};
    argv.insert(argv.end(), words.begin(), words.end());
    testkit::RunOptions o;
    o.env = {"DEZA_VEZI_DIR=" + profile.dir().string(), "HOME=" + profile.dir().string()};
    o.unset_env = {"DEZA_VEZI_TOKEN", "XDG_CONFIG_HOME"};
    return testkit::run(argv, o);
  };
  auto r = status({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto s = json::Json::parse(r.out);
  EXPECT_EQ(s["runtime"]["state"], "running");
  EXPECT_EQ(s["runtime"]["pid"], node.pid());
  EXPECT_EQ(s["runtime"]["ws"], "open");
  EXPECT_EQ(s["pairing"]["state"], "paired");
  EXPECT_EQ(s["paired"], true);
  EXPECT_EQ(s["agents"]["state"], "checked") << s["agents"].dump();
  auto text = status({"status"});
  EXPECT_NE(text.out.find("\nRuntime\n  ● running (pid " + std::to_string(node.pid()) + "), up "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n  ws            open\n"), std::string::npos) << text.out;

  // SIGTERM must end the node with exit 0 before its final record is read.
  node.signal(SIGTERM);
  ASSERT_EQ(node.wait_exit(), 0) << node.log();
  s = json::Json::parse(status({"status", "--json"}).out);
  EXPECT_EQ(s["runtime"]["state"], "stopped");
  // The node's last record is still read after it exits; its running flag, now false, gives
  // stopped while the pid remains.
  EXPECT_EQ(s["runtime"]["pid"], node.pid());  // the record is still read, and says it stopped
  EXPECT_TRUE(status({"status"}).out.ends_with("\nRuntime\n  ○ not running — start with `deza-vezi run`\n"));
}

// The OS service as the systemctl and loginctl stand-ins report it.
TEST(StatusReport, ServiceStateAndLingerWarning) {
  Profile p;
  const std::string standins = (testkit::source_dir() / "testing" / "standins").string();
  // The testing/standins directory goes first on PATH so its systemctl and loginctl are found
  // before any system ones; the fallback covers a missing PATH.
  const std::string path = standins + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  p.env_extra = {"PATH=" + path};
  auto s = p.status_json();
  // With no unit file in the profile's HOME, the service reads as not installed with no warning.
  EXPECT_EQ(s["service"], json::Json::parse(R"({"state":"not installed","warning":null})"));

  fs::create_directories(p / ".config/systemd/user");
  // A user unit under HOME makes the service count as installed, so the programs on PATH are
  // consulted for its state.
  testkit::write_file(p / ".config/systemd/user/deza-vezi.service", "[Service]\nExecStart=/bin/true\n");
  p.env_extra = {"PATH=" + path, "DV_SYSTEMCTL_IS_ACTIVE=act\x1bive", "DV_LOGINCTL_LINGER=no"};
  s = p.status_json();
  // The state is passed through as given, ESC included, both in JSON and in piped text; linger
  // "no" adds a warning.
  EXPECT_EQ(s["service"]["state"], "act\x1bive");
  EXPECT_TRUE(s["service"]["warning"].get<std::string>().starts_with("linger off: ")) << s["service"].dump();
  auto text = p.run({"status"});
  EXPECT_NE(text.out.find("\n  service       act\x1bive\n                linger off: "), std::string::npos) << text.out;

  p.env_extra = {"PATH=" + path, "DV_SYSTEMCTL_IS_ACTIVE=inactive", "DV_LOGINCTL_LINGER=yes"};
  s = p.status_json();
  // When linger is on there is no warning, and an inactive unit is simply reported as inactive.
  EXPECT_EQ(s["service"], json::Json::parse(R"({"state":"inactive","warning":null})"));
}

// The deciding steps on their own.
TEST(StatusReport, PairingAndRuntimeRules) {
  const std::uint64_t now = 1'000'000'000;
  st::Live live;
  live.running = true;
  // 59,999 ms old is still fresh, so the unauthorized ws makes pairing rejected; at 60,000 ms the
  // record is stale, so the cutoff is a strict 60 s.
  live.updated_at = now - 59'999;
  live.ws = "unauthorized";
  reda_vovu_zira::Result<std::optional<std::string>> tok = std::optional<std::string>("t");
  EXPECT_EQ(st::pairing_of(tok, live, now).state, sn::Pairing::State::rejected);
  EXPECT_EQ(st::runtime_of(live, now).state, sn::RunState::running);
  live.updated_at = now - 60'000;
  EXPECT_EQ(st::pairing_of(tok, live, now).state, sn::Pairing::State::paired);
  EXPECT_EQ(st::runtime_of(live, now).state, sn::RunState::stale);
  // A record dated after now counts as fresh rather than as very old.
  live.updated_at = now + 100'000;  // ahead of the clock: fresh
  EXPECT_EQ(st::runtime_of(live, now).state, sn::RunState::running);
  live.running = false;
  EXPECT_EQ(st::runtime_of(live, now).state, sn::RunState::stopped);
  // A record that says it stopped gives pid 0, while no record at all gives no pid.
  EXPECT_EQ(st::runtime_of(live, now).pid, 0u);
  EXPECT_EQ(st::runtime_of(std::nullopt, now).pid, std::nullopt);
  reda_vovu_zira::Result<std::optional<std::string>> none = std::optional<std::string>();
  // Without a token the state is unpaired whatever the record says.
  EXPECT_EQ(st::pairing_of(none, live, now).state, sn::Pairing::State::unpaired);
  reda_vovu_zira::Result<std::optional<std::string>> bad = reda_vovu_zira::fail("read token: denied");
  // A failed token read keeps the failure's text in the Pairing value.
  EXPECT_EQ(st::pairing_of(bad, live, now), (sn::Pairing{sn::Pairing::State::unreadable, "read token: denied"}));

  st::Live fresh;
  fresh.running = true;
  fresh.updated_at = now;
  // A record without an acp_agents list yields nullopt, while an empty list yields an empty
  // result, so callers can tell "not reported" from "no agents".
  EXPECT_EQ(st::usable_acp_states(fresh, now), std::nullopt);  // no list: absent, not empty
  fresh.acp_agents = std::vector<st::AcpAgentLive>{};
  ASSERT_TRUE(st::usable_acp_states(fresh, now));
  EXPECT_TRUE(st::usable_acp_states(fresh, now)->empty());
}

}  // namespace

}  // namespace status_report_test
