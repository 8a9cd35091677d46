// The incoming side of a newline-delimited stream, as the MCP client reads a
// server's output: bytes in, whole lines out (without the newline and a
// carriage return before it), each line bounded. A longer line is dropped
// whole, up to its newline, without holding more than the bound meanwhile.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace reda_vovu_zira::mcp {

class LineBuffer {
 public:
  // `max_line`: the most bytes a kept line may have, its newline included.
  explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}

  // The next whole line held, or none when more bytes are needed. Lines
  // dropped on the way are counted in dropped().
  std::optional<std::string> next();

  // Room for `n` more bytes at the end; commit() then tells how many of them
  // arrived (the rest is given back).
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);

  // Over-long lines dropped so far.
  [[nodiscard]] std::size_t dropped() const { return dropped_; }

 private:
  std::size_t max_line_;
  // Storage; the bytes held are [0, end_). It only grows, so the room a read
  // is given is not cleared again for every read.
  std::string buf_;
  std::size_t end_ = 0;
  std::size_t start_ = 0;    // first byte of the current line in buf_
  std::size_t scanned_ = 0;  // bytes of the current line already searched for a newline
  std::size_t room_ = 0;     // where prepare()'s room begins
  bool discarding_ = false;  // inside an oversize line: dropped up to its newline
  std::size_t dropped_ = 0;
};

}  // namespace reda_vovu_zira::mcp
