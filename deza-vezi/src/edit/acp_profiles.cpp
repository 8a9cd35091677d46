/*
 * Reads and changes the [[acp_profiles]] tables of config.toml and finds which agents use each
 * profile. Lookups parse the file directly through read_metadata; add, rename and remove load it
 * through doc::load_doc, run normalize so the key is an array of tables, make the change and save.
 * Every read goes through profile::validate_all, so a file with an invalid profile list fails
 * every operation.
 */
#include "edit/acp_profiles.hpp"

#include <filesystem>

#include "config/file.hpp"
#include "config/paths.hpp"
#include "edit/doc.hpp"
#include "host/paths.hpp"

namespace deza_vezi::edit::acp_profiles {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::toml::Document;
using reda_vovu_zira::toml::ItemKind;
using reda_vovu_zira::toml::Value;
namespace profile = reda_vovu_zira::acp::profile;

constexpr std::string_view kArray = "acp_profiles";

Result<std::size_t> position_of(const std::vector<Profile>& profiles, std::string_view id) {
  for (std::size_t i = 0; i < profiles.size(); ++i)
    if (profiles[i].id == id) return i;
  return fail("auth_profile_unknown: no ACP profile '{}'", id);
}

}  // namespace

Result<std::vector<Profile>> read(const Document& doc) {
  std::vector<Profile> profiles;
  // A missing key reads as no profiles, and the empty list still goes through validate_all.
  if (const Value* v = doc.get({}, kArray)) {
    auto read = profile::read_profiles(*v);
    if (!read) return fail("invalid ACP profile configuration");
    profiles = std::move(read).value();
  }
  DV_TRY(profile::validate_all(profiles));
  return profiles;
}

Result<std::vector<std::string>> references(const Document& doc, std::string_view id) {
  std::vector<std::string> ids;
  const Value* agents = doc.get({}, "acp_agents");
  // No `acp_agents` key means no agent refers to the profile. A single malformed agent, such as a
  // non-string id or auth_profile_id, fails the whole lookup rather than being skipped.
  if (!agents) return ids;
  if (!agents->is_array()) return fail("invalid ACP agent references");
  for (const Value& agent : agents->items()) {
    if (!agent.is_table()) return fail("invalid ACP agent references");
    const Value* agent_id = agent.find("id");
    if (!agent_id || !agent_id->is_string()) return fail("invalid ACP agent references");
    const Value* uses = agent.find("auth_profile_id");
    if (uses && !uses->is_string()) return fail("invalid ACP agent references");
    if (uses && *uses->as_string() == id) ids.emplace_back(*agent_id->as_string());
  }
  return ids;
}

Status normalize(Document& doc) {
  const ItemKind kind = doc.item_kind({}, kArray);
  // Absent or already an array of tables: left as it is. Any other shape, such as an inline array,
  // is read and rewritten as tables in read order, which the table calls used by add, rename and
  // remove need.
  if (kind == ItemKind::absent || kind == ItemKind::array_of_tables) return {};
  DV_TRY_ASSIGN(std::vector<Profile> profiles, read(doc));
  std::vector<Value> tables;
  tables.reserve(profiles.size());
  for (const Profile& p : profiles) tables.push_back(profile::to_toml(p));
  return doc.replace_tables({}, kArray, tables);
}

Result<Document> read_metadata() {
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir_path());
  auto text = config::read_settings_text(dir / "config.toml");
  if (!text) return fail("cannot read ACP profile configuration");
  // An absent text parses as an empty document, which reads as no profiles.
  auto parsed = Document::parse(text->value_or(std::string()));
  if (!parsed) return fail("invalid ACP profile configuration");
  return std::move(parsed).value();
}

Result<Profile> acp_profile(std::string_view id) {
  // The id is checked before the file is read at all.
  DV_TRY(profile::validate_id(id));
  DV_TRY_ASSIGN(Document doc, read_metadata());
  DV_TRY_ASSIGN(std::vector<Profile> profiles, read(doc));
  DV_TRY_ASSIGN(std::size_t at, position_of(profiles, id));
  return std::move(profiles[at]);
}

