// Permission decisions and session updates through a real peer: each policy,
// a question answered, unanswered, answered with an option never offered,
// cancelled and refused for capacity; a turn that was retired or whose record
// refuses the tool call; every update kind reaching a recording sink, the
// session table, a durable record and the quota report store; and the
// notifications only the raw agent can send.
#include <thread>

#include "../acp_test.hpp"
#include "../record/fixtures.hpp"
#include "acp/approval/approvals.hpp"
#include "acp/proto/initialize.hpp"
#include "acp/client/handler.hpp"
#include "acp/profile/claude/status.hpp"
#include "acp/record/admission.hpp"
#include "acp/record/recording.hpp"
#include "acp/turns/control.hpp"
#include "acp/turns/turns.hpp"

namespace client_permission_test {

using namespace acp_test;
namespace fs = std::filesystem;
namespace client = reda_vovu_zira::acp::client;
namespace approval = reda_vovu_zira::acp::approval;
namespace session = reda_vovu_zira::acp::session;
namespace turns = reda_vovu_zira::acp::turns;
namespace record = reda_vovu_zira::acp::record;
namespace usage = reda_vovu_zira::acp::usage;
namespace quota = reda_vovu_zira::acp::profile::quota;
using client::AcpEvent;
using client::Permission;
using client::PermissionStatus;

// A turn bound to a session of a handler: its admission, its binding, and the
// events its sink received. `on_event` runs inside the sink.
class BoundTurn {
 public:
  // The table is the one the handler decides through, so admission and waits share it.
  explicit BoundTurn(std::shared_ptr<approval::Approvals> table) : table_(std::move(table)) {}

  // Admits a turn "conv" (throwing when refused), keeps its admission alive and attaches a sink to
  // the session; the binding routes that session's events to this turn. The sink captures this, so
  // the BoundTurn must outlive the binding.
  void bind(session::Sessions& sessions, const std::string& session_id) {
    auto admitted = turns_.admit("conv", table_);
    if (!admitted.ok()) throw std::runtime_error(admitted.error());
    admission_.emplace(std::move(admitted).value());
    control_ = admission_->control();
    // on_event runs before the lock is taken, so it may itself call events() without deadlock.
    auto sink = std::make_shared<const std::function<void(AcpEvent)>>([this](AcpEvent e) {
      if (on_event) on_event(e);
      std::lock_guard lk(mu_);
      events_.push_back(std::move(e));
    });
    binding_.emplace(sessions.attach_turn(session_id, std::move(sink), control_));
  }
  // Ends the turn (cancel flag set, its waiting requests ended).
  void end() { admission_.reset(); }
  // After unbind another turn can be attached to the same session, as the scope test does.
  void unbind() { binding_.reset(); }

  // Returns a copy taken under the lock, since the sink may append from another thread.
  std::vector<AcpEvent> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Keeps only the events whose variant holds T, in arrival order.
  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (auto& e : events())
      if (auto* t = std::get_if<T>(&e.event)) out.push_back(*t);
    return out;
  }
  const std::shared_ptr<turns::Control>& control() const { return control_; }

  // Called on the thread that delivers the event, before the event is stored.
  std::function<void(const AcpEvent&)> on_event;

 private:
  std::shared_ptr<approval::Approvals> table_;
  turns::Turns turns_{std::nullopt};
  std::optional<turns::Admission> admission_;
  std::shared_ptr<turns::Control> control_;
  std::optional<session::Binding> binding_;
  // mutable so that the const events() can lock it.
  mutable std::mutex mu_;
  std::vector<AcpEvent> events_;
};

// Takes its arguments by value because the coroutine outlives the caller's frame; the same
// initialize, session/new, before, prompt sequence as in the handler tests.
asio::awaitable<void> converse_task(asio::any_io_executor ex, fs::path dir,
                                    std::shared_ptr<client::ClientHandler> handler, proc::env::Env env,
                                    std::function<void(client::ClientHandler&)> before) {
  auto child = sdk_agent(ex, env);
  auto peer = connect(child, handler);
  auto init = co_await peer->request("initialize", proto::initialize_params("deza-vezi", "0.0.0"));
  CO_ASSERT(init.ok());
  Json new_params{{"cwd", dir.string()}, {"mcpServers", Json::array()}};
  auto opened = co_await peer->request("session/new", std::move(new_params));
  CO_ASSERT(opened.ok());
  if (before) before(*handler);
  auto prompt = co_await peer->request(
      "session/prompt", Json::parse(R"({"sessionId":"sess-1","prompt":[{"type":"text","text":"go"}]})"));
  CO_ASSERT(prompt.ok());
  peer->close();
  auto status = co_await child.wait_for(10s);
  EXPECT_TRUE(status.ok() && status->has_value());
}

