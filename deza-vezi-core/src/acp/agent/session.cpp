// The session record: its lock-guarded fields and the applied settings.
#include "acp/agent/session.hpp"

#include <algorithm>

namespace reda_vovu_zira::acp::agent {

namespace asio = boost::asio;

// The last use starts at construction, so a new session counts as freshly used for
// claim_for_release.
Session::Session(std::string session_id, Opened opened_with, std::vector<roots::Identity> root_ids,
                 std::optional<std::string> prompt, std::optional<std::string> briefing_value, Applied applied_value,
                 SessionLife initial)
    : id(std::move(session_id)),
      opened(std::move(opened_with)),
      roots(std::move(root_ids)),
      system_prompt(std::move(prompt)),
      life_state(std::move(initial)),
      last_use_at(Clock::now()),
      briefing_text(std::move(briefing_value)),
      applied_settings(std::move(applied_value)) {}

asio::awaitable<void> Session::touch() {
  // The time is read before the lock is awaited, so waiting for the lock does not move the stamp
  // later.
  const auto now = Clock::now();
  auto g = co_await last_use_mu.lock();
  last_use_at = now;
}

// The locks are taken in the header's order: turn, then life, then last use. The turn lock is only
// tried, never waited for. The life lock is dropped before returning, but the caller keeps the
// turn guard, so no turn can start until it lets go. Example: with a limit of 5 minutes and a last
// use 3 minutes ago, the result is none.
asio::awaitable<std::optional<rt::MutexGuard>> Session::claim_for_release(Clock::duration limit) {
  auto turn_guard = turn.try_lock();
  if (!turn_guard) co_return std::nullopt;
  auto life_guard = co_await life_mu.lock();
  if (!life_state.is_live()) co_return std::nullopt;
  {
    auto use_guard = co_await last_use_mu.lock();
    if (Clock::now() - last_use_at < limit) co_return std::nullopt;
  }
  life_state = SessionLife::released();
  life_guard.unlock();
  co_return std::move(turn_guard);
}

// Any state becomes Released, including Failed. The caller sees the earlier state through the
// returned value.
asio::awaitable<SessionLife> Session::claim_for_close() {
  auto g = co_await life_mu.lock();
  co_return std::exchange(life_state, SessionLife::released());
}

asio::awaitable<SessionLife> Session::life() {
  auto g = co_await life_mu.lock();
  co_return life_state;
}

asio::awaitable<void> Session::set_life(SessionLife value) {
  auto g = co_await life_mu.lock();
  life_state = std::move(value);
}

asio::awaitable<Clock::time_point> Session::last_use() {
  auto g = co_await last_use_mu.lock();
  co_return last_use_at;
}

asio::awaitable<std::optional<std::string>> Session::briefing() {
  auto g = co_await briefing_mu.lock();
  co_return briefing_text;
}

asio::awaitable<void> Session::set_briefing(std::optional<std::string> value) {
  auto g = co_await briefing_mu.lock();
  briefing_text = std::move(value);
}

asio::awaitable<Applied> Session::applied() {
  auto g = co_await applied_mu.lock();
  co_return applied_settings;
}

void Applied::observe(const session::SessionConfig& config) {
  // The mode changes only when "currentModeId" is a string. A missing or non-array "configOptions"
  // leaves the options as they were.
  if (config.modes && config.modes->is_object()) {
    auto it = config.modes->find("currentModeId");
    if (it != config.modes->end() && it->is_string()) mode = it->get<std::string>();
  }
  if (config.config_options && config.config_options->is_array()) {
    std::map<std::string, json::Json> fresh;
    for (const auto& element : *config.config_options) {
      if (!element.is_object()) continue;
      auto option_id = element.find("id");
      auto current = element.find("currentValue");
      // An entry without a string id or without "currentValue" is dropped. If two entries share an
      // id, the later one wins.
      if (option_id == element.end() || !option_id->is_string() || current == element.end()) continue;
      json::Json entry = json::Json::object();
      entry["value"] = *current;
      fresh[option_id->get<std::string>()] = std::move(entry);
    }
    // The whole map is replaced, so options the agent no longer reports disappear.
    options = std::move(fresh);
  }
}

void Applied::record(const types::ConfigChange& change) {
  if (change.is_mode()) {
    mode = change.id;
  } else {
    // The whole stored object is replaced, not merged.
    options[change.id] = change.object;
  }
}

std::vector<types::ConfigChange> Applied::changes() const {
  std::vector<types::ConfigChange> out;
  if (mode) out.push_back(types::ConfigChange::set_mode(*mode));
  std::vector<types::ConfigChange> opts;
  for (const auto& [key, object] : options) opts.push_back(types::ConfigChange::set_option(key, object));
  // stable_partition keeps the map's id order for everything else. For example, options "effort",
  // "model" and "theme" come out as model, effort, theme, all after the mode.
  std::stable_partition(opts.begin(), opts.end(), [](const types::ConfigChange& c) { return c.id == "model"; });
  for (auto& c : opts) out.push_back(std::move(c));
  return out;
}

}  // namespace reda_vovu_zira::acp::agent
