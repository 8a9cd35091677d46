/*
 * Stops an agent's child process and everything in its process group, with every wait bounded.
 * stop_child drives the order: retire_group waits for the child to end, sends SIGTERM to the
 * group, then polls with wait_group. Each poll runs a /proc scan on the blocking pool through
 * inspect_group, and SIGKILL follows only when the group is not confirmed gone. finish_cleanup
 * then reaps the child through reap_child and joins the two results. All steps share the one
 * proc::Child reference. The child is reaped only at the end, after every group check.
 */
#include "acp/agent/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <variant>

#include "log.hpp"
#include "proc/fd.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"

namespace reda_vovu_zira::acp::agent::process {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The logger is looked up once and kept in a function-local static, so later calls return the same
// pointer.
std::shared_ptr<spdlog::logger> process_log() {
  static auto l = log::get("reda_vovu_zira::acp::agent::process");
  return l;
}

}  // namespace

// WNOWAIT leaves the child waitable, so reap_child can still collect the same status later.
Result<std::optional<proc::ExitStatus>> exit_unreaped(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return fail(proc::errno_text(errno));
  // With WNOHANG and no exited child, waitid returns 0 and leaves si_pid at the zero set by
  // `info{}`. A mismatch therefore means the child is still running.
  if (info.si_pid != pid) return std::optional<proc::ExitStatus>();
  switch (info.si_code) {
    // Rebuilds a wait()-style status word so ExitStatus can decode it as one from waitpid. For
    // example, exit code 3 becomes 0x0300.
    case CLD_EXITED: return std::optional<proc::ExitStatus>(proc::ExitStatus((info.si_status & 0xff) << 8));
    // For a signal death, the signal number goes in the low seven bits. For example, SIGKILL (9)
    // gives 0x09.
    case CLD_KILLED: return std::optional<proc::ExitStatus>(proc::ExitStatus(info.si_status & 0x7f));
    // A core dump also sets 0x80, so SIGSEGV (11) with a dump gives 0x8B.
    case CLD_DUMPED: return std::optional<proc::ExitStatus>(proc::ExitStatus((info.si_status & 0x7f) | 0x80));
    // Any other code is reported as still running.
    default: return std::optional<proc::ExitStatus>();
  }
}

Result<proc::StatFields> linux_stat(std::string_view record) {
  auto fields = proc::parse_stat(record);
  if (!fields) return fail("ACP cleanup invalid process stat");
  return *fields;
}

Result<bool> signal_group(pid_t pgid, int sig) {
  auto r = proc::signal_group(pgid, sig);
  // Only the error text is prefixed. The delivered/no-group boolean passes through unchanged.
  if (!r.ok()) return fail("ACP cleanup {}", r.error());
  return *r;
}

Result<bool> group_has_live_members(pid_t pgid, const proc::GroupScanLimits& limits) {
  auto r = proc::scan_group(pgid, limits);
  // The scan yields either the answer or a ScanFailure, and each failure kind maps to its own
  // cleanup text.
  if (auto* live = std::get_if<bool>(&r)) return *live;
  const auto& f = std::get<proc::ScanFailure>(r);
  using Kind = proc::ScanFailure::Kind;
  switch (f.kind) {
    case Kind::signal: return fail("ACP cleanup {}", f.detail);
    case Kind::open_proc: return fail("ACP cleanup /proc: {}", f.detail);
    case Kind::limit: return fail("ACP cleanup process inspection limit exceeded");
    case Kind::entry: return fail("ACP cleanup /proc entry: {}", f.detail);
    case Kind::stat_io: return fail("ACP cleanup process stat: {}", f.detail);
    case Kind::stat_size: return fail("ACP cleanup process stat limit exceeded");
    case Kind::stat_invalid: return fail("ACP cleanup invalid process stat");
    case Kind::invisible: return fail("ACP cleanup could not inspect members of group {}", pgid);
  }
  // Reached only for a kind value outside the listed enumerators.
  return fail("ACP cleanup could not inspect members of group {}", pgid);
}