// One prompt of the SDK agent with `calls` (ACP_TEST_CALLS) and `updates`
// (ACP_TEST_SESSION_UPDATES); `before` runs once the session exists. The
// outcomes of the calls by index.
std::map<int, Json> converse(const fs::path& dir, const std::shared_ptr<client::ClientHandler>& handler,
                             const Json& calls, const Json& updates,
                             const std::function<void(client::ClientHandler&)>& before) {
  // Removes the old log, then passes the calls and session updates to the SDK agent as JSON
  // strings. Outcomes are keyed by call index, with errors wrapped as {"error": ...}.
  rt::Runtime runtime(small_runtime());
  const auto log = dir / "agent.log";
  fs::remove(log);
  proc::env::Env env{{"ACP_TEST_LOG", log.string()},
                     {"ACP_TEST_UPDATES", "0"},
                     {"ACP_TEST_CALLS", calls.dump()},
                     {"ACP_TEST_SESSION_UPDATES", updates.dump()}};
  runtime.block_on(converse_task(runtime.executor(), dir, handler, std::move(env), before));
  std::map<int, Json> out;
  for (const auto& l : json_lines(log)) {
    if (l.value("outcome", "") != "call") continue;
    out[l["index"].get<int>()] = l.contains("result") ? l["result"] : Json{{"error", l["error"]}};
  }
  return out;
}

Json option(const char* id, const char* name, const char* kind) {
  return Json{{"optionId", id}, {"name", name}, {"kind", kind}};
}

// Without session_id the params name no session, and the tests still expect the decision to reach
// the turn bound to "sess-1".
Json ask(const char* tool_call_id, Json options, std::optional<std::string> session_id = std::nullopt) {
  Json params{{"toolCall", Json{{"toolCallId", tool_call_id}, {"title", "Edit"}, {"status", "pending"}}},
              {"options", std::move(options)}};
  if (session_id) params["sessionId"] = *session_id;
  return Json::array({"session/request_permission", std::move(params)});
}

