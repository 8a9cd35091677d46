/*
 * Exercises proc::spawn and proc::Child on Linux, checking the started process through /proc and
 * its own output. The tests cover an environment that is exactly the one given, the working
 * directory, the lookup of bare names in a search path, and start failures reported as errno
 * values and their text. Standard streams and extra descriptor mappings are also covered, along
 * with the absence of leaked descriptors, process groups and sessions, and the default signal
 * state of the child. The rest covers waiting, exit statuses and what happens when a Child is
 * dropped or waited on from several threads. Most tests finish by checking that no zombie of ours
 * remains.
 */
#include "proc/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <map>
#include <set>

#include "proc/capture.hpp"
#include "proc/contain.hpp"
#include "proc/fd.hpp"
#include "proc_testing.hpp"
#include "testkit/testkit.hpp"

namespace child_test {

namespace asio = boost::asio;
namespace proc = reda_vovu_zira::proc;
using proc_testing::drive;

namespace {

// Gives a PATH to children that run shell scripts, since a command's env is the whole environment
// the child sees.
proc::env::Env base_env() { return {{"PATH", "/usr/bin:/bin"}}; }

// Spawns, reads stdout to its end and reaps: (status, stdout).
std::pair<proc::ExitStatus, std::string> run_out(asio::io_context& io, proc::Command cmd) {
  // stdout is always piped here, whatever the caller set, so output() has something to read.
  cmd.out = proc::Stdio::pipe();
  auto child = proc::spawn(io.get_executor(), cmd);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  // A placeholder status is returned so the caller's checks fail instead of dereferencing a failed
  // spawn.
  if (!child.ok()) return {proc::ExitStatus(-1), ""};
  // Output is read up to 1 MiB (1 << 20 = 1048576 bytes).
  auto out = drive(io, [&] { return proc::output(*child, 1 << 20); });
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  return {out->status, out->out.bytes};
}

// Descriptor number -> what it refers to.
std::map<int, std::string> open_fds(pid_t pid) {
  std::map<int, std::string> out;
  // Entries in /proc/<pid>/fd are named by descriptor number. The error_code overload means a
  // descriptor that closes mid-scan yields an empty target instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    out[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
  }
  return out;
}

}  // namespace

TEST(ProcChild, EnvironmentIsExactlyTheGivenOne) {
  asio::io_context io;
  proc::Command cmd("/usr/bin/env");
  cmd.env = {{"A", "1"}, {"B", "two words"}, {"EMPTY", ""}};
  auto [status, out] = run_out(io, cmd);
  EXPECT_TRUE(status.success());
  EXPECT_EQ(out, "A=1\nB=two words\nEMPTY=\n");

  // With an empty env, env prints nothing, so nothing is inherited from the test process.
  cmd.env.clear();
  auto [status2, out2] = run_out(io, cmd);
  EXPECT_TRUE(status2.success());
  EXPECT_EQ(out2, "");
}

TEST(ProcChild, WorkingDirectoryAndRelativeProgram) {
  testkit::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  testkit::write_file(dir / "sub" / "tool", "#!/bin/sh\npwd\n");
  std::filesystem::permissions(dir / "sub" / "tool", std::filesystem::perms::owner_all);
  asio::io_context io;
  // "./tool" is resolved in the child's working directory.
  proc::Command cmd("./tool");
  cmd.env = base_env();
  cmd.cwd = dir / "sub";
  auto [status, out] = run_out(io, cmd);
  EXPECT_TRUE(status.success());
  // The path is made canonical so that a temporary directory reached through a symlink still
  // compares equal to what pwd prints.
  EXPECT_EQ(out, std::filesystem::canonical(dir / "sub").string() + "\n");
}

