#include "status/writer.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <optional>

#include "acp/reconcile/agents.hpp"
#include "atomic.hpp"
#include "config/paths.hpp"
#include "json.hpp"

namespace deza_vezi::status {

namespace json = reda_vovu_zira::json;

// `mu` guards the record; `file_mu` lets one write run at a time and is
// taken before `mu` when both are held. Every change raises `version`; the
// file holds `written`. A write takes the record as it is when it starts, so
// writes run in version order and the file never goes back to an older state.
// At most one background write exists at a time, queued or running: changes
// made while it writes are taken by its next round, so a burst never holds
// more than one pool thread (each waiting on `file_mu` would hold one).
struct Writer::Shared {
  static constexpr std::chrono::milliseconds kCoalesce{5};

  std::filesystem::path path;
  mutable std::mutex mu;
  Live live;
  std::uint64_t version = 1;
  Runner runner;        // under mu
  bool queued = false;  // a background write is queued or running (under mu)

  std::mutex file_mu;
  std::uint64_t written = 0;  // under file_mu
  std::uint64_t writes = 0;   // under file_mu

  // Writes the record unless the file already holds its current state;
  // false when the write failed.
  bool write_latest() {
    std::lock_guard file(file_mu);
    std::optional<Live> taken;
    std::uint64_t v = 0;
    {
      // Only a copy under the record's lock: a writer at a low priority
      // must never hold up a change for longer than that.
      std::lock_guard lock(mu);
      if (version == written) return true;
      taken.emplace(live);
      v = version;
    }
    // Serialising never throws (invalid UTF-8 is replaced).
    const std::string text = to_text(*taken);
    ++writes;
    // A write failure is dropped: the next change or heartbeat writes again.
    if (!reda_vovu_zira::atomic::write(path, text, 0644).ok()) return false;
    written = v;
    return true;
  }

  // The background write: writes until the file holds the record, then lets
  // the next change queue another. A failed write ends it (the next change
  // retries). Its first write follows at once; later rounds wait kCoalesce.
  void write_until_current() {
    for (bool again = false;; again = true) {
      // Changes that keep coming while it writes are written together after
      // a short pause: a node serving thousands of calls a second rewrites
      // the file a few hundred times a second, not once a call or two.
      if (again) std::this_thread::sleep_for(kCoalesce);
      bool ok = false;
      try {
        ok = write_latest();
      } catch (...) {
        // Out of memory: end here, so that a later change can queue a write again.
      }
      std::lock_guard file(file_mu);
      std::lock_guard lock(mu);
      if (!ok || version == written) {
        queued = false;
        return;
      }
    }
  }
};

namespace {

// One background write. A runner that drops it unrun (its pool closed)
// destroys it, and it writes at once on that thread: no change is left unwritten.
class BackgroundWrite {
 public:
  explicit BackgroundWrite(std::shared_ptr<Writer::Shared> shared) : shared_(std::move(shared)) {}
  BackgroundWrite(const BackgroundWrite&) = delete;
  BackgroundWrite& operator=(const BackgroundWrite&) = delete;
  ~BackgroundWrite() {
    if (ran_) return;
    try {
      run();
    } catch (...) {
    }
  }

  void run() {
    ran_ = true;
    shared_->write_until_current();
  }

 private:
  std::shared_ptr<Writer::Shared> shared_;
  bool ran_ = false;
};

void take_one(std::uint32_t& counter) {
  if (counter > 0) --counter;
}
void add_one(std::uint32_t& counter) {
  if (counter < UINT32_MAX) ++counter;
}
}  // namespace

// The readers know a launch in progress by the row's own text.
static_assert(kStartingRow == reda_vovu_zira::acp::reconcile::kStarting);

AcpAgentLive live_of(const reda_vovu_zira::acp::types::AcpAgentStatus& row) {
  return AcpAgentLive{row.id, row.generation, row.running, row.error, row.agent_info};
}

Result<Writer> Writer::start(std::string token_stamp) {
  DV_TRY_ASSIGN(auto dir, config::config_dir());
  return start_at(dir / "status.json", std::move(token_stamp));
}

Writer Writer::start_at(std::filesystem::path file, std::string token_stamp) {
  auto shared = std::make_shared<Shared>();
  shared->path = std::move(file);
  const std::uint64_t now = json::now_ms();
  Live& l = shared->live;
  l.pid = static_cast<std::uint32_t>(::getpid());
  l.running = true;
  l.started_at = now;
  l.updated_at = now;
  l.ws = "connecting";
  l.token_stamp = std::move(token_stamp);
  Writer w(std::move(shared));
  w.flush();
  return w;
}

void Writer::flush() const { shared_->write_latest(); }

void Writer::write_in_background(Runner run) {
  std::lock_guard lock(shared_->mu);
  shared_->runner = std::move(run);
}

std::uint64_t Writer::writes() const {
  std::lock_guard file(shared_->file_mu);
  return shared_->writes;
}

void Writer::changed() const {
  Runner run;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->runner) {
      // The background write already queued or running takes this change too.
      if (shared_->queued) return;
      shared_->queued = true;
      run = shared_->runner;
    }
  }
  if (!run) {
    flush();
    return;
  }
  auto job = std::make_shared<BackgroundWrite>(shared_);
  try {
    run([job] { job->run(); });
  } catch (...) {
    // Not queued: the job writes when `job` goes, below.
  }
}

