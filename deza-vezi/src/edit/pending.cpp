/*
 * Pending holds an edited document and a Replay. save reloads config.toml under a fresh lock and
 * applies the replay to that reloaded copy, writing only when the replay asks for it. agent and
 * switch_of read the edited copy, not the file.
 */
#include "edit/pending.hpp"

namespace deza_vezi::edit {

using reda_vovu_zira::fail;

Status Pending::save() && {
  Replay replay = std::move(replay_);
  DV_TRY_ASSIGN(doc::Doc fresh, doc::load_doc());
  // The replay returns whether to write; on false the reloaded Doc is dropped without being saved.
  DV_TRY_ASSIGN(bool write, replay(fresh));
  if (!write) return {};  // `fresh` releases the lock as it goes
  return std::move(fresh).save();
}

Result<AgentRecord> Pending::agent(std::string_view id) const {
  // The edited copy is rendered and parsed as the node reads it; the first agent with the id is
  // returned.
  auto read = config::read_text(doc_.render());
  if (!read) return fail("the config does not parse as the node reads it: {}", read.error());
  for (AgentRecord& a : read.value().acp_agents)
    if (a.id == id) return std::move(a);
  return fail("no ACP agent with id '{}' in the edited config", id);
}

bool Pending::switch_of(std::string_view id) const {
  auto index = doc_.find_table({}, "acp_agents", "id", id);
  if (!index) return false;
  const reda_vovu_zira::toml::Value* enabled = doc_.get(reda_vovu_zira::toml::entry("acp_agents", *index), "enabled");
  // A missing or non-boolean `enabled` counts as off, as does an unknown id.
  return enabled && enabled->as_bool().value_or(false);
}

}  // namespace deza_vezi::edit
