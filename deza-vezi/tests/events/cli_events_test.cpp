// The host event sink: each notification's log line and status change, the
// realtime frames handed to the speech sessions, and the requests' answers.
#include "events/cli_events.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <thread>

#include "acp/catalog/pin.hpp"
#include "acp/profile/request.hpp"
#include "acp/types.hpp"
#include "json.hpp"
#include "log.hpp"
#include "status/live.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace cli_events_test {

namespace json = reda_vovu_zira::json;
using deza_vezi::events::CliEvents;
using deza_vezi::status::Writer;
using json::Json;

// Every log line at every level, for the test's duration.
class LogCapture {
 public:
  // The filter and style are installed first, and the sink is replaced after, so every record from
  // debug upward is written into out_ as plain text.
  LogCapture() {
    reda_vovu_zira::log::Settings s;
    s.filter = "debug";
    s.style = reda_vovu_zira::log::Style::never;
    reda_vovu_zira::log::install(s);
    reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  // Reinstalls the settings taken from the environment, so logging after this test goes back to
  // its usual filter and sink.
  ~LogCapture() { reda_vovu_zira::log::install(reda_vovu_zira::log::settings_from_env()); }
  // The lines without their time stamps: "LEVEL target] message".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      // For "[D T] LEVEL target] msg", the inner find gives the space after D and the outer one
      // the space after T, so the text after it is kept; a line with fewer than two spaces is kept
      // whole.
      auto at = line.find(' ', line.find(' ') + 1);  // after "[date time"
      out.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    // Empties the buffer, so each call returns only the lines logged since the previous call; the
    // tests rely on this to check one batch at a time.
    out_.str("");
    return out;
  }

 private:
  std::ostringstream out_;
};

// Members are initialized in declaration order: dir_ must exist before writer_ targets it, and
// frames_ and queued_ before the callback that events_ holds uses them; logs_, declared last, is
// destroyed first.
class CliEventsTest : public ::testing::Test {
 protected:
  // Reads back the file writer_ keeps, so each check sees what the sink wrote to it.
  Json file() { return *json::parse(testkit::read_file(dir_ / "status.json")); }

  testkit::TempDir dir_;
  Writer writer_ = Writer::start_at(dir_ / "status.json", "");
  std::vector<Json> frames_;
  std::optional<std::string> queued_;
  // Every realtime frame is recorded, and the callback returns queued_; when that holds an id, the
  // sink logs it as a queued job, and when it is empty nothing is logged.
  CliEvents events_{writer_, [this](Json frame) {
                      frames_.push_back(std::move(frame));
                      return queued_;
                    }};
  LogCapture logs_;
};

using Lines = std::vector<std::string>;

TEST_F(CliEventsTest, LinkStatusLinesAndTheStatusField) {
  events_.ws_status("open");
  EXPECT_EQ(logs_.lines(), Lines{"INFO deza_vezi::events] ws: open"});
  EXPECT_EQ(file()["ws"], "open");

  // A refused link is logged as a warning with the re-pair hint, and the status field takes the
  // raw value.
  events_.ws_status("unauthorized");
  EXPECT_EQ(logs_.lines(),
            Lines{"WARN deza_vezi::events] ws: unauthorized — the token is no longer accepted. Re-pair with `deza-vezi pair`."});
  EXPECT_EQ(file()["ws"], "unauthorized");

  events_.ws_event(Json{{"type", "mystery"}, {"x", 1}});
  // A non-text type is logged as "?".
  events_.ws_event(Json{{"type", 5}});
  EXPECT_EQ(logs_.lines(), (Lines{"DEBUG deza_vezi::events] ws event: mystery", "DEBUG deza_vezi::events] ws event: ?"}));
}

TEST_F(CliEventsTest, ToolCallsUseOnlyStringMembers) {
  events_.tool_call(Json{{"tool", "search"}, {"status", "ok"}, {"ms", 12}});
  EXPECT_EQ(logs_.lines(), Lines{"INFO deza_vezi::events] tool call: search [ok]"});
  EXPECT_EQ(file()["last_tool"], "search");

  // A null or missing tool, a non-text status and a body that is not an object each fall back to
  // "?"; the last call leaves last_tool at "?" but still stamps last_tool_at.
  events_.tool_call(Json{{"tool", nullptr}, {"status", "error"}});
  events_.tool_call(Json{{"status", 3}});
  events_.tool_call(Json::array());
  EXPECT_EQ(logs_.lines(), (Lines{"INFO deza_vezi::events] tool call: ? [error]", "INFO deza_vezi::events] tool call: ? [?]",
                                  "INFO deza_vezi::events] tool call: ? [?]"}));
  EXPECT_EQ(file()["last_tool"], "?");
  EXPECT_FALSE(file()["last_tool_at"].is_null());
}

