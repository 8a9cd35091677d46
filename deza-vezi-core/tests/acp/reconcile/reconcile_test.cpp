// The agent tables, stops, the agent sync and the reconciliation and
// supervision passes, with real generations of the SDK test agent: starts,
// keeps and replaces, disabled and removed agents, misconfigured entries,
// failed starts, refused profile changes, crashes with their back-off, a group
// that survives SIGTERM, status rows and racing passes.
#include <signal.h>

#include "acp/agent/agent.hpp"
#include "acp/idle_release.hpp"
#include "acp/reconcile/agents.hpp"
#include "acp/reconcile/stop.hpp"
#include "acp/reconcile/sync.hpp"
#include "acp/reconcile/tables.hpp"
#include "acp/supervision/generation.hpp"
#include "acp/supervision/supervise.hpp"
#include "acp/types.hpp"
#include "host/paths.hpp"
#include "rt/select.hpp"

#include "../acp_test.hpp"

namespace reconcile_test {

using namespace acp_test;
namespace acp = reda_vovu_zira::acp;
namespace rec = reda_vovu_zira::acp::reconcile;
namespace sup = reda_vovu_zira::acp::supervision;
namespace fs = std::filesystem;
using Config = acp::types::AcpAgentConfig;
using reda_vovu_zira::host::Paths;

// Builds an enabled entry that runs the SDK test agent under node in the given directory. The name
// "Agent <id>" is what the log lines the tests search for contain.
Config sdk(const std::string& id, const fs::path& cwd, std::map<std::string, std::string> env = {}) {
  Config c;
  c.id = id;
  c.name = "Agent " + id;
  c.command = "node";
  c.args = {(agents_dir() / "sdk-agent.mjs").string()};
  c.env = std::move(env);
  c.cwd = cwd.string();
  c.enabled = true;
  return c;
}

// Quick stops; the initialize keeps the node's two minutes, since no test
// here waits it out with these limits and a loaded two-core machine took
// more than 20 s to start two agents at once.
void quick_limits() {
  reda_vovu_zira::acp::agent::LaunchLimits l;
  // The initialize limit stays long, while the stop waits are short. This keeps the stop of a
  // group that ignores SIGTERM from holding a pass for long.
  l.handshake.initialize = 120s;
  l.stop.exit_wait = 300ms;
  l.stop.group_wait = 800ms;
  l.stop.poll = 10ms;
  rec::set_launch_limits(l);
}

// (The agents go into a named list before any co_await; no braced list
// is built inside a co_await expression.)
template <typename... C>
asio::awaitable<void> pass(Paths paths, C... agents) {
  std::vector<Config> list{std::move(agents)...};
  // The profile list is empty, so an entry naming any auth profile is treated as unknown, as one
  // of the faults below relies on.
  co_await rec::sync_agents_with_profiles(std::move(list), std::vector<acp::profile::Profile>(), "deza-vezi", paths);
}

// Returns a copy of the errors-table record for the id. The copy outlives the table lock, which is
// released when `table` goes out of scope.
asio::awaitable<std::optional<rec::Failed>> record_of(const std::string& id) {
  rec::LockOrder order;
  auto table = co_await rec::lock_errors(order);
  if (auto it = table->find(id); it != table->end()) co_return it->second.copy();
  co_return std::nullopt;
}

// Returns the shared handle of the running generation for the id, or null if it is not in the
// agents table.
asio::awaitable<rec::AgentPtr> running(const std::string& id) {
  rec::LockOrder order;
  auto table = co_await rec::lock_agents(order);
  if (auto it = table->find(id); it != table->end()) co_return it->second;
  co_return nullptr;
}

// Locks the agents table before the errors table, the order that `LockOrder` requires; the death
// test below aborts on errors before agents.
asio::awaitable<bool> tables_empty() {
  rec::LockOrder order;
  auto a = co_await rec::lock_agents(order);
  auto e = co_await rec::lock_errors(order);
  co_return a->empty() && e->empty();
}

// The state letter in /proc/<pid>/stat sits two characters after the last ')'. Searching from the
// end handles a command name that contains parentheses. For "1234 (node) S 1", ')' is at index 10
// and index 12 holds 'S'. Zombie ('Z') and dead ('X') count as not alive, and text without a ')'
// counts as gone.
bool alive(pid_t pid) {
  auto record = file_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = record.rfind(')');
  return close != std::string::npos && close + 2 < record.size() && record[close + 2] != 'Z' &&
         record[close + 2] != 'X';
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The next search starts one character after each hit, so overlapping hits count. For example,
  // "aa" occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AcpReconcile, LookupRecordsAndIdleRelease) {
  rt::Runtime runtime(small_runtime());
  runtime.block_on([]() -> asio::awaitable<void> {
    // The default idle release is 600 s. It is set back to 600 after the check so that other tests
    // see the default.
    EXPECT_EQ(acp::idle_release_secs(), 600u);
    acp::set_idle_release(0);
    EXPECT_EQ(acp::idle_release_secs(), 0u);
    acp::set_idle_release(600);

    auto none = co_await rec::lookup("nobody");
    CO_ASSERT(!none.ok());
    // When neither table holds the id, `lookup` fails with this text.
    EXPECT_EQ(none.error(), "no such ACP agent running: nobody");

    rec::Identity first_identity;
    first_identity.args.push_back("x");
    first_identity.from_config = true;
    // No generation is passed, so the record holds none. `lookup` then reports the record's
    // message as its error.
    co_await rec::record_down("rd", std::move(first_identity), "first", std::nullopt);
    auto first = co_await record_of("rd");
    CO_ASSERT(first.has_value());
    EXPECT_FALSE(first->generation);
    EXPECT_EQ((co_await rec::lookup("rd")).error(), std::string("first"));
    // A later record replaces it entirely but keeps its generation number.
    {
      rec::LockOrder order;
      auto table = co_await rec::lock_errors(order);
      (*table)["rd"].generation = 41;
      (*table)["rd"].retry = sup::Retry{};
    }
    // The new record clears retry and takes the new identity, but generation 41 survives.
    co_await rec::record_down("rd", rec::Identity(), "second", std::nullopt);
    auto second = co_await record_of("rd");
    EXPECT_EQ(second->generation, 41u);
    EXPECT_FALSE(second->retry);
    EXPECT_FALSE(second->identity.from_config);
    EXPECT_EQ(second->message, "second");

    // The cleanup text wins over the message while a retirement failed.
    rec::Failed f;
    f.message = "m";
    EXPECT_EQ(f.diagnostic(), "m");
    // A retirement that failed its cleanup takes over the diagnostic. It is prefixed
    // acp_agent_cleanup_failed and ends with the wait for the old group.
    f.retiring = rec::Retiring{nullptr, rec::AfterStop::keep(), std::string("ACP cleanup reap timed out")};
    EXPECT_EQ(f.diagnostic(),
              "acp_agent_cleanup_failed: ACP cleanup reap timed out; waiting for the previous process group to retire");

    // Rows of records alone: name = id, byte order of ids.
    rec::Identity b_identity;
    b_identity.args = std::vector<std::string>{"-y", "x"};
    b_identity.directory = "/w";
    b_identity.from_config = true;
    co_await rec::record_down("B", std::move(b_identity), "bad", std::nullopt);
    // The rows are sorted by byte order of ids. "B" (0x42) sorts before "rd" (0x72).
    auto rows = co_await rec::agents();
    CO_ASSERT(rows.size() == 2);
    EXPECT_EQ(rows[0].id, "B");
    EXPECT_EQ(rows[1].id, "rd");
    // A row built from a record alone has no configured name, so the id stands in for it. The
    // runtime fields such as pid, parallelism, permission and profile are empty.
    EXPECT_EQ(rows[0].name, "B");
    EXPECT_EQ(rows[0].error, "bad");
    EXPECT_EQ(rows[0].cwd, "/w");
    EXPECT_FALSE(rows[0].running);
    EXPECT_FALSE(rows[0].pid);
    EXPECT_FALSE(rows[0].parallelism);
    EXPECT_FALSE(rows[0].permission);
    EXPECT_FALSE(rows[0].auth_profile_id);
    EXPECT_EQ(rows[1].generation, 41u);
    // Records alone never count as running agents.
    EXPECT_FALSE(co_await rec::any_running());

    // Shutting down also clears the records, not just the running agents.
    co_await rec::shutdown_all();
    EXPECT_TRUE(co_await tables_empty());
    EXPECT_TRUE((co_await rec::agents()).empty());
  }());
}

TEST(AcpReconcile, LockOrderIsAssertedInDebugBuilds) {
  rec::LockOrder fine;
  // The levels rise from reconcile to agents to errors. Each `enter` must go to a level above
  // every level already held.
  fine.enter(rec::LockOrder::reconcile_lock);
  fine.enter(rec::LockOrder::agents_lock);
  fine.enter(rec::LockOrder::errors_lock);
  EXPECT_TRUE(fine.holds(rec::LockOrder::agents_lock));
  fine.leave(rec::LockOrder::errors_lock);
  fine.leave(rec::LockOrder::agents_lock);
  fine.enter(rec::LockOrder::errors_lock);  // skipping a level is in order
  EXPECT_FALSE(fine.holds(rec::LockOrder::agents_lock));
#ifndef NDEBUG
  // The threadsafe style re-runs the test binary for each death check, which gtest advises when
  // the process may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Entering a lower level after a higher one aborts with a message containing "lock order".
  EXPECT_DEATH(
      {
        rec::LockOrder wrong;
        wrong.enter(rec::LockOrder::errors_lock);
        wrong.enter(rec::LockOrder::agents_lock);
      },
      "lock order");
  // Entering a level that is already held also aborts.
  EXPECT_DEATH(
      {
        rec::LockOrder twice;
        twice.enter(rec::LockOrder::agents_lock);
        twice.enter(rec::LockOrder::agents_lock);
      },
      "lock order");
#endif
}

TEST(AcpReconcile, PassStartsKeepsReplacesAndStops) {
  testkit::TempDir tmp;
  quick_limits();
  LogCapture logs("info");
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](fs::path root, LogCapture& log) -> asio::awaitable<void> {
    Paths paths(root);
    auto a = sdk("a", root);
    auto b = sdk("b", root);
    // Each start draws its own generation from the shared counter, so the two agents differ.
    co_await pass(paths, a, b);
    auto ga = co_await running("a");
    auto gb = co_await running("b");
    CO_ASSERT(ga && gb);
    EXPECT_NE(ga->generation, gb->generation);
    // The start is logged exactly once, with the agent's name and its generation.
    EXPECT_EQ(count(log.text(), "acp: started agent 'Agent a' generation " + std::to_string(ga->generation)), 1u);
    EXPECT_TRUE(co_await rec::any_running());
    auto found = co_await rec::lookup("a");
    CO_ASSERT(found.ok());
    // `lookup` hands out the same object the agents table holds, not a new one.
    EXPECT_EQ(found->get(), ga.get());

    auto rows = co_await rec::agents();
    CO_ASSERT(rows.size() == 2);
    EXPECT_EQ(rows[0].id, "a");
    EXPECT_EQ(rows[0].name, "Agent a");
    EXPECT_TRUE(rows[0].running);
    EXPECT_EQ(rows[0].generation, ga->generation);
    EXPECT_EQ(rows[0].pid, ga->process_id);
    // An entry that sets none of them gets parallelism 1 and permission "deny". agent_info is the
    // test agent's reported name and version.
    EXPECT_EQ(rows[0].parallelism, 1u);
    EXPECT_EQ(rows[0].permission, "deny");
    EXPECT_EQ(rows[0].agent_info, "deza-vezi-test-agent 1.2.3");
    EXPECT_EQ(rows[0].cwd, root.string());
    EXPECT_FALSE(rows[0].error);

    // Unchanged and renamed: kept, nothing logged. Changed: replaced.
    const auto before = sup::GENERATION.load();
    auto renamed = a;
    renamed.name = "Renamed";
    auto changed = b;
    changed.env["X"] = "1";
    // The rename alone leaves "a" running, while the changed environment of "b" makes the pass
    // replace it.
    co_await pass(paths, renamed, changed);
    EXPECT_EQ((co_await running("a")).get(), ga.get());
    auto gb2 = co_await running("b");
    CO_ASSERT(gb2);
    EXPECT_EQ(gb2->generation, before + 1);
    EXPECT_EQ(gb2->recovery.failures.load(), 0u);
    // The replaced process is gone by the time the pass returns.
    EXPECT_FALSE(alive(static_cast<pid_t>(*gb->process_id)));
    EXPECT_FALSE(co_await record_of("b"));

    // Disabled and removed agents are stopped alike and leave no record.
    auto off = renamed;
    off.enabled = false;
    // Only "a" is listed, and it is disabled. "b" is left out, so it counts as removed.
    co_await pass(paths, off);
    EXPECT_TRUE(co_await tables_empty());
    EXPECT_FALSE(alive(static_cast<pid_t>(*ga->process_id)));
    EXPECT_FALSE(alive(static_cast<pid_t>(*gb2->process_id)));
    EXPECT_EQ((co_await rec::lookup("a")).error(), std::string("no such ACP agent running: a"));
    // Enabled again: a fresh start.
    co_await pass(paths, a);
    EXPECT_TRUE(co_await running("a"));
    co_await rec::shutdown_all();
    EXPECT_TRUE(co_await tables_empty());
  }(tmp.path(), logs));
}