// The two response shapes: an option chosen, or cancelled with no option.
Json selected(const char* id) { return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", id}}}}; }
const Json kCancelled = Json{{"outcome", Json{{"outcome", "cancelled"}}}};

std::shared_ptr<client::ClientHandler> handler_for(const fs::path& dir, Permission p,
                                                   std::shared_ptr<approval::Approvals> table,
                                                   std::optional<quota::reports::TurnReports> reports = std::nullopt) {
  return std::make_shared<client::ClientHandler>(dir, std::move(reports), std::move(table), p);
}

// The decision event of one tool call.
std::optional<AcpEvent::PermissionDecision> decision_for(const BoundTurn& turn, const std::string& tool_call_id) {
  for (auto& d : turn.events_of<AcpEvent::PermissionDecision>())
    if (d.tool_call.value("toolCallId", "") == tool_call_id) return d;
  return std::nullopt;
}

// allow prefers allow_once over allow_always (B over A) and deny prefers reject_once over
// reject_always (D over C). With no option of the wanted kind the result is cancelled with the "no
// matching option" reason. A policy decision never has a request id.
TEST(AcpPermissionPolicy, ByPolicyTable) {
  using Options = std::vector<client::PermissionOption>;
  const client::PermissionOption aa{"A", "Always", "allow_always"};
  const client::PermissionOption ao{"B", "Once", "allow_once"};
  const client::PermissionOption ra{"C", "Never", "reject_always"};
  const client::PermissionOption ro{"D", "Not now", "reject_once"};
  const std::string none = "node policy could not be applied: the agent offered no matching option";
  struct Case {
    Options options;
    bool allow;
    std::optional<std::string> id;
    PermissionStatus status;
    std::string reason;
  };
  const Case cases[] = {
      {{aa, ao}, true, "B", PermissionStatus::allowed, "node policy: allow"},
      {{aa, ra}, true, "A", PermissionStatus::allowed, "node policy: allow"},
      {{ra}, false, "C", PermissionStatus::rejected, "node policy: deny"},
      {{ra, ro, aa}, false, "D", PermissionStatus::rejected, "node policy: deny"},
      {{ra}, true, std::nullopt, PermissionStatus::cancelled, none},
      {{aa, ao}, false, std::nullopt, PermissionStatus::cancelled, none},
      {{}, true, std::nullopt, PermissionStatus::cancelled, none},
  };
  for (const auto& c : cases) {
    auto d = client::by_policy(c.options, c.allow);
    EXPECT_EQ(d.option_id, c.id);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_FALSE(d.request_id);
  }
}

TEST(AcpPermissionPolicy, AllowAndDenyDecideAtOnce) {
  testkit::TempDir tmp;
  LogCapture logs("info");
  const Json calls = Json::array({ask("t0", Json::array({option("A", "Always", "allow_always"),
                                                         option("B", "Once", "allow_once")})),
                                  ask("t1", Json::array({option("C", "Never", "reject_always")}))});
  // Each policy gets its own table, handler and turn, so waits and events do not carry over.
  for (Permission policy : {Permission::allow, Permission::deny}) {
    auto table = approval::Approvals::create();
    auto handler = handler_for(tmp.path(), policy, table);
    BoundTurn turn(table);
    auto got = converse(tmp.path(), handler, calls, Json::array(),
                        [&](client::ClientHandler& h) { turn.bind(h.sessions(), "sess-1"); });
    ASSERT_EQ(got.size(), 2u);
    if (policy == Permission::allow) {
      // Under allow, t0 takes the once option and t1, offering only reject, is cancelled; deny
      // mirrors this.
      EXPECT_EQ(got[0], selected("B"));
      EXPECT_EQ(got[1], kCancelled);
    } else {
      EXPECT_EQ(got[0], kCancelled);
      EXPECT_EQ(got[1], selected("C"));
    }
    auto d0 = decision_for(turn, "t0");
    ASSERT_TRUE(d0);
    // A policy decision registers no wait: no request id, no PermissionRequest event and no waiter
    // left.
    EXPECT_FALSE(d0->request_id);
    EXPECT_EQ(d0->options.size(), 2u);
    // Under deny, t0 offers only allow options, so it ends cancelled.
    EXPECT_EQ(d0->status, policy == Permission::allow ? PermissionStatus::allowed : PermissionStatus::cancelled);
    EXPECT_TRUE(turn.events_of<AcpEvent::PermissionRequest>().empty());
    EXPECT_EQ(table->waiting(), 0u);
  }
  // One log line per decision gives status, session and reason.
  const std::string text = logs.text();
  EXPECT_NE(text.find("acp: permission allowed for session sess-1 (node policy: allow)"), std::string::npos);
  EXPECT_NE(text.find("acp: permission rejected for session sess-1 (node policy: deny)"), std::string::npos);
  EXPECT_NE(text.find("acp: permission cancelled for session sess-1 (node policy could not be applied: the agent "
                      "offered no matching option)"),
            std::string::npos);
}

TEST(AcpPermissionAsk, AnsweredInTheService) {
  testkit::TempDir tmp;
  // The process-wide table, which the service's answers reach.
  auto table = approval::shared();
  auto handler = handler_for(tmp.path(), Permission::ask, table);
  BoundTurn turn(table);
  std::mutex mu;
  std::vector<std::thread> answerers;
  std::atomic<std::uint64_t> human_waits{0};
  // On each PermissionRequest, records the turn's human_waits while it waits, checks the 300000 ms
  // default timeout and answers from a separate thread after 20ms. The mutex guards the thread
  // list, since events may come on more than one thread.
  turn.on_event = [&](const AcpEvent& e) {
    auto* r = std::get_if<AcpEvent::PermissionRequest>(&e.event);
    if (r == nullptr) return;
    human_waits = std::max<std::uint64_t>(human_waits, turn.control()->activity()->snapshot().human_waits);
    EXPECT_EQ(r->timeout_ms, 300000u);
    // "good" gets the offered "X"; "stray" gets an option id the agent never offered.
    const std::string answer = r->tool_call["toolCallId"] == "good" ? "X" : "not-offered";
    std::lock_guard lk(mu);
    answerers.emplace_back([id = r->request_id, answer] {
      std::this_thread::sleep_for(20ms);
      reda_vovu_zira::acp::resolve_permission(id, answer);
    });
  };
  const Json options = Json::array({option("N", "No", "reject_once"), option("X", "Always yes", "allow_always")});
  auto got = converse(tmp.path(), handler, Json::array({ask("good", options), ask("stray", options)}), Json::array(),
                      [&](client::ClientHandler& h) { turn.bind(h.sessions(), "sess-1"); });
  // Joined before asserting, so every answer has been given and no thread outlives the captured
  // locals.
  for (auto& t : answerers) t.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], selected("X"));
  // The unoffered answer falls back to the deny policy, which picks "N".
  EXPECT_EQ(got[1], selected("N"));
  auto good = decision_for(turn, "good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, PermissionStatus::allowed);
  // The reason carries the chosen option's name, not its id.
  EXPECT_EQ(good->reason, "answered in Zolt: Always yes");
  ASSERT_TRUE(good->request_id);
  EXPECT_TRUE(good->request_id->starts_with("perm-"));
  auto stray = decision_for(turn, "stray");
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->status, PermissionStatus::rejected);
  EXPECT_EQ(stray->reason, "Zolt chose 'not-offered', which the agent did not offer; node policy: deny");
  EXPECT_EQ(turn.events_of<AcpEvent::PermissionRequest>().size(), 2u);
  // The wait raised human_waits while it lasted and lowered it back to zero afterwards.
  EXPECT_GE(human_waits.load(), 1u);
  EXPECT_EQ(turn.control()->activity()->snapshot().human_waits, 0u);
  EXPECT_EQ(table->waiting(), 0u);
}

