// Process groups: signalling a group and telling whether any live member is
// left, read from /proc. Signal a group only while its leader is known to be
// unreaped (Child::signal_group does that check), or its id may be reused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"

namespace reda_vovu_zira::proc {

// killpg: true when delivered, false when no such group (ESRCH); other errors as text.
Result<bool> signal_group(pid_t pgid, int sig);

struct GroupScanLimits {
  std::size_t max_entries = 65536;           // /proc entries looked at
  std::chrono::milliseconds deadline{3000};  // for the whole scan
};

// The three fields of a /proc/<pid>/stat record a group scan needs.
struct StatFields {
  char state = 0;             // field 3
  std::uint32_t pgrp = 0;     // field 5
  std::uint32_t threads = 0;  // field 20
  friend bool operator==(const StatFields&, const StatFields&) = default;
};

// Parses a stat record (bytes): everything after the last ')' split at ASCII
// white space; the state must be one byte, the group and thread count
// unsigned 32-bit decimals (an optional "+"). None when the record is invalid.
std::optional<StatFields> parse_stat(std::string_view record);

// The most bytes a stat record may have; a longer one fails the scan.
inline constexpr std::size_t kMaxStatBytes = 4096;

// Why a scan ended without an answer.
struct ScanFailure {
  enum class Kind {
    signal,      // the signal-0 probe failed (detail: the probe's text)
    open_proc,   // /proc could not be opened (detail: system error)
    limit,       // more entries than allowed, or the deadline passed
    entry,       // reading a /proc entry failed (detail: system error)
    stat_io,     // a stat file could not be opened or read (detail: system error)
    stat_size,   // a stat record longer than kMaxStatBytes
    stat_invalid,
    invisible,   // the group exists but none of its members could be seen
  };
  Kind kind = Kind::limit;
  std::string detail;
};

// Reads one stat file: at most kMaxStatBytes + 1 bytes. None when the file is
// gone (the process vanished); a ScanFailure (stat_io, stat_size) otherwise.
std::variant<std::optional<std::string>, ScanFailure> read_stat_file(const char* path);

// Whether a member of the group is alive, from /proc: the group is probed with
// signal 0 first (gone: no live member); then every numeric entry whose
// process is in the group is read; a zombie or dead process with at most one
// thread counts as dead, one with two or more threads (a zombie leader whose
// threads still run) as live. When no member was seen at all, a second probe
// decides: gone, or the group is there but invisible (a failure).
std::variant<bool, ScanFailure> scan_group(pid_t pgid, const GroupScanLimits& limits = {});

// scan_group with its failures as plain texts.
Result<bool> group_has_live_members(pid_t pgid, const GroupScanLimits& limits = {});

}  // namespace reda_vovu_zira::proc