TEST(ProcChild, BareNameIsSearchedInTheChildsPath) {
  testkit::TempDir dir;
  for (const char* d : {"a", "b", "c"}) std::filesystem::create_directory(dir / d);
  // a/tool is not executable, b/tool is: b wins. c/tool comes later.
  testkit::write_file(dir / "a" / "tool", "#!/bin/sh\necho a\n");
  testkit::write_file(dir / "b" / "tool", "#!/bin/sh\necho b\n");
  testkit::write_file(dir / "c" / "tool", "#!/bin/sh\necho c\n");
  std::filesystem::permissions(dir / "a" / "tool", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir / "c" / "tool", std::filesystem::perms::owner_all);
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
  asio::io_context io;

  proc::Command cmd("tool");
  // The two empty entries and the non-executable a/tool are passed over; b/tool is the first
  // executable candidate.
  cmd.env = {{"PATH", "::" + a + ":" + b + ":" + c}};
  EXPECT_EQ(run_out(io, cmd).second, "b\n");

  // An explicit search path overrides the child's PATH for the lookup only.
  cmd.search_path = c;
  EXPECT_EQ(run_out(io, cmd).second, "c\n");

  struct Case {
    std::string search;
    int err;
  };
  // The cases are: a directory whose only candidate is not executable gives EACCES, a missing
  // directory gives ENOENT, and an empty search path gives ENOENT.
  for (const Case& k : {Case{a, EACCES}, Case{(dir / "none").string(), ENOENT}, Case{"", ENOENT}}) {
    proc::Command bad("tool");
    bad.search_path = k.search;
    std::error_code ec;
    // The error_code overload returns an empty Child and puts the errno value in ec.
    EXPECT_FALSE(proc::spawn(io.get_executor(), bad, ec)) << k.search;
    EXPECT_EQ(ec.value(), k.err) << k.search;
  }
}

TEST(ProcChild, StartFailuresAreTheSystemError) {
  testkit::TempDir dir;
  testkit::write_file(dir / "plain", "not a program\n");
  asio::io_context io;
  struct Case {
    std::string program;
    std::optional<std::filesystem::path> cwd;
    int err;
    std::string text;
  };
  // The plain file is written without an execute bit, hence EACCES. A missing working directory
  // fails even /bin/true. The bare name is looked up in /usr/bin:/bin from base_env.
  const Case cases[] = {
      {"/nonexistent/tool", std::nullopt, ENOENT, "No such file or directory"},
      {(dir / "plain").string(), std::nullopt, EACCES, "Permission denied"},
      {"/bin/true", dir / "missing", ENOENT, "No such file or directory"},
      {"no-such-program-here", std::nullopt, ENOENT, "No such file or directory"},
  };
  for (const Case& k : cases) {
    proc::Command cmd(k.program);
    cmd.env = base_env();
    cmd.cwd = k.cwd;
    cmd.out = proc::Stdio::pipe();
    auto r = proc::spawn(io.get_executor(), cmd);
    ASSERT_FALSE(r.ok()) << k.program;
    // The Result carries the system text, while ec below carries the errno value for the same
    // failure.
    EXPECT_EQ(r.error(), k.text) << k.program;
    std::error_code ec;
    EXPECT_FALSE(proc::spawn(io.get_executor(), cmd, ec));
    EXPECT_EQ(ec.value(), k.err) << k.program;
  }
  EXPECT_TRUE(proc_testing::our_zombies().empty());
}

