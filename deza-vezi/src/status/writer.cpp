#include "status/writer.hpp"

#include <unistd.h>

#include <mutex>

#include "atomic.hpp"
#include "config/paths.hpp"
#include "json.hpp"

namespace deza_vezi::status {

namespace json = reda_vovu_zira::json;

struct Writer::Shared {
  std::filesystem::path path;
  mutable std::mutex mu;
  Live live;
};

namespace {
void take_one(std::uint32_t& counter) {
  if (counter > 0) --counter;
}
void add_one(std::uint32_t& counter) {
  if (counter < UINT32_MAX) ++counter;
}
}  // namespace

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

void Writer::flush() const {
  std::lock_guard lock(shared_->mu);
  // Serialising never throws (invalid UTF-8 is replaced); a write failure is
  // dropped and the next change or heartbeat writes the file again.
  std::string text = to_text(shared_->live);
  (void)reda_vovu_zira::atomic::write(shared_->path, text, 0644);
}

template <typename Change>
void Writer::change(Change&& c) {
  {
    std::lock_guard lock(shared_->mu);
    const std::uint64_t now = json::now_ms();
    c(shared_->live, now);
    shared_->live.updated_at = now;
  }
  flush();
}

void Writer::stop() {
  change([](Live& l, std::uint64_t) {
    l.running = false;
    l.ws = "closed";
  });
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
