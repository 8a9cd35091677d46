// Retiring an agent's process group: the stat parser, the /proc scan's
// limits and its judgement of zombies, and the stop escalation against real
// process groups (a member that ignores SIGTERM, a group already gone).
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "acp/agent/process.hpp"
#include "proc/child.hpp"
#include "proc/group.hpp"

#include "../acp_test.hpp"

namespace agent_process_test {

namespace {

using namespace acp_test;
namespace process = reda_vovu_zira::acp::agent::process;

process::Limits quick() {
  process::Limits l;
  l.exit_wait = 200ms;
  l.group_wait = 600ms;
  l.reap_wait = 2s;
  l.poll = 10ms;
  return l;
}

// A shell script leading its own group; its stdout is a pipe.
proc::Child group_script(const asio::any_io_executor& ex, const std::string& script) {
  proc::Command cmd("/bin/sh", {"-c", script});
  cmd.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
  cmd.in = proc::Stdio::pipe();
  cmd.out = proc::Stdio::pipe();
  cmd.group = proc::Group::new_group;
  cmd.kill_on_drop = proc::KillOnDrop::group;
  auto c = proc::spawn(ex, cmd);
  if (!c.ok()) throw std::runtime_error(c.error());
  return std::move(c).value();
}

// Reads one line from the child's stdout.
asio::awaitable<std::string> read_line(proc::Child& child) {
  std::string line;
  char ch = 0;
  for (;;) {
    auto [ec, n] = co_await child.stdout_pipe()->async_read_some(asio::buffer(&ch, 1), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0 || ch == '\n') co_return line;
    line += ch;
  }
}

// A process that runs (present, neither zombie nor dead).
bool live(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string record((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto fields = process::linux_stat(record);
  return fields.ok() && fields->state != 'Z' && fields->state != 'X';
}

TEST(AcpAgentProcess, StatRecords) {
  auto fields = process::linux_stat("4242 (a) b (c) S 1 4242 4242 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 3 0 99");
  ASSERT_TRUE(fields.ok()) << fields.error();
  EXPECT_EQ(fields->state, 'S');
  EXPECT_EQ(fields->pgrp, 4242u);
  EXPECT_EQ(fields->threads, 3u);
  auto spaced = process::linux_stat("1 (x) Z\t1\n+77 0 0 0 0 0 0 0 0 0 0 0 0 0 0\f\r+2\n");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->pgrp, 77u);
  EXPECT_EQ(spaced->threads, 2u);
  for (const char* bad : {"", "1 x S 1 2 0 0 0 0 0 0 0 0 0 0 0 0 0 1", "1 (x) SS 1 7 0 0 0 0 0 0 0 0 0 0 0 0 0 1",
                          "1 (x) S 1 -7 0 0 0 0 0 0 0 0 0 0 0 0 0 1", "1 (x) S 1 7 0 0 0 0 0 0 0 0 0 0 0 0 0",
                          "1 (x) S 1 7 0 0 0 0 0 0 0 0 0 0 0 0 0 0 4294967296", "1 (x) S"})
    EXPECT_EQ(process::linux_stat(bad).error(), "ACP cleanup invalid process stat") << bad;

  // Records of exactly 4,096 bytes are read; one byte more is refused.
  testkit::TempDir dir;
  std::string head = "1 (x) S 1 7 0 0 0 0 0 0 0 0 0 0 0 0 0 1 ";
  auto write = [&](std::size_t size) {
    std::ofstream(dir / "stat") << head << std::string(size - head.size(), '0');
    return (dir / "stat").string();
  };
  auto exact = proc::read_stat_file(write(4096).c_str());
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(exact));
  EXPECT_EQ(std::get<std::optional<std::string>>(exact)->size(), 4096u);
  auto over = proc::read_stat_file(write(4097).c_str());
  ASSERT_TRUE(std::holds_alternative<proc::ScanFailure>(over));
  EXPECT_EQ(std::get<proc::ScanFailure>(over).kind, proc::ScanFailure::Kind::stat_size);
  EXPECT_TRUE(std::get<std::optional<std::string>>(proc::read_stat_file((dir / "missing").c_str())) == std::nullopt);
}

TEST(AcpAgentProcess, ScanLimitsAndZombieThreads) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto member = group_script(ex, "sleep 30 & echo go; wait");
    co_await read_line(member);
    const pid_t pgid = member.pid();
    CO_ASSERT(*process::group_has_live_members(pgid));
    proc::GroupScanLimits tiny;
    tiny.max_entries = 1;
    EXPECT_EQ(process::group_has_live_members(pgid, tiny).error(), "ACP cleanup process inspection limit exceeded");
    // No such group: not even a scan.
    EXPECT_FALSE(*process::group_has_live_members(999999999, tiny));
    {
      auto done = co_await process::stop_child(pgid, member, "scan", quick());
      EXPECT_TRUE(done.ok()) << done.error();
    }

