// Reading a node's status record back: defaults, refusals of damaged files,
// and the liveness rule.
#include "status/live.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "json.hpp"
#include "status/writer.hpp"
#include "testkit/testkit.hpp"

namespace live_test {

namespace fs = std::filesystem;
namespace st = deza_vezi::status;
namespace json = reda_vovu_zira::json;

namespace {

// Holds the keys that every record in these tests carries. ReadNamesTheFileOnFailure writes half
// of it to make a torn file, then writes it whole to get one that reads.
const std::string kMinimal = R"({"pid": 42, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "open"})";

// Every field gets a distinct value, so a field dropped or swapped by to_text or parse breaks the
// whole-struct equality below.
TEST(StatusLive, RoundTripsEveryField) {
  st::Live l;
  l.pid = 7;
  l.running = true;
  l.started_at = 1;
  l.updated_at = 2;
  l.ws = "open";
  l.last_tool = "t";
  l.last_tool_at = 3;
  l.last_inference_at = 4;
  l.inference_in_flight = 5;
  l.model_state = "m";
  l.decision_model_state = "d";
  l.transcribe_in_flight = 6;
  l.last_transcribe_at = 7;
  l.transcribe_model_state = "s";
  l.acp_in_flight = 8;
  l.last_acp_at = 9;
  // The first agent fills every optional member and the second leaves them all empty, so both
  // present values and nulls have to survive the round trip.
  l.acp_agents = std::vector<st::AcpAgentLive>{{"a", 10, true, "e", "i"}, {"b", std::nullopt, false, std::nullopt, std::nullopt}};
  l.token_stamp = "stamp";
  auto back = st::parse(st::to_text(l));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, l);
}

// An explicit null for an optional key reads the same as an absent key. A key the reader does not
// know is skipped, even when its value is a nested object.
TEST(StatusLive, AbsentKeysTakeTheirDefaultsAndUnknownKeysAreIgnored) {
  auto l = st::parse(R"({"pid": 42, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "open",
                         "last_tool": null, "future_key": {"x": [1]}})");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->pid, 42u);
  EXPECT_EQ(l->ws, "open");
  // Absent strings read as empty and absent counts as zero, while absent optionals stay empty
  // rather than taking a default.
  EXPECT_EQ(l->token_stamp, "");
  EXPECT_EQ(l->acp_in_flight, 0u);
  EXPECT_EQ(l->inference_in_flight, 0u);
  EXPECT_EQ(l->model_state, "");
  EXPECT_FALSE(l->last_tool.has_value());
  EXPECT_FALSE(l->last_acp_at.has_value());
  EXPECT_FALSE(l->acp_agents.has_value());

  // An agent needs only id and running; its generation, error and info stay empty when left out.
  auto agents = st::parse(R"({"pid": 1, "running": false, "started_at": 0, "updated_at": 0, "ws": "closed",
                              "acp_agents": [{"id": "a", "running": true}]})");
  ASSERT_TRUE(agents.ok()) << agents.error();
  ASSERT_EQ(agents->acp_agents->size(), 1u);
  EXPECT_EQ(agents->acp_agents->at(0), (st::AcpAgentLive{"a", std::nullopt, true, std::nullopt, std::nullopt}));
}

