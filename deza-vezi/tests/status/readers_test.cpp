// The readers of status.json: one freshness rule at its edges, files that
// are no record (torn, oversized, a FIFO, a directory), and the token wait.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "json.hpp"
#include "status/live.hpp"
#include "status/readers.hpp"
#include "testkit/testkit.hpp"

namespace readers_test {

namespace {

namespace status = deza_vezi::status;
using namespace std::chrono_literals;

class Readers : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::EnvGuard env;
  void SetUp() override { env.set("DEZA_VEZI_DIR", dir.path().string()); }

  status::Live record(std::int64_t age_ms, bool running = true) const {
    status::Live l;
    l.pid = 4242;
    l.running = running;
    l.started_at = 1;
    l.updated_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(reda_vovu_zira::json::now_ms()) - age_ms);
    l.ws = "open";
    l.acp_in_flight = 3;
    l.token_stamp = "stamp-1";
    return l;
  }
  void write(const status::Live& l) const { testkit::write_file(dir / "status.json", status::to_text(l)); }
};

TEST_F(Readers, FreshnessAtItsEdges) {
  struct Case {
    std::int64_t age_ms;
    bool running;
    bool fresh;
  } cases[] = {
      {0, true, true},          {59'000, true, true},      {60'000, true, false}, {3'600'000, true, false},
      {-600'000, true, true},   // stamped in the future: age 0
      {0, false, false},
  };
  for (const auto& c : cases) {
    write(record(c.age_ms, c.running));
    EXPECT_EQ(status::live_pid().has_value(), c.fresh) << c.age_ms << " " << c.running;
    EXPECT_EQ(status::live_acp_in_flight().has_value(), c.fresh) << c.age_ms;
    EXPECT_TRUE(status::read().has_value());  // the reader itself does not judge
  }
  // The rule itself, without a clock race: 59,999 ms is fresh, 60,000 is not.
  auto l = record(0);
  l.updated_at = 1'000'000;
  EXPECT_TRUE(status::is_live(l, 1'059'999));
  EXPECT_FALSE(status::is_live(l, 1'060'000));
  EXPECT_TRUE(status::is_live(l, 999'000));
}

TEST_F(Readers, AgentsListOnlyWhenPresent) {
  write(record(0));
  EXPECT_EQ(status::live_pid(), 4242u);
  EXPECT_FALSE(status::live_acp_agents().has_value());
  auto l = record(0);
  l.acp_agents = std::vector<status::AcpAgentLive>{{"a", 7, true, std::nullopt, "info"}, {"b", std::nullopt, false, "x", std::nullopt}};
  write(l);
  EXPECT_EQ(status::live_acp_agents(), l.acp_agents);
  l.acp_agents = std::vector<status::AcpAgentLive>{};
  write(l);
  EXPECT_EQ(status::live_acp_agents(), l.acp_agents);  // empty, not absent
}

TEST_F(Readers, FilesThatAreNoRecord) {
  EXPECT_FALSE(status::read());  // no file
  const auto full = status::to_text(record(0));
  testkit::write_file(dir / "status.json", full.substr(0, full.size() / 2));
  EXPECT_FALSE(status::read());  // torn
  testkit::write_file(dir / "status.json", "[1,2]");
  EXPECT_FALSE(status::read());
  // Past the cap, even when the text would parse (padding after the object).
  std::string big = full;
  big.resize(status::MAX_STATUS_BYTES + 1, ' ');
  testkit::write_file(dir / "status.json", big);
  EXPECT_FALSE(status::read());
  big.resize(status::MAX_STATUS_BYTES);
  testkit::write_file(dir / "status.json", big);
  EXPECT_TRUE(status::read());
  std::filesystem::remove(dir / "status.json");
  ASSERT_EQ(::mkfifo((dir / "status.json").c_str(), 0600), 0);
  EXPECT_FALSE(status::read());  // returns at once, no writer needed
  std::filesystem::remove(dir / "status.json");
  std::filesystem::create_directory(dir / "status.json");
  EXPECT_FALSE(status::read());
}

TEST_F(Readers, WaitForTokenNeedsOpenLinkAndTheSameStamp) {
  status::WaitLimits fast{10ms};
  EXPECT_FALSE(status::wait_for_token("stamp-1", 50ms, fast));  // no file
  auto l = record(0);
  l.ws = "connecting";
  write(l);
  EXPECT_FALSE(status::wait_for_token("stamp-1", 50ms, fast));
  l.ws = "open";
  l.token_stamp = "stamp-0";
  write(l);
  EXPECT_FALSE(status::wait_for_token("stamp-1", 50ms, fast));
  EXPECT_FALSE(status::wait_for_token("stamp-", 50ms, fast));  // a prefix is not the stamp
  auto stale = record(60'000);
  write(stale);
  EXPECT_FALSE(status::wait_for_token("stamp-1", 50ms, fast));
  // The node reconnects while the command waits.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    write(record(0));
  });
  EXPECT_TRUE(status::wait_for_token("stamp-1", 5s, fast));
  later.join();
  // Zero time still reads once.
  EXPECT_TRUE(status::wait_for_token("stamp-1", 0ms, fast));
}

}  // namespace

}  // namespace readers_test
