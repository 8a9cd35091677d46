// The operations of Records on conversation contexts and interruptions.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "acp/record/clock.hpp"
#include "acp/record/records.hpp"
#include "log.hpp"

namespace reda_vovu_zira::acp::record {
namespace {

// The one answer for a dossier that is too deep, for eviction that finds no context to drop, and
// for a list that fails validation.
constexpr std::string_view kContextCapacity =
    "acp_session_context_capacity: close an unused conversation or reduce its context";

}  // namespace

Status Records::save_context(std::string_view agent, std::string_view conversation, std::string_view binding,
                             json::Json dossier) {
  // Too deep to write and read back safely: refused like a dossier too large.
  if (!json::within_depth(dossier, context::kMaxDossierDepth)) return fail(std::string(kContextCapacity));
  const std::uint64_t now = now_ms();
  context::Context fresh(std::string(agent), std::string(conversation), std::string(binding), std::move(dossier), now);
  std::vector<std::pair<std::string, std::string>> evicted;
  // Copied under its own short lock, because `change` takes `mu_` and `std::mutex` cannot be
  // locked twice by the same thread; the lambda uses this copy.
  context::retention::Limits limits;
  {
    std::lock_guard lock(mu_);
    limits = retention_;
  }
  DV_TRY(change<bool>(false, [&](State& copy) -> Result<bool> {
    // Emptied first so that the list names only the evictions of this run of the lambda.
    evicted.clear();
    auto& list = copy.contexts;
    if (auto at = context::find(list, agent, conversation)) {
      // A context kept under another binding is never replaced. Under the same binding, the fresh
      // dossier is shared into it and its activity time is moved to `now`.
      if (list[*at]->binding != binding)
        return fail("acp_session_identity_changed: refusing to replace another session binding");
      auto& c = list[*at].edit();
      c.share_dossier(fresh);
      c.touched_ms = now;
    } else {
      list.emplace_back(std::move(fresh));
    }

    // The total covers every context, the new or replaced one included, before any limit is
    // tested.
    std::size_t total = 0;
    for (const auto& c : list) total += context::retention::size(*c);
    if (list.size() > limits.contexts || total > limits.bytes) {
      // Conversations that still have an unended turn are collected and passed to `least_recent`,
      // together with the conversation being saved.
      context::retention::Busy busy;
      for (const auto& e : copy.entries)
        if (!e->ended) busy.emplace(e->agent, e->conversation);
      // Drops one victim per pass and subtracts its size, until both the count and the byte limit
      // hold. For example, a limit of 2 contexts with 3 stored drops exactly one when the bytes
      // fit.
      while (list.size() > limits.contexts || total > limits.bytes) {
        auto victim = context::retention::least_recent(list, agent, conversation, busy);
        // With no victim left, the whole save fails and the copy is discarded, so no earlier
        // eviction of this call is kept or logged.
        if (!victim) return fail(std::string(kContextCapacity));
        evicted.emplace_back(list[*victim]->agent, list[*victim]->conversation);
        total -= context::retention::size(*list[*victim]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*victim));
      }
    }
    if (!context::validate(list)) return fail(std::string(kContextCapacity));
    return true;
  }));
  // Logged once the eviction is on disk, so the line never names a dossier that is still kept.
  if (!evicted.empty()) {
    // Reached only after `change` committed, so every name logged here belongs to an eviction that
    // was written.
    auto logger = log::get("reda_vovu_zira::acp::record::context::retention");
    for (const auto& [a, c] : evicted)
      logger->info(
          "acp: dropped the dossier of '{}' in conversation {} (the least recently active) to keep the store within {} "
          "dossiers and {} bytes",
          a, c, limits.contexts, limits.bytes);
  }
  return {};
}

Result<std::optional<json::Json>> Records::context(std::string_view agent, std::string_view conversation,
                                                   std::string_view binding, bool forget) {
  // Most calls only read: the state is copied only to forget a context.
  bool stale = false;
  // A read under the lock only. A binding mismatch is only noted here, because forgetting or
  // refusing is left to `change`.
  auto read = look<std::optional<json::Json>>([&](const State& now) -> Result<std::optional<json::Json>> {
    auto at = context::find(now.contexts, agent, conversation);
    if (!at) return std::optional<json::Json>{};
    const auto& c = *now.contexts[*at];
    if (c.binding == binding) return std::optional<json::Json>(c.dossier());
    stale = true;
    return std::optional<json::Json>{};
  });
  // A failure, a match or a missing context is answered straight from the read.
  if (!read.ok() || !stale) return read;
  return change<std::optional<json::Json>>(false, [&](State& copy) -> Result<std::optional<json::Json>> {
    // The lock was released between the read and `change`, so the context is looked up again and
    // may now match or be gone.
    auto at = context::find(copy.contexts, agent, conversation);
    if (!at) return std::optional<json::Json>{};
    const auto& c = *copy.contexts[*at];
    if (c.binding == binding) return std::optional<json::Json>(c.dossier());
    if (!forget)
      return fail(
          "acp_session_identity_changed: adapter, account, region or permissions changed; reopen this conversation "
          "to start a new session");
    // With `forget`, the mismatched context is erased and the caller receives no dossier.
    copy.contexts.erase(copy.contexts.begin() + static_cast<std::ptrdiff_t>(*at));
    return std::optional<json::Json>{};
  });
}

Result<bool> Records::remove_context(std::string_view agent, std::string_view conversation) {
  return change<bool>(false, [&](State& copy) -> Result<bool> {
    // Every context of this agent and conversation is erased; when none matched, the copy is
    // unchanged and nothing is written.
    auto removed = std::erase_if(copy.contexts, [&](const Cow<context::Context>& c) {
      return c->agent == agent && c->conversation == conversation;
    });
    return removed > 0;
  });
}

Result<std::size_t> Records::rebind_all(std::string_view agent, std::string_view from, std::string_view to,
                                        std::optional<std::string_view> adapter_version) {
  // Answers 0 without taking the lock or touching the state.
  if (from == to) return std::size_t{0};
  return change<std::size_t>(false, [&](State& copy) -> Result<std::size_t> {
    std::size_t count = 0;
    for (auto& cow : copy.contexts) {
      if (cow->agent != agent || cow->binding != from) continue;
      // Computed from the context as it stands before the edit, then frozen into `c.session` while
      // the binding moves to `to`.
      std::string session = context::session_binding(*cow);
      auto& c = cow.edit();
      c.session = std::move(session);
      c.binding = std::string(to);
      // The adapter version is added only to an object dossier that lacks a string
      // `adapter_version`; an existing string value is kept.
      if (adapter_version && c.dossier().is_object()) {
        auto it = c.dossier().find("adapter_version");
        if (it == c.dossier().end() || !it->is_string()) c.set_dossier_member("adapter_version", *adapter_version);
      }
      ++count;
    }
    return count;
  });
}

Result<std::optional<json::Json>> Records::continuation(std::string_view agent, std::string_view conversation) {
  return look<std::optional<json::Json>>([&](const State& now) -> Result<std::optional<json::Json>> {
    auto at = context::find(now.contexts, agent, conversation);
    if (!at || now.contexts[*at]->interruption() == nullptr) return std::optional<json::Json>{};
    const auto& c = *now.contexts[*at];
    // The interruption is copied, so adding "binding" (only to an object) never changes the stored
    // context.
    json::Json answer = *c.interruption();
    if (answer.is_object()) answer["binding"] = context::session_binding(c);
    return std::optional<json::Json>(std::move(answer));
  });
}

}  // namespace reda_vovu_zira::acp::record
