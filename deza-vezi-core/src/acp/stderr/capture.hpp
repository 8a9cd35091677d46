// The capture of an agent's standard error stream: a drain task reads it for
// the whole life of the process and remembers two lines, the first one that
// reports an error and the latest; `explain` appends one of them to the text
// of a failed agent call, so the text also tells what the agent printed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acp/proto/io.hpp"
#include "proc/child.hpp"

namespace reda_vovu_zira::acp::stderr {

struct Limits {
  std::size_t read_buffer_bytes = 8192;
  // Bytes kept of one line; the rest of a longer line is read and dropped.
  std::size_t max_line_bytes = 4096;
};

// Shared by the drain task (the only writer) and any number of readers.
class Stderr {
 public:
  // Takes one line (without its line end): blank lines and JavaScript stack
  // frames ("at …)" or "at …:…") are ignored; the first line that begins,
  // after white space, with "error" or "fatal" in any case is kept as the
  // first error; every other recorded line becomes the last line.
  void record(std::string_view line);

  [[nodiscard]] std::optional<std::string> first_error() const;
  [[nodiscard]] std::optional<std::string> last_line() const;

 private:
  friend std::string explain(std::string text, const Stderr& capture);
  mutable std::mutex mu_;
  std::optional<std::string> first_error_;
  std::optional<std::string> last_line_;
};

// Reads `stream` line by line until it ends, recording each line (decoded
// lossily, at most max_line_bytes of it; "\r\n" and "\n" end a line) and
// logging it at debug level as "acp[{label}]: {line}". Bad bytes never stop
// the drain, so the agent cannot block on a full pipe. Spawn it as a task.
boost::asio::awaitable<void> drain(std::unique_ptr<proto::ByteReader> stream, std::string label,
                                   std::shared_ptr<Stderr> capture, Limits limits = {});
boost::asio::awaitable<void> drain(proc::Pipe stream, std::string label, std::shared_ptr<Stderr> capture,
                                   Limits limits = {});

// `text`, followed by " — the agent said: " and the first error line (or
// else the last line) when one was recorded; unchanged when the text already
// carries the agent's own detail ("; agent detail: ").
std::string explain(std::string text, const Stderr& capture);

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace reda_vovu_zira::acp::stderr
