// A process killed at any point of a state write leaves the old or the new
// state, never a torn one, and the record opens again afterwards.
#include <gtest/gtest.h>

#include "acp/record/journal.hpp"
#include "fixtures.hpp"

namespace crash_test {

namespace {

using namespace record_test;
namespace fs = std::filesystem;

constexpr int kKilled = 128 + 9;

// The marker of the one context of the state file, read without opening the record.
std::string marker_on_disk(const fs::path& dir) {
  auto state = record::journal::decode(testkit::read_file(dir / "state.json"));
  if (!state.ok()) return "unreadable: " + state.error();
  if (state->contexts.size() != 1) return "contexts: " + std::to_string(state->contexts.size());
  return state->contexts[0]->dossier().at("marker").get<std::string>();
}

TEST(RecordCrash, KilledBetweenTheStepsOfAWrite) {
  struct Case {
    const char* step;
    const char* survives;
  };
  for (auto c : {Case{"tmp_created", "old"}, Case{"tmp_written", "old"}, Case{"tmp_synced", "old"},
                 Case{"renamed", "new"}, Case{"dir_synced", "new"}}) {
    testkit::TempDir tmp;
    fs::path dir = tmp / "acp-turns";
    auto first = testkit::run({crash_helper().string(), "save", dir.string(), "old"});
    ASSERT_EQ(first.out, "ok\n") << first.err;
    auto killed = testkit::run({crash_helper().string(), "save", dir.string(), "new", c.step});
    EXPECT_EQ(killed.status, kKilled) << c.step << ": " << killed.out;
    EXPECT_EQ(marker_on_disk(dir), c.survives) << c.step;

    // The next owner opens it (the dead process's lock is gone with it) and
    // clears the leftover temporary file with its first write.
    auto records = open_records(dir);
    ASSERT_EQ(records->state().contexts.size(), 1u);
    EXPECT_EQ(records->state().contexts[0]->dossier().at("marker"), c.survives) << c.step;
    EXPECT_FALSE(fs::exists(dir / "state.tmp")) << c.step;
    EXPECT_EQ(testkit::read_file(dir / "journal.lock"), "ACP1");
  }
}

TEST(RecordCrash, KilledDuringTheFirstOpen) {
  for (const char* step : {"tmp_created", "tmp_written", "renamed", "dir_synced"}) {
    testkit::TempDir tmp;
    fs::path dir = tmp / "acp-turns";
    auto killed = testkit::run({crash_helper().string(), "open", dir.string(), step});
    EXPECT_EQ(killed.status, kKilled) << step;
    // The lock file was never marked, so a missing state file means a new record.
    EXPECT_EQ(testkit::read_file(dir / "journal.lock"), "") << step;
    auto again = testkit::run({crash_helper().string(), "open", dir.string()});
    EXPECT_EQ(again.out, "ok\n") << step;
    EXPECT_EQ(testkit::read_file(dir / "state.json"), testkit::read_file(golden("new_state.json"))) << step;
    EXPECT_EQ(testkit::read_file(dir / "journal.lock"), "ACP1") << step;
  }
}

TEST(RecordCrash, KilledWhileATurnRuns) {
  struct Case {
    const char* step;
    bool finished;  // the terminal result reached the disk
  };
  for (auto c : {Case{"admitted", false}, Case{"started", false}, Case{"streaming", false},
                 Case{"finish:tmp_created", false}, Case{"finish:tmp_synced", false}, Case{"finish:renamed", true},
                 Case{"finish:dir_synced", true}, Case{"", true}}) {
    testkit::TempDir tmp;
    fs::path dir = tmp / "acp-turns";
    auto run = testkit::run({crash_helper().string(), "turn", dir.string(), c.step});
    EXPECT_EQ(run.status, *c.step != 0 ? kKilled : 0) << c.step << ": " << run.out;
    ASSERT_TRUE(run.out.starts_with("admitted ")) << c.step << ": " << run.out;
    std::string rid = run.out.substr(9, 32);

    // Never torn: the file passes every check, and reopening keeps it whole.
    ASSERT_TRUE(record::journal::decode(testkit::read_file(dir / "state.json")).ok()) << c.step;
    auto records = open_records(dir);
    auto s = records->read("a", "c", "t1", false);
    ASSERT_TRUE(s.ok()) << c.step << ": " << s.error();
    EXPECT_EQ((*s)["result_id"], rid) << c.step;
    EXPECT_EQ((*s)["state"], "finished") << c.step;
    const std::uint64_t last = c.finished ? 3 : 0;  // events reach the disk with the terminal write
    EXPECT_EQ((*s)["last_sequence"], last) << c.step;
    if (c.finished) {
      EXPECT_EQ((*s)["stop_reason"], "end_turn") << c.step;
      EXPECT_EQ((*s)["text"], "part part part ") << c.step;
      EXPECT_FALSE(s->contains("interrupted")) << c.step;
    } else {
      EXPECT_EQ((*s)["interrupted"], true) << c.step;
      EXPECT_EQ((*s)["error_reason"], record::journal::kRestarted) << c.step;
    }
    // The events are gone with the process: any cursor gets an empty page.
    for (std::uint64_t cursor : {std::uint64_t{0}, last, last + 5}) {
      auto r = records->replay("a", "c", "t1", cursor, std::nullopt);
      ASSERT_TRUE(r.ok()) << c.step << ": " << r.error();
      const Json& page = (*r)["replay"];
      EXPECT_EQ(page["events"], Json::array()) << c.step;
      EXPECT_EQ(page["through_sequence"], last) << c.step;
      EXPECT_EQ(page["gap"], true) << c.step;
      EXPECT_EQ(page["unavailable"], true) << c.step;
      EXPECT_EQ(page["more"], false) << c.step;
    }
  }
}

}  // namespace

}  // namespace crash_test
