// Bounded output capture: read a child's stream to its end keeping at most N
// bytes (asynchronously, or for blocking callers the whole run_capture), and
// say whether anything was cut off.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "proc/child.hpp"
#include "result.hpp"

namespace reda_vovu_zira::proc {

struct Capped {
  std::string bytes;
  bool truncated = false;  // the stream held more than was kept
};

enum class AtLimit {
  drain,  // keep reading (and dropping) to the end, so the writer never blocks
  close,  // stop reading and close the stream: the writer then gets EPIPE/SIGPIPE
};

// Reads `stream` until its end, keeping the first `max_bytes`. With
// AtLimit::close the stream is closed once more than `max_bytes` arrived.
// An absent stream gives nothing. Errors: the read's system error text.
boost::asio::awaitable<Result<Capped>> read_capped(std::optional<Pipe>& stream, std::size_t max_bytes,
                                                   AtLimit at_limit = AtLimit::drain);

struct Output {
  ExitStatus status{0};
  Capped out;
  Capped err;
  bool timed_out = false;  // run_capture only: the deadline passed and the group was killed
};

// Reads the child's stdout and stderr pipes (those it has) to their end and
// waits for its exit, all at once; reaps it. Unbounded in time: wrap it in a
// timeout and stop the child when that passes.
boost::asio::awaitable<Result<Output>> output(Child& child, std::size_t max_bytes,
                                              AtLimit at_limit = AtLimit::drain);

struct RunOptions {
  std::chrono::milliseconds timeout{60000};     // for the whole run
  std::size_t max_bytes = 1024 * 1024;           // kept per stream
  std::string input;                             // written to stdin (which then becomes a pipe), then closed
  // On time-out, SIGTERM to the group first and up to this long for it to
  // empty before SIGKILL (0: SIGKILL at once). Lets exit traps remove lock files.
  std::chrono::milliseconds term_grace{0};
  std::chrono::milliseconds kill_wait{2000};     // after SIGKILL, for the exit
};

// Runs `cmd` to its end on the calling thread (for blocking callers), reading
// the streams that `cmd` sets to Stdio::pipe(). A command left in the node's
// group gets a group of its own, so that on time-out SIGKILL reaches the
// whole group (the leader is still unreaped then, so its group id is safe);
// the child is always reaped, and `timed_out` set. Errors: the start
// failure (the system error text), a read or wait failure, or a child that
// outlives SIGKILL by `kill_wait` (it is then reaped in the background).
Result<Output> run_capture(Command cmd, const RunOptions& opts = {});

}  // namespace reda_vovu_zira::proc
