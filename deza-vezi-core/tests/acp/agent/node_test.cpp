// The Node runtime choice with fake `node` programs in temporary directories:
// what counts as a version, which directory is moved where, the notes, a
// hanging `node`, and an agent whose own env sets PATH.
#include <sys/stat.h>

#include <fstream>

#include "acp/agent/node.hpp"
#include "acp/types.hpp"

#include "../acp_test.hpp"

namespace agent_node_test {

namespace {

using namespace acp_test;
namespace node = reda_vovu_zira::acp::agent::node;
namespace unix_node = reda_vovu_zira::acp::agent::node::unix;

// A directory holding a `node` that runs `body` (a shell script).
std::string fake_node(const testkit::TempDir& tmp, const std::string& name, const std::string& body) {
  const auto dir = tmp.path() / name;
  std::filesystem::create_directories(dir);
  const auto file = dir / "node";
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
  return dir.string();
}

unix_node::Limits quick() { return unix_node::Limits{std::chrono::milliseconds(1500)}; }

const node::Need kClaude{"@agentclientprotocol/claude-agent-acp", 22};

TEST(AcpNodeChoice, VersionsCandidatesAndMoves) {
  testkit::TempDir tmp;
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor, const testkit::TempDir& t) -> asio::awaitable<void> {
    const auto cwd = t.path();
    struct Case {
      std::string body;
      std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {"echo v22.3.0", "v22.3.0"},
        {"printf 'Welcome to Node\\r\\n  v22.1.0  \\r\\n\\n'", "v22.1.0"},
        {"echo v22.1.0; echo 'warning: something'", std::nullopt},
        {"echo v22.1.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt},  // 33 bytes
        {"echo 22.1.0", std::nullopt},
        {"echo v22.1.0; exit 1", std::nullopt},
        {"printf 'v22\\377\\n'", std::nullopt},
        {"echo v22.1.0; test \"$(pwd -P)\" = \"" + std::filesystem::canonical(cwd).string() + "\" || exit 9", "v22.1.0"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto dir = fake_node(t, "v" + std::to_string(i), cases[i].body);
      auto told = co_await unix_node::version(dir, cwd, "/usr/bin:/bin", quick());
      EXPECT_EQ(told, cases[i].version) << cases[i].body;
    }

    EXPECT_EQ((unix_node::Runtime{"/opt/node/bin", "v22.11.0"}.major()), 22u);
    EXPECT_EQ((unix_node::Runtime{"/opt/node/bin", "v+7"}.major()), 7u);
    EXPECT_EQ((unix_node::Runtime{"/opt/node/bin", "vx.1"}.major()), std::nullopt);
    EXPECT_EQ((unix_node::Runtime{"/opt/node/bin", std::nullopt}.major()), std::nullopt);
    EXPECT_EQ((unix_node::Runtime{"/opt/node/bin", "v22.11.0"}.describe()), "Node 22.11.0 (/opt/node/bin/node)");
    EXPECT_EQ((unix_node::Runtime{"/opt/node/bin", std::nullopt}.describe()),
              "a Node that did not tell its version (/opt/node/bin/node)");

    // Old first, recent later: the later directory moves in front of the first.
    const auto old_dir = fake_node(t, "old", "echo v18.19.1");
    const auto new_dir = fake_node(t, "new", "echo v22.11.0");
    const auto plain = (t.path() / "plain").string();
    std::filesystem::create_directories(plain);
    const auto path = "rel:" + new_dir + "::" + plain + ":" + old_dir + ":" + new_dir;
    EXPECT_EQ(unix_node::nodes(path), (std::vector<std::string>{new_dir, old_dir, new_dir}));
    auto moved = co_await unix_node::decide(plain + ":" + old_dir + "::rel:" + new_dir + ":" + new_dir, cwd, kClaude,
                                            quick());
    EXPECT_EQ(moved.path, plain + ":" + new_dir + ":" + old_dir + "::rel");
    EXPECT_EQ(moved.note, "runs on Node 22.11.0 (" + new_dir + "/node): the first on the PATH, Node 18.19.1 (" +
                              old_dir + "/node), is below the Node 22 @agentclientprotocol/claude-agent-acp needs");
    EXPECT_FALSE(moved.explains);

    // A recent first node: nothing moves, no note.
    auto kept = co_await unix_node::decide(new_dir + ":" + old_dir, cwd, kClaude, quick());
    EXPECT_EQ(kept.path, new_dir + ":" + old_dir);
    EXPECT_FALSE(kept.note);

    // Only an old one: the path stays and the note explains a failed launch.
    auto none = co_await unix_node::decide(old_dir + ":/usr/bin", cwd, kClaude, quick());
    EXPECT_EQ(none.path, old_dir + ":/usr/bin");
    EXPECT_TRUE(none.explains);
    EXPECT_EQ(none.explain("initialize: boom"),
              "initialize: boom — it runs on Node 18.19.1 (" + old_dir +
                  "/node); @agentclientprotocol/claude-agent-acp needs Node 22 or later, and none was found on this "
                  "PATH (login shell and nvm included)");

    // A first node that hangs is abandoned, with its whole group, at the
    // limit; with no recent one later the path is kept without a note.
    const auto pidfile = t.path() / "hang.pid";
    const auto hang_dir =
        fake_node(t, "hang", "(trap '' TERM; sleep 30) & echo $! > " + pidfile.string() + "; sleep 30");
    const auto t0 = std::chrono::steady_clock::now();
    auto hung = co_await unix_node::decide(hang_dir + ":" + old_dir, cwd, kClaude, unix_node::Limits{300ms});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(hung.path, hang_dir + ":" + old_dir);
    EXPECT_FALSE(hung.note);
    EXPECT_EQ(hung.explain("e"), "e");
    const auto grandchild = std::stoi(file_text(pidfile));
    EXPECT_TRUE(co_await eventually([&] { return ::kill(grandchild, 0) != 0; }));

    // A first node without a version, a recent one later: moved, with that reason.
    auto unknown_first = co_await unix_node::decide(hang_dir + ":" + new_dir, cwd, kClaude, unix_node::Limits{300ms});
    EXPECT_EQ(unknown_first.path, new_dir + ":" + hang_dir);
    EXPECT_EQ(unknown_first.note, "runs on Node 22.11.0 (" + new_dir + "/node): the first on the PATH, a Node that "
                                  "did not tell its version (" + hang_dir + "/node), did not answer `node --version`");
  }(runtime.executor(), tmp));
}

TEST(AcpNodeChoice, LaunchRules) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor) -> asio::awaitable<void> {
    LogCapture logs("info");
    reda_vovu_zira::acp::types::AcpAgentConfig agent;
    agent.id = "claude";
    agent.args = {"-y", "@agentclientprotocol/claude-agent-acp@0.12.0"};
    agent.env = {{"PATH", "/nowhere"}};
    auto own = co_await node::launch(agent, "/", quick());
    EXPECT_FALSE(own.path);
    EXPECT_FALSE(own.note);

    agent.env.clear();
    agent.args = {"some-agent", "--acp"};
    auto plain = co_await node::launch(agent, "/", quick());
    EXPECT_TRUE(plain.path && !plain.path->empty());
    EXPECT_FALSE(plain.note);
    EXPECT_EQ(logs.text().find("acp[claude]"), std::string::npos);

    // An adapter that needs a Node of some version goes through the choice
    // (whatever the machine's PATH offers, a PATH comes back).
    agent.args = {"-y", "@agentclientprotocol/claude-agent-acp@0.12.0"};
    auto chosen = co_await node::launch(agent, "/", quick());
    EXPECT_TRUE(chosen.path && !chosen.path->empty());
  }(runtime.executor()));
}

}  // namespace

}  // namespace agent_node_test
