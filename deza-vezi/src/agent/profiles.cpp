/*
 * Runs the `acp profile` subcommands. run visits the ProfileCmd variant and calls the run_one
 * overload for its alternative. Each overload reads or changes profiles through the acp_profiles
 * store and prints records as pretty JSON through print. Check alone builds a runtime and blocks
 * on a probe of the profile. Store messages go to standard error, so standard output holds only
 * the JSON and follow-up text.
 */
#include "agent/profiles.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <variant>

#include "acp/profile/login.hpp"
#include "acp/profile/probe/probe.hpp"
#include "acp/profile/probe/status.hpp"
#include "config/paths.hpp"
#include "edit/acp_profiles.hpp"
#include "host/paths.hpp"
#include "rt/runtime.hpp"

namespace deza_vezi::acp::profiles {
namespace {

namespace rvz = reda_vovu_zira;
namespace store = edit::acp_profiles;
using rvz::fail;
using rvz::Status;

Status run_one(const ProfileCmd::Add& c) {
  DV_TRY_ASSIGN(auto provider, rvz::acp::profile::provider::from_str(c.provider));
  // stderr receives the store's messages so that standard output carries only the printed record.
  DV_TRY_ASSIGN(auto info, store::acp_profile_add(c.id, c.name, provider, c.region, stderr));
  return print(info.json());
}

Status run_one(const ProfileCmd::List&) {
  DV_TRY_ASSIGN(auto list, store::acp_profiles());
  auto array = rvz::json::Json::array();
  for (const auto& info : list) array.push_back(info.json());
  return print(array);
}

Status run_one(const ProfileCmd::Show& c) {
  DV_TRY_ASSIGN(auto profile, store::acp_profile(c.id));
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir_path());
  const rvz::host::Paths paths(dir);
  // Login instructions are built first, so a failure there prints nothing at all.
  DV_TRY_ASSIGN(auto login, rvz::acp::profile::login::login_instructions(profile, paths));
  DV_TRY_ASSIGN(auto list, store::acp_profiles());
  const rvz::acp::profile::ProfileInfo* found = nullptr;
  for (const auto& info : list) {
    if (info.id == c.id) {
      found = &info;
      break;
    }
  }
  // The profile was read by id a moment before, so a missing list entry means it went away between
  // the two reads.
  if (found == nullptr) return fail("profile disappeared");
  DV_TRY(print(found->json()));
  fmt::print("\nLogin locally (POSIX shell):\n{}\n", login.command);
  return {};
}

Status run_one(const ProfileCmd::Check& c) {
  DV_TRY_ASSIGN(auto profile, store::acp_profile(c.id));
  DV_TRY_ASSIGN(std::filesystem::path dir, config::config_dir());
  const rvz::host::Paths paths(dir);
  std::optional<rvz::rt::Runtime> runtime;
  try {
    // Built inside try so that a runtime that cannot start becomes a plain failure instead of an
    // exception.
    runtime.emplace();
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
  std::optional<rvz::Result<rvz::acp::profile::probe::ProfileStatus>> out;
  try {
    // block_on runs the probe to its end; an exception from it becomes "profile check failed: …".
    out.emplace(runtime->block_on(rvz::acp::profile::probe::check(profile, paths)));
  } catch (const std::exception& e) {
    return fail("profile check failed: {}", e.what());
  }
  // The runtime is torn down before the result is inspected or printed.
  runtime.reset();
  // A probe that returned an error passes that error up as it is.
  if (!*out) return std::move(*out).take_error();
  return print(rvz::acp::profile::probe::to_json(**out));
}

Status run_one(const ProfileCmd::Rename& c) {
  DV_TRY_ASSIGN(auto info, store::acp_profile_rename(c.id, c.name, stderr));
  return print(info.json());
}

Status run_one(const ProfileCmd::Remove& c) {
  DV_TRY(store::acp_profile_remove(c.id, stderr));
  fmt::print("Removed profile '{}'; provider files retained (this does not log out).\n", c.id);
  return {};
}

}  // namespace

Status print(const rvz::json::Json& value) {
  fmt::print("{}\n", rvz::json::pretty(value));
  return {};
}

Status run(const ProfileCmd& cmd) {
  // The generic lambda picks the run_one overload by alternative type; an alternative with no
  // overload does not compile.
  return std::visit([](const auto& sub) { return run_one(sub); }, cmd.value);
}

}  // namespace deza_vezi::acp::profiles
