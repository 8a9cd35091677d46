/*
 * Thin wrappers over proc::spawn that set the caller's Command to a new process group before
 * starting it; the change stays on the Command.
 */
#include "proc/contain.hpp"

namespace reda_vovu_zira::proc::contain {

Result<Child> spawn(const boost::asio::any_io_executor& ex, Command& cmd) {
  cmd.group = Group::new_group;
  return proc::spawn(ex, cmd);
}

std::optional<Child> spawn(const boost::asio::any_io_executor& ex, Command& cmd, std::error_code& ec) {
  cmd.group = Group::new_group;
  return proc::spawn(ex, cmd, ec);
}

}  // namespace reda_vovu_zira::proc::contain
