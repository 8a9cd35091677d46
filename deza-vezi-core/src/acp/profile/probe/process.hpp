// A probe child: a provider tool started in a process group of its own,
// whose whole group is killed when the handle goes, and the bounded
// collection of what it writes.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "proc/child.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::profile::probe {

namespace process {

class Process {
 public:
  // Starts `cmd` as the leader of a new process group, marked so that
  // dropping the handle kills the group. The error is the system's.
  static Result<Process> spawn(const boost::asio::any_io_executor& ex, proc::Command& cmd);

  proc::Child& child() { return child_; }
  std::uint32_t group() const { return group_; }

  // SIGTERM to the group, then up to `grace` for the leader to exit (it is
  // not reaped, so the group id stays ours). Never kills: the drop does.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace);

 private:
  Process(proc::Child child, std::uint32_t group) : child_(std::move(child)), group_(group) {}
  proc::Child child_;
  std::uint32_t group_ = 0;
};

}  // namespace process

// The 1 MiB read of each output stream of a probe child.
inline constexpr std::size_t kOutputBound = 1024 * 1024;

// The end of a probe child and what it wrote.
struct Captured {
  proc::ExitStatus status{0};
  std::string out;
  std::string err;
};

// Reads a stream to its end or to `bound` bytes, then closes it (a child that
// writes on gets a broken pipe). An absent stream gives nothing.
boost::asio::awaitable<Result<std::string>> read_all(std::optional<proc::Pipe>& stream, std::size_t bound = kOutputBound);

// Both output streams and the exit, all at once. Once the leader has exited
// (noticed without reaping) its group is killed, so a member that kept the
// pipes open cannot hold the reading up; then the leader is reaped.
boost::asio::awaitable<Result<Captured>> contained_output(process::Process& p, std::size_t bound = kOutputBound);

}  // namespace reda_vovu_zira::acp::profile::probe