template <typename Change>
void Writer::change(Change&& c) {
  {
    std::lock_guard lock(shared_->mu);
    const std::uint64_t now = json::now_ms();
    c(shared_->live, now);
    shared_->live.updated_at = now;
    ++shared_->version;
  }
  changed();
}

void Writer::stop() {
  change([](Live& l, std::uint64_t) {
    l.running = false;
    l.ws = "closed";
  });
  // The stopped state is on disk when stop returns, background writer or not.
  flush();
}

void Writer::heartbeat() {
  change([](Live&, std::uint64_t) {});
}

std::string Writer::ws() const {
  std::lock_guard lock(shared_->mu);
  return shared_->live.ws;
}

void Writer::set_ws(std::string_view status) {
  // Once stopped, the link is "closed" for good: a link task that reports late
  // (it saw its generation still current just before the shutdown closed it)
  // must not leave a stopped node saying "open".
  change([&](Live& l, std::uint64_t) {
    if (l.running) l.ws = std::string(status);
  });
}

void Writer::set_model_state(std::string_view state) {
  change([&](Live& l, std::uint64_t) { l.model_state = std::string(state); });
}

void Writer::set_decision_state(std::string_view state) {
  change([&](Live& l, std::uint64_t) { l.decision_model_state = std::string(state); });
}

void Writer::set_transcribe_model_state(std::string_view state) {
  change([&](Live& l, std::uint64_t) { l.transcribe_model_state = std::string(state); });
}

void Writer::set_token_stamp(std::string_view stamp) {
  change([&](Live& l, std::uint64_t) { l.token_stamp = std::string(stamp); });
}

void Writer::set_acp_agents(std::vector<AcpAgentLive> agents) {
  change([&](Live& l, std::uint64_t) { l.acp_agents = std::move(agents); });
}

void Writer::set_acp_agents(const std::vector<reda_vovu_zira::acp::types::AcpAgentStatus>& rows) {
  // Converted before the record's lock is taken.
  std::vector<AcpAgentLive> agents;
  agents.reserve(rows.size());
  for (const auto& row : rows) agents.push_back(live_of(row));
  set_acp_agents(std::move(agents));
}

void Writer::record_tool(std::string_view name) {
  change([&](Live& l, std::uint64_t now) {
    l.last_tool = std::string(name);
    l.last_tool_at = now;
  });
}

void Writer::inference_start() {
  change([](Live& l, std::uint64_t) { add_one(l.inference_in_flight); });
}

void Writer::transcribe_start() {
  change([](Live& l, std::uint64_t) { add_one(l.transcribe_in_flight); });
}

void Writer::acp_start() {
  change([](Live& l, std::uint64_t) { add_one(l.acp_in_flight); });
}

void Writer::record_inference() {
  change([](Live& l, std::uint64_t now) {
    take_one(l.inference_in_flight);
    l.last_inference_at = now;
  });
}

void Writer::record_transcribe() {
  change([](Live& l, std::uint64_t now) {
    take_one(l.transcribe_in_flight);
    l.last_transcribe_at = now;
  });
}

void Writer::record_acp() {
  change([](Live& l, std::uint64_t now) {
    take_one(l.acp_in_flight);
    l.last_acp_at = now;
  });
}

Live Writer::snapshot() const {
  std::lock_guard lock(shared_->mu);
  return shared_->live;
}

const std::filesystem::path& Writer::path() const { return shared_->path; }

}  // namespace deza_vezi::status