// Each body must be refused. The pid must be a whole number from 0 up to 4294967295 (2^32 is
// refused), and no key may repeat. A key that may be absent still refuses null or a wrong type
// (acp_in_flight, acp_agents). The top level must be an object, and empty text is refused too.
TEST(StatusLive, DamagedRecordsDoNotRead) {
  const char* bodies[] = {
      R"({"running": true, "started_at": 1000, "updated_at": 2000, "ws": "open"})",                 // no pid
      R"({"pid": 42, "running": true, "started_at": 1000, "updated_at": 2000})",                    // no ws
      R"({"pid": 42, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "open)",        // truncated
      R"({"pid": 42, "pid": 43, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "open"})",  // repeated
      R"({"pid": 42.0, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "open"})",    // float
      R"({"pid": -1, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "open"})",
      R"({"pid": 4294967296, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "open"})",
      R"({"pid": 42, "running": "yes", "started_at": 1000, "updated_at": 2000, "ws": "open"})",
      R"({"pid": 42, "running": true, "started_at": 1000, "updated_at": 2000, "ws": null})",
      R"({"pid": 42, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "o", "acp_in_flight": null})",
      R"({"pid": 42, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "o", "acp_agents": {}})",
      R"({"pid": 42, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "o", "acp_agents": [{"running": true}]})",
      R"({"pid": 42, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "o", "acp_agents": [{"id": "a", "id": "b", "running": true}]})",
      R"([1, 2])",
      "",
      // Found by fuzzing: a number past the double range threw out of the reader.
      R"({"pid": 42, "running": true, "started_at": 1000, "updated_at": 2000, "ws": "o", "x": 1e400})",
  };
  // The body goes into the failure message, so the case that read can be seen.
  for (const char* body : bodies) {
    auto l = st::parse(body);
    EXPECT_FALSE(l.ok()) << body;
  }
}

// A failure to open or read gives "read <path>: <system message>", and content that does not parse
// gives a message starting "parse <path>: ".
TEST(StatusLive, ReadNamesTheFileOnFailure) {
  testkit::TempDir dir;
  auto missing = st::read(dir / "status.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "read " + (dir / "status.json").string() + ": No such file or directory");

  fs::create_directory(dir / "status.json");
  auto directory = st::read(dir / "status.json");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "read " + (dir / "status.json").string() + ": Is a directory");
  // The directory must go, or write_file below could not create the file at that path.
  fs::remove(dir / "status.json");

  testkit::write_file(dir / "status.json", kMinimal.substr(0, kMinimal.size() / 2));
  auto truncated = st::read(dir / "status.json");
  ASSERT_FALSE(truncated.ok());
  // rfind with position 0 checks only that the message starts with the prefix; the parser's own
  // wording after it is left free.
  EXPECT_EQ(truncated.error().rfind("parse " + (dir / "status.json").string() + ": ", 0), 0u) << truncated.error();

  testkit::write_file(dir / "status.json", kMinimal);
  EXPECT_TRUE(st::read(dir / "status.json").ok());
}

// A record is live when running is true and now minus updated_at is under 60,000 ms. With
// updated_at 1,000,000, a now of 1,059,999 is live and 1,060,000 is not. A now earlier than
// updated_at still counts as live.
TEST(StatusLive, LiveOnlyWhileRunningAndFresh) {
  st::Live l;
  l.running = true;
  l.updated_at = 1'000'000;
  EXPECT_TRUE(st::is_live(l, 1'000'000));
  EXPECT_TRUE(st::is_live(l, 1'059'999));
  EXPECT_FALSE(st::is_live(l, 1'060'000));
  EXPECT_TRUE(st::is_live(l, 999'000));  // written by a clock ahead of ours
  l.running = false;
  EXPECT_FALSE(st::is_live(l, 1'000'000));
}

// read_live finds status.json under DEZA_VEZI_DIR. It gives nothing with no file, the writer's
// record once the writer has started, and nothing again after stop.
TEST(StatusLive, ReadLiveFollowsTheNodesWriter) {
  testkit::TempDir dir;
  testkit::EnvGuard env;
  env.set("DEZA_VEZI_DIR", dir.path().string());
  EXPECT_FALSE(st::read_live().has_value());
  auto w = st::Writer::start("stamp");
  ASSERT_TRUE(w.ok());
  auto live = st::read_live();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->token_stamp, "stamp");
  w->stop();
  EXPECT_FALSE(st::read_live().has_value());

  // A node that died without stopping: running, but its last update is old.
  auto stale = w->snapshot();
  // Taking the writer's last record and forcing running back on isolates the age check: an update
  // 61 s old is past the 60 s window.
  stale.running = true;
  stale.updated_at = json::now_ms() - 61'000;
  testkit::write_file(dir / "status.json", st::to_text(stale));
  EXPECT_FALSE(st::read_live().has_value());
}

}  // namespace

}  // namespace live_test
