// How a real `deza-vezi run` follows config.toml: a file that an editor
// rewrites in place (truncated, then written a piece at a time) is never read
// half-written, since the node reads a changed file only once it has held
// still; an edit made while a reconciliation waits on a slow server is
// reconciled after it; a newly stored token waits for a file being rewritten
// to hold still, and a file that never holds still does not keep the node
// from reading it, through the store of the file it last read whole, and
// taking it up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

#include "node_support.hpp"

namespace config_rewrite_node_test {

namespace {

using namespace node_test;
using testkit::Service;

constexpr const char* kToken = "test-token";
using Clock = std::chrono::steady_clock;

// Rewrites `file` in place as an editor may: truncated, `head` written at
// once, then a comment line every 20 ms, `lines` of them or fewer when
// `go_on` (asked before each) says so, then `tail`. From the truncation on,
// the file is whole again only after `tail`. Gives the writer's longest pause
// between two writes: a pause as long as the node's 200 ms let it read a file
// that was right to read, so a test judges nothing then.
Clock::duration rewrite_in_place(const fs::path& file, const std::string& head, int lines, const std::string& tail,
                                 const std::function<bool(int line)>& go_on = {}) {
  auto longest = Clock::duration::zero();
  auto wrote = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << file;
    return longest;
  }
  auto write_piece = [&](const std::string& text) {
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    longest = std::max(longest, Clock::now() - wrote);
    wrote = Clock::now();
  };
  write_piece(head);
  for (int line = 0; line < lines && (!go_on || go_on(line)); ++line) {
    std::this_thread::sleep_for(20ms);
    write_piece("# line " + std::to_string(line) + " of the rewrite\n");
  }
  std::this_thread::sleep_for(20ms);
  write_piece(tail);
  ::close(fd);
  return longest;
}

// Stops the node of a run that judges nothing, and says why.
std::string unjudged(Node& node, Clock::duration longest) {
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
  return "the rewrite paused for " + std::to_string(longest / 1ms) + " ms; nothing to judge";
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
  auto longest = Clock::duration::zero();
  for (int round = 0; round < 3; ++round)
    longest = std::max(longest, rewrite_in_place(profile / "config.toml", head, 75, last));
  // A writer that stood still for as long as the node waits gave it a file it
  // was right to read: such a run judges nothing. (Its node may then already
  // offer to manage agents, and the new file below would change only the
  // name, which no new link announces.)
  if (longest >= 200ms) GTEST_SKIP() << unjudged(node, longest);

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

std::string plain_server() {
  const auto script = (testkit::source_dir() / "testing/mcp/fake-server.mjs").string();
  return "[[mcp_servers]]\nid = \"kept\"\nname = \"kept\"\ncommand = \"node\"\nargs = [\"" + script +
         "\"]\nenabled = true\n";
}

// A node serving one local MCP server, and a second token the service takes.
struct ServingNode {
  ServingNode() : profile(service, plain_server()) {
    service.add_token("token-2");
    profile.store_token(kToken, "stamp-1");
    node.emplace(profile, std::vector<std::string>{}, true);
  }
  // The server's process in the node's group, or -1 while none runs.
  pid_t server_now() const {
    for (pid_t p : node->children_alive()) {
      std::string cmdline;
      try {
        cmdline = testkit::read_file("/proc/" + std::to_string(p) + "/cmdline");
      } catch (...) {
        continue;
      }
      if (cmdline.find("fake-server.mjs") != std::string::npos) return p;
    }
    return -1;
  }
  // Every link the node opened offered the server's tools, and the server
  // kept the one process it started with: nothing read a half-written file.
  void expect_kept_serving() const {
    for (const auto& h : service.handshakes())
      EXPECT_EQ(h.query_param("tools_capable"), "true") << "a half-written file was read\n" << node->log();
    EXPECT_EQ(server_now(), server) << "the server was stopped\n" << node->log();
    EXPECT_EQ(count_of(node->log(), "mcp: started server 'kept'"), 1u) << node->log();
  }
  // Whether the node came up serving its server; `server` is then its process.
  ::testing::AssertionResult up() {
    if (!service.wait_connection(0, kStateLimit) || !node->wait_log("deza-vezi running.", 1, kStateLimit))
      return ::testing::AssertionFailure() << node->log();
    if (!eventually([&] { return (server = server_now()) > 0; }))
      return ::testing::AssertionFailure() << "no server process\n" << node->log();
    return ::testing::AssertionSuccess();
  }

  Service service;
  Profile profile;
  std::optional<Node> node;
  pid_t server = -1;
};

// The handshake that brought `token`: none within the limit, or once the
// node said it can't read the token (it then never takes it up).
std::optional<testkit::Handshake> link_with(Service& service, const Node& node, const std::string& token) {
  std::optional<testkit::Handshake> found;
  eventually([&] {
    for (const auto& h : service.handshakes())
      if (h.token == token) found = h;
    return found || node.log().find("can't read") != std::string::npos;
  });
  return found;
}

// A config.toml rewritten every 100 ms, each time without the server, never
// holds still long enough to be read, yet the loop goes on: a token that
// `pair` stores meanwhile is taken up within seconds (a loop that waited for
// the file to hold still would wait as long as the writer goes on), with
// the configuration the node last read whole: the server keeps its process
// and the new link offers its tools. The file's change is reconciled once
// it holds still.
TEST(ConfigRewriteNode, ATokenStoredWhileTheFileKeepsChangingIsTakenUp) {
  ServingNode serving;
  ASSERT_TRUE(serving.up());
  Service& service = serving.service;
  Node& node = *serving.node;

  std::atomic<bool> done{false};
  std::atomic<Clock::rep> longest{0};
  std::thread writer([&] {
    auto wrote = Clock::now();
    for (int n = 0; !done; ++n) {
      serving.profile.write_config("# rewrite " + std::to_string(n) + "\n");
      const auto now = Clock::now();
      if (n > 0) longest = std::max(longest.load(), (now - wrote).count());
      wrote = now;
      std::this_thread::sleep_for(100ms);
    }
  });
  serving.profile.store_token("token-2", "stamp-2");
  auto taken = link_with(service, node, "token-2");
  const pid_t kept = serving.server_now();
  const bool read_meanwhile = node.log().find("config changed — reconciling") != std::string::npos;
  done = true;
  writer.join();
  // A writer that stood still between its truncation and its write for as
  // long as the node waits gave it an empty file to read, which names the
  // keychain as the token's store: such a run judges nothing.
  const Clock::duration paused(longest.load());
  if (!taken && paused >= 200ms) GTEST_SKIP() << unjudged(node, paused);
  ASSERT_TRUE(taken) << "the token was not taken up while the file kept changing\n" << node.log();
  EXPECT_TRUE(node.wait_log("ws: a new token was stored — reconnecting")) << node.log();
  // A writer that stood still for as long as the node waits gave it a file
  // it was right to read: then only the take-up is judged.
  if (Clock::duration(longest.load()) < 200ms) {
    EXPECT_EQ(taken->query_param("tools_capable"), "true") << node.log();
    EXPECT_EQ(kept, serving.server) << "the server was stopped for a file that never held still\n" << node.log();
    EXPECT_FALSE(read_meanwhile) << node.log();
  }

  // Held still at last: the server goes.
  ASSERT_TRUE(node.wait_log("config changed — reconciling")) << node.log();
  EXPECT_TRUE(eventually([&] { return serving.server_now() < 0; })) << node.log();

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

// A token stored while config.toml is rewritten in place (truncated, then
// written over three seconds, the server's entry last), as `pair` stores one,
// waits for the file to hold still: the reconciliation that takes it up reads
// the whole file, so the server keeps its process, and every link the node
// opens offers its tools.
TEST(ConfigRewriteNode, ATokenStoredDuringARewriteInPlaceWaitsForTheWholeFile) {
  ServingNode serving;
  ASSERT_TRUE(serving.up());
  Service& service = serving.service;
  Node& node = *serving.node;

  const auto longest = rewrite_in_place(
      serving.profile / "config.toml",
      "api_url = \"" + service.api_url() + "\"\ndevice_name = \"test node\"\ntoken_store = \"file\"\n", 150,
      plain_server(), [&](int line) {
        if (line == 10) serving.profile.store_token("token-2", "stamp-2");
        return true;
      });
  auto taken = link_with(service, node, "token-2");
  // A writer that stood still for as long as the node waits gave it a file it
  // was right to read (an empty one names the keychain as the token's store):
  // such a run judges nothing.
  if (longest >= 200ms) GTEST_SKIP() << unjudged(node, longest);
  ASSERT_TRUE(taken) << node.log();
  serving.expect_kept_serving();

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

// A token stored, as `pair` stores one, while config.toml is rewritten in
// place with its `token_store` line last: the half-written file names no
// store (which would be the keychain), so nothing reads the token meanwhile;
// once the file has kept changing for 5 s since the stamp was seen, the token
// is read through the store of the file last read whole and taken up through
// the link alone, while the rewrite still goes on. The server keeps its
// process, every link offers its tools, and the whole file is reconciled once
// it holds still.
TEST(ConfigRewriteNode, ATokenStoredBeforeTheRewriteNamesItsStoreIsTakenUp) {
  ServingNode serving;
  ASSERT_TRUE(serving.up());
  Service& service = serving.service;
  Node& node = *serving.node;

  // Truncated, the address written, then a comment line every 20 ms (the
  // token stored half a second in) until the new token's link is seen, for
  // 30 s at most; the rest of the file last.
  bool taken_while_writing = false;
  const auto longest = rewrite_in_place(
      serving.profile / "config.toml", "api_url = \"" + service.api_url() + "\"\n", 1500,
      "device_name = \"test node\"\ntoken_store = \"file\"\n" + plain_server(), [&](int line) {
        if (line == 25) serving.profile.store_token("token-2", "stamp-2");
        for (const auto& h : service.handshakes()) taken_while_writing = taken_while_writing || h.token == "token-2";
        return !taken_while_writing;
      });
  // A writer that stood still for as long as the node waits gave it a file it
  // was right to read, which names no store: such a run judges nothing.
  if (longest >= 200ms) GTEST_SKIP() << unjudged(node, longest);
  ASSERT_TRUE(taken_while_writing) << "the token was not taken up while the file kept changing\n" << node.log();
  ASSERT_TRUE(node.wait_log("config changed — reconciling")) << node.log();
  EXPECT_TRUE(eventually([&] {
    return serving.profile.status_is([](const json::Json& s) { return s.value("token_stamp", "") == "stamp-2"; });
  })) << node.log();
  EXPECT_EQ(node.log().find("can't read"), std::string::npos) << node.log();
  serving.expect_kept_serving();

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

}  // namespace

}  // namespace config_rewrite_node_test