TEST(AcpReconcile, MisconfiguredFailedStartAndProfileRefusal) {
  testkit::TempDir tmp;
  quick_limits();
  LogCapture logs("info");
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](fs::path root, LogCapture& log) -> asio::awaitable<void> {
    Paths paths(root);
    auto good = sdk("good", root);
    // A running agent whose configuration turns bad is stopped and recorded.
    auto bad = sdk("m", root);
    co_await pass(paths, good, bad);
    auto old = co_await running("m");
    CO_ASSERT(old);
    // Each fault edits a copy of the entry for "m" and names the exact message its record must
    // carry.
    const std::vector<std::pair<std::function<void(Config&)>, std::string>> faults = {
        {[&](Config& c) { c.cwd = (root / "missing").string(); },
         "working directory " + (root / "missing").string() + " does not exist"},
        {[](Config& c) { c.cwd = std::string("/tmp/no\xff" "dir"); }, "working directory /tmp/no\xEF\xBF\xBD" "dir does not exist"},
        {[](Config& c) { c.permission = "maybe"; }, "unknown permission policy 'maybe' (expected deny | allow | ask)"},
        {[](Config& c) { c.parallelism = 33; }, "parallelism must be between 1 and 32, got 33"},
        {[](Config& c) { c.timeouts.hard_timeout_secs = 0; }, "timeouts.hard_timeout_secs must be between 1 and 86400, got 0"},
        {[](Config& c) { c.auth_profile_id = "ghost"; }, "auth_profile_unknown: no ACP profile 'ghost'"},
    };
    const auto good_gen = (co_await running("good"))->generation;
    for (const auto& fault : faults) {
      const auto& edit = fault.first;
      const auto& text = fault.second;
      auto c = bad;
      edit(c);
      const auto drawn = sup::GENERATION.load();
      // The good agent goes into every pass, which shows that one bad entry leaves its neighbour's
      // generation alone.
      co_await pass(paths, good, c);
      auto record = co_await record_of("m");
      CO_ASSERT(record.has_value());
      EXPECT_EQ(record->message, text);
      EXPECT_TRUE(record->identity.from_config);
      // The record keeps the launch identity from the configuration even though nothing started.
      EXPECT_EQ(record->identity.args, c.args);
      EXPECT_EQ(record->identity.directory, c.cwd);
      EXPECT_FALSE(record->retry);
      EXPECT_FALSE(co_await running("m"));
      EXPECT_EQ(sup::GENERATION.load(), drawn) << "nothing started for " << text;
      EXPECT_EQ((co_await running("good"))->generation, good_gen) << "the other agent is unaffected";
      EXPECT_NE(log.text().find("acp: agent 'Agent m' is misconfigured: " + text), std::string::npos) << text;
    }
    // The first fault already stopped the generation of "m" that was running.
    EXPECT_FALSE(alive(static_cast<pid_t>(*old->process_id)));
    // Corrected: starts in the next pass.
    co_await pass(paths, good, bad);
    EXPECT_TRUE(co_await running("m"));

    // A start that fails: one warning, the tag once, no automatic retry.
    auto dies = sdk("dies", root, {{"ACP_TEST_INIT_EXIT", "1"}});
    co_await pass(paths, good, bad, dies);
    // "dies" is set up so that its start fails. `n` is the generation that its one launch drew.
    const auto n = sup::GENERATION.load();
    auto failed = co_await record_of("dies");
    CO_ASSERT(failed.has_value());
    const std::string tag = "[ACP generation " + std::to_string(n) + "]";
    // The generation tag appears exactly once in the message, even though the message is built
    // from several parts.
    EXPECT_EQ(count(failed->message, tag), 1u) << failed->message;
    EXPECT_TRUE(failed->message.ends_with(
        tag + "; automatic restart stopped; correct the configuration or disable/enable the agent"))
        << failed->message;
    EXPECT_NE(log.text().find("acp: agent 'Agent dies' failed to start: " + failed->message), std::string::npos);
    co_await pass(paths, good, bad, dies);
    // A second pass with the same recipe draws no generation, because the failed start is not
    // retried.
    EXPECT_EQ(sup::GENERATION.load(), n) << "the same launch recipe is not tried again";
    auto dies2 = dies;
    dies2.env["CHANGED"] = "1";
    co_await pass(paths, good, bad, dies2);
    // Changing the environment changes the recipe, so the pass launches again and draws generation
    // n + 1.
    EXPECT_EQ(sup::GENERATION.load(), n + 1) << "a changed launch recipe is tried";

    // A changed auth profile after a failed start is refused and held.
    {
      rec::LockOrder order;
      auto table = co_await rec::lock_errors(order);
      auto& r = (*table)["dies"];
      // The record now says the failed launch used profile "work". The entry, which names no
      // profile, therefore counts as a profile change and is refused with `kProfileBusy`.
      r.identity.spec->auth_profile_id = "work";
      r.identity.spec->profile = acp::profile::ResolvedProfile{acp::profile::Provider::codex, std::nullopt, root};
    }
    co_await pass(paths, good, bad, dies2);
    auto refused = co_await record_of("dies");
    EXPECT_EQ(refused->message, std::string(rec::kProfileBusy));
    EXPECT_EQ((co_await rec::lookup("dies")).error(), std::string(rec::kProfileBusy));
    const auto held = sup::GENERATION.load();
    auto fixed = sdk("dies", root);
    fixed.cwd = (root / "nowhere").string();  // even a bad configuration leaves it alone
    co_await pass(paths, good, bad, fixed);
    EXPECT_EQ((co_await record_of("dies"))->message, std::string(rec::kProfileBusy));
    EXPECT_EQ(sup::GENERATION.load(), held);
    // Disabled: the record goes; enabled again it starts afresh.
    co_await pass(paths, good, bad);
    EXPECT_FALSE(co_await record_of("dies"));
    co_await pass(paths, good, bad, sdk("dies", root));
    EXPECT_TRUE(co_await running("dies"));
    co_await rec::shutdown_all();
    EXPECT_TRUE(co_await tables_empty());
  }(tmp.path(), logs));
}

