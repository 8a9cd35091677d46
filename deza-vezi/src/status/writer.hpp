// The running node's writer of `status.json`: one live record in memory,
// shared by every copy of the writer, rewritten whole after every change.
// With a background runner installed (the running node's blocking pool) a
// change returns once the record holds it and the write follows off the
// caller's thread; writes that find the file already holding the record's
// current state are skipped, so a burst of changes costs a few writes.
#pragma once

#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acp/types.hpp"
#include "result.hpp"
#include "status/live.hpp"

namespace deza_vezi::status {

// One element of "acp_agents", copied field for field from an agent's status.
AcpAgentLive live_of(const reda_vovu_zira::acp::types::AcpAgentStatus& row);

class Writer {
 public:
  // Takes the profile directory (created when missing), builds the starting
  // record with `token_stamp` and writes it at once. Fails only when the
  // profile directory cannot be had.
  static Result<Writer> start(std::string token_stamp);
  // The same for an explicit file (the profile directory's `status.json` in `start`).
  static Writer start_at(std::filesystem::path file, std::string token_stamp);

  // Writes the whole record (mode 0644, whole-file replacement) unless the
  // file already holds its current state; returns when the file holds it. A
  // failure is dropped: the record keeps the change and the next write retries.
  void flush() const;

  // Runs a job somewhere else (a blocking pool). It must run the job or, when
  // it cannot, drop it without running it; a dropped job writes at once on
  // the thread that drops it.
  using Runner = std::function<void(std::function<void()> job)>;
  // From now on every change writes through `run` instead of on the calling
  // thread (an empty runner restores the direct writes). At most one
  // background write is queued or running at a time; it writes the record as
  // it is when it runs, and again, 5 ms later, while changes arrive during
  // its writes.
  void write_in_background(Runner run);
  // How many times the file was written (tests look at coalescing with it).
  std::uint64_t writes() const;

  // The record, its lock and the file's write state, shared by every copy.
  struct Shared;

  void stop();
  void heartbeat();
  std::string ws() const;

  void set_ws(std::string_view status);
  void set_model_state(std::string_view state);
  void set_decision_state(std::string_view state);
  void set_transcribe_model_state(std::string_view state);
  void set_token_stamp(std::string_view stamp);
  void set_acp_agents(std::vector<AcpAgentLive> agents);
  // The agents' states as the ACP reconciliation reports them, in its order.
  void set_acp_agents(const std::vector<reda_vovu_zira::acp::types::AcpAgentStatus>& rows);

  void record_tool(std::string_view name);
  void inference_start();
  void transcribe_start();
  void acp_start();
  void record_inference();
  void record_transcribe();
  void record_acp();

  // A copy of the record as it is now.
  Live snapshot() const;
  const std::filesystem::path& path() const;

 private:
  explicit Writer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  template <typename Change>
  void change(Change&& c);
  // After a change: a direct flush, or a background write when one runs.
  void changed() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace deza_vezi::status
