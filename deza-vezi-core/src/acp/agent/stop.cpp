// The stop of a generation: one stop task per generation, whose result every
// caller waits for on the stop watch; a failed result is re-checked.
#include <boost/asio/this_coro.hpp>

#include "acp/agent/agent.hpp"
#include "acp/proto/peer.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::acp::agent {

namespace asio = boost::asio;

CleanupGuard::~CleanupGuard() {
  if (!watch_) return;
  if (!watch_->borrow().has_value()) watch_->send(StopCell(StopResult("ACP cleanup task stopped before completion")));
}

namespace {

// Looks at the child and the group again after a failed stop. Success only
// when the child has exited and no live member of its group remains.
asio::awaitable<Status> recheck(Agent& agent, const std::string& first) {
  auto guard = co_await agent.child_mu.lock();
  if (auto held = agent.stop_watch.borrow(); held && !held->has_value()) co_return Status{};
  std::optional<std::string> second;
  bool exited = true;
  if (agent.child) {
    auto e = agent.child->has_exited();
    if (!e.ok()) second = "ACP cleanup wait: " + e.error();
    else exited = *e;
  }
  if (!second && agent.process_id) {
    auto live = co_await process::inspect_group(std::chrono::steady_clock::now() + agent.stop_limits.group_wait,
                                                static_cast<pid_t>(*agent.process_id), agent.stop_limits);
    if (!live.ok()) second = live.error();
    else if (*live) second = fmt::format("ACP cleanup group {} still has live processes", *agent.process_id);
  }
  if (!second && !exited) second = "ACP cleanup child has not exited";
  if (second) co_return fail("{}; {}", first, *second);
  // Collect the exit status of a child that ended after the failed stop.
  if (agent.child) (void)agent.child->try_wait();
  agent.stop_watch.send(StopCell(StopResult()));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> Agent::stop(std::shared_ptr<Agent> agent, std::string id) {
  if (!agent->stopping.exchange(true)) {
    agent->peer->close();
    CleanupGuard guard(agent->stop_watch);
    auto ex = co_await asio::this_coro::executor;
    rt::spawn(
        ex,
        [agent, id, guard = std::move(guard)]() mutable -> asio::awaitable<void> {
          auto lock = co_await agent->child_mu.lock();
          Status result;
          if (agent->child) {
            std::optional<pid_t> pgid;
            if (agent->process_id) pgid = static_cast<pid_t>(*agent->process_id);
            result = co_await process::stop_child(pgid, *agent->child, id, agent->stop_limits);
          }
          agent->stop_watch.send(StopCell(result.ok() ? StopResult() : StopResult(result.error())));
        },
        "acp stop");
  }
  auto rx = agent->stop_watch.subscribe();
  StopCell held = rx.borrow_and_update();
  if (!held) {
    if (!co_await rx.changed()) co_return fail("ACP process cleanup task disappeared");
    held = rx.borrow_and_update();
    if (!held) co_return fail("ACP process cleanup missing result");
  }
  if (!held->has_value()) co_return Status{};
  co_return co_await recheck(*agent, **held);
}

}  // namespace reda_vovu_zira::acp::agent