TEST(AcpReconcile, CrashIsRestartedAfterTheBackoff) {
  testkit::TempDir tmp;
  quick_limits();
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](fs::path root) -> asio::awaitable<void> {
    Paths paths(root);
    // The agent is set to exit once it has been initialized, so a crash follows the successful
    // start.
    auto c = sdk("crash", root, {{"ACP_TEST_EXIT", "initialized"}});
    co_await pass(paths, c);
    auto first = co_await running("crash");
    CO_ASSERT(first);
    // Found dead: the row says so before any pass takes it out.
    CO_ASSERT(co_await eventually([&] { return first->failure().has_value(); }));
    auto rows = co_await rec::agents();
    CO_ASSERT(rows.size() == 1);
    EXPECT_FALSE(rows[0].running);
    // A dead generation still in the agents table already shows as not running, with the exit as
    // its error.
    EXPECT_TRUE(rows[0].error->starts_with("ACP agent process exited: ")) << *rows[0].error;

    // While the reconcile lock is held the supervision pass does nothing.
    {
      rec::LockOrder order;
      // Holding the reconcile lock makes the supervision pass skip its work, so the dead agent
      // stays in the agents table.
      auto held = co_await rec::lock_reconcile(order);
      co_await sup::supervise_agents();
      EXPECT_TRUE(co_await running("crash"));
    }
    // Without the lock, supervision moves the dead generation to a crash record with a retry. That
    // record keeps the generation number and counts failure 1 of 5.
    co_await sup::supervise_agents();
    auto record = co_await record_of("crash");
    CO_ASSERT(record.has_value());
    EXPECT_FALSE(co_await running("crash"));
    CO_ASSERT(record->retry.has_value());
    EXPECT_EQ(record->generation, first->generation);
    const std::string tag = "[ACP generation " + std::to_string(first->generation) + "]";
    EXPECT_EQ(count(record->message, tag), 1u) << record->message;
    EXPECT_TRUE(record->message.ends_with("; restart scheduled after failure 1/5")) << record->message;
    const auto wait = record->retry->due - std::chrono::steady_clock::now();
    // The first back-off is due within 2.5 s of now.
    EXPECT_LE(wait, 2500ms);
    // Not due yet: a pass would not start it, so it is not marked as starting.
    {
      std::vector<Config> marked;
      marked.push_back(c);
      // `mark_starting` leaves out an agent whose retry is not yet due, so its row keeps the crash
      // message. `set_marks({})` clears the marks before the next steps.
      co_await rec::mark_starting(marked, {}, paths);
      EXPECT_FALSE(rec::any_starting());
      auto marked_rows = co_await rec::agents();
      CO_ASSERT(marked_rows.size() == 1);
      EXPECT_EQ(marked_rows[0].error, record->message);
      rec::set_marks({});
    }
    // Not due yet: nothing starts.
    const auto drawn = sup::GENERATION.load();
    co_await sup::supervise_agents();
    EXPECT_EQ(sup::GENERATION.load(), drawn);
    // Once the retry is due, the next supervision pass restarts the agent. It draws generation
    // drawn + 1 and carries over the failure count of 1.
    co_await rt::sleep_until(record->retry->due);
    co_await sup::supervise_agents();
    auto second = co_await running("crash");
    CO_ASSERT(second);
    EXPECT_EQ(second->generation, drawn + 1);
    EXPECT_EQ(second->recovery.failures.load(), 1u) << "the count is carried";
    co_await rec::shutdown_all();
    EXPECT_TRUE(co_await tables_empty());
  }(tmp.path()));
}