TEST(AcpPermissionAsk, FallbacksUnansweredUnheardAndFull) {
  testkit::TempDir tmp;
  LogCapture logs("warn");
  const Json options = Json::array({option("Y", "Yes", "allow_once"), option("N", "No", "reject_once")});
  {
    // Nobody answers within the (shortened) wait; a session nobody listens to.
    auto table = approval::Approvals::create(approval::Limits{32, 150ms});
    auto handler = handler_for(tmp.path(), Permission::ask, table);
    BoundTurn turn(table);
    auto got = converse(tmp.path(), handler,
                        Json::array({ask("late", options), ask("loose", options, "no-such-session")}), Json::array(),
                        [&](client::ClientHandler& h) { turn.bind(h.sessions(), "sess-1"); });
    ASSERT_EQ(got.size(), 2u);
    // Both fall back to the deny policy and pick "N".
    EXPECT_EQ(got[0], selected("N"));
    EXPECT_EQ(got[1], selected("N"));
    auto late = decision_for(turn, "late");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->reason, "nobody answered within 300s; node policy: deny");
    // The timed-out request was registered, so it has a request id.
    EXPECT_TRUE(late->request_id);
    EXPECT_EQ(table->waiting(), 0u);
  }
  {
    // 32 requests already wait: the next is decided at once.
    auto table = approval::Approvals::create(approval::Limits{32, 30s});
    std::vector<approval::Waiter> held;
    // Fills all 32 places; held keeps the waiters registered until the block ends.
    for (int i = 0; i < 32; ++i) held.push_back(*table->register_for("held-" + std::to_string(i), nullptr));
    auto handler = handler_for(tmp.path(), Permission::ask, table);
    BoundTurn turn(table);
    const auto started = std::chrono::steady_clock::now();
    auto got = converse(tmp.path(), handler, Json::array({ask("full", options)}), Json::array(),
                        [&](client::ClientHandler& h) { turn.bind(h.sessions(), "sess-1"); });
    // Finishing in under 20s shows the request never sat out the 30s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], selected("N"));
    auto full = decision_for(turn, "full");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->reason, "too many permission requests are already waiting; node policy: deny");
    // Refused for capacity before registering: no request id and no PermissionRequest event.
    EXPECT_FALSE(full->request_id);
    EXPECT_TRUE(turn.events_of<AcpEvent::PermissionRequest>().empty());
  }
  const std::string text = logs.text();
  EXPECT_NE(text.find("acp: 32 permission requests already waiting"), std::string::npos);
}

