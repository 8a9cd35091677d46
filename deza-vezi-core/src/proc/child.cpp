/*
 * Turns a raw spawn result into a Child whose pidfd and pipes are bound to an Asio executor, and
 * resolves bare program names over a search path. Waits loop on the same pattern: check for exit
 * without reaping (has_exited) or with reaping (try_wait), then sleep on the pidfd turning
 * readable, or on a timer when there is no pidfd. Once status_ is set, kill and signal_group
 * refuse, so a reused pid or group id is not signalled. The destructor and move assignment go
 * through drop(), which closes the pipes and hands an unreaped child, first signalled as
 * kill_on_drop_ says, to the background reaper.
 */
#include "proc/child.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "proc/raw_spawn.hpp"
#include "proc/reaper.hpp"

namespace reda_vovu_zira::proc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// ---- ExitStatus

std::optional<int> ExitStatus::code() const {
  // Only a normal exit gives a code; a signalled or stopped status gives nullopt, so callers can
  // tell the cases apart.
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

// WCOREDUMP only has meaning for a signal-terminated status, hence the WIFSIGNALED guard.
bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    // The abbreviation lacks the "SIG" prefix and is null for an unknown number; for 9 the text
    // becomes "signal: 9 (SIGKILL)".
    const char* abbrev = ::sigabbrev_np(*s);
    std::string out = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", *s, abbrev) : fmt::format("signal: {}", *s);
    if (core_dumped()) out += " (core dumped)";
    return out;
  }
  // Reached for a status that is neither exited nor signalled, such as a stopped child.
  return fmt::format("unrecognised wait status: {} {:#x}", raw_, raw_);
}

// ---- program search

std::optional<std::string> find_program(const std::string& name, const std::string& search_path,
                                        const std::optional<std::filesystem::path>& cwd, std::error_code& ec) {
  // Set when some directory held a matching regular file that was not executable, so the final
  // error is EACCES rather than ENOENT.
  bool denied = false;
  std::string_view rest(search_path);
  for (;;) {
    auto colon = rest.find(':');
    // With npos, substr takes the whole rest, so the last entry is handled too: "/usr/bin:bin"
    // yields "/usr/bin", then "bin".
    std::string_view dir = rest.substr(0, colon);
    // Empty entries, as in "a::b" or a trailing colon, are skipped instead of meaning the current
    // directory.
    if (!dir.empty()) {
      std::string candidate;
      // Without cwd a relative directory stays relative, so stat resolves it against the node's
      // own working directory.
      if (dir.front() != '/' && cwd) {
        std::error_code aec;
        auto abs = std::filesystem::absolute(*cwd / std::filesystem::path(dir) / name, aec);
        // When absolute() fails the candidate stays empty and the check below skips it.
        candidate = aec ? std::string() : abs.string();
      } else {
        candidate.reserve(dir.size() + 1 + name.size());
        candidate.append(dir).push_back('/');
        candidate.append(name);
      }
      struct stat st {};
      if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // AT_EACCESS checks execute permission with the effective ids rather than the real ones.
        if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
          ec.clear();
          return candidate;
        }
        denied = true;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  ec.assign(denied ? EACCES : ENOENT, std::generic_category());
  return std::nullopt;
}

// ---- spawn

std::optional<Child> spawn(const asio::any_io_executor& ex, const Command& cmd, std::error_code& ec) {
  auto raw = detail::spawn_raw(cmd, ec);
  if (!raw) return std::nullopt;
  return std::optional<Child>(std::in_place, ex, std::move(*raw), cmd);
}

Result<Child> spawn(const asio::any_io_executor& ex, const Command& cmd) {
  std::error_code ec;
  auto child = spawn(ex, cmd, ec);
  // The code becomes the system's text, for example "No such file or directory" for ENOENT.
  if (!child) return fail(errno_text(ec.value()));
  return std::move(*child);
}

// ---- Child

namespace {

std::optional<Pipe> wrap(const asio::any_io_executor& ex, Fd fd) {
  // An invalid Fd means this stream was not asked for as a pipe; release() passes ownership to the
  // Pipe so the descriptor is closed once.
  if (!fd) return std::nullopt;
  return std::optional<Pipe>(std::in_place, ex, fd.release());
}

}  // namespace

Child::Child(const asio::any_io_executor& ex, detail::Spawned&& s, const Command& cmd)
    : ex_(ex), pid_(s.pid), kill_on_drop_(cmd.kill_on_drop) {
  // Both new_group and new_session make the child a group leader, so its group id is its pid; with
  // inherit pgid_ stays empty and signal_group refuses.
  if (cmd.group != Group::inherit) pgid_ = s.pid;
  pidfd_ = wrap(ex, std::move(s.pidfd));
  in_ = wrap(ex, std::move(s.in));
  out_ = wrap(ex, std::move(s.out));
  err_ = wrap(ex, std::move(s.err));
}

// The source is left with pid -1 and empty members, so its own drop() does nothing to the process.
Child::Child(Child&& o) noexcept
    : ex_(std::move(o.ex_)),
      pid_(std::exchange(o.pid_, -1)),
      pgid_(std::exchange(o.pgid_, std::nullopt)),
      kill_on_drop_(o.kill_on_drop_),
      status_(std::exchange(o.status_, std::nullopt)),
      pidfd_(std::exchange(o.pidfd_, std::nullopt)),
      in_(std::exchange(o.in_, std::nullopt)),
      out_(std::exchange(o.out_, std::nullopt)),
      err_(std::exchange(o.err_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child this object held is dropped first, killed and adopted by its own policy, before
    // o's is taken over.
    drop();
    ex_ = std::move(o.ex_);
    pid_ = std::exchange(o.pid_, -1);
    pgid_ = std::exchange(o.pgid_, std::nullopt);
    kill_on_drop_ = o.kill_on_drop_;
    status_ = std::exchange(o.status_, std::nullopt);
    pidfd_ = std::exchange(o.pidfd_, std::nullopt);
    in_ = std::exchange(o.in_, std::nullopt);
    out_ = std::exchange(o.out_, std::nullopt);
    err_ = std::exchange(o.err_, std::nullopt);
  }
  return *this;
}

Child::~Child() { drop(); }

void Child::drop() noexcept {
  // Closing the parent's ends first lets a child blocked on them see end-of-file or EPIPE.
  in_.reset();
  out_.reset();
  err_.reset();
  // Pid -1 marks a moved-from or already dropped object.
  if (pid_ <= 0) return;
  Fd pidfd;
  if (pidfd_) {
    boost::system::error_code ignored;
    // A pending pidfd wait is cancelled and the descriptor leaves Asio as an owned Fd; for a
    // reaped child that Fd closes it at scope end.
    pidfd_->cancel(ignored);
    pidfd.reset(pidfd_->release());
    pidfd_.reset();
  }
  if (!status_) {
    // Unreaped: the pid and group id are still ours, so signalling is safe.
    if (kill_on_drop_ == KillOnDrop::group && pgid_) ::killpg(*pgid_, SIGKILL);
    // The group goes first, while the leader is unreaped; KillOnDrop::group also reaches this line
    // for the child itself.
    if (kill_on_drop_ != KillOnDrop::no) ::kill(pid_, SIGKILL);
    // Even with KillOnDrop::no the process is adopted, so it is reaped later.
    detail::adopt_orphan(pid_, std::move(pidfd));
  }
  pid_ = -1;
}

Result<bool> Child::has_exited() {
  if (status_) return true;
  return detail::exited_unreaped(pid_);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  // status_ caches the reaped status, so later calls return it without another reap.
  DV_TRY_ASSIGN(auto raw, detail::reap_if_exited(pid_));
  if (raw) status_.emplace(*raw);
  return status_;
}

asio::awaitable<Result<bool>> Child::wait_exit_for(std::chrono::steady_clock::duration limit) {
  // Fixed once, so passes of the loop do not stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto poll_step = std::chrono::milliseconds(1);
  for (;;) {
    DV_CO_TRY_ASSIGN(bool done, has_exited());
    if (done) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    boost::system::error_code e1, e2;
    if (pidfd_) {
      asio::steady_timer timer(ex_, deadline);
      // Whichever finishes first ends the wait and the other is cancelled; errors are not checked
      // because the next pass asks has_exited again.
      co_await (pidfd_->async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, e1)) ||
                timer.async_wait(asio::redirect_error(asio::use_awaitable, e2)));
    } else {
      // No pidfd: look again after a short, growing pause.
      asio::steady_timer timer(ex_, std::min(deadline, now + poll_step));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, e2));
      // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms each.
      poll_step = std::min(poll_step * 2, std::chrono::milliseconds(50));
    }
    // Checked after each wakeup; without it a cancelled wait would just loop again.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return fail("wait for pid {}: cancelled", pid_);
  }
}