    // A leader whose main thread ended while another thread runs: a zombie
    // with two threads, which is live.
    proc::Command cmd((testkit::build_dir() / "testing" / "programs" / "thread-leader" / "thread-leader").string());
    cmd.env = proc::env::for_child({}, proc::env::PathChoice::inherited);
    cmd.out = proc::Stdio::pipe();
    cmd.group = proc::Group::new_group;
    cmd.kill_on_drop = proc::KillOnDrop::group;
    auto leader = proc::spawn(ex, cmd);
    CO_ASSERT(leader.ok());
    EXPECT_EQ(co_await read_line(*leader), "ready");
    CO_ASSERT(co_await eventually([&] {
      auto f = process::linux_stat(file_text("/proc/" + std::to_string(leader->pid()) + "/stat"));
      return f.ok() && f->state == 'Z';
    }));
    EXPECT_TRUE(*process::group_has_live_members(leader->pid()));
    CO_ASSERT(*process::signal_group(leader->pid(), SIGKILL));
    EXPECT_TRUE(co_await eventually([&] { return !*process::group_has_live_members(leader->pid()); }));
    {
      auto done = co_await process::reap_child(*leader, quick());
      EXPECT_TRUE(done.ok()) << done.error();
    }
  }(runtime.executor()));
}

TEST(AcpAgentProcess, StopEscalatesOnlyWhenNeeded) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    {
      // Exits when its input closes: no signal needed, no warning.
      LogCapture logs("warn");
      auto child = group_script(ex, "echo go; read line; exit 0");
      co_await read_line(child);
      child.close_stdin();
      {
        auto done = co_await process::stop_child(child.pid(), child, "calm", quick());
        EXPECT_TRUE(done.ok()) << done.error();
      }
      EXPECT_TRUE(child.reaped());
      EXPECT_EQ(logs.text().find("killing it"), std::string::npos);
    }
    {
      // A member that ignores SIGTERM: one warning, SIGKILL, success.
      LogCapture logs("warn");
      auto child = group_script(ex, "trap '' TERM; (trap '' TERM; while :; do sleep 0.05; done) & echo $!; wait");
      const auto member = std::stoi(co_await read_line(child));
      const auto t0 = std::chrono::steady_clock::now();
      auto stopped = co_await process::stop_child(child.pid(), child, "stubborn", quick());
      EXPECT_TRUE(stopped.ok()) << stopped.error();
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);  // exit wait and one group wait
      const auto text = logs.text();
      EXPECT_NE(text.find("acp: agent 'stubborn' group retirement not confirmed — killing it"), std::string::npos)
          << text;
      EXPECT_EQ(text.find("killing it"), text.rfind("killing it"));
      EXPECT_TRUE(child.reaped());
      EXPECT_FALSE(live(member));
    }
    {
      // Without a group id nothing is signalled or reaped.
      auto child = group_script(ex, "exit 0");
      {
        auto done = co_await process::stop_child(std::nullopt, child, "none", quick());
        EXPECT_TRUE(done.ok()) << done.error();
      }
      EXPECT_FALSE(child.reaped());
      {
        auto done = co_await process::reap_child(child, quick());
        EXPECT_TRUE(done.ok()) << done.error();
      }
    }
  }(runtime.executor()));
}

}  // namespace

}  // namespace agent_process_test