TEST(AcpReconcile, StubbornGroupIsEscalatedAndRetired) {
  testkit::TempDir tmp;
  quick_limits();
  LogCapture logs("info");
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](fs::path root, LogCapture& log) -> asio::awaitable<void> {
    Paths paths(root);
    const auto pidfile = root / "grandchild.pid";
    // The agent ignores SIGTERM and starts a grandchild that writes its pid to the pidfile.
    auto c = sdk("tough", root, {{"ACP_TEST_IGNORE_TERM", "1"}, {"ACP_TEST_GRANDCHILD", pidfile.string()}});
    co_await pass(paths, c);
    auto gen = co_await running("tough");
    CO_ASSERT(gen);
    // The test waits until the grandchild has written its pid, so that `stoi` reads a real pid.
    CO_ASSERT(co_await eventually([&] { return !file_text(pidfile).empty(); }));
    const pid_t grandchild = std::stoi(file_text(pidfile));
    EXPECT_TRUE(alive(grandchild));
    // A changed launch recipe: the old group goes before the new one starts.
    auto changed = c;
    changed.env["V"] = "2";
    // The replacement has to stop the old group first. SIGTERM is ignored, so the stop escalates
    // to killing the group once the short waits run out, which takes the grandchild as well.
    co_await pass(paths, changed);
    EXPECT_NE(log.text().find("acp: agent 'tough' group retirement not confirmed — killing it"), std::string::npos);
    EXPECT_FALSE(alive(grandchild));
    EXPECT_FALSE(alive(static_cast<pid_t>(*gen->process_id)));
    auto next = co_await running("tough");
    CO_ASSERT(next);
    EXPECT_GT(next->generation, gen->generation);
    // The replacement started, so no record is left for "tough".
    EXPECT_FALSE(co_await record_of("tough"));
    co_await rec::shutdown_all();
    EXPECT_TRUE(co_await tables_empty());
  }(tmp.path(), logs));
}

