// The client handler through a real peer: the agent built on the protocol's
// SDK reads and writes files in real trees (links, FIFOs, size limits), asks
// for permissions under each policy, and streams every kind of session update
// into a recording sink and a durable record; the raw agent sends what the
// SDK will not.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "../acp_test.hpp"
#include "../record/fixtures.hpp"
#include "acp/approval/approvals.hpp"
#include "acp/proto/initialize.hpp"
#include "acp/client/handler.hpp"
#include "acp/profile/claude/status.hpp"
#include "acp/record/admission.hpp"
#include "acp/record/recording.hpp"
#include "acp/roots.hpp"
#include "acp/turns/control.hpp"
#include "acp/turns/turns.hpp"

namespace client_handler_test {

using namespace acp_test;
namespace fs = std::filesystem;
namespace client = reda_vovu_zira::acp::client;
namespace approval = reda_vovu_zira::acp::approval;
namespace turns = reda_vovu_zira::acp::turns;
namespace record = reda_vovu_zira::acp::record;
namespace usage = reda_vovu_zira::acp::usage;
namespace quota = reda_vovu_zira::acp::profile::quota;
namespace roots = reda_vovu_zira::acp::roots;
using client::Permission;

// Binary mode writes the bytes as given, so "\r\n" and the lone 0xE9 byte reach the disk
// unchanged.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// One conversation with the SDK agent: initialize, "session/new" in `cwd`,
// `before` (the table, once the session is known), one prompt; the agent's
// log lines afterwards.
struct Conversation {
  // Both the session cwd sent in "session/new" and the directory that holds agent.log.
  fs::path dir;
  // Shared with the peer, which routes the agent's client requests to it.
  std::shared_ptr<client::ClientHandler> handler;
  // The SDK agent's environment; converse adds ACP_TEST_LOG and, when absent, ACP_TEST_UPDATES.
  proc::env::Env env;
  // Runs after "session/new" succeeds and before the prompt, so it can open roots or bind turns
  // for "sess-1".
  std::function<void(client::ClientHandler&, proto::Peer&)> before;
};

// Takes the conversation by value and hands the coroutine a reference to it; block_on runs the
// coroutine to completion, so that reference outlives every use. The log is read only after the
// agent has exited.
std::vector<Json> converse(Conversation c) {
  rt::Runtime runtime(small_runtime());
  std::vector<Json> lines;
  runtime.block_on([](asio::any_io_executor ex, Conversation& conv) -> asio::awaitable<void> {
    const auto log = conv.dir / "agent.log";
    // A log left by an earlier conversation in the same directory would otherwise add stale
    // outcome lines.
    fs::remove(log);
    conv.env["ACP_TEST_LOG"] = log.string();
    if (!conv.env.contains("ACP_TEST_UPDATES")) conv.env["ACP_TEST_UPDATES"] = "0";
    auto child = sdk_agent(ex, conv.env);
    auto peer = connect(child, conv.handler);
    // "initialize" has to come before "session/new"; CO_ASSERT ends the coroutine when a step
    // fails.
    auto init = co_await peer->request("initialize", proto::initialize_params("deza-vezi", "0.0.0"));
    CO_ASSERT(init.ok());
    Json new_params{{"cwd", conv.dir.string()}, {"mcpServers", Json::array()}};
    auto session = co_await peer->request("session/new", std::move(new_params));
    CO_ASSERT(session.ok());
    if (conv.before) conv.before(*conv.handler, *peer);
    auto prompt = co_await peer->request(
        "session/prompt", Json::parse(R"({"sessionId":"sess-1","prompt":[{"type":"text","text":"go"}]})"));
    CO_ASSERT(prompt.ok());
    // Closing the peer lets the agent end; the exit status must arrive within 10s.
    peer->close();
    auto status = co_await child.wait_for(10s);
    EXPECT_TRUE(status.ok() && status->has_value());
  }(runtime.executor(), c));
  return json_lines(c.dir / "agent.log");
}

// The outcomes of ACP_TEST_CALLS, by index: the result, or the error object.
std::map<int, Json> outcomes(const std::vector<Json>& lines) {
  // Lines whose outcome is not "call" are skipped, and a repeated index keeps the last line.
  // Errors are wrapped as {"error": ...} so that code_of and reason_of can tell them from results.
  std::map<int, Json> out;
  for (const auto& l : lines) {
    if (l.value("outcome", "") != "call") continue;
    out[l["index"].get<int>()] = l.contains("result") ? l["result"] : Json{{"error", l["error"]}};
  }
  return out;
}

// A [method, params] pair, the shape of each entry in ACP_TEST_CALLS.
Json call(const std::string& method, Json params) { return Json::array({method, std::move(params)}); }
Json read_call(const fs::path& p) { return call("fs/read_text_file", Json{{"path", p.string()}}); }

// Defaults to the deny policy, a fresh approvals table and no quota reports.
std::shared_ptr<client::ClientHandler> handler_for(const fs::path& cwd, Permission permission = Permission::deny,
                                                   std::shared_ptr<approval::Approvals> table = nullptr,
                                                   std::optional<quota::reports::TurnReports> reports = std::nullopt) {
  if (!table) table = approval::Approvals::create();
  return std::make_shared<client::ClientHandler>(cwd, std::move(reports), std::move(table), permission);
}

// The reason of a protocol error outcome (empty when the outcome is a result).
std::string reason_of(const Json& outcome) {
  // Yields data.reason when data is an object with that key, otherwise the dumped data itself.
  if (!outcome.contains("error")) return {};
  const auto& d = outcome["error"]["data"];
  return d.is_object() && d.contains("reason") ? d["reason"].get<std::string>() : d.dump();
}
// Zero stands for a result, since the error codes checked here are all negative.
int code_of(const Json& outcome) { return outcome.contains("error") ? outcome["error"]["code"].get<int>() : 0; }

class AcpClientFiles : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path root;
  fs::path outside;
  // Both trees are canonicalised, so expected strings built from root and outside match the
  // resolved paths that the handler reports.
  void SetUp() override {
    root = fs::canonical(tmp.path()) / "root";
    outside = fs::canonical(tmp.path()) / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
  }
};