asio::awaitable<Result<std::optional<ExitStatus>>> Child::wait_for(std::chrono::steady_clock::duration limit) {
  DV_CO_TRY_ASSIGN(bool exited, co_await wait_exit_for(limit));
  // Running out of time is an empty optional, not an error.
  if (!exited) co_return std::optional<ExitStatus>();
  // has_exited already said yes, so try_wait reaps and returns the status.
  co_return try_wait();
}

asio::awaitable<Result<ExitStatus>> Child::wait() {
  for (;;) {
    DV_CO_TRY_ASSIGN(auto st, try_wait());
    if (st) co_return *st;
    boost::system::error_code ec;
    if (pidfd_) {
      co_await pidfd_->async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      asio::steady_timer timer(ex_, std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    // operation_aborted also comes from a cancelled pidfd wait, as drop() does.
    if (cs.cancelled() != asio::cancellation_type::none || ec == asio::error::operation_aborted)
      co_return fail("wait for pid {}: cancelled", pid_);
    if (ec) co_return fail("wait for pid {}: {}", pid_, ec.message());
  }
}

Result<bool> Child::kill(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (status_ || pid_ <= 0) return false;
  if (::kill(pid_, sig) == 0) return true;
  // ESRCH means the process is gone; that is reported as not delivered rather than as an error.
  if (errno == ESRCH) return false;
  return fail("signal {} to pid {}: {}", sig, pid_, errno_text(errno));
}

Result<bool> Child::signal_group(int sig) {
  if (status_ || pid_ <= 0 || !pgid_) return false;
  if (::killpg(*pgid_, sig) == 0) return true;
  // ESRCH here means no process is left in the group.
  if (errno == ESRCH) return false;
  return fail("signal {} to group {}: {}", sig, *pgid_, errno_text(errno));
}

}  // namespace reda_vovu_zira::proc