TEST(AcpReconcile, StopTransitions) {
  testkit::TempDir tmp;
  quick_limits();
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](fs::path root) -> asio::awaitable<void> {
    Paths paths(root);
    co_await pass(paths, sdk("s1", root), sdk("s2", root));
    auto g1 = co_await running("s1");
    CO_ASSERT(g1);
    // A stated reason: the record keeps it after the retirement.
    EXPECT_TRUE(co_await rec::stop::stop_configured("s1", std::string("held: for a reason")));
    auto kept = co_await record_of("s1");
    CO_ASSERT(kept.has_value());
    EXPECT_EQ(kept->message, "held: for a reason");
    EXPECT_TRUE(kept->identity.from_config);
    EXPECT_FALSE(kept->stopping);
    EXPECT_FALSE(kept->retiring);
    EXPECT_FALSE(kept->retry);
    // Neither table: nothing recorded, true.
    EXPECT_TRUE(co_await rec::stop::stop_configured("nobody", std::string("x")));
    EXPECT_FALSE(co_await record_of("nobody"));
    // Without a reason a plain record goes.
    EXPECT_TRUE(co_await rec::stop::stop_configured("s1", std::nullopt));
    EXPECT_FALSE(co_await record_of("s1"));

    // Two settles of one generation: one stop, one answer; a stale settle
    // leaves a newer generation's record alone.
    auto g2 = co_await running("s2");
    CO_ASSERT(g2);
    // The stopping record carries the generation, the "ACP agent stopping" message and the
    // stopping flag, with an identity not taken from the configuration.
    auto stopping = rec::stop::stopping_record(g2, rec::AfterStop::keep());
    EXPECT_EQ(stopping.message, "ACP agent stopping");
    EXPECT_TRUE(stopping.stopping);
    EXPECT_FALSE(stopping.identity.from_config);
    EXPECT_EQ(stopping.generation, g2->generation);
    {
      rec::LockOrder order;
      auto a = co_await rec::lock_agents(order);
      auto e = co_await rec::lock_errors(order);
      // This moves "s2" by hand from the agents table into a stopping record, which is the state a
      // stop in progress leaves behind.
      a->erase("s2");
      (*e)["s2"] = std::move(stopping);
    }
    auto ex = co_await asio::this_coro::executor;
    auto r1 = std::make_shared<std::atomic<int>>(0);
    (void)rt::spawn(ex, [r1, g2]() -> asio::awaitable<void> { *r1 = (co_await rec::stop::settle_stop("s2", g2)) ? 1 : 2; });
    const bool r2 = co_await rec::stop::settle_stop("s2", g2);
    CO_ASSERT(co_await eventually([&] { return r1->load() != 0; }));
    EXPECT_EQ(r1->load(), 1);
    EXPECT_TRUE(r2);
    auto after = co_await record_of("s2");
    CO_ASSERT(after.has_value());
    EXPECT_FALSE(after->retiring);
    EXPECT_EQ(after->message, "ACP agent stopping");
    {
      rec::LockOrder order;
      auto e = co_await rec::lock_errors(order);
      (*e)["s2"].generation = g2->generation + 1000;
      (*e)["s2"].message = "newer";
    }
    EXPECT_TRUE(co_await rec::stop::settle_stop("s2", g2));
    EXPECT_EQ((co_await record_of("s2"))->message, std::string("newer"));

    // forget of a generation that is no longer registered changes nothing.
    co_await pass(paths, sdk("s3", root));
    auto g3 = co_await running("s3");
    CO_ASSERT(g3);
    // g2 is not the generation registered for "s3", so `forget` changes nothing.
    co_await rec::stop::forget("s3", g2, "late news");
    EXPECT_EQ((co_await running("s3")).get(), g3.get());
    EXPECT_FALSE(co_await record_of("s3"));
    // forget of the registered one: the crash record, the tag once.
    co_await rec::stop::forget("s3", g3, "gone [ACP generation " + std::to_string(g3->generation) + "]");
    auto crash = co_await record_of("s3");
    CO_ASSERT(crash.has_value());
    EXPECT_EQ(crash->message, "gone [ACP generation " + std::to_string(g3->generation) +
                                  "]; restart scheduled after failure 1/5");
    EXPECT_FALSE(crash->retiring) << "settled";
    EXPECT_TRUE(crash->retry);
    co_await rec::shutdown_all();
    EXPECT_TRUE(co_await tables_empty());
  }(tmp.path()));
}