TEST_F(AcpClientFiles, ReadsAndWritesThroughTheSdkAgent) {
  write_file(root / "crlf.txt", "a\r\nb\r\nc\r\n");
  // A file of exactly kReadLimit bytes is read whole; one byte more is refused.
  write_file(root / "exact.bin", std::string(client::kReadLimit, 'x'));
  write_file(root / "over.bin", std::string(client::kReadLimit + 1, 'x'));
  // A lone "\xe9" byte is not valid UTF-8, so the read fails.
  write_file(root / "latin1.txt", "caf\xe9");
  write_file(outside / "secret", "s");
  // "link" leads out of the root to an existing tree; "dangling" points at a file outside that
  // does not exist yet.
  fs::create_directory_symlink(outside, root / "link");
  fs::create_symlink(outside / "planted.txt", root / "dangling");
  fs::create_directory(root / "sub");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // Captures warnings, which the end of the test checks for the refusal messages.
  LogCapture logs("warn");

  // Adds the extra keys (line, limit) to the path parameter of a read call.
  auto with = [](fs::path p, Json extra) {
    Json params{{"path", p.string()}};
    for (auto& [k, v] : extra.items()) params[k] = v;
    return call("fs/read_text_file", params);
  };
  const Json calls = Json::array({
      with(root / "crlf.txt", Json{{"line", 2}, {"limit", 1}}),                  // 0
      read_call(root / "crlf.txt"),                                                // 1
      with(root / "crlf.txt", Json{{"line", 0}}),                                  // 2
      with(root / "crlf.txt", Json{{"line", 1}, {"limit", 2}}),                    // 3
      with(root / "crlf.txt", Json{{"line", 9}}),                                  // 4
      read_call(root / "exact.bin"),                                               // 5
      read_call(root / "over.bin"),                                                // 6
      call("fs/read_text_file", Json{{"path", "crlf.txt"}}),                       // 7
      read_call(root / "sub" / ".." / ".." / "outside" / "secret"),                // 8
      read_call(root / "link" / "secret"),                                         // 9
      read_call(root / "link" / "none"),                                           // 10
      read_call(root / "missing.txt"),                                             // 11
      read_call(root / "latin1.txt"),                                              // 12
      read_call(root / "fifo"),                                                    // 13
      read_call(root / "sub"),                                                     // 14
      call("fs/write_text_file", Json{{"path", (root / "new/dir/file.txt").string()}, {"content", "made"}}),  // 15
      call("fs/write_text_file", Json{{"path", (root / "dangling").string()}, {"content", "no"}}),         // 16
      call("fs/write_text_file", Json{{"path", (root / "fifo").string()}, {"content", "no"}}),             // 17
      call("fs/write_text_file", Json{{"path", (root / "link/new.txt").string()}, {"content", "no"}}),     // 18
      call("fs/write_text_file", Json{{"path", (root / "sub").string()}, {"content", "no"}}),              // 19
      call("terminal/create", Json{{"command", "ls"}}),                                                   // 20
  });
  // One after the other: more at once than the peer's 16 callbacks would be refused.
  auto got = outcomes(
      converse({root, handler_for(root), {{"ACP_TEST_CALLS", calls.dump()}, {"ACP_TEST_CALLS_SERIAL", "1"}}, {}}));
  // Every call got an outcome, so no index below is read from a default-made entry.
  ASSERT_EQ(got.size(), calls.size());

  EXPECT_EQ(got[0], (Json{{"content", "b"}}));
  // Without line or limit the content comes back byte for byte, CRLF included.
  EXPECT_EQ(got[1], (Json{{"content", "a\r\nb\r\nc\r\n"}}));
  EXPECT_EQ(got[2], (Json{{"content", "a\nb\nc"}}));
  EXPECT_EQ(got[3], (Json{{"content", "a\nb"}}));
  // A line past the end gives empty content, not an error.
  EXPECT_EQ(got[4], (Json{{"content", ""}}));
  EXPECT_EQ(got[5]["content"].get<std::string>().size(), client::kReadLimit);
  // -32602 marks an invalid request; the message shows kReadLimit as 2097152 and the file as one
  // byte more.
  EXPECT_EQ(code_of(got[6]), -32602);
  EXPECT_EQ(reason_of(got[6]), (root / "over.bin").string() + " is 2097153 bytes, over the 2097152-byte read limit");
  EXPECT_EQ(reason_of(got[7]), "crlf.txt is not an absolute path");
  // ".." is folded lexically, and the folded path already lies outside before any link is
  // followed.
  EXPECT_EQ(reason_of(got[8]), (root / "sub/../../outside/secret").string() + " is outside the session root");
  EXPECT_EQ(reason_of(got[9]),
            (root / "link/secret").string() + " resolves to " + (outside / "secret").string() + " outside the session root");
  EXPECT_EQ(reason_of(got[10]),
            (root / "link/none").string() + " resolves to " + outside.string() + " outside the session root");
  // -32603 marks a filesystem failure on a path that passed confinement; the reason carries the
  // system's error text.
  EXPECT_EQ(code_of(got[11]), -32603);
  EXPECT_EQ(reason_of(got[11]), (root / "missing.txt").string() + ": No such file or directory");
  EXPECT_EQ(reason_of(got[12]), (root / "latin1.txt").string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(reason_of(got[13]), (root / "fifo").string() + ": not a regular file");
  EXPECT_EQ(reason_of(got[14]), (root / "sub").string() + ": Is a directory");
  // A write returns an empty object and creates the missing parent directories.
  EXPECT_EQ(got[15], Json::object());
  EXPECT_EQ(file_text(root / "new/dir/file.txt"), "made");
  // A write through a dangling link is refused before anything is made outside.
  EXPECT_EQ(code_of(got[16]), -32602);
  EXPECT_EQ(reason_of(got[16]), (root / "dangling").string() + " resolves to " + outside.string() + " outside the session root");
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
  // Unlike the dangling link, the FIFO lies inside the root, so refusing it is an internal error,
  // not invalid params.
  EXPECT_EQ(code_of(got[17]), -32603);
  EXPECT_EQ(reason_of(got[17]), (root / "fifo").string() + ": not a regular file");
  EXPECT_EQ(code_of(got[18]), -32602);
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(reason_of(got[19]), (root / "sub").string() + ": not a regular file");
  // The terminal is not offered (see client_capabilities), so "terminal/create" is an unknown
  // method.
  EXPECT_EQ(code_of(got[20]), -32601);
  EXPECT_EQ(got[20]["error"]["message"], "Method not found");

  const std::string text = logs.text();
  EXPECT_NE(text.find("acp: refused a filesystem request — crlf.txt is not an absolute path"), std::string::npos);
  EXPECT_NE(text.find("over the 2097152-byte read limit"), std::string::npos);
}

TEST_F(AcpClientFiles, RootsOfSessionsAndUnknownSessions) {
  fs::create_directory(outside / "proj");
  fs::create_directory_symlink(outside / "proj", root / "proj-link");
  write_file(outside / "proj" / "a.txt", "in proj");
  write_file(root / "w.txt", "in cwd");
  // Made and then removed, so it names a directory that no longer exists.
  const fs::path gone = tmp.path() / "gone";
  fs::create_directory(gone);
  fs::remove(gone);
  const Json calls = Json::array({
      read_call(root / "proj-link" / "a.txt"),                                   // 0: the root's stored form
      read_call(outside / "proj" / "a.txt"),                                     // 1: its canonical form
      read_call(root / "w.txt"),                                                 // 2: not a root of the session
      call("fs/read_text_file", Json{{"sessionId", "other"}, {"path", (root / "w.txt").string()}}),  // 3
      call("fs/read_text_file", Json{{"sessionId", "other"}, {"path", (outside / "proj/a.txt").string()}}),
      call("fs/read_text_file", Json{{"sessionId", "vanished"}, {"path", (root / "w.txt").string()}}),
  });
  auto got = outcomes(converse({root,
                                handler_for(root),
                                {{"ACP_TEST_CALLS", calls.dump()}},
                                [&](client::ClientHandler& h, proto::Peer&) {
                                  // Opening "sess-1" with explicit roots replaces the cwd as its
                                  // root; "vanished" gets only the removed directory.
                                  h.sessions().open("sess-1", {gone, root / "proj-link"}, {}, std::nullopt);
                                  h.sessions().open("vanished", {gone}, {}, std::nullopt);
                                }}));
  ASSERT_EQ(got.size(), calls.size());
  // The root given as "proj-link" is kept in resolved form: paths through the link are refused,
  // while the canonical path is accepted.
  EXPECT_EQ(reason_of(got[0]), (root / "proj-link/a.txt").string() + " is outside the session root");
  EXPECT_EQ(got[1], (Json{{"content", "in proj"}}));
  // The cwd is no longer a root of "sess-1" once roots were given.
  EXPECT_EQ(reason_of(got[2]), (root / "w.txt").string() + " is outside the session root");
  // A session id the handler never opened is confined to the handler's cwd.
  EXPECT_EQ(got[3], (Json{{"content", "in cwd"}}));
  EXPECT_EQ(reason_of(got[4]), (outside / "proj/a.txt").string() + " is outside the session root");
  // Every root of the session gone: every path is outside.
  EXPECT_EQ(reason_of(got[5]), (root / "w.txt").string() + " is outside the session root");
}

// confine returns the lexically normalised path when it falls under a root, otherwise the refusal
// text.
TEST_F(AcpClientFiles, ConfineTable) {
  fs::create_directories(root / "d");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_directory_symlink(root / "d", root / "in");
  fs::create_symlink("../outside/x", root / "rel-out");
  fs::create_symlink("d/new", root / "rel-in");
  // "loop" points at itself; "climb" is a relative target that climbs above the root through a
  // missing directory.
  fs::create_symlink(root / "loop", root / "loop");
  fs::create_symlink("nothing/../../../outside/y", root / "climb");
  const std::string r = root.string();
  struct Case {
    std::string path;
    std::string expected;  // the path used, or the refusal
    bool ok;
  };
  const std::vector<Case> cases = {
      {r + "/a/./b/../c", r + "/a/c", true},
      {r, r, true},
      {r + "/../root/x", r + "/x", true},
      {"/../../" + r.substr(1) + "/x", r + "/x", true},
      {r + "x/y", r + "x/y is outside the session root", false},
      {"rel", "rel is not an absolute path", false},
      {"", " is not an absolute path", false},
      {r + "/out", r + "/out resolves to " + outside.string() + " outside the session root", false},
      {r + "/in/new/deeper", r + "/in/new/deeper", true},
      {r + "/rel-out", r + "/rel-out resolves to " + outside.string() + " outside the session root", false},
      {r + "/rel-in", r + "/rel-in", true},
      {r + "/loop", r + "/loop is outside the session root", false},
      {r + "/climb", r + "/climb is outside the session root", false},
  };
  for (const auto& c : cases) {
    auto got = roots::confine({root}, c.path);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
      EXPECT_EQ(got->string(), c.expected);
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error(), c.expected);
    }
  }
  // With no roots at all, every path is outside.
  EXPECT_EQ(roots::confine({}, r + "/x").error(), r + "/x is outside the session root");
  // The first matching root decides; a later one is not tried.
  EXPECT_FALSE(roots::confine({root, outside}, r + "/out/z").ok());
  // A root that does not contain the path is passed over, here "none", and the next one accepts.
  EXPECT_TRUE(roots::confine({tmp.path() / "none", outside}, outside.string() + "/z").ok());
}