TEST(AcpPermissionAsk, CancelWhileWaitingAnswersAtOnce) {
  testkit::TempDir tmp;
  // A wait this test could never sit out.
  auto table = approval::Approvals::create(approval::Limits{32, 300s});
  auto handler = handler_for(tmp.path(), Permission::ask, table);
  BoundTurn turn(table);
  std::thread canceller;
  // On the request, a thread ends the turn after 50ms; it is joined after the conversation, before
  // turn goes out of scope.
  turn.on_event = [&](const AcpEvent& e) {
    if (!std::holds_alternative<AcpEvent::PermissionRequest>(e.event)) return;
    canceller = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      turn.end();
    });
  };
  const Json options = Json::array({option("Y", "Yes", "allow_once"), option("N", "No", "reject_once")});
  const auto started = std::chrono::steady_clock::now();
  auto got = converse(tmp.path(), handler, Json::array({ask("c", options)}), Json::array(),
                      [&](client::ClientHandler& h) { turn.bind(h.sessions(), "sess-1"); });
  if (canceller.joinable()) canceller.join();
  // Returning quickly shows that the cancel, not the timeout, answered.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kCancelled);
  auto d = decision_for(turn, "c");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, PermissionStatus::cancelled);
  EXPECT_EQ(d->reason, "the turn was cancelled");
  EXPECT_TRUE(d->request_id);
  EXPECT_EQ(table->waiting(), 0u);
}

// A turn admitted into `records` and running while the handle is held.
record::Recording running_turn(record::Records& records) {
  record::admission::Request r;
  r.agent = "a";
  r.conversation = "c";
  r.turn = "t1";
  r.prompt = "p";
  auto admitted = records.admit(r);
  if (!admitted.ok()) throw std::runtime_error(admitted.error());
  return std::move(std::get<record::Recording>(*admitted));
}

TEST(AcpPermissionScope, RetiredTurnsAndRefusingRecords) {
  testkit::TempDir tmp;
  auto table = approval::Approvals::create();
  // Built directly with the allow policy, so any refusal below comes from the scope or the record,
  // not the policy.
  client::ClientHandler handler(tmp.path(), std::nullopt, table, Permission::allow);
  auto ident = usage::SessionUsage::create("s", std::nullopt);
  ASSERT_TRUE(ident.ok());
  handler.sessions().open("s", {}, {}, *ident);
  client::RequestPermission req;
  req.session_id = "s";
  req.tool_call = Json{{"toolCallId", "t"}};
  req.options = Json::array({option("Y", "Yes", "allow_once")});
  // Both the raw options JSON and the parsed option list are filled in, as the handler's request
  // carries both.
  req.option_list = {{"Y", "Yes", "allow_once"}};

  // The scope was taken for turn A; turn B has been attached since.
  BoundTurn a(table);
  BoundTurn b(table);
  a.bind(handler.sessions(), "s");
  // The scope is taken while a is attached; after a is unbound and b bound, deciding through it is
  // refused as retired, and the event still goes to a's sink.
  auto scope = handler.sessions().permission_scope("s");
  a.unbind();
  b.bind(handler.sessions(), "s");
  auto d = handler.decide_scoped(req, scope);
  EXPECT_FALSE(d.option_id);
  EXPECT_EQ(d.status, PermissionStatus::cancelled);
  EXPECT_EQ(d.reason, "ACP permission belongs to a retired turn");
  auto seen = decision_for(a, "t");
  ASSERT_TRUE(seen);  // the event goes to the scope's own sink
  EXPECT_EQ(seen->status, PermissionStatus::cancelled);

  // B's record refuses the tool call: its turn has ended.
  auto records = record_test::open_records(tmp / "acp-turns");
  auto recording = running_turn(*records);
  ASSERT_TRUE(handler.sessions().retain_turn("s", records, recording.result_id()).ok());
  // While the record runs, the allow policy picks an option.
  EXPECT_TRUE(handler.decide_scoped(req, handler.sessions().permission_scope("s")).option_id);
  recording.finish(record::Completed{"s", "end_turn", std::nullopt});
  // After the turn has finished, checkpoint_tool refuses the tool call; decide_scoped must report
  // that same error, and the empty option becomes a cancelled response.
  auto refused_by = handler.sessions().checkpoint_tool("s", nullptr, req.tool_call);
  ASSERT_FALSE(refused_by.ok());
  auto refused = handler.decide_scoped(req, handler.sessions().permission_scope("s"));
  EXPECT_FALSE(refused.option_id);
  EXPECT_EQ(refused.reason, refused_by.error());
  EXPECT_EQ(client::permission_response(refused.option_id), kCancelled);
}

