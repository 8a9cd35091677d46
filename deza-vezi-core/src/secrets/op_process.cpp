/*
 * Runs `op` as a child with stdin and stderr set to null and stdout piped, and returns its output
 * or a fixed message. run checks the account, builds the arguments and sets the child's
 * environment and search path from proc::augmented_path, then hands the command to execute.
 * execute starts the child and runs collect under rt::with_timeout. On any failure it wipes the
 * buffer, sends SIGKILL and reaps the child. collect grows its buffer by hand so that no unwiped
 * copy of the output is freed.
 */
#include "secrets/op_process.hpp"

#include <signal.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "proc/env.hpp"
#include "proc/path.hpp"
#include "rt/time.hpp"
#include "secrets/text_rules.hpp"
#include "secrets/wipe.hpp"

namespace reda_vovu_zira::secrets::op_process {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFailed = "1Password request failed; check the account, vault unlock and selected field";

// Reads the output (at most limit + 1 bytes), closes the pipe, checks the
// size, waits for the exit and checks it. On failure `out` may hold output:
// the caller wipes it.
asio::awaitable<Status> collect(proc::Child& child, std::size_t limit, std::string& out) {
  auto pipe = child.take_stdout();
  // One byte past the limit is what marks output as too large: with a limit of 1024, up to 1025
  // bytes are read, and 1025 fails at the size check.
  std::size_t want = limit + 1;
  std::size_t chunk = 4096;
  for (;;) {
    if (out.size() >= want) break;
    std::size_t n = std::min(chunk, want - out.size());
    std::size_t at = out.size();
    if (out.capacity() < at + n) {
      // Grow by hand so that the old buffer can be wiped before it is freed.
      std::string bigger;
      // The size at least doubles. A 4096-byte buffer needing 8192 gets max(8192, 8192).
      bigger.reserve(std::max(out.capacity() * 2, at + n));
      bigger.assign(out);
      wipe(out);
      out = std::move(bigger);
    }
    // Sized before the read so the bytes land in the string's own storage, then cut back to what
    // actually arrived.
    out.resize(at + n);
    boost::system::error_code ec;
    std::size_t got = co_await pipe->async_read_some(asio::buffer(out.data() + at, n),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    out.resize(at + got);
    if (ec == asio::error::eof) break;
    if (ec) co_return fail("could not read 1Password output");
  }
  // The pipe is closed before waiting, so a child still writing past the cap gets a broken pipe
  // instead of blocking, and wait can return.
  pipe.reset();
  if (out.size() > limit) co_return fail("1Password output exceeds the allowed size");
  auto status = co_await child.wait();
  if (!status) co_return fail("1Password process failed");
  // A non-zero exit gives the fixed text and never the tool's output.
  if (!status->success()) co_return fail(std::string(kFailed));
  co_return Status{};
}

}  // namespace

Status selector(std::string_view text) {
  if (text.empty() || text.size() > 1024 || text.front() == '-' || text::has_control(text))
    return fail("invalid 1Password account, vault or item selector");
  return {};
}

std::vector<std::string> arguments(const std::optional<std::string>& account, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Two extra slots for "--account" and its value.
  out.reserve(args.size() + 2);
  if (account) {
    out.emplace_back("--account");
    out.push_back(*account);
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

asio::awaitable<Result<std::string>> run(std::optional<std::string> account, std::vector<std::string> args,
                                         std::size_t limit, Limits limits) {
  // Callers pass the account unchecked, so it is checked here before it reaches the arguments.
  if (account) DV_CO_TRY(selector(*account));
  proc::Command command("op", arguments(account, args));
  std::string path = proc::augmented_path();
  command.env = proc::env::for_child_with_path({}, path);
  command.search_path = path;
  co_return co_await execute(std::move(command), limit, limits);
}

asio::awaitable<Result<std::string>> execute(proc::Command command, std::size_t limit, Limits limits) {
  command.in = proc::Stdio::null();
  command.out = proc::Stdio::pipe();
  command.err = proc::Stdio::null();
  command.group = proc::Group::inherit;
  command.kill_on_drop = proc::KillOnDrop::child;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = proc::spawn(ex, command);
  if (!spawned) co_return fail("1Password CLI unavailable; check its installation");
  proc::Child child = std::move(*spawned);
  if (!child.stdout_pipe()) co_return fail("1Password output unavailable");

  std::string out;
  // The outcome is empty on timeout; otherwise it holds collect's Status.
  auto outcome = co_await rt::with_timeout(collect(child, limit, out), limits.timeout);
  if (outcome && outcome->ok()) co_return std::move(out);
  wipe(out);
  std::string text = outcome ? outcome->error() : std::string("1Password request timed out");
  auto delivered = child.kill(SIGKILL);
  // The child is reaped only when the kill reports that the signal was delivered.
  if (delivered && *delivered) (void)co_await child.wait();
  co_return fail(std::move(text));
}


}  // namespace reda_vovu_zira::secrets::op_process
