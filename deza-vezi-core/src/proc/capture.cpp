/*
 * Collects a child process's standard output and error, each under a byte cap, in two ways.
 * read_capped and output await an asio Child's two pipes and its exit together. run_capture blocks
 * instead: it spawns the command in its own process group, feeds the input, and polls the pipes
 * and the exit until both pipes end after the exit or a deadline passes. On timeout it signals the
 * group and waits for the exit, then reaps the child. A guard kills the child and hands it off on
 * any early error return.
 */
#include "proc/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>

#include "proc/group.hpp"
#include "proc/raw_spawn.hpp"
#include "proc/reaper.hpp"

namespace reda_vovu_zira::proc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Appends what still fits under `max_bytes`; marks truncation.
void keep(Capped& c, const char* data, std::size_t n, std::size_t max_bytes) {
  // Clamped to zero, so a buffer already at the cap takes nothing: with a cap of 10, 8 bytes kept
  // and 5 arriving, 2 are appended and truncated is set.
  std::size_t room = c.bytes.size() < max_bytes ? max_bytes - c.bytes.size() : 0;
  if (n > room) c.truncated = true;
  c.bytes.append(data, std::min(n, room));
}

}  // namespace

asio::awaitable<Result<Capped>> read_capped(std::optional<Pipe>& stream, std::size_t max_bytes, AtLimit at_limit) {
  Capped out;
  if (!stream) co_return out;
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await stream->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // The bytes of the last read are kept before the error check, so data returned together with
    // end of file is not lost.
    keep(out, buf.data(), n, max_bytes);
    if (ec == asio::error::eof) break;
    if (ec) co_return fail("read: {}", ec.message());
    // With AtLimit::close reading stops once the cap is passed; otherwise it goes on to end of
    // stream, the extra bytes only setting truncated.
    if (out.truncated && at_limit == AtLimit::close) break;
  }
  stream.reset();
  co_return out;
}

asio::awaitable<Result<Output>> output(Child& child, std::size_t max_bytes, AtLimit at_limit) {
  // The && operator runs both reads and the wait concurrently and resumes when all three finish;
  // errors are then reported in the order stdout, stderr, exit.
  auto [out, err, status] = co_await (read_capped(child.stdout_pipe(), max_bytes, at_limit) &&
                                      read_capped(child.stderr_pipe(), max_bytes, at_limit) && child.wait());
  if (!out.ok()) co_return std::move(out).take_error();
  if (!err.ok()) co_return std::move(err).take_error();
  if (!status.ok()) co_return std::move(status).take_error();
  Output o;
  o.status = *status;
  o.out = std::move(*out);
  o.err = std::move(*err);
  co_return o;
}

