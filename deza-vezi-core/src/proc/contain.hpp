// Containment: a child started so that the whole tree it starts can be
// signalled at once, as the leader of a new process group (group id = its pid).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "proc/child.hpp"
#include "result.hpp"

namespace reda_vovu_zira::proc::contain {

// Marks `cmd` to start in a new process group and starts it. Nothing else of
// the command changes. The error is the operating system's, unchanged (its text).
Result<Child> spawn(const boost::asio::any_io_executor& ex, Command& cmd);
std::optional<Child> spawn(const boost::asio::any_io_executor& ex, Command& cmd, std::error_code& ec);

}  // namespace reda_vovu_zira::proc::contain