TEST(AcpReconcile, ShutdownAllSettlesRetiringBesideRunningAndRaces) {
  testkit::TempDir tmp;
  quick_limits();
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](fs::path root) -> asio::awaitable<void> {
    Paths paths(root);
    co_await pass(paths, sdk("r", root), sdk("t", root));
    auto gr = co_await running("r");
    auto gt = co_await running("t");
    CO_ASSERT(gr && gt);
    // "r" runs one generation while an older one still retires under its id.
    {
      rec::LockOrder order;
      auto a = co_await rec::lock_agents(order);
      auto e = co_await rec::lock_errors(order);
      a->erase("t");
      (*e)["r"] = rec::stop::stopping_record(gt, rec::AfterStop::keep());
    }
    co_await rec::shutdown_all();
    EXPECT_TRUE(co_await tables_empty());
    EXPECT_FALSE(alive(static_cast<pid_t>(*gr->process_id)));
    EXPECT_FALSE(alive(static_cast<pid_t>(*gt->process_id))) << "the retiring group is settled too";

    // Racing: a pass, supervision passes and shutdown_all all finish.
    co_await pass(paths, sdk("q", root), sdk("r", root));
    auto q = co_await running("q");
    CO_ASSERT(q);
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<int>>(0);
    (void)rt::spawn(ex, [done, root, paths]() -> asio::awaitable<void> {
      co_await pass(paths, sdk("q", root));
      ++*done;
    });
    for (int i = 0; i < 3; ++i)
      (void)rt::spawn(ex, [done]() -> asio::awaitable<void> {
        co_await sup::supervise_agents();
        ++*done;
      });
    co_await rec::shutdown_all();
    CO_ASSERT(co_await eventually([&] { return done->load() == 4; }, 120s));
    // A second shutdown clears anything the racing tasks left behind after the first one.
    co_await rec::shutdown_all();
    EXPECT_TRUE(co_await tables_empty());
    EXPECT_FALSE(alive(static_cast<pid_t>(*q->process_id)));
  }(tmp.path()));
}