TEST(ProcChild, StandardStreamsAndExtraDescriptors) {
  testkit::TempDir dir;
  asio::io_context io;

  // stdin from the null device: cat sees an immediate end.
  {
    proc::Command cmd("/bin/cat");
    cmd.in = proc::Stdio::null();
    auto [st, out] = run_out(io, cmd);
    EXPECT_TRUE(st.success());
    EXPECT_EQ(out, "");
  }
  // stdin and stderr as pipes.
  {
    proc::Command cmd("/bin/sh", {"-c", "cat; echo oops >&2"});
    cmd.in = proc::Stdio::pipe();
    cmd.out = proc::Stdio::pipe();
    cmd.err = proc::Stdio::pipe();
    auto child = proc::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(child.ok());
    auto out = drive(io, [&]() -> asio::awaitable<reda_vovu_zira::Result<proc::Output>> {
      // stdin is closed after writing so cat sees its end; without that cat waits forever and
      // output() never returns.
      co_await asio::async_write(*child->stdin_pipe(), asio::buffer(std::string_view("hello\n")), asio::use_awaitable);
      child->close_stdin();
      co_return co_await proc::output(*child, 1024);
    });
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->out.bytes, "hello\n");
    EXPECT_EQ(out->err.bytes, "oops\n");
  }
  // stdout onto a descriptor of ours (a file), which we keep.
  {
    // The file is opened close-on-exec. Text reaching the file therefore shows that the child got
    // its own copy on fd 1.
    proc::Fd file(::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    proc::Command cmd("/bin/echo", {"to a file"});
    cmd.out = proc::Stdio::from_fd(file.get());
    auto child = proc::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(child.ok());
    auto st = drive(io, [&] { return child->wait(); });
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(testkit::read_file(dir / "out.txt"), "to a file\n");
    // fcntl returns -1 for a closed descriptor, so a result other than -1 shows spawn did not take
    // ownership of ours.
    EXPECT_NE(::fcntl(file.get(), F_GETFD), -1);  // still open in the parent
  }
  // A private pipe on fd 3 (read by the child) and another on fd 2 (written by it).
  {
    auto secret = proc::make_pipe();
    auto side = proc::make_pipe();
    ASSERT_TRUE(secret.ok() && side.ok());
    proc::Command cmd("/bin/sh", {"-c", "read line <&3; echo \"got $line\" >&2"});
    // Each pair maps a child descriptor number to one of ours; here fd 2 is replaced by the side
    // pipe.
    cmd.fds = {{3, secret->read.get()}, {2, side->write.get()}};
    auto child = proc::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(child.ok());
    secret->read.reset();
    // Our copy of the side pipe's write end must go, or the read loop below never sees an end
    // after the child exits.
    side->write.reset();
    ASSERT_EQ(::write(secret->write.get(), "s3cret\n", 7), 7);
    secret->write.reset();
    std::string got;
    char buf[64];
    // read() returns 0 only when the child, the last writer, has exited.
    for (ssize_t n; (n = ::read(side->read.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "got s3cret\n");
    EXPECT_TRUE(drive(io, [&] { return child->wait(); })->success());
  }
  // Two mappings that swap numbers do not step on each other.
  {
    auto p1 = proc::make_pipe();
    auto p2 = proc::make_pipe();
    ASSERT_TRUE(p1.ok() && p2.ok());
    const int a = p1->write.get(), b = p2->write.get();
    // The child sees p1's writing end as b and p2's as a.
    proc::Command cmd("/bin/sh", {"-c", fmt::format("echo one >/proc/self/fd/{}; echo two >/proc/self/fd/{}", b, a)});
    // Each number is both a source and a target. Copying in the listed order would overwrite one
    // of them first: after dup2(a, b), the original b is gone, and b would then be copied onto a
    // as p1 again.
    cmd.fds = {{b, a}, {a, b}};
    auto child = proc::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(child.ok());
    // Our write ends are closed so that each pipe holds only what the child wrote.
    p1->write.reset();
    p2->write.reset();
    EXPECT_TRUE(drive(io, [&] { return child->wait(); })->success());
    char buf[16];
    ssize_t n1 = ::read(p1->read.get(), buf, sizeof buf);
    // The max with 0 keeps a failed read (-1) from becoming a huge length.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n1, 0))), "one\n");
    ssize_t n2 = ::read(p2->read.get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n2, 0))), "two\n");
  }
}