TEST(AcpSessionUpdates, EveryKindReachesSinkTableRecordAndQuotaStore) {
  testkit::TempDir tmp;
  const fs::path profile = tmp / "profile";
  fs::create_directory(profile);
  auto table = approval::Approvals::create();
  // Quota reports go to the profile directory, with windows derived by the claude turn_window
  // function.
  auto handler = handler_for(tmp.path(), Permission::deny, table,
                             quota::reports::TurnReports::of(profile, &reda_vovu_zira::acp::profile::claude::turn_window));
  auto records = record_test::open_records(tmp / "acp-turns");
  auto recording = running_turn(*records);
  BoundTurn turn(table);
  // The reset time lies one hour ahead in seconds, so the stored limit is still current when read
  // at now_ms.
  const auto resets = record::now_ms() / 1000 + 3600;
  const Json updates = Json::array({
      Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}, {"title", "Read"}, {"status", "pending"}},
      Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"status", "completed"}},
      Json{{"sessionUpdate", "usage_update"}, {"used", 10}, {"size", 100}},
      Json{{"sessionUpdate", "usage_update"},
           {"used", 20},
           {"size", 100},
           {"_meta",
            {{"_claude/rateLimit",
              {{"rateLimitType", "five_hour"}, {"status", "allowed"}, {"utilization", 0.25}, {"resetsAt", resets}}}}}},
      Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}},
      Json{{"sessionUpdate", "config_option_update"}, {"configOptions", Json::array({Json{{"id", "model"}}})}},
  });
  std::uint64_t version_before = 0;
  // Opens "sess-1" with a usage account, binds the turn, ties it to the running record and notes
  // the activity version before any update arrives.
  auto got = converse(tmp.path(), handler, Json::array(), updates, [&](client::ClientHandler& h) {
    auto ident = usage::SessionUsage::create("sess-1", std::nullopt);
    h.sessions().open("sess-1", {}, {}, *ident);
    turn.bind(h.sessions(), "sess-1");
    // An ASSERT inside the lambda returns only from the lambda, not from the test.
    ASSERT_TRUE(h.sessions().retain_turn("sess-1", records, recording.result_id()).ok());
    version_before = turn.control()->activity()->version();
  });
  // Each update reaches the sink unchanged and in order.
  auto seen = turn.events_of<AcpEvent::Update>();
  ASSERT_EQ(seen.size(), updates.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].update, updates[i]);
  // The activity version rises at least once for every update.
  EXPECT_GE(turn.control()->activity()->version(), version_before + updates.size());

  auto& sessions = handler->sessions();
  // Mode and config-option updates are stored in the session table's config.
  EXPECT_EQ((*sessions.config("sess-1").modes)["currentModeId"], "plan");
  EXPECT_EQ(sessions.config("sess-1").config_options, Json::array({Json{{"id", "model"}}}));
  auto account = sessions.usage("sess-1");
  ASSERT_TRUE(account && account->usage_report);
  // The later usage_update (used 20) replaced the earlier one.
  EXPECT_EQ(account->usage_report->update["used"], 20);
  // The record's first entry holds tool call c1 and the same session usage as the table.
  const auto entry = *records->state().entries.at(0);
  EXPECT_NE(entry.tools->to_json().dump().find("\"c1\""), std::string::npos);
  ASSERT_TRUE(entry.session);
  EXPECT_EQ(*entry.session, *account);
  // The rate limit under "_meta" reached the quota store as one "five_hour" limit.
  auto stored = quota::reports::stored(profile, record::now_ms());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->limits.size(), 1u);
  EXPECT_EQ(stored->limits[0].id, "five_hour");
}