Result<Output> run_capture(Command cmd, const RunOptions& opts) {
  if (!opts.input.empty()) cmd.in = Stdio::pipe();
  // A group of its own lets the timeout path signal the child and its descendants with killpg.
  if (cmd.group == Group::inherit) cmd.group = Group::new_group;
  std::error_code ec;
  auto spawned = detail::spawn_raw(cmd, ec);
  if (!spawned) return fail(errno_text(ec.value()));
  detail::Spawned& s = *spawned;
  const pid_t pid = s.pid;

  // On an error below the child must not be left behind unreaped.
  struct Abandon {
    detail::Spawned& s;
    bool armed = true;
    // Runs on every return before armed is cleared: a DV_TRY failure, a poll or read error, or a
    // kill that does not finish in time.
    ~Abandon() {
      if (!armed) return;
      ::killpg(s.pid, SIGKILL);
      ::kill(s.pid, SIGKILL);
      detail::adopt_orphan(s.pid, std::move(s.pidfd));
    }
  } abandon{s};

  Output result;
  const auto deadline = Clock::now() + opts.timeout;
  std::size_t written = 0;
  if (s.in) {
    // A stdin pipe with no input is closed at once so the child sees end of file; otherwise writes
    // are made nonblocking so a full pipe cannot stall the loop.
    if (opts.input.empty()) s.in.reset();
    else ::fcntl(s.in.get(), F_SETFL, ::fcntl(s.in.get(), F_GETFL) | O_NONBLOCK);
  }
  bool exited = false;
  std::array<char, 16384> buf;
  for (;;) {
    if (!exited) {
      // Checked without reaping, so the pid and its group id stay valid for the signals below.
      DV_TRY_ASSIGN(exited, detail::exited_unreaped(pid));
    }
    // The loop ends only after the exit and end of file on both pipes, so output written just
    // before the exit is still read.
    if (exited && !s.out && !s.err) break;
    auto now = Clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    // pollfd slots: stdin, stdout, stderr, pidfd
    std::array<pollfd, 4> fds{};
    fds[0] = {s.in ? s.in.get() : -1, POLLOUT, 0};
    fds[1] = {s.out ? s.out.get() : -1, POLLIN, 0};
    fds[2] = {s.err ? s.err.get() : -1, POLLIN, 0};
    // poll ignores a negative fd; the pidfd is left out once the exit is seen, since it would stay
    // readable and make poll return at once.
    fds[3] = {!exited && s.pidfd ? s.pidfd.get() : -1, POLLIN, 0};
    // One millisecond is added because the cast truncates: 19.6 ms left becomes 19, then 20, so
    // poll does not wake just short of the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Without a pidfd the exit is looked for every 20 ms.
    int wait_ms = static_cast<int>(!exited && !s.pidfd ? std::min<long long>(left, 20) : left);
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll: {}", errno_text(errno));
    }
    if (fds[0].revents != 0) {
      ssize_t w = ::write(s.in.get(), opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) s.in.reset();  // the child closed it: stop feeding
      // Closing after the last byte gives the child end of file on its input.
      if (written == opts.input.size()) s.in.reset();
    }
    for (int i : {1, 2}) {
      if (fds[static_cast<std::size_t>(i)].revents == 0) continue;
      Fd& fd = i == 1 ? s.out : s.err;
      Capped& cap = i == 1 ? result.out : result.err;
      // One read per ready stream on each pass; a read of 0 is end of file and closes that pipe.
      ssize_t r = ::read(fd.get(), buf.data(), buf.size());
      if (r > 0) keep(cap, buf.data(), static_cast<std::size_t>(r), opts.max_bytes);
      else if (r == 0) fd.reset();
      else if (errno != EINTR && errno != EAGAIN) return fail("read: {}", errno_text(errno));
    }
  }
  s.in.reset();
  s.out.reset();
  s.err.reset();

  // SIGTERM goes to the group first, then up to term_grace passes in 5 ms steps while any member
  // lives, then SIGKILL goes to the group and the child.
  if (result.timed_out) {
    // Still unreaped, so the group id is the child's own.
    if (opts.term_grace.count() > 0 && ::killpg(pid, SIGTERM) == 0) {
      const auto term_deadline = Clock::now() + opts.term_grace;
      while (Clock::now() < term_deadline) {
        auto live = group_has_live_members(pid);
        if (!live.ok() || !*live) break;
        ::usleep(5000);
      }
    }
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    const auto kill_deadline = Clock::now() + opts.kill_wait;
    // Waits up to kill_wait for the exit, sleeping on the pidfd 50 ms at a time, or 10 ms without
    // one.
    for (;;) {
      DV_TRY_ASSIGN(bool gone, detail::exited_unreaped(pid));
      if (gone) break;
      if (Clock::now() >= kill_deadline) {
        return fail("pid {} did not exit within {} ms of SIGKILL", pid, opts.kill_wait.count());
      }
      pollfd p{s.pidfd ? s.pidfd.get() : -1, POLLIN, 0};
      ::poll(&p, 1, s.pidfd ? 50 : 10);
    }
  }
  // A raw wait status comes back only for an exited child, so none here means the reap failed.
  DV_TRY_ASSIGN(auto raw, detail::reap_if_exited(pid));
  if (!raw) return fail("pid {} exited but could not be reaped", pid);
  // Disarmed only after a successful reap, so the guard never signals a pid that has already been
  // reaped and may be reused.
  abandon.armed = false;
  result.status = ExitStatus(*raw);
  return result;
}

}  // namespace reda_vovu_zira::proc