TEST_F(CliEventsTest, StartsAndEndsMoveTheCounters) {
  events_.inference_start();
  events_.transcribe_start();
  events_.acp_start();
  EXPECT_EQ(logs_.lines(), (Lines{"INFO deza_vezi::events] inference: started", "INFO deza_vezi::events] transcribe: started",
                                  "INFO deza_vezi::events] acp: turn started"}));
  auto v = file();
  EXPECT_EQ(v["inference_in_flight"], 1);
  EXPECT_EQ(v["transcribe_in_flight"], 1);
  EXPECT_EQ(v["acp_in_flight"], 1);

  events_.inference_log(Json{{"model", "chat-7b"}, {"status", "ok"}});
  events_.transcribe_log(Json{{"file", "talk.wav"}, {"status", "done"}});
  events_.acp_log(Json{{"agent", "coder"}, {"status", "end_turn"}});
  // A null error logs at INFO with no suffix; only a text error raises the line to WARN and
  // appends it.
  events_.acp_log(Json{{"agent", "coder"}, {"status", "failed"}, {"error", nullptr}});
  events_.acp_log(Json{{"agent", "coder"}, {"status", "failed"}, {"error", "agent exited"}});
  EXPECT_EQ(logs_.lines(), (Lines{"INFO deza_vezi::events] inference: chat-7b [ok]",
                                  "INFO deza_vezi::events] transcribe: talk.wav [done]",
                                  "INFO deza_vezi::events] acp: coder [end_turn]",
                                  "INFO deza_vezi::events] acp: coder [failed]",
                                  "WARN deza_vezi::events] acp: coder [failed] agent exited"}));
  // One acp_start followed by three acp_log calls still leaves acp_in_flight at 0, so the counter
  // does not go below zero.
  v = file();
  EXPECT_EQ(v["inference_in_flight"], 0);
  EXPECT_EQ(v["transcribe_in_flight"], 0);
  EXPECT_EQ(v["acp_in_flight"], 0);
  for (const char* k : {"last_inference_at", "last_transcribe_at", "last_acp_at"}) EXPECT_FALSE(v[k].is_null()) << k;

  // The model state only updates its status field; nothing is logged.
  events_.transcribe_model_state("loading whisper-small");
  EXPECT_EQ(logs_.lines(), Lines{});
  EXPECT_EQ(file()["transcribe_model_state"], "loading whisper-small");
}

TEST_F(CliEventsTest, RealtimeFramesGoToTheSessions) {
  events_.transcription_event(Json{{"type", "transcription_append"}, {"request_id", "r1"}});
  EXPECT_EQ(logs_.lines(), Lines{});
  queued_ = "job-42";
  // Both frames reach the callback, whether or not a job id comes back.
  events_.transcription_event(Json{{"type", "transcription_commit"}, {"request_id", "r1"}});
  EXPECT_EQ(logs_.lines(), Lines{"INFO deza_vezi::events] transcribe: ws job job-42 queued"});
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1]["type"], "transcription_commit");
}

TEST_F(CliEventsTest, ScreenCaptureIsNotSupported) {
  auto screen = events_.capture_screen();
  ASSERT_FALSE(screen.ok());
  EXPECT_EQ(screen.error(), "screen capture is not supported on this host");
}

