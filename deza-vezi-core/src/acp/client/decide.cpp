// The path of one permission request from its arrival to the answer sent to
// the agent: the node's policy, or the person behind the service.
#include <fmt/format.h>

#include "acp/approval/approvals.hpp"
#include "acp/client/handler.hpp"
#include "acp/deadlines/activity.hpp"
#include "acp/turns/control.hpp"
#include "log.hpp"

namespace reda_vovu_zira::acp::client {

namespace {

auto decide_log() {
  static auto l = log::get("reda_vovu_zira::acp::client");
  return l;
}

// A policy denial with its reason replaced; when the agent offered no reject option, by_policy's
// cancelled status stays and only the reason changes.
Decision deny_because(const std::vector<PermissionOption>& options, std::string reason) {
  Decision d = by_policy(options, false);
  d.reason = std::move(reason);
  return d;
}

// Asks the person behind the service through the turn's sink.
Decision ask_person(approval::Approvals& approvals, const RequestPermission& request, const session::PermissionScope& scope) {
  std::string request_id = approval::new_request_id();
  // Registered before the request is announced; an empty waiter means no slot was given, so the
  // request is denied without asking anyone.
  auto waiter = approvals.register_for(request_id, scope.control);
  if (!waiter) return deny_because(request.option_list, "too many permission requests are already waiting; node policy: deny");
  if (!scope.sink || !*scope.sink) {
    waiter.reset();
    return deny_because(request.option_list, "nothing is listening to this session; node policy: deny");
  }
  // While the person is asked, the turn's idle deadline does not run.
  deadlines::HumanWait human;
  // The guard lives until the function returns, so the idle deadline stays paused through the wait
  // and the matching of the answer below.
  if (scope.control) human = scope.control->activity()->human();
  (*scope.sink)(AcpEvent{AcpEvent::PermissionRequest{request_id, request.tool_call, request.options,
                                                     approval::kAnnouncedTimeoutMs}});
  // Blocks this thread; an empty optional is taken as no answer within the announced timeout.
  std::optional<std::string> answer = std::move(*waiter).wait();
  Decision d;
  if (!answer) {
    d = deny_because(request.option_list,
                     fmt::format("nobody answered within {}s; node policy: deny", approval::kAnnouncedTimeoutMs / 1000));
  } else {
    const PermissionOption* chosen = nullptr;
    for (const auto& o : request.option_list) {
      if (o.option_id == *answer) {
        chosen = &o;
        break;
      }
    }
    if (chosen != nullptr) {
      d.option_id = chosen->option_id;
      // Any kind starting with "allow" (allow_once, allow_always) counts as allowed, every other
      // kind as rejected.
      d.status = chosen->kind.starts_with("allow") ? PermissionStatus::allowed : PermissionStatus::rejected;
      d.reason = fmt::format("answered in Zolt: {}", chosen->name);
    } else {
      // An option id the agent did not offer is never sent back; the request falls back to the
      // policy denial.
      d = deny_because(request.option_list,
                       fmt::format("Zolt chose '{}', which the agent did not offer; node policy: deny", *answer));
    }
  }
  // Only requests that got as far as the announcement carry the request id; the early denials
  // above return without one.
  d.request_id = std::move(request_id);
  return d;
}

}  // namespace

Decision ClientHandler::decide_scoped(const RequestPermission& request, const session::PermissionScope& scope) {
  const auto& control = scope.control;
  Decision d;
  // A fixed allow or deny policy never asks anyone; only the ask policy reaches the person, and
  // not when the turn is already cancelled.
  if (permission_ == Permission::allow || permission_ == Permission::deny) {
    d = by_policy(request.option_list, permission_ == Permission::allow);
  } else if (control && control->is_cancelled()) {
    // Denied without asking; the cancel check below then rewrites it as cancelled.
    d = by_policy(request.option_list, false);
  } else {
    d = ask_person(*approvals_, request, scope);
  }

  // A cancel overrides every outcome, an answer from the service included.
  if (control && control->is_cancelled()) {
    d.option_id.reset();
    d.status = PermissionStatus::cancelled;
    d.reason = "the turn was cancelled";
  }
  // Runs after the cancel check, so when both apply the checkpoint's error is the reason that is
  // kept and reported.
  if (auto kept = sessions_.checkpoint_tool(request.session_id, control, request.tool_call); !kept.ok()) {
    d.option_id.reset();
    d.status = PermissionStatus::cancelled;
    d.reason = kept.error();
  }
  // Every path reports its decision to the sink when one is installed; the log line below is
  // written either way.
  if (scope.sink && *scope.sink) {
    (*scope.sink)(AcpEvent{AcpEvent::PermissionDecision{d.reason, d.request_id, request.tool_call, request.options,
                                                        d.status}});
  }
  decide_log()->info("acp: permission {} for session {} ({})", status_word(d.status), request.session_id, d.reason);
  return d;
}

}  // namespace reda_vovu_zira::acp::client
