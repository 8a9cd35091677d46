// The one way the node runs the 1Password command-line tool `op`: a child of
// its own per request, a fixed environment and fixed streams, output capped
// and read within a time limit, fixed error texts that never carry anything
// the tool printed. What it returns may be a secret value.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proc/child.hpp"
#include "result.hpp"

namespace reda_vovu_zira::secrets::op_process {

struct Limits {
  std::chrono::milliseconds timeout{30'000};  // from the start to the end of reading and waiting
};

// The account, vault or item selector rule: 1-1024 bytes, not starting with
// "-", no control character; else "invalid 1Password account, vault or item selector".
Status selector(std::string_view text);

// "--account" and the account when given, then `args` in order; nothing else.
std::vector<std::string> arguments(const std::optional<std::string>& account, const std::vector<std::string>& args);

// Runs `op` and returns the standard output exactly as written (at most
// `limit` bytes), or one of the fixed texts.
boost::asio::awaitable<Result<std::string>> run(std::optional<std::string> account, std::vector<std::string> args,
                                                std::size_t limit, Limits limits = {});

// The second half of run: streams set, child started, output collected under
// the time limit, the child killed and reaped on failure.
boost::asio::awaitable<Result<std::string>> execute(proc::Command command, std::size_t limit, Limits limits = {});

}  // namespace reda_vovu_zira::secrets::op_process