TEST_F(CliEventsTest, AgentRequestsEditTheSettingsAndSayWhatTheyDid) {
  using reda_vovu_zira::acp::types::AcpEdit;
  // The edit calls find config.toml through DEZA_VEZI_DIR, pointed here at the same directory the
  // status file lives in.
  testkit::EnvGuard env;
  env.set("DEZA_VEZI_DIR", dir_.path().string());
  const std::string agents =
      "[[acp_agents]]\nid = \"a\"\nname = \"Agent A\"\ncommand = \"node\"\nargs = [\"a.js\"]\ncwd = \"/srv\"\n"
      "enabled = true\n";
  testkit::write_file(dir_ / "config.toml", agents);
  (void)logs_.lines();

  // Unknown ids: no error for a removal, and nothing logged.
  auto gone = events_.acp_uninstall("zz");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  EXPECT_EQ(events_.acp_set_enabled("zz", true).error(), "no ACP agent with id 'zz' (see `deza-vezi acp list`)");
  EXPECT_EQ(events_.acp_update("zz").error(), "no ACP agent with id 'zz'");
  // An agent that pins nothing: the editor's explanation, the file untouched.
  EXPECT_EQ(events_.acp_update("a").error(),
            "'a' pins no package this build's catalog carries (it runs `node a.js`) — `deza-vezi acp edit a --arg …` "
            "changes it by hand");
  EXPECT_EQ(testkit::read_file(dir_ / "config.toml"), agents);
  EXPECT_TRUE(logs_.lines().empty());

  // One request that clears the directory and sets the parallelism.
  AcpEdit edit;
  // One edit carries both changes: cwd cleared becomes no value, and parallelism set to 5 comes
  // back on the returned record.
  edit.cwd.kind = decltype(edit.cwd)::Kind::cleared;
  edit.parallelism = {decltype(edit.parallelism)::Kind::set, 5};
  auto edited = events_.acp_edit("a", edit);
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(edited->cwd, std::nullopt);
  EXPECT_EQ(edited->parallelism, 5u);
  ASSERT_TRUE(events_.acp_set_enabled("a", false).ok());
  auto removed = events_.acp_uninstall("a");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  // Each successful change logs exactly one INFO line, in the order the calls were made.
  EXPECT_EQ(logs_.lines(), (Lines{"INFO deza_vezi::events] acp: 'a' edited from Zolt",
                                  "INFO deza_vezi::events] acp: 'a' switched off from Zolt",
                                  "INFO deza_vezi::events] acp: 'a' removed from the configuration"}));

  // A file the node cannot read: no agents, and a warning.
  testkit::write_file(dir_ / "config.toml", "acp_agents = 3\n");
  EXPECT_TRUE(events_.acp_configured().empty());
  auto lines = logs_.lines();
  // One record; the reader's report quotes the line on the lines after it.
  ASSERT_FALSE(lines.empty());
  // rfind at position 0 only tests that the first line starts with this prefix, because the
  // reader's report goes on over further lines.
  EXPECT_EQ(lines[0].rfind("WARN deza_vezi::edit::acp] acp: couldn't read the configured agents (", 0), 0u) << lines[0];
}

TEST_F(CliEventsTest, ConfiguredAgentsAreReadFromTheSettingsNow) {
  testkit::EnvGuard env;
  env.set("DEZA_VEZI_DIR", dir_.path().string());
  // No config.toml yet: the list is empty without an error.
  EXPECT_TRUE(events_.acp_configured().empty());
  testkit::write_file(dir_ / "config.toml",
                      "[[acp_agents]]\nid = \"zeta\"\nname = \"Zeta\"\ncommand = \"z\"\nenabled = true\n\n"
                      "[[acp_agents]]\nid = \"alpha\"\nname = \"Alpha\"\ncommand = \"a\"\nenabled = false\n"
                      "args = [\"-y\", \"p@1\"]\npermission = \"ask\"\nparallelism = 2\ntimeouts = [5]\n");
  auto agents = events_.acp_configured();
  ASSERT_EQ(agents.size(), 2u);
  // Agents come back in file order, so zeta comes before alpha with no sorting by id.
  EXPECT_EQ(agents[0].id, "zeta");
  EXPECT_EQ(agents[1].name, "Alpha");
  // Whole records: every key the entry carries.
  EXPECT_EQ(agents[1].args, (std::vector<std::string>{"-y", "p@1"}));
  EXPECT_EQ(agents[1].permission, "ask");
  EXPECT_EQ(agents[1].parallelism, 2u);
  // The single element of timeouts ends up as write_timeout_secs.
  EXPECT_EQ(agents[1].timeouts.write_timeout_secs, 5u);
  EXPECT_FALSE(agents[1].enabled);
  // Installed ids follow the same file order, disabled agents included.
  EXPECT_EQ(events_.acp_installed(), (std::vector<std::string>{"zeta", "alpha"}));
}

TEST_F(CliEventsTest, NotificationsFromManyThreadsKeepTheCountersBalanced) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 8; ++i) {
        events_.acp_start();
        events_.tool_call(Json{{"tool", "t"}, {"status", "ok"}});
        events_.acp_log(Json{{"agent", "a"}, {"status", "ok"}});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(file()["acp_in_flight"], 0);
  // Three threads each make 8 rounds of 3 logging calls, 3 × 8 × 3 = 72 lines; each round's start
  // is matched by an end, so the counter is back at 0 once all threads are joined.
  EXPECT_EQ(logs_.lines().size(), 72u);
}

}  // namespace cli_events_test
}  // namespace
