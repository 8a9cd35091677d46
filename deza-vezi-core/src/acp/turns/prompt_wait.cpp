#include "acp/turns/prompt_wait.hpp"

#include <fmt/format.h>

#include "acp/proto/peer.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace reda_vovu_zira::acp::turns {

namespace {

std::chrono::steady_clock::time_point plus(std::chrono::steady_clock::time_point t,
                                           std::chrono::steady_clock::duration d) {
  if (d >= std::chrono::steady_clock::time_point::max() - t) return std::chrono::steady_clock::time_point::max();
  return t + d;
}

}  // namespace

boost::asio::awaitable<PromptWait> await_prompt(Admission& admission, proto::Response& response,
                                                std::chrono::steady_clock::time_point started,
                                                PromptLimits limits, proto::Peer& peer) {
  const auto& control = *admission.control();
  std::optional<std::string> reason;  // the deadline that ended the wait, if one did
  {
    // The answer, the cancel and the deadlines raced side by side in one
    // select (not the deadlines inside Control::wait), so that an answer ends
    // the wait with one level of branches to wind up.
    auto first = co_await rt::select(response.receive(), control.cancelled(),
                                     control.activity()->expired(started, limits.idle, limits.hard));
    if (first.index() == 0) co_return PromptWait{std::get<0>(std::move(first)), false, control.is_cancelled()};
    // The response is looked at first: one that is already there wins; then
    // the cancel flag, also when a deadline passed at the same moment.
    if (auto ready = response.try_take()) co_return PromptWait{std::move(*ready), false, control.is_cancelled()};
    if (first.index() == 2 && !control.is_cancelled()) reason = std::get<2>(std::move(first));
  }
  if (reason) {
    auto sent = admission.cancel(peer);
    if (!sent.ok()) {
      peer.fail(sent.error());
      co_return PromptWait{std::move(sent).take_error(), true};
    }
  }

  const auto deadline = plus(control.cancelled_at(), limits.cancel_grace);
  auto late = co_await rt::with_deadline(response.receive(), deadline);
  if (!late) late = response.try_take();
  if (late) {
    if (reason) co_return PromptWait{fail("session/prompt {}", *reason)};
    co_return PromptWait{std::move(*late), false, true};
  }
  auto text = fmt::format("session/prompt {}; cancellation not acknowledged, ACP agent stopped",
                          reason ? *reason : std::string("cancel grace timeout"));
  peer.fail(text);
  co_return PromptWait{fail(std::move(text)), true, !reason};
}

}  // namespace reda_vovu_zira::acp::turns