// The scan reads /proc synchronously, so it runs through spawn_blocking rather than on the
// executor. It shares wait_group's deadline, so one scan can use only the time left in that
// budget.
asio::awaitable<Result<bool>> inspect_group(Clock::time_point deadline, pid_t pgid, Limits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto scan = [pgid, scan_limits = limits.scan] { return process::group_has_live_members(pgid, scan_limits); };
  auto job = rt::spawn_blocking(ex, std::move(scan));
  auto joined = co_await rt::with_deadline(job.join(), deadline);
  // An empty result means the deadline passed before the job joined.
  if (!joined) co_return fail("ACP cleanup group inspection timed out");
  // This branch covers a failure of the join itself. The scan's own Result, including its cleanup
  // texts, is returned unchanged below.
  if (!joined->ok()) co_return fail("ACP cleanup inspect group: {}", joined->error());
  co_return std::move(*joined).value();
}

asio::awaitable<Result<bool>> wait_group(proc::Child& child, pid_t pgid, Limits limits) {
  // One deadline covers the whole loop. For example, group_wait 3000 ms with poll 50 ms allows
  // roughly sixty looks at the group.
  const auto deadline = Clock::now() + limits.group_wait;
  for (;;) {
    if (Clock::now() >= deadline) co_return false;
    // The leader's exit is only noticed here; reap_child collects it.
    auto exited = child.has_exited();
    if (!exited.ok()) co_return fail("ACP cleanup wait: {}", exited.error());
    // A scan error ends the wait with that error instead of retrying.
    DV_CO_TRY_ASSIGN(bool live, co_await inspect_group(deadline, pgid, limits));
    if (!live) co_return true;
    // This is checked again because the scan may have used up the remaining time.
    if (Clock::now() >= deadline) co_return false;
    // The sleep is clipped to the time left, so the loop never overshoots the deadline by a whole
    // poll.
    co_await rt::sleep(std::min<Clock::duration>(limits.poll, deadline - Clock::now()));
  }
}

asio::awaitable<Status> reap_child(proc::Child& child, Limits limits) {
  auto exited = child.has_exited();
  if (!exited.ok()) co_return fail("ACP cleanup wait: {}", exited.error());
  if (!*exited) {
    // Only the child itself is signalled here, not its group.
    auto killed = child.kill(SIGKILL);
    if (!killed.ok()) co_return fail("ACP cleanup kill: {}", killed.error());
  }
  auto status = co_await child.wait_for(limits.reap_wait);
  if (!status.ok()) co_return fail("ACP cleanup reap: {}", status.error());
  // A value with no status means reap_wait elapsed before the child could be collected.
  if (!status->has_value()) co_return fail("ACP cleanup reap timed out");
  co_return Status{};
}

asio::awaitable<Status> retire_group(proc::Child& child, pid_t pgid, std::string id, Limits limits) {
  // Only an error here stops the sequence. Whether the child ended in time does not change the
  // next step, and SIGTERM is still sent.
  auto exited = co_await child.wait_exit_for(limits.exit_wait);
  if (!exited.ok()) co_return fail("ACP cleanup wait: {}", exited.error());
  DV_CO_TRY(signal_group(pgid, SIGTERM));
  auto retired = co_await wait_group(child, pgid, limits);
  // A wait_group error is treated like an unconfirmed retirement: it escalates to SIGKILL instead
  // of returning the error.
  if (retired.ok() && *retired) co_return Status{};
  process_log()->warn("acp: agent '{}' group retirement not confirmed — killing it", id);
  DV_CO_TRY(signal_group(pgid, SIGKILL));
  // After SIGKILL, an error from the second wait is returned as is.
  DV_CO_TRY_ASSIGN(bool gone, co_await wait_group(child, pgid, limits));
  if (!gone) co_return fail("ACP cleanup group {} still has live processes after SIGKILL", pgid);
  co_return Status{};
}

// When both steps fail, their texts are joined. For example, "A" and "B" give "A; B".
asio::awaitable<Status> finish_cleanup(Status retired, proc::Child& child, Limits limits) {
  auto reaped = co_await reap_child(child, limits);
  if (retired.ok()) co_return reaped;
  if (reaped.ok()) co_return retired;
  co_return fail("{}; {}", retired.error(), reaped.error());
}

asio::awaitable<Status> stop_child(std::optional<pid_t> pgid, proc::Child& child, std::string id, Limits limits) {
  if (!pgid) co_return Status{};
  auto retired = co_await retire_group(child, *pgid, std::move(id), limits);
  // The reap runs even when retirement failed, so the child's status is always collected once a
  // group id is known.
  co_return co_await finish_cleanup(std::move(retired), child, limits);
}

}  // namespace reda_vovu_zira::acp::agent::process
