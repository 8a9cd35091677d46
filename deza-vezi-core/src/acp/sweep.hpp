// Agent processes this program launched, found from the process table by the
// two marks every agent receives (DEZA_VEZI_ACP_AGENT, DEZA_VEZI_ACP_NODE_PID),
// and the kill of those whose launching process is gone. Only processes of
// this process's own user are looked at; of their environments only the two
// marks are kept. Keeps no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reda_vovu_zira::acp::sweep {

enum class Owner { ThisNode, LiveNode, Orphan };

struct MachineAgent {
  std::string agent;    // DEZA_VEZI_ACP_AGENT
  std::string command;  // the arguments that are valid UTF-8, joined by blanks
  std::uint32_t pid = 0;
  std::uint32_t node = 0;  // DEZA_VEZI_ACP_NODE_PID
  Owner owner = Owner::Orphan;
  // An orphan's start time (clock ticks after boot), so a kill can tell
  // that the pid still names the same process; 0 for the others.
  std::uint64_t started = 0;
};

struct Scan {
  std::vector<MachineAgent> found;  // ascending pid
  std::size_t unmarked = 0;         // unmarked processes whose command line holds "-acp" or "acp-"
};

// The two marks of one environment block (NUL-separated entries).
struct Marks {
  std::optional<std::string> agent;
  std::optional<std::uint32_t> node;  // none when missing or invalid
};
Marks read_marks(std::string_view environ);

// An unsigned 32-bit decimal with an optional leading "+"; nothing else.
std::optional<std::uint32_t> parse_node_pid(std::string_view text);

// The command line block's valid UTF-8 arguments joined with blanks.
std::string command_of(std::string_view cmdline);

// The start time field of a stat record, or none.
std::optional<std::uint64_t> start_time_of(std::string_view stat);

// Blocking: one walk of the process table.
Scan scan();

// Blocking: SIGKILL through a pidfd to the process `a` names, only when it
// still belongs to this user and carries the same marks and start time as
// when it was scanned. Whether the signal was sent.
bool kill_checked(const MachineAgent& a);

// Narrows every later scan to the marked processes whose environment holds
// DEZA_VEZI_TEST_SWEEP_SCOPE with this value (a missing one counts as "").
// Only the test build calls it, so that nodes of tests running side by side
// never take each other's left-behind agents for their own orphans.
void set_scope(std::optional<std::string> scope);

// Blocking: scans, and kills (SIGKILL, the process alone) every orphan after
// opening a pidfd and reading its owner, marks and start time again, then
// waits (2 s at most) until the killed ones have ended; gives the orphans
// found, whether or not each kill reached its process.
std::vector<MachineAgent> reap_orphans();

}  // namespace reda_vovu_zira::acp::sweep