// Waits until the raw agent has logged three lines, the replies to the three requests, before
// closing.
asio::awaitable<void> raw_task(asio::any_io_executor ex, Json script, fs::path log,
                               std::shared_ptr<client::ClientHandler> handler) {
  auto child = raw_agent(ex, script, log.string());
  auto peer = connect(child, handler);
  auto three_replies = [log] { return file_lines(log).size() >= 3; };
  CO_ASSERT(co_await eventually(three_replies));
  peer->close();
  (void)co_await child.wait_for(10s);
}

TEST(AcpSessionUpdates, RawNotificationsTheSdkWouldNotSend) {
  testkit::TempDir tmp;
  auto table = approval::Approvals::create();
  auto handler = handler_for(tmp.path(), Permission::deny, table);
  BoundTurn turn(table);
  // The session is opened and bound directly, since the raw agent never sends "session/new".
  handler->sessions().open("s1", {}, {}, std::nullopt);
  turn.bind(handler->sessions(), "s1");
  const auto version_before = turn.control()->activity()->version();
  LogCapture logs("debug");
  // Wraps params in a session/update notification that the raw agent sends as written.
  auto note = [](Json params) { return Json{{"json", Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", params}}}}; };
  // Three updates lack a string id or an object payload, one has an unknown kind, one notification
  // is a vendor method, and three requests carry bad params.
  const Json script = Json::array({
      note(Json{{"sessionId", "s1"}, {"update", "text"}}),
      note(Json{{"sessionId", 5}, {"update", Json{{"sessionUpdate", "plan"}, {"entries", Json::array()}}}}),
      note(Json{{"sessionId", "s1"}}),
      note(Json{{"sessionId", "s1"}, {"update", Json{{"sessionUpdate", "mystery_update"}, {"x", 1}}}}),
      Json{{"json", Json{{"jsonrpc", "2.0"}, {"method", "_vendor/ping"}, {"params", Json::object()}}}},
      Json{{"json", Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "fs/read_text_file"}, {"params", Json{{"sessionId", "s1"}}}}}},
      Json{{"json", Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "fs/write_text_file"},
                         {"params", Json{{"sessionId", "s1"}, {"path", "/x"}, {"content", 7}}}}}},
      Json{{"json", Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "session/request_permission"},
                         {"params", Json{{"sessionId", "s1"}, {"toolCall", Json{{"toolCallId", "t"}}},
                                         {"options", Json::array({option("o", "O", "maybe")})}}}}}},
      Json{{"read", 3}},
  });
  const auto log = tmp / "raw.log";
  rt::Runtime runtime(small_runtime());
  runtime.block_on(raw_task(runtime.executor(), script, log, handler));

  // Only the unknown kind passed: recorded and emitted, no activity renewed.
  auto seen = turn.events_of<AcpEvent::Update>();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].update["sessionUpdate"], "mystery_update");
  // The unknown kind is passed on to the sink, but it does not renew activity.
  EXPECT_EQ(turn.control()->activity()->version(), version_before);
  const std::string text = logs.text();
  std::size_t dropped = 0;
  // Counts every occurrence of the drop message, one per malformed update.
  for (auto at = text.find("acp: session/update without a session id or update payload"); at != std::string::npos;
       at = text.find("acp: session/update without", at + 1))
    ++dropped;
  EXPECT_EQ(dropped, 3u);
  EXPECT_NE(text.find("acp: unhandled agent notification '_vendor/ping'"), std::string::npos);

  std::map<int, Json> replies;
  // Replies are keyed by request id.
  for (const auto& l : json_lines(log)) replies[l["id"].get<int>()] = l;
  ASSERT_EQ(replies.size(), 3u);
  // A read with no path is answered -32602 with the parser's reason.
  EXPECT_EQ(replies[1]["error"], Json::parse(R"({"code":-32602,"message":"Invalid params","data":{"reason":"missing field `path`"}})"));
  // Non-string content is rejected by type.
  EXPECT_EQ(replies[2]["error"]["data"]["reason"], "invalid type: integer `7`, expected a string");
  // An option kind outside the four known ones fails the whole request.
  EXPECT_EQ(replies[3]["error"]["data"]["reason"],
            "unknown variant `maybe`, expected one of `allow_once`, `allow_always`, `reject_once`, `reject_always`");
}

}  // namespace client_permission_test
