// A node detached from the terminal (`run --daemon`) and its end (`stop`).
// Both find the node through the live status file and refuse to touch a node
// the OS service owns; a pid counts as this profile's node only while it is
// alive and holds the profile's run lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace deza_vezi::daemon {

using reda_vovu_zira::Status;

struct Limits {
  std::chrono::milliseconds publish{15000};  // for the started node's status
  std::chrono::milliseconds stop{45000};     // for the node to be gone after SIGTERM
  // The longest pause between looks; the exit of the process waited for
  // (and, while starting, a write in the profile directory) ends it early.
  std::chrono::milliseconds poll{200};
};

// `run --daemon`: starts this program with "run" in a new session, its
// output appended to `deza-vezi.log`, and returns once it has published.
Status start(const Limits& limits = {});
// The same with another program in place of this one (tests).
Status start_program(const std::filesystem::path& program, const Limits& limits);

// `stop`: SIGTERM to the node and a wait until its process is gone.
Status stop(const Limits& limits = {});

// The last 8 lines of the file joined with "\n"; empty when it cannot be read.
std::string log_tail(const std::filesystem::path& path);

// Signal 0 reaches it (or is refused only for lack of permission), and it is
// not a zombie.
bool alive(pid_t pid);

enum class Holds { yes, no, unknown };
// Whether `pid` holds the flock on `lock_file` by the kernel's list of held
// locks (/proc/locks); unknown when that list cannot be read.
Holds holds_lock(pid_t pid, const std::filesystem::path& lock_file);

// The pid of the node serving this profile: a fresh status record naming a
// live pid that holds the profile's run lock (or, when the list of locks
// cannot be read, a live one).
std::optional<pid_t> node_pid();

}  // namespace deza_vezi::daemon
