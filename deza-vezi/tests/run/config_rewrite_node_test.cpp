// How a real `deza-vezi run` follows config.toml: a file that an editor
// rewrites in place (truncated, then written a piece at a time) is never read
// half-written, since the node reads a changed file only once it has held
// still; an edit made while a reconciliation waits on a slow server is
// reconciled after it; and a file that never holds still does not keep the
// node from taking up a newly stored token.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "node_support.hpp"

namespace config_rewrite_node_test {

namespace {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";

// Writes all of `text` to `fd` in one call.
void write_piece(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The last line turns agents off: a node that reads the file before that line
// is there offers to manage agents, which its link's address tells.
TEST(ConfigRewriteNode, AFileRewrittenInPlaceIsReadOnlyOnceWhole) {
  Service service;
  const std::string head = "api_url = \"" + service.api_url() + "\"\ndevice_name = \"test node\"\ntoken_store = \"file\"\n";
  const std::string last = "acp_enabled = false\n";
  Profile profile(service, last);
  profile.store_token(kToken, "stamp-1");
  Node node(profile);
  auto first = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(first) << node.log();
  ASSERT_TRUE(node.wait_log("deza-vezi running.", 1, kStateLimit)) << node.log();

  // Three rewrites, each of about a second and a half: truncated, the head
  // written at once, then a comment line every 20 ms, then the last line. The
  // node's two-second look at the file lands inside them.
  using Clock = std::chrono::steady_clock;
  auto longest = Clock::duration::zero();
  for (int round = 0; round < 3; ++round) {
    // From the truncation on, the file is whole again only after its last line.
    auto wrote = Clock::now();
    const int fd = ::open((profile / "config.toml").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    write_piece(fd, head);
    longest = std::max(longest, Clock::now() - wrote);
    wrote = Clock::now();
    for (int line = 0; line < 75; ++line) {
      std::this_thread::sleep_for(20ms);
      write_piece(fd, "# line " + std::to_string(line) + " of the rewrite\n");
      longest = std::max(longest, Clock::now() - wrote);
      wrote = Clock::now();
    }
    std::this_thread::sleep_for(20ms);
    write_piece(fd, last);
    longest = std::max(longest, Clock::now() - wrote);
    ::close(fd);
  }
  // A writer that stood still for as long as the node waits gave it a file it
  // was right to read: such a run judges nothing. (Its node may then already
  // offer to manage agents, and the new file below would change only the
  // name, which no new link announces.)
  if (longest >= 200ms) {
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait_exit(), 0) << node.log();
    GTEST_SKIP() << "the rewrite paused for " << (longest / 1ms) << " ms; nothing to judge";
  }

  // Then a whole new file in one step, with agents on and another name: the
  // changed capability replaces the link, which carries the new name.
  profile.replace_config_text(
      "api_url = \"" + service.api_url() + "\"\ndevice_name = \"final node\"\ntoken_store = \"file\"\n" +
          "acp_enabled = true\n",
      std::time(nullptr) + 1000);
  auto final_link = service.wait_handshake(
      [](const testkit::Handshake& h) { return h.query_param("device_name") == "final node"; }, 0, kStateLimit);
  ASSERT_TRUE(final_link) << node.log();
  EXPECT_EQ(final_link->query_param("acp_manageable"), "true");

  for (const auto& h : service.handshakes()) {
    if (h.seq == final_link->seq) continue;
    EXPECT_EQ(h.query_param("acp_manageable"), "false") << "a half-written file was read\n" << node.log();
    EXPECT_EQ(h.query_param("device_name"), "test node");
  }
  EXPECT_EQ(service.handshakes().size(), 2u) << node.log();

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}


std::string held_server(const fs::path& go) {
  const auto script = (testkit::source_dir() / "testing/mcp/fake-server.mjs").string();
  return "[[mcp_servers]]\nid = \"held\"\nname = \"held\"\ncommand = \"node\"\nargs = [\"" + script +
         "\", \"init-when:" + go.string() + "\"]\nenabled = true\n";
}

// The first reconciliation waits on a server's `initialize` until the test
// lets it answer; an edit made meanwhile (agents turned off) was read by
// nothing yet, so once that reconciliation ends a later one applies it: the
// link is replaced by one that no longer offers to manage agents.
TEST(ConfigRewriteNode, AnEditDuringASlowFirstReconciliationIsReconciledAfterIt) {
  Service service;
  testkit::TempDir scratch;
  const auto go = scratch.path() / "go";
  Profile profile(service, held_server(go));
  profile.store_token(kToken, "stamp-1");
  Node node(profile, {}, true);
  // The server runs and waits to answer: the first reconciliation has read
  // the file and is held.
  ASSERT_TRUE(eventually([&] { return !node.children_alive().empty(); })) << node.log();
  profile.replace_config("acp_enabled = false\n" + held_server(go), std::time(nullptr) + 1000);
  testkit::write_file(go, "");

  auto first = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(first) << node.log();
  EXPECT_EQ(service.handshakes().at(first->handshake_seq).query_param("acp_manageable"), "true")
      << "the first reconciliation read the file before the edit";
  auto edited = service.wait_handshake(
      [](const testkit::Handshake& h) { return h.query_param("acp_manageable") == "false"; }, 0, kStateLimit);
  ASSERT_TRUE(edited) << "the edit was never reconciled\n" << node.log();
  EXPECT_EQ(count_of(node.log(), "config changed — reconciling"), 1u) << node.log();

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

// A config.toml rewritten every 100 ms never holds still long enough to be
// read, yet the loop goes on: a token that `pair` stores meanwhile is taken
// up. (A loop that waited for the file to hold still would wait as long as
// the writer goes on.)
TEST(ConfigRewriteNode, ATokenStoredWhileTheFileKeepsChangingIsTakenUp) {
  Service service;
  service.add_token("token-2");
  Profile profile(service);
  profile.store_token(kToken, "stamp-1");
  Node node(profile);
  ASSERT_TRUE(service.wait_connection(0, kStateLimit)) << node.log();
  ASSERT_TRUE(node.wait_log("deza-vezi running.", 1, kStateLimit)) << node.log();

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 0; !done; ++n) {
      profile.write_config("# rewrite " + std::to_string(n) + "\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  profile.store_token("token-2", "stamp-2");
  auto taken = service.wait_handshake([](const testkit::Handshake& h) { return h.token == "token-2"; }, 0, kStateLimit);
  done = true;
  writer.join();
  ASSERT_TRUE(taken) << "the token was not taken up while the file kept changing\n" << node.log();
  EXPECT_TRUE(node.wait_log("ws: a new token was stored — reconnecting")) << node.log();

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

}  // namespace

}  // namespace config_rewrite_node_test