TEST(ProcChild, NoDescriptorLeaksIntoTheChild) {
  asio::io_context io;
  // A descriptor a careless library opened without close-on-exec.
  proc::Fd careless(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(careless);
  auto extra = proc::make_pipe();
  ASSERT_TRUE(extra.ok());
  proc::Command cmd("/bin/sleep", {"5"});
  cmd.in = proc::Stdio::pipe();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::null();
  // Only 0, 1, 2 and the mapped 3 may be open in the child. Neither the careless descriptor nor
  // the pipes' other ends may appear.
  cmd.fds = {{3, extra->read.get()}};
  cmd.kill_on_drop = proc::KillOnDrop::child;
  auto child = proc::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child.ok());
  // The dynamic loader of the new program opens files for a moment; a leaked
  // descriptor would stay for good.
  std::string described;
  // The check is polled because the loader's short-lived descriptors may show up at first.
  EXPECT_TRUE(proc_testing::eventually([&] {
    std::set<int> numbers;
    described.clear();
    for (const auto& [n, target] : open_fds(child->pid())) {
      numbers.insert(n);
      described += fmt::format("{}={} ", n, target);
    }
    return numbers == std::set<int>{0, 1, 2, 3};
  })) << described;
  // The parent's ends are close-on-exec.
  for (int fd : {child->stdin_pipe()->native_handle(), child->stdout_pipe()->native_handle()})
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(ProcChild, GroupAndSession) {
  asio::io_context io;
  proc::Command cmd("/bin/sleep", {"5"});
  cmd.kill_on_drop = proc::KillOnDrop::child;

  auto plain = proc::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(plain.ok());
  // A plain spawn stays in our process group and reports no pgid of its own.
  EXPECT_EQ(::getpgid(plain->pid()), ::getpgrp());
  EXPECT_FALSE(plain->pgid());

  auto contained = proc::contain::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(contained.ok());
  // contain::spawn writes new_group into the command it was given, as the test observes here.
  EXPECT_EQ(cmd.group, proc::Group::new_group);
  EXPECT_EQ(::getpgid(contained->pid()), contained->pid());
  EXPECT_EQ(contained->pgid(), contained->pid());
  // A new group is not a new session: the contained child keeps our session.
  EXPECT_EQ(::getsid(contained->pid()), ::getsid(0));

  cmd.group = proc::Group::new_session;
  auto session = proc::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(session.ok());
  // new_session makes the child the leader of both a session and a group.
  EXPECT_EQ(::getsid(session->pid()), session->pid());
  EXPECT_EQ(::getpgid(session->pid()), session->pid());

  std::error_code ec;
  proc::Command missing("/nonexistent");
  EXPECT_FALSE(proc::contain::spawn(io.get_executor(), missing, ec));
  EXPECT_EQ(ec.value(), ENOENT);
}

TEST(ProcChild, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // Like the node: SIGPIPE ignored, and a blocked signal on this thread.
  struct Restore {
    // The member initializer runs before the constructor body. SIGPIPE is ignored first, then
    // SIGUSR1 is blocked, and the destructor puts both back.
    sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
    sigset_t old_mask;
    Restore() {
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGUSR1);
      ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    }
    ~Restore() {
      ::signal(SIGPIPE, old);
      ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
  } restore;
  asio::io_context io;

  // Run through cat, /proc/self/status describes cat itself, that is, the spawned child.
  auto [st, status_text] = run_out(io, proc::Command("/bin/cat", {"/proc/self/status"}));
  ASSERT_TRUE(st.success());
  auto field = [&](const std::string& name) {
    auto at = status_text.find("\n" + name + ":");
    EXPECT_NE(at, std::string::npos) << name;
    // at points at the newline, so name.size() + 2 skips the newline, the name and the colon.
    // stoull skips the tab and reads the mask as hex; with SIGPIPE being 13, "0000000000001000"
    // would have bit 12 set.
    auto line = status_text.substr(at + name.size() + 2, status_text.find('\n', at + 1) - at - name.size() - 2);
    return std::stoull(line, nullptr, 16);
  };
  // Bit SIGPIPE-1 of SigIgn is SIGPIPE's. It must be clear even though this process ignores the
  // signal.
  EXPECT_EQ(field("SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
  // The mask is empty although SIGUSR1 is blocked on the spawning thread.
  EXPECT_EQ(field("SigBlk"), 0u);

  // And it behaves so: a writer to a closed pipe dies of SIGPIPE.
  proc::Command yes("/usr/bin/yes");
  yes.out = proc::Stdio::pipe();
  auto child = proc::spawn(io.get_executor(), yes);
  ASSERT_TRUE(child.ok());
  // The taken stdout is discarded at once, leaving no reader, so yes dies on its next write.
  child->take_stdout();
  // wait_for yields an empty optional on timeout, which is why the test asserts has_value.
  auto end = drive(io, [&] { return child->wait_for(std::chrono::seconds(5)); });
  ASSERT_TRUE(end.ok());
  ASSERT_TRUE(end->has_value());
  EXPECT_EQ((*end)->signal(), SIGPIPE);
  EXPECT_EQ((*end)->to_string(), "signal: 13 (SIGPIPE)");
}

TEST(ProcChild, WaitingAndExitStatus) {
  asio::io_context io;
  proc::Command cmd("/bin/sh", {"-c", "exit 3"});
  auto child = proc::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child.ok());
  auto st = drive(io, [&] { return child->wait(); });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code(), 3);
  EXPECT_FALSE(st->success());
  EXPECT_EQ(st->to_string(), "exit status: 3");
  EXPECT_TRUE(child->reaped());
  // Once reaped, nothing is signalled any more (the pid may belong to another process).
  EXPECT_FALSE(*child->kill(SIGKILL));
  EXPECT_FALSE(*child->signal_group(SIGKILL));
  // After reaping, try_wait returns the stored status instead of waiting again.
  EXPECT_EQ(child->try_wait()->value(), *st);

  // A bounded wait on a running child times out without reaping; a kill then ends it.
  proc::Command sleeper("/bin/sleep", {"30"});
  // A group of its own gives signal_group something to signal.
  sleeper.group = proc::Group::new_group;
  auto s = proc::spawn(io.get_executor(), sleeper);
  ASSERT_TRUE(s.ok());
  auto t0 = std::chrono::steady_clock::now();
  auto r = drive(io, [&] { return s->wait_for(std::chrono::milliseconds(50)); });
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(*s->has_exited());
  EXPECT_TRUE(*s->signal_group(SIGKILL));
  // wait_exit_for only notices the exit, so the process stays a zombie until try_wait reaps it.
  auto exited = drive(io, [&] { return s->wait_exit_for(std::chrono::seconds(5)); });
  ASSERT_TRUE(exited.ok() && *exited);
  EXPECT_FALSE(s->reaped());                     // noticed, not reaped
  EXPECT_EQ(proc_testing::state_of(s->pid()), 'Z');
  EXPECT_EQ(s->try_wait()->value().to_string(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(proc_testing::our_zombies().empty());
}

TEST(ProcChild, DroppedChildrenAreReapedAndKilledAsAsked) {
  asio::io_context io;
  // kill_on_drop = child: the process dies and is reaped in the background.
  pid_t killed;
  {
    proc::Command cmd("/bin/sleep", {"30"});
    cmd.kill_on_drop = proc::KillOnDrop::child;
    auto c = proc::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(c.ok());
    killed = c->pid();
  }
  // The test treats a state of 0 (no process entry left) as killed and reaped; 'Z' would mean dead
  // but unreaped.
  EXPECT_TRUE(proc_testing::eventually([&] { return proc_testing::state_of(killed) == 0; }));

  // kill_on_drop = group: a grandchild in the group dies too.
  pid_t grandchild;
  {
    proc::Command cmd("/bin/sh", {"-c", "sleep 30 & echo $!; wait"});
    cmd.group = proc::Group::new_group;
    cmd.out = proc::Stdio::pipe();
    cmd.kill_on_drop = proc::KillOnDrop::group;
    auto c = proc::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(c.ok());
    char buf[32];
    // This blocking read takes the $! line. wait keeps the shell alive, so the grandchild is still
    // in the group when the Child is dropped.
    ssize_t n = ::read(c->stdout_pipe()->native_handle(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    grandchild = proc_testing::pids_in(std::string(buf, static_cast<size_t>(n))).at(0);
    EXPECT_TRUE(proc_testing::alive(grandchild));
  }
  EXPECT_TRUE(proc_testing::eventually([&] { return !proc_testing::alive(grandchild); }));

  // kill_on_drop = no: it keeps running, and is reaped once it ends.
  pid_t survivor;
  {
    proc::Command cmd("/bin/sleep", {"30"});
    auto c = proc::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(c.ok());
    survivor = c->pid();
  }
  // The short pause gives a wrongful kill on drop time to happen before aliveness is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(proc_testing::alive(survivor));
  ::kill(survivor, SIGKILL);  // still ours (unreaped), so this is safe
  EXPECT_TRUE(proc_testing::eventually([&] { return proc_testing::state_of(survivor) == 0; }));
  EXPECT_TRUE(proc_testing::our_zombies().empty());
}

TEST(ProcChild, ManyConcurrentWaitsOnAThreadPool) {
  asio::io_context io;
  std::vector<proc::Child> children;
  // Child i exits with code i, so every wait can be matched to its own child.
  for (int i = 0; i < 16; ++i) {
    proc::Command cmd("/bin/sh", {"-c", "exit " + std::to_string(i)});
    auto c = proc::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(c.ok());
    children.push_back(std::move(*c));
  }
  std::vector<int> codes(children.size(), -1);
  for (std::size_t i = 0; i < children.size(); ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto st = co_await children[i].wait();
      // value_or(-2) marks an end without an exit code, such as death by a signal.
      if (st.ok()) codes[i] = st->code().value_or(-2);
    }, asio::detached);
  std::vector<std::thread> pool;
  // Three threads run the same io_context, and each run() returns once all sixteen waits are done.
  for (int t = 0; t < 3; ++t) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], static_cast<int>(i));
  EXPECT_TRUE(proc_testing::our_zombies().empty());
}

TEST(ProcChild, AWaitCanBeCancelledByARacingTimer) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  proc::Command cmd("/bin/sleep", {"30"});
  auto child = proc::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child.ok());
  auto which = drive(io, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(io, std::chrono::milliseconds(50));
    // The || operator finishes with the first to complete and cancels the other; index 1 is the
    // timer.
    auto r = co_await (child->wait() || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  });
  EXPECT_EQ(which, 1u);  // the timer won; the wait let go
  // A cancelled wait does not reap, so the child can still be signalled and waited on.
  EXPECT_FALSE(child->reaped());
  EXPECT_TRUE(*child->kill(SIGKILL));
  auto st = drive(io, [&] { return child->wait(); });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal(), SIGKILL);
}

}  // namespace child_test
