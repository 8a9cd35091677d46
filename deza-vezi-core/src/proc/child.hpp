// The one child-process layer of the node: every program the node starts goes
// through spawn() here. It uses posix_spawn with an explicit environment, an
// optional working directory, descriptor plumbing (standard streams and extra
// descriptors), default signal dispositions and an empty signal mask in the
// child, and optionally a new process group or session. The Child handle waits
// for the exit asynchronously through a pidfd and reaps only its own process.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "proc/env.hpp"
#include "result.hpp"

namespace reda_vovu_zira::proc {

// A parent-side pipe end, read or written with Asio.
using Pipe = boost::asio::posix::stream_descriptor;

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { null, pipe, inherit, fd };
  Kind kind = Kind::inherit;
  int fd = -1;  // Kind::fd only: the parent's descriptor (still owned by the caller)

  static Stdio null() { return {Kind::null, -1}; }        // the null device
  static Stdio pipe() { return {Kind::pipe, -1}; }        // a pipe; the parent end lands on the Child
  static Stdio inherit() { return {Kind::inherit, -1}; }  // the parent's own stream
  static Stdio from_fd(int fd) { return {Kind::fd, fd}; }
};

// One of the parent's descriptors, seen by the child as `child_fd` (for example
// the reading end of a private pipe on descriptor 3). The caller keeps
// ownership of `parent_fd` and closes its copy after spawn() returns.
struct FdMap {
  int child_fd = -1;
  int parent_fd = -1;
};

enum class Group {
  inherit,      // stays in the node's process group
  new_group,    // leads a new process group (group id = the child's pid)
  new_session,  // leads a new session (and so a new group; no controlling terminal)
};

// What destroying a Child that was not reaped yet does. In every case the
// process is then reaped in the background, so no zombie is left behind.
enum class KillOnDrop {
  no,     // the process keeps running
  child,  // SIGKILL to the child alone
  group,  // SIGKILL to the group it leads, then to the child
};

// A prepared command. Nothing is inherited implicitly: `env` is the child's
// whole environment (build it with env::for_child()).
struct Command {
  std::string program;  // a name without "/" is searched in search_path, else in env's PATH
  std::vector<std::string> args;  // arguments after the program name
  env::Env env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  std::vector<FdMap> fds;
  Group group = Group::inherit;
  KillOnDrop kill_on_drop = KillOnDrop::no;
  // Directories (":"-separated) to find a bare program name in; default: env's PATH,
  // and "/usr/bin:/bin" when env has none.
  std::optional<std::string> search_path;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> arguments = {})
      : program(std::move(prog)), args(std::move(arguments)) {}
};

// How a child ended: the raw wait status with readable accessors.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}
  [[nodiscard]] int raw() const { return raw_; }
  [[nodiscard]] std::optional<int> code() const;    // exit code, when it exited
  [[nodiscard]] std::optional<int> signal() const;  // terminating signal, when killed
  [[nodiscard]] bool core_dumped() const;
  [[nodiscard]] bool success() const { return code() == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  int raw_;
};

namespace detail {
struct Spawned;
}

// One started child process. Move-only; not thread-safe (guard it with a
// mutex when several tasks share it). Do not move it while a wait is pending.
class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  // The process id. Kept after the child is reaped (for messages), but only
  // signal it through kill()/signal_group(), which refuse once it is reaped.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The id of the group the child leads (= pid), when spawned with a new group or session.
  [[nodiscard]] std::optional<pid_t> pgid() const { return pgid_; }
  [[nodiscard]] bool reaped() const { return status_.has_value(); }
  [[nodiscard]] const std::optional<ExitStatus>& status() const { return status_; }
  [[nodiscard]] const boost::asio::any_io_executor& get_executor() const { return ex_; }

  // Pipes asked for with Stdio::pipe(); empty when not asked for or taken.
  std::optional<Pipe>& stdin_pipe() { return in_; }
  std::optional<Pipe>& stdout_pipe() { return out_; }
  std::optional<Pipe>& stderr_pipe() { return err_; }
  std::optional<Pipe> take_stdin() { return std::exchange(in_, std::nullopt); }
  std::optional<Pipe> take_stdout() { return std::exchange(out_, std::nullopt); }
  std::optional<Pipe> take_stderr() { return std::exchange(err_, std::nullopt); }
  void close_stdin() { in_.reset(); }

  // True once the child has exited, without reaping it (waitid with WNOWAIT):
  // while it stays unreaped, its pid and group id cannot be reused.
  Result<bool> has_exited();
  // Reaps the child when it has exited; nothing when it still runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the exit and reaps. Unbounded: bound it with wait_for() or a
  // timeout of the caller (cancellation through Asio's cancellation slots works).
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // Waits at most `limit` for the exit and reaps; nothing when time ran out.
  boost::asio::awaitable<Result<std::optional<ExitStatus>>> wait_for(std::chrono::steady_clock::duration limit);
  // Waits at most `limit` for the exit without reaping; true when it exited.
  boost::asio::awaitable<Result<bool>> wait_exit_for(std::chrono::steady_clock::duration limit);

  // Sends `sig` to the child alone. False (not delivered) once it is reaped.
  Result<bool> kill(int sig);
  // Sends `sig` to the group the child leads. False (not delivered) when the
  // child leads no group, was already reaped (its group id may be reused), or
  // the group is gone.
  Result<bool> signal_group(int sig);

  void set_kill_on_drop(KillOnDrop k) { kill_on_drop_ = k; }
  [[nodiscard]] KillOnDrop kill_on_drop() const { return kill_on_drop_; }

  // Used by spawn(); not for callers.
  Child(const boost::asio::any_io_executor& ex, detail::Spawned&& s, const Command& cmd);

 private:
  void drop() noexcept;

  boost::asio::any_io_executor ex_;
  pid_t pid_ = -1;
  std::optional<pid_t> pgid_;
  KillOnDrop kill_on_drop_ = KillOnDrop::no;
  std::optional<ExitStatus> status_;
  std::optional<Pipe> pidfd_;  // empty when the kernel has no pidfd: waits then poll
  std::optional<Pipe> in_, out_, err_;
};

// Starts `cmd`. Pipes are bound to `ex`. A failure to start the program
// (not found, not executable, bad working directory, ...) is the operating
// system's error, never a child that exits 127; the Result's text is the
// system's error text ("No such file or directory").
Result<Child> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);
// The same, with the error as a code (nothing returned on failure).
std::optional<Child> spawn(const boost::asio::any_io_executor& ex, const Command& cmd, std::error_code& ec);

// Resolves a bare program name the way spawn() does: the first executable
// regular file `dir/name` over the ":"-separated `search_path` (relative
// directories are taken from `cwd` when given; empty ones are skipped).
// ENOENT when nothing matches, EACCES when only non-executable files match.
std::optional<std::string> find_program(const std::string& name, const std::string& search_path,
                                        const std::optional<std::filesystem::path>& cwd, std::error_code& ec);

}  // namespace reda_vovu_zira::proc