// Agents marked for a pass read "starting" until the pass has handled them;
// one whose entry the pass refuses reads the refusal from the start instead.
// Abandoning the starts cuts short a launch that waits for its answer to
// "initialize" (two minutes here) and leaves the pass's other agents, and
// those of later passes, unstarted until starts are allowed again.
TEST(AcpReconcile, AbandonedStartsEndAPassAtOnceAndStartingRowsLastUntilHandled) {
  testkit::TempDir tmp;
  quick_limits();
  {
    reda_vovu_zira::acp::agent::LaunchLimits l;
    // The initialize limit of two minutes means that only abandoning the starts can end the silent
    // launch within the 30 s wait below.
    l.handshake.initialize = 120s;
    l.stop.exit_wait = 300ms;
    l.stop.group_wait = 800ms;
    l.stop.poll = 10ms;
    rec::set_launch_limits(l);
  }
  LogCapture logs("info");
  rt::Runtime runtime(small_runtime());
  runtime.block_on([](fs::path root, LogCapture& log) -> asio::awaitable<void> {
    Paths paths(root);
    const fs::path heard = root / "mute.log";
    std::map<std::string, std::string> silent;
    // With ACP_TEST_SILENT_INIT, the agent never answers initialize. Its log shows when the
    // request has arrived.
    silent["ACP_TEST_SILENT_INIT"] = "1";
    silent["ACP_TEST_LOG"] = heard.string();
    auto mute = sdk("a-mute", root, silent);
    auto next = sdk("b-next", root);
    auto off = sdk("c-off", root);
    off.enabled = false;
    // Refused before any launch: never "starting", its row reads why at once.
    auto broken = sdk("d-broken", root);
    broken.parallelism = 0;
    std::vector<Config> marked;
    marked.push_back(mute);
    marked.push_back(next);
    marked.push_back(off);
    marked.push_back(broken);
    // Only "a-mute" and "b-next" are marked as starting. "c-off" is disabled, and "d-broken" is
    // refused at once with its parallelism error.
    co_await rec::mark_starting(marked, {}, paths);
    std::vector<std::string> both;
    both.push_back("a-mute");
    both.push_back("b-next");
    EXPECT_TRUE(rec::any_starting());
    // Lists the ids of rows that are not running and read `kStarting` as their error.
    auto starting = [](const std::vector<acp::types::AcpAgentStatus>& rows) {
      std::vector<std::string> ids;
      for (const auto& r : rows)
        if (!r.running && r.error == std::string(rec::kStarting)) ids.push_back(r.id);
      return ids;
    };
    // Returns the error on the "d-broken" row, with " (running)" added if it runs, or "(not
    // listed)" if there is no such row.
    auto refused = [](const std::vector<acp::types::AcpAgentStatus>& rows) {
      for (const auto& r : rows)
        if (r.id == "d-broken") return r.error.value_or("(no error)") + (r.running ? " (running)" : "");
      return std::string("(not listed)");
    };
    const std::string misconfigured = "parallelism must be between 1 and 32, got 0";
    EXPECT_EQ(starting(co_await rec::agents()), both);
    EXPECT_EQ(refused(co_await rec::agents()), misconfigured);

    auto ex = co_await asio::this_coro::executor;
    auto task = rt::spawn(ex, [paths, mute, next, off, broken]() -> asio::awaitable<void> {
      co_await pass(paths, mute, next, off, broken);
    });
    // Once "initialize" appears in the agent's log, the launch is waiting for an answer that never
    // comes.
    CO_ASSERT(co_await eventually([&] { return file_text(heard).find("initialize") != std::string::npos; }, 20000ms));
    // "b-next" is still marked as starting while it waits behind "a-mute".
    EXPECT_EQ(starting(co_await rec::agents()), both);
    EXPECT_EQ(refused(co_await rec::agents()), misconfigured);
    EXPECT_FALSE(co_await rec::any_running());

    rec::abandon_starts();
    EXPECT_TRUE(rec::starts_abandoned());
    // The pass has to end within 30 s, well short of the 120 s initialize limit.
    auto ended = co_await rt::with_timeout(task.join(), 30s);
    CO_ASSERT(ended.has_value());
    const std::string text = log.text();
    // The abandoned start is logged once. It is not reported as a failed start, and "b-next" is
    // never launched or logged.
    EXPECT_EQ(count(text, "acp: start of agent 'Agent a-mute' abandoned — the node is stopping"), 1u) << text;
    EXPECT_EQ(text.find("failed to start"), std::string::npos) << text;
    EXPECT_EQ(text.find("Agent b-next"), std::string::npos) << "the rest of the pass stays unstarted\n" << text;
    EXPECT_FALSE(rec::any_starting());
    EXPECT_TRUE(starting(co_await rec::agents()).empty());
    EXPECT_FALSE(co_await running("a-mute"));

    // A later pass starts nothing until starts are allowed again.
    co_await pass(paths, next);
    EXPECT_FALSE(co_await running("b-next"));
    EXPECT_EQ(log.text().find("Agent b-next"), std::string::npos) << log.text();
    rec::resume_starts();
    EXPECT_FALSE(rec::starts_abandoned());
    co_await pass(paths, next);
    EXPECT_TRUE(co_await running("b-next"));
    co_await rec::shutdown_all();
    EXPECT_TRUE(co_await tables_empty());
  }(tmp.path(), logs));
  rec::resume_starts();  // also when the body ended early
  // Sets the shared launch limits back to the values the other tests use.
  quick_limits();
}

}  // namespace reconcile_test
