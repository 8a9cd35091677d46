// A thread of the node's own for the status file's background writes, run
// at the lowest nice value: when the machine is busy the rewrites yield most
// of the processor to serving, and each one that runs later takes more
// changes with it. It never starves: it still gets a share of a busy
// processor, enough that a stop or a flush that waits on its write in
// progress (the file's writes are one at a time) waits a fraction of a
// second, and an idle processor runs it at once. It holds the record's lock
// only to copy the record, so a change never waits long behind it.
#pragma once

#include <memory>

#include "status/writer.hpp"

namespace deza_vezi::status {

class QuietThread {
 public:
  // Starts the thread; `valid()` tells whether it could be had.
  QuietThread();
  // Runs every job queued so far, then ends the thread.
  ~QuietThread();
  QuietThread(const QuietThread&) = delete;
  QuietThread& operator=(const QuietThread&) = delete;

  [[nodiscard]] bool valid() const;

  // Hands jobs to the thread. Once the thread has ended (or never started),
  // a job is dropped unrun on the caller's thread, as the writer expects.
  [[nodiscard]] Writer::Runner runner() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace deza_vezi::status
