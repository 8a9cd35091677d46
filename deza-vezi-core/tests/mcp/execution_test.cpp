// The protected browser driver's handle: look-up refusals, the private value
// line (exact bytes, escaping, member order), whole lines under concurrent
// feeds, a feed after the reader is gone, and a stop through a peer formed
// before a restart.
#include "mcp/execution.hpp"

#include <unistd.h>

#include <csignal>

#include "mcp_testing.hpp"
#include "proc/fd.hpp"

namespace execution_test {

using namespace mcp_testing;
using reda_vovu_zira::json::Json;
namespace execution = reda_vovu_zira::mcp::execution;

namespace {

// Starts the fake server as driver `id` with a private pipe whose reading end is returned.
asio::awaitable<reda_vovu_zira::proc::Fd> add_driver(std::string id, bool with_pipe = true) {
  auto entry = node_entry(id, {fake_server()});
  auto started = co_await mcp::start(entry, "deza-vezi-test");
  EXPECT_TRUE(started.ok()) << started.error();
  reda_vovu_zira::proc::Fd reader;
  if (!started.ok()) co_return reader;
  started->spec.protected_browser = mcp::ProtectedBrowserConfig{"/pw", true, {}};
  if (with_pipe) {
    auto ends = reda_vovu_zira::proc::make_pipe();
    started->pipe = std::make_shared<mcp::PrivatePipe>();
    started->pipe->fd = std::move(ends->write);
    reader = std::move(ends->read);
  }
  auto lock = co_await mcp::clients().mu.lock();
  mcp::clients().map.insert_or_assign(id, std::move(*started));
  co_return reader;
}

std::string read_some(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

TEST(McpPrivateChannel, LineFormat) {
  auto empty = execution::feed_line("s1", Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "{\"session\":\"s1\",\"values\":{}}\n");
  EXPECT_EQ(empty->size(), 29u);
  Json values = Json::object();
  values["zeta"] = "a\"b\\c\nd\x01";
  values["alpha"] = "x";
  auto line = execution::feed_line("s2", values);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "{\"session\":\"s2\",\"values\":{\"zeta\":\"a\\\"b\\\\c\\nd\\u0001\",\"alpha\":\"x\"}}\n");
  EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1);
  EXPECT_EQ(execution::feed_line("s", Json{{"k", "\xff"}}).error(), "invalid private browser values");
}

// The line is written without the library's writer (so that no unwiped copy
// of a value is left behind), byte for byte as the library would write it.
TEST(McpPrivateChannel, LineMatchesTheLibrarysCompactForm) {
  const std::vector<Json> cases = {
      Json::parse(R"({"user":"u","password":"p\u0000\u001f\u007f\u0080 é ✓ 😀","pin":1234,"neg":-5})"),
      Json::parse(R"({"f":1.5,"e":1e300,"t":true,"n":null,"a":[1,"two",{"three":[]}],"o":{}})"),
      Json{{"long", std::string(5000, 'x') + "\"\\" + std::string(300, '\n')}},
  };
  for (const Json& values : cases) {
    Json whole = Json::object();
    whole["session"] = "sess\t1";
    whole["values"] = values;
    auto line = execution::feed_line("sess\t1", values);
    ASSERT_TRUE(line.ok()) << values.dump();
    EXPECT_EQ(*line, whole.dump() + "\n");
  }
  EXPECT_EQ(execution::feed_line("s\xff", Json::object()).error(), "invalid private browser values");
  EXPECT_EQ(execution::feed_line("s", Json{{"k", Json::array({"\xc0\x80"})}}).error(), "invalid private browser values");
}

TEST(McpPrivateChannel, LookupFeedAndStop) {
  std::signal(SIGPIPE, SIG_IGN);
  rt::Runtime runtime(small_runtime());
  mcp::set_limits(short_limits());
  runtime.block_on([&]() -> asio::awaitable<void> {
    {
      std::vector<mcp::McpServerConfig> entries_{node_entry("plain", {fake_server()})};
      EXPECT_TRUE((co_await mcp::sync_servers(entries_, "deza-vezi-test")).ok());
    }
    (void)co_await add_driver("nopipe", false);
    const std::vector<std::pair<std::string, std::string>> refusals{{"plain", "protected browser is not running"},
                                                                     {"absent", "protected browser is not running"},
                                                                     {"nopipe", "private browser channel is unavailable"}};
    for (const auto& [id, error] : refusals) {
      auto peer = co_await execution::ProtectedBrowserPeer::lookup(id);
      EXPECT_FALSE(peer.ok()) << id;
      if (!peer.ok()) {
        EXPECT_EQ(peer.error(), error);
      }
    }

    auto reader = co_await add_driver("pb");
    auto peer = co_await execution::ProtectedBrowserPeer::lookup("pb");
    EXPECT_TRUE(peer.ok());
    if (!peer.ok()) co_return;

    // Concurrent feeds come out as whole lines.
    auto ex = co_await asio::this_coro::executor;
    std::string big(100'000, 'v');  // beyond the pipe's buffer, so writes are split
    std::vector<rt::Task> feeds;
    for (int i = 0; i < 2; ++i) {
      feeds.push_back(rt::spawn(ex, [p = *peer, big, i]() -> asio::awaitable<void> {
        Json values{{"password", big}};
        auto st = co_await p.feed("s" + std::to_string(i), values);
        EXPECT_TRUE(st.ok());
      }));
    }
    const std::size_t line_size = execution::feed_line("s0", Json{{"password", big}})->size();
    auto read_job = [fd = reader.get(), line_size] { return read_some(fd, 2 * line_size); };
    std::string both = co_await rt::blocking(read_job);
    for (auto& t : feeds) co_await t.join();
    EXPECT_EQ(both.size(), 2 * line_size);
    if (both.size() == 2 * line_size) {
      EXPECT_EQ(both[line_size - 1], '\n');
      EXPECT_TRUE(Json::accept(both.substr(0, line_size - 1)));
      EXPECT_TRUE(Json::accept(both.substr(line_size, line_size - 1)));
    }

    // A feed after the reader is gone fails, and the node goes on.
    reader.reset();
    auto failed = co_await peer->feed("s3", Json::object());
    EXPECT_FALSE(failed.ok());
    if (!failed.ok()) {
      EXPECT_EQ(failed.error(), "private browser channel failed");
    }

    // A peer formed before a restart stops only its own generation.
    auto old_gen = peer->generation();
    auto fresh_reader = co_await add_driver("pb");
    auto fresh = co_await execution::ProtectedBrowserPeer::lookup("pb");
    EXPECT_TRUE(fresh.ok());
    co_await peer->stop();
    EXPECT_TRUE(old_gen->stopped());
    auto still = co_await execution::ProtectedBrowserPeer::lookup("pb");
    EXPECT_TRUE(still.ok());
    if (still.ok() && fresh.ok()) {
      EXPECT_EQ(still->generation(), fresh->generation());
      co_await fresh->stop();
      EXPECT_FALSE((co_await execution::ProtectedBrowserPeer::lookup("pb")).ok());
    }
    co_await mcp::shutdown_all();
  }());
}

}  // namespace execution_test