Result<std::vector<ProfileInfo>> acp_profiles() {
  DV_TRY_ASSIGN(Document doc, read_metadata());
  DV_TRY_ASSIGN(std::vector<Profile> profiles, read(doc));
  std::vector<ProfileInfo> out;
  out.reserve(profiles.size());
  for (const Profile& p : profiles) {
    // Each profile rescans every agent, so a malformed agent fails the whole listing.
    DV_TRY_ASSIGN(std::vector<std::string> agents, references(doc, p.id));
    out.push_back(p.info(std::move(agents)));
  }
  return out;
}

Result<ProfileInfo> acp_profile_add(std::string id, std::string name, Provider provider,
                                    std::optional<std::string> region, std::FILE* note) {
  DV_TRY_ASSIGN(Profile created, Profile::create(std::move(id), std::move(name), provider));
  if (region) {
    // The region goes in after creation, so the profile is validated again with it set.
    created.region = std::move(region);
    DV_TRY(created.validate());
  }
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc(note));
  DV_TRY(normalize(d.doc));
  DV_TRY_ASSIGN(std::vector<Profile> profiles, read(d.doc));
  profiles.push_back(created);
  // The check runs on the list with the new profile already in it, so it is judged against the
  // existing ones.
  DV_TRY(profile::validate_all(profiles));
  const ItemKind kind = d.doc.item_kind({}, kArray);
  if (kind != ItemKind::absent && kind != ItemKind::array_of_tables) return fail("acp_profiles must be an array of tables");
  DV_TRY(d.doc.append_table({}, kArray, profile::to_toml(created)));
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  // The private directory exists before the entry that names it is saved.
  DV_TRY(created.directory(reda_vovu_zira::host::Paths(dir)));
  DV_TRY(std::move(d).save());
  // A new profile has no agents yet, hence the empty list.
  return created.info({});
}

Result<ProfileInfo> acp_profile_rename(std::string_view id, std::string name, std::FILE* note) {
  DV_TRY(profile::validate_name(name));
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc(note));
  DV_TRY_ASSIGN(std::vector<Profile> profiles, read(d.doc));
  DV_TRY_ASSIGN(std::size_t at, position_of(profiles, id));
  // The position and the agent list are taken before normalize; normalize rewrites the same
  // profiles and leaves the agents alone.
  DV_TRY_ASSIGN(std::vector<std::string> agents, references(d.doc, id));
  DV_TRY(normalize(d.doc));
  if (d.doc.item_kind({}, kArray) != ItemKind::array_of_tables) return fail("invalid profiles");
  auto index = d.doc.find_table({}, kArray, "id", id);
  if (!index) return fail("profile disappeared");
  DV_TRY(d.doc.set(reda_vovu_zira::toml::entry(std::string(kArray), *index), "name", Value(name)));
  DV_TRY(std::move(d).save());
  Profile renamed = std::move(profiles[at]);
  renamed.name = std::move(name);
  // Built from the profile read earlier with its new name, not read back from the saved file.
  return renamed.info(std::move(agents));
}

Status acp_profile_remove(std::string_view id, std::FILE* note) {
  DV_TRY_ASSIGN(doc::Doc d, doc::load_doc(note));
  DV_TRY(normalize(d.doc));
  DV_TRY_ASSIGN(std::vector<Profile> profiles, read(d.doc));
  DV_TRY_ASSIGN(std::size_t at, position_of(profiles, id));
  DV_TRY_ASSIGN(std::vector<std::string> agents, references(d.doc, id));
  // Refused while any agent names the profile; the caller has to detach every agent first.
  if (!agents.empty()) return fail("auth_profile_in_use: detach all agents before removing the profile");
  if (d.doc.item_kind({}, kArray) != ItemKind::array_of_tables) return fail("invalid profiles");
  // The position in the read list is used as the table index, which relies on normalize having
  // left the tables in that same order.
  DV_TRY(d.doc.remove_table({}, kArray, at));
  return std::move(d).save();
}

}  // namespace deza_vezi::edit::acp_profiles
