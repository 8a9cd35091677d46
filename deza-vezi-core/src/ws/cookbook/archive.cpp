#include "ws/cookbook/archive.hpp"

#include "proc/env.hpp"
#include "proc/path.hpp"

namespace reda_vovu_zira::ws::cookbook::archive {
namespace {

// Each script file opens a raw string on its first line and closes it in a
// comment on its last, so it is both a runnable Python file and this text.
constexpr char kExtractor[] =
#include "ws/cookbook/extract.py"
    ;
constexpr char kSupervisor[] =
#include "ws/cookbook/runner.py"
    ;

// The script between its first line and the closing comment's "#".
constexpr std::string_view body(std::string_view wrapped) {
  wrapped.remove_prefix(wrapped.find('\n') + 1);
  if (!wrapped.empty() && wrapped.back() == '#') wrapped.remove_suffix(1);
  return wrapped;
}

}  // namespace

std::string_view extractor_script() { return body(kExtractor); }
std::string_view supervisor_script() { return body(kSupervisor); }

proc::Command python(std::vector<std::string> args, const std::optional<std::string>& path) {
  const std::string search = path ? *path : proc::augmented_path();
  proc::Command cmd("python3", std::move(args));
  cmd.env = proc::env::for_child_with_path({}, search);
  cmd.search_path = search;
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::null();
  cmd.err = proc::Stdio::null();
  return cmd;
}

}  // namespace reda_vovu_zira::ws::cookbook::archive
