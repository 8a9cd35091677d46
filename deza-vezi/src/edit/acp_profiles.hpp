// The `acp_profiles` entries of config.toml: read as validated profiles,
// the agents that name one, listed with them, and added (with the profile's
// private directory), renamed and removed while the rest of the file keeps
// its text. The first edit rewrites an inline `acp_profiles` array as tables.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/profile/profile.hpp"
#include "result.hpp"
#include "toml/document.hpp"

namespace deza_vezi::edit::acp_profiles {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;
using reda_vovu_zira::acp::profile::Profile;
using reda_vovu_zira::acp::profile::ProfileInfo;
using reda_vovu_zira::acp::profile::provider::Provider;

// The document's profiles in file order, each valid, ids and storage
// identities unique: "invalid ACP profile configuration" or the rule broken.
Result<std::vector<Profile>> read(const reda_vovu_zira::toml::Document& doc);
// The ids of the agents (switched off ones too) whose `auth_profile_id` is
// `id`, in file order: "invalid ACP agent references" when an agent has no
// string id.
Result<std::vector<std::string>> references(const reda_vovu_zira::toml::Document& doc, std::string_view id);
// Rewrites an `acp_profiles` value that is not an array of tables as
// [[acp_profiles]] tables from its validated records.
Status normalize(reda_vovu_zira::toml::Document& doc);

// config.toml of the profile directory, unlocked and never created; a
// missing file reads as an empty document.
Result<reda_vovu_zira::toml::Document> read_metadata();

// One profile by id: "auth_profile_unknown: no ACP profile '{}'".
Result<Profile> acp_profile(std::string_view id);
// Every profile with the agents that use it.
Result<std::vector<ProfileInfo>> acp_profiles();
// The three edits print "Created {path}." on `note` when they create
// config.toml (commands that print a record on standard output pass stderr).
// Adds a profile and creates its private directory before the save.
Result<ProfileInfo> acp_profile_add(std::string id, std::string name, Provider provider,
                                    std::optional<std::string> region, std::FILE* note = stdout);
Result<ProfileInfo> acp_profile_rename(std::string_view id, std::string name, std::FILE* note = stdout);
// Refused while an agent names the profile; the directory stays.
Status acp_profile_remove(std::string_view id, std::FILE* note = stdout);

}  // namespace deza_vezi::edit::acp_profiles
