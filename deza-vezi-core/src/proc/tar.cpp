/*
 * Runs tar with the inherited PATH, no stdin and a time bound, and reports its exit status.
 */
#include "proc/tar.hpp"

#include "proc/capture.hpp"
#include "proc/env.hpp"

namespace reda_vovu_zira::proc::tar {

Result<Ran> run(std::vector<std::string> args, const Limits& limits) {
  args.emplace_back("--no-same-owner");
  Command cmd("tar", std::move(args));
  cmd.env = env::for_child({}, env::PathChoice::inherited);
  cmd.in = Stdio::null();
  RunOptions opts;
  opts.timeout = limits.bound;
  DV_TRY_ASSIGN(auto out, run_capture(std::move(cmd), opts));
  Ran ran;
  // When the bound passed, status stays empty, so ok() is false.
  if (!out.timed_out) ran.status = out.status;
  return ran;
}

}  // namespace reda_vovu_zira::proc::tar
