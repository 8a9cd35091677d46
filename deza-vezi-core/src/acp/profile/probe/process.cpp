/*
 * Starts a probe child as the leader of its own process group and gathers its two output streams
 * and its exit together. spawn marks the command before starting it. stop only signals and waits.
 * contained_output runs both capped reads alongside an exit watch. Once the leader exits, it kills
 * the group so lingering members cannot keep the pipes open, then reaps the leader.
 */
#include "acp/profile/probe/process.hpp"

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "proc/capture.hpp"

namespace reda_vovu_zira::acp::profile::probe {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace process {

Result<Process> Process::spawn(const asio::any_io_executor& ex, proc::Command& cmd) {
  cmd.group = proc::Group::new_group;
  cmd.kill_on_drop = proc::KillOnDrop::group;
  DV_TRY_ASSIGN(proc::Child child, proc::spawn(ex, cmd));
  // The child leads a new group, so the group id is the leader's pid.
  const auto group = static_cast<std::uint32_t>(child.pid());
  return Process(std::move(child), group);
}

asio::awaitable<void> Process::stop(std::chrono::milliseconds grace) {
  (void)child_.signal_group(SIGTERM);
  (void)co_await child_.wait_exit_for(grace);
}

}  // namespace process

asio::awaitable<Result<std::string>> read_all(std::optional<proc::Pipe>& stream, std::size_t bound) {
  DV_CO_TRY_ASSIGN(proc::Capped got, co_await proc::read_capped(stream, bound, proc::AtLimit::close));
  // Dropping the pipe closes the read end right after the capped read, so a child still writing
  // gets a broken pipe.
  stream.reset();
  co_return std::move(got.bytes);
}

asio::awaitable<Result<Captured>> contained_output(process::Process& p, std::size_t bound) {
  proc::Child& child = p.child();
  auto watch = [&child]() -> asio::awaitable<Result<bool>> {
    // Bounded by the caller's deadline; the leader stays unreaped here.
    auto exited = co_await child.wait_exit_for(std::chrono::hours(24));
    // The rest of the group is killed only when the leader really exited; a timeout or an error
    // leaves it alone.
    if (exited.ok() && *exited) (void)child.signal_group(SIGKILL);
    co_return exited;
  };
  auto [out, err, exited] =
      co_await (read_all(child.stdout_pipe(), bound) && read_all(child.stderr_pipe(), bound) && watch());
  if (!out.ok()) co_return std::move(out).take_error();
  if (!err.ok()) co_return std::move(err).take_error();
  if (!exited.ok()) co_return std::move(exited).take_error();
  (void)child.signal_group(SIGKILL);
  DV_CO_TRY_ASSIGN(proc::ExitStatus status, co_await child.wait());
  co_return Captured{status, std::move(*out), std::move(*err)};
}

}  // namespace reda_vovu_zira::acp::profile::probe