// Line is 1-based, with 0 read as 1; limit counts lines. Once either is given, lines split on
// "\n", a trailing "\r" is dropped, and the result is joined by "\n" without a final newline.
TEST(AcpClientSlices, SliceLines) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> limit;
    const char* expected;
  };
  const Case cases[] = {
      {"a\r\nb\r\nc\r\n", std::nullopt, std::nullopt, "a\r\nb\r\nc\r\n"},
      {"a\r\nb\r\nc\r\n", 2, 1, "b"},
      {"a\nb\nc", 0, std::nullopt, "a\nb\nc"},
      {"a\nb\nc", 1, std::nullopt, "a\nb\nc"},
      {"a\nb\nc\n", 3, std::nullopt, "c"},
      {"a\nb\nc\n", 4, std::nullopt, ""},
      {"a\nb\nc", std::nullopt, 0, ""},
      {"a\n\nc", 2, 1, ""},
      {"a\n\nc", std::nullopt, 2, "a\n"},
      {"", 1, 1, ""},
      {"x\ry\n", std::nullopt, 5, "x\ry"},
      {"a\nb", 4294967295u, 4294967295u, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client::slice_lines(c.text, c.line, c.limit), c.expected)
        << Json(c.text) << " " << c.line.value_or(0) << " " << c.limit.value_or(0);
}

TEST(AcpClientCapabilities, DeclaredInInitialize) {
  // The compact form fixes the exact capabilities: file reading and writing on, terminal off.
  EXPECT_EQ(reda_vovu_zira::json::compact(client::client_capabilities()),
            R"({"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false})");
  // initialize_params embeds the same capabilities that the handler declares.
  EXPECT_EQ(proto::initialize_params("n", "v")["clientCapabilities"], client::client_capabilities());
}

}  // namespace client_handler_test
