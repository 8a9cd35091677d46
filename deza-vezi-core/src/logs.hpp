// The diagnostics journal `logs.jsonl`: one compact JSON record a line
// {"ts","kind","entry"}, appended by the socket and model handlers and read
// back by the `logs` command. Bounded: past 4 MiB it is cut to its newest lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "host/paths.hpp"
#include "json.hpp"

namespace reda_vovu_zira::logs {

struct Limits {
  std::uint64_t trim_above_bytes = 4194304;  // cut only when the file is larger than this
  std::size_t keep_lines = 4000;             // a cut keeps at most this many lines
  std::uint64_t keep_bytes = 2097152;        // ... and at most this much text (line + "\n")
  std::chrono::milliseconds trim_wait{250};  // how long an append waits for a running cut
};

// Appends one record; never fails towards the caller (a failed write only costs the record).
void append(const host::Paths& paths, std::string_view kind, const json::Json& entry);
void append(const host::Paths& paths, std::string_view kind, const json::Json& entry, const Limits& limits);

// `append` with the kind "transcribe".
void record_transcribe(const host::Paths& paths, json::Json entry);

// How the journal is read back.
struct ReadLimits {
  std::size_t block_bytes = 256 * 1024;    // one read from the file
  std::size_t max_line_bytes = 1 << 20;    // a longer line is not a record and is skipped unread
};

// The newest `count` records (of `kind` when given), oldest first. The file is
// read only when it is a regular file, from its end backwards in blocks until
// `count` records are found, so memory stays bounded by the records kept.
// Lines that do not parse (or nest deeper than the JSON cap) are skipped; a
// missing, unreadable or special file gives an empty list.
std::vector<json::Json> recent(const host::Paths& paths, std::size_t count,
                               std::optional<std::string_view> kind = std::nullopt);
// Which file, and how much of it, a read saw.
struct Seen {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
};

// `recent` of one file. `seen`, when given, is set to the file read (left
// empty when there was no regular file to read), so a Follower can go on
// exactly where this read ended.
std::vector<json::Json> recent_in(const std::filesystem::path& file, std::size_t count,
                                  std::optional<std::string_view> kind, const ReadLimits& limits = {},
                                  std::optional<Seen>* seen = nullptr);

// True when `record` is an object whose "kind" is the text `kind`, byte for byte.
bool has_kind(const json::Json& record, std::string_view kind);

// Follows the journal as a writer appends to it: each poll gives the whole
// lines written past the read mark since the previous poll. An incomplete
// last line stays for the next poll. When the file is cut below the mark,
// replaced by another file, removed or not a regular file, reading starts
// again from the beginning of whatever is there next; a mark that no longer
// sits at a line start (the file was rewritten in place) moves to the next
// line start. Lines longer than the line cap are skipped.
class Follower {
 public:
  // Starts at the current end of `file`: whole lines already there are not
  // given again. A last line without its line feed that already parses as a
  // record counts as read; a line still being written is given once complete.
  explicit Follower(std::filesystem::path file, ReadLimits limits = {});
  // Starts where a read that saw `start` ended; none: there was no file, so
  // everything that appears is new.
  Follower(std::filesystem::path file, std::optional<Seen> start, ReadLimits limits = {});

  // Hands `on_line` each line completed since the last poll, in file order,
  // without "\n" and a "\r" before it; empty lines are dropped. When
  // `on_line` returns false the poll stops there (the mark stays after that line).
  void poll(const std::function<bool(std::string_view)>& on_line);

  std::uint64_t mark() const { return mark_; }

 private:
  std::filesystem::path file_;
  ReadLimits limits_;
  std::uint64_t mark_ = 0;
  bool have_id_ = false;
  std::uint64_t dev_ = 0, ino_ = 0;

  void start_at(const Seen& seen);
};

}  // namespace reda_vovu_zira::logs
