/*
 * Works out a profile's status. check refuses conflicting inherited variables and bad settings,
 * then runs the provider's status probe under one overall deadline. For a signed-in status without
 * quota, it tries the quota probe only when enough time remains, falling back to stored reports.
 * identity either hands the command to the probe's drive coroutine, or runs it and passes the
 * captured output to interpret.
 */
#include "acp/profile/probe/probe.hpp"

#include <boost/asio/this_coro.hpp>

#include "acp/profile/environment.hpp"
#include "acp/profile/profile.hpp"
#include "acp/profile/quota/reports.hpp"
#include "host/paths.hpp"
#include "proc/env.hpp"
#include "rt/time.hpp"

namespace reda_vovu_zira::acp::profile::probe {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Both the status probe and the quota probe start here, so each runs in the profile directory with
// the provider's variables and kills its whole process group when dropped.
Result<proc::Command> native_command(const Profile& profile, const std::filesystem::path& directory,
                                     std::string_view program, std::span<const std::string_view> args) {
  proc::Command cmd{std::string(program)};
  for (std::string_view a : args) cmd.args.emplace_back(a);
  DV_TRY(provider::configure_command(profile.provider, cmd, directory, profile.region));
  cmd.cwd = directory;
  cmd.kill_on_drop = proc::KillOnDrop::group;
  // The node's environment without the API token, PATH augmented; the
  // profile's own variables win.
  cmd.env = proc::env::for_child(cmd.env, proc::env::PathChoice::augmented);
  return cmd;
}

asio::awaitable<ProfileStatus> identity(proc::Command command, const provider::StatusProbe& probe,
                                        const Limits& limits) {
  // A drive coroutine takes precedence over interpret, and a probe with neither gives unknown.
  if (probe.drive != nullptr) co_return co_await probe.drive(std::move(command), limits);
  if (probe.interpret == nullptr) co_return ProfileStatus::unknown();
  command.in = proc::Stdio::null();
  command.out = proc::Stdio::pipe();
  command.err = proc::Stdio::pipe();
  auto p = process::Process::spawn(co_await asio::this_coro::executor, command);
  if (!p) co_return ProfileStatus::unknown();
  // Output is captured up to output_bound. A failed capture, or an interpret that yields none,
  // gives unknown.
  auto captured = co_await contained_output(*p, limits.output_bound);
  if (!captured) co_return ProfileStatus::unknown();
  auto status = probe.interpret(*captured);
  co_return status ? std::move(*status) : ProfileStatus::unknown();
}

std::optional<quota::Quota> reported(provider::Provider p, const std::filesystem::path& directory) {
  const provider::QuotaProbe* q = provider::backend(p).quota;
  // Stored reports are read only for a backend whose quota probe has a turn window.
  if (q == nullptr || q->turn_window == nullptr) return std::nullopt;
  return quota::reports::stored(directory, json::now_ms());
}

asio::awaitable<Result<ProfileStatus>> check(const Profile& profile, const host::Paths& paths, Limits limits) {
  DV_CO_TRY(environment::check_environment(profile.provider, environment::Entries{},
                                           environment::inherited_environment()));
  DV_CO_TRY_ASSIGN(std::filesystem::path directory, profile.directory(paths));
  DV_CO_TRY(provider::check_settings(profile.provider, directory, directory));
  const provider::Backend& backend = provider::backend(profile.provider);
  if (backend.status == nullptr) co_return ProfileStatus::unknown();
  DV_CO_TRY_ASSIGN(proc::Command command,
                   native_command(profile, directory, backend.status->program, backend.status->args));
  const auto deadline = Clock::now() + limits.status;

  auto got = co_await rt::with_deadline(identity(std::move(command), *backend.status, limits), deadline);
  ProfileStatus status = got ? std::move(*got) : ProfileStatus::unknown();

  // A login-required status drops any stored quota reports for the directory before it is
  // returned.
  if (status.state == kLoginRequired) {
    quota::reports::forget(directory);
    co_return status;
  }
  if (status.state != kAuthenticated || status.quota) co_return status;

  const provider::QuotaProbe* qp = backend.quota;
  const auto now = Clock::now();
  const auto left = deadline > now ? deadline - now : Clock::duration::zero();
  // With 1 s left and a 2 s quota_threshold, for example, the quota probe is skipped and only
  // stored reports are used.
  if (qp != nullptr && qp->read != nullptr && left >= limits.quota_threshold) {
    auto quota_command = native_command(profile, directory, qp->program, qp->args);
    if (quota_command) {
      // The quota read gets at most quota_budget and never runs past the status deadline.
      const auto quota_deadline = std::min(deadline, Clock::now() + limits.quota_budget);
      auto q = co_await rt::with_deadline(qp->read(std::move(*quota_command), limits), quota_deadline);
      if (q && *q) {
        status.quota = std::move(**q);
        co_return status;
      }
    }
  }
  status.quota = reported(profile.provider, directory);
  co_return status;
}

}  // namespace reda_vovu_zira::acp::profile::probe
