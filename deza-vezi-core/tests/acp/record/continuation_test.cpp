/*
 * Tests how a started turn that ends uncertain is kept as an interruption on its conversation's
 * context, and how a later turn may claim and continue it. The Interrupted fixture builds a State
 * with one context and one such turn, then calls retain_interruption. The tests check the shape
 * rules of a parent identity and the order in which claim_continuation reports its errors. They
 * also cover inherited_tools, and what finish_continuation does with the interruption for each
 * kind of outcome. The continue_with helper claims first, appends the entry, then calls
 * finish_continuation with the entry's result id.
 */
#include <gtest/gtest.h>

#include "acp/record/context.hpp"
#include "fixtures.hpp"

namespace continuation_test {

namespace {

using namespace record_test;
namespace context = record::context;

// A failure reason with this prefix and its colon marks a turn as interrupted; the bare word
// without the colon does not, as the last check of RetentionConditions shows.
const std::string kUncertain = "acp_turn_uncertain: execution owner stopped before recording its outcome";

// generation is taken as Json so the tests can pass a string, a fraction or a negative number and
// see valid_parent refuse it.
Json parent(const std::string& turn, const std::string& result, Json generation, const std::string& binding) {
  return Json{{"turn_id", turn}, {"result_id", result}, {"generation", std::move(generation)}, {"binding", binding}};
}

// Accepted: a turn id of 1 to 256 characters, a result id of exactly 32 hex digits in either case,
// a positive integer generation (1.0 is refused), a 64-character binding, and no fifth member. The
// cases just past each bound are refused, as are a missing member, an array and null.
TEST(Continuation, ValidParent) {
  const std::string r = std::string(32, 'a');
  EXPECT_TRUE(context::valid_parent(parent("t", r, 1, hex64())));
  EXPECT_TRUE(context::valid_parent(parent(std::string(256, 't'), std::string(32, 'F'), 7, hex64('E'))));
  Json fifth = parent("t", r, 1, hex64());
  fifth["extra"] = 1;
  Json missing = parent("t", r, 1, hex64());
  missing.erase("binding");
  // Each failure prints the offending value, since several cases differ by one character.
  for (const Json& bad : {fifth, missing, parent("t", r, 0, hex64()), parent("t", r, 1.5, hex64()),
                          parent("t", r, -1, hex64()), parent("t", r, "1", hex64()), parent("t", r, 1.0, hex64()),
                          parent("t", std::string(31, 'a'), 1, hex64()), parent("t", r, 1, std::string(63, 'a')),
                          parent("", r, 1, hex64()), parent(std::string(257, 't'), r, 1, hex64()),
                          parent("t", std::string(31, 'a') + "g", 1, hex64()), Json::array(), Json(nullptr)})
    EXPECT_FALSE(context::valid_parent(bad)) << bad.dump();
}

// A conversation whose started turn was interrupted: the context holds its interruption.
struct Interrupted {
  record::State state;
  // Copied from the context so the turn belongs to the conversation's current session; a turn with
  // another binding keeps nothing.
  std::string binding;  // the conversation's session binding
  std::string result_id;

  // Builds one context, one started turn that ends uncertain, and the interruption retained from
  // it.
  Interrupted() {
    state.contexts.emplace_back(context::Context("agent", "conv", hex64(), Json{{"id", "s1"}}, 1));
    binding = context::session_binding(*state.contexts[0]);
    auto e = entry("agent", "conv", "t1");
    e.prompt = std::make_shared<const std::string>("first prompt");
    // Only a started turn is retained unless it holds the claim (see RetentionConditions).
    e.started = 5;
    e.session_binding = binding;
    // One recorded call, so the retained tool checkpoint has something to hand on to a
    // continuation.
    e.tools.edit().calls["x/1"] = Json{{"toolCallId", "1"}};
    e.finish(record::Failed{kUncertain});
    result_id = e.result_id;
    state.entries.emplace_back(std::move(e));
    // Runs after the entry is in state.entries, since it is given only the result id.
    context::retain_interruption(state, result_id);
  }

  // The parent identity that names t1, generation 1 (the generation entry() gives) and the session
  // binding; ClaimRules and continue_with use it as the Resume input.
  Json resume() const { return parent("t1", result_id, 1, binding); }
  const context::Context& ctx() const { return *state.contexts[0]; }
};

// The retained record holds the first prompt, the turn, result id, generation and tool checkpoint,
// and no binding.
TEST(Continuation, RetainedInterruptionRecord) {
  Interrupted f;
  const Json* held = f.ctx().interruption();
  ASSERT_NE(held, nullptr);
  Json expected = Json::object();
  expected["original_prompt"] = "first prompt";
  expected["turn_id"] = "t1";
  expected["result_id"] = f.result_id;
  expected["generation"] = 1;
  expected["tool_checkpoint"] = Json{{"observed", true}, {"truncated", false}, {"calls", {{"x/1", {{"toolCallId", "1"}}}}}};
  EXPECT_EQ(held->dump(), expected.dump());

  // The record answers it with the session binding, and keeps it as it was.
  auto records = record::Records::in_memory();
  // Installing into an in-memory record gives the same state that continuation() is then asked
  // about.
  ASSERT_TRUE(records->install(f.state).ok());
  auto answer = records->continuation("agent", "conv");
  ASSERT_TRUE(answer.ok());
  Json with_binding = expected;
  with_binding["binding"] = f.binding;
  // The answer is the stored record with the binding added.
  EXPECT_EQ((*answer)->dump(), with_binding.dump());
  // Adding the binding to the answer leaves the stored interruption without one.
  EXPECT_FALSE(records->state().contexts[0]->interruption()->contains("binding"));
  // An unknown conversation is not an error: the call succeeds with no value.
  EXPECT_FALSE(records->continuation("agent", "other")->has_value());
}

// Checked in order: no parent while interrupted asks for Resume; a malformed parent is invalid; a
// binding or turn id that differs is a mismatch. None of these failures sets continuation_turn.
TEST(Continuation, ClaimRules) {
  Interrupted f;
  auto claim = [&](context::Contexts& list, std::string_view turn, const Json* p) {
    return context::claim_continuation(list, {"agent", "conv", turn, p});
  };
  // Claims act on a separate list that the claim calls are free to change.
  auto list = f.state.contexts;
  EXPECT_EQ(claim(list, "t2", nullptr).error(),
            "acp_resume_required: this conversation was interrupted; use Resume to continue from its retained context");
  Json bad = parent("t1", f.result_id, 0, f.binding);
  EXPECT_EQ(claim(list, "t2", &bad).error(), "acp_continuation_invalid: expected a bounded parent identity");
  std::string upper = f.binding;
  // Upper-casing the binding keeps it valid for valid_parent but no longer equal to the stored
  // binding, so the comparison is case-sensitive.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Json shouted = parent("t1", f.result_id, 1, upper);
  EXPECT_EQ(claim(list, "t2", &shouted).error(),
            "acp_continuation_mismatch: continuation does not name this interrupted session");
  Json other_turn = parent("t0", f.result_id, 1, f.binding);
  EXPECT_EQ(claim(list, "t2", &other_turn).error(),
            "acp_continuation_mismatch: continuation does not name this interrupted session");
  EXPECT_FALSE(list[0]->continuation_turn);

  Json resume = f.resume();
  // A matching parent claims the interruption for turn t2.
  ASSERT_TRUE(claim(list, "t2", &resume).ok());
  EXPECT_EQ(list[0]->continuation_turn, "t2");
  // Claiming again from the owning turn succeeds, so a retried admission is not refused.
  EXPECT_TRUE(claim(list, "t2", &resume).ok());  // the claiming turn again
  EXPECT_EQ(claim(list, "t3", &resume).error(),
            "acp_continuation_in_progress: a continuation already owns this interruption");

  // Without a context, or without an interruption.
  context::Contexts empty;
  EXPECT_TRUE(claim(empty, "t", nullptr).ok());
  EXPECT_EQ(claim(empty, "t", &resume).error(), "acp_session_context_lost: continuation has no retained session");
  context::Contexts quiet;
  // A context without an interruption: same split, and the continuation is stale.
  quiet.emplace_back(context::Context("agent", "conv", hex64(), Json::object(), 1));
  EXPECT_TRUE(claim(quiet, "t", nullptr).ok());
  EXPECT_EQ(claim(quiet, "t", &resume).error(), "acp_continuation_stale: interrupted result is no longer current");
}

// Without a parent a turn starts from a fresh checkpoint; with one it inherits the interrupted
// turn's calls.
TEST(Continuation, InheritedTools) {
  Interrupted f;
  Json resume = f.resume();
  auto fresh = context::inherited_tools(f.state.contexts, {"agent", "conv", "t2", nullptr});
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, record::tools::Checkpoint::started());
  auto inherited = context::inherited_tools(f.state.contexts, {"agent", "conv", "t2", &resume});
  ASSERT_TRUE(inherited.ok());
  EXPECT_EQ(inherited->calls.size(), 1u);

  // Corrupting the copied list's interruption tests the two checkpoint errors.
  context::Contexts broken = f.state.contexts;
  broken[0].edit().set_interruption(Json{{"tool_checkpoint", "nope"}});
  EXPECT_EQ(context::inherited_tools(broken, {"agent", "conv", "t2", &resume}).error(),
            "acp_continuation_invalid: malformed tool checkpoint");
  // An interruption without a checkpoint gives the same error as having no context at all.
  broken[0].edit().set_interruption(Json{{"turn_id", "t1"}});
  EXPECT_EQ(context::inherited_tools(broken, {"agent", "conv", "t2", &resume}).error(),
            "acp_continuation_invalid: missing tool checkpoint");
  context::Contexts none;
  EXPECT_EQ(context::inherited_tools(none, {"agent", "conv", "t2", &resume}).error(),
            "acp_continuation_invalid: missing tool checkpoint");
}

// Admits a continuation of the interruption on the state and ends it with `outcome`.
std::string continue_with(Interrupted& f, const std::string& turn, record::Outcome outcome, bool started = true) {
  Json resume = f.resume();
  // The claim must succeed first; finish_continuation releases or resolves it afterwards.
  EXPECT_TRUE(context::claim_continuation(f.state.contexts, {"agent", "conv", turn, &resume}).ok());
  auto e = entry("agent", "conv", turn);
  e.prompt = std::make_shared<const std::string>("go on");
  e.continued_from = resume;
  e.session_binding = f.binding;
  // Defaults to started, since whether the turn started changes whether its failure is retained.
  if (started) e.started = 9;
  e.finish(outcome);
  std::string id = e.result_id;
  f.state.entries.emplace_back(std::move(e));
  // Runs after the entry is appended, because it is given only the id.
  context::finish_continuation(f.state, id);
  return id;
}

// Only a normal end_turn completion clears the interruption and the claim.
TEST(Continuation, FinishingAContinuation) {
  {
    Interrupted f;
    continue_with(f, "t2", record::Completed{"s", "end_turn", std::nullopt});
    EXPECT_EQ(f.ctx().interruption(), nullptr);
    EXPECT_FALSE(f.ctx().continuation_turn);
  }
  // A completion for another reason, a plain failure, or the bare uncertain word without its colon
  // keeps t1's interruption but drops the claim.
  for (record::Outcome other : {record::Outcome{record::Completed{"s", "max_tokens", std::nullopt}},
                                record::Outcome{record::Failed{"acp_turn_failed: nope"}},
                                record::Outcome{record::Failed{"acp_turn_uncertain"}}}) {
    Interrupted f;
    continue_with(f, "t2", other);
    ASSERT_NE(f.ctx().interruption(), nullptr);
    EXPECT_EQ((*f.ctx().interruption())["turn_id"], "t1");
    EXPECT_FALSE(f.ctx().continuation_turn);
    // The claim was given up: the same parent identity is accepted again.
    Json resume = f.resume();
    EXPECT_TRUE(context::claim_continuation(f.state.contexts, {"agent", "conv", "t3", &resume}).ok());
  }
  {
    // A continuation that is itself interrupted replaces the record with its own turn and result
    // id. The original prompt of the first turn is carried over.
    Interrupted f;
    std::string id = continue_with(f, "t2", record::Failed{"acp_turn_interrupted: agent exited"});
    const Json* held = f.ctx().interruption();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ((*held)["turn_id"], "t2");
    EXPECT_EQ((*held)["result_id"], id);
    EXPECT_EQ((*held)["original_prompt"], "first prompt");
    EXPECT_FALSE(f.ctx().continuation_turn);
  }
}

// A turn whose binding differs from the context's binding is ignored, so t1 stays.
TEST(Continuation, RetentionConditions) {
  // A turn from before the conversation's current session keeps nothing.
  {
    Interrupted f;
    auto e = entry("agent", "conv", "late");
    e.started = 1;
    e.session_binding = hex64('0');
    e.finish(record::Failed{kUncertain});
    std::string id = e.result_id;
    f.state.entries.emplace_back(std::move(e));
    context::retain_interruption(f.state, id);
    EXPECT_EQ((*f.ctx().interruption())["turn_id"], "t1");
  }
  // A turn of a conversation without a context carries no binding and keeps nothing.
  {
    // With no context there is nowhere to keep the interruption, and retain_interruption creates
    // none.
    record::State s;
    auto e = entry("agent", "conv", "t");
    e.started = 1;
    e.finish(record::Failed{kUncertain});
    s.entries.emplace_back(std::move(e));
    context::retain_interruption(s, s.entries[0]->result_id);
    EXPECT_TRUE(s.contexts.empty());
  }
  // A turn that never started replaces an interruption only when it holds the claim.
  for (bool claiming : {false, true}) {
    Interrupted f;
    auto e = entry("agent", "conv", "never-started");
    e.session_binding = f.binding;
    e.finish(record::Failed{kUncertain});
    std::string id = e.result_id;
    f.state.entries.emplace_back(std::move(e));
    if (claiming) f.state.contexts[0].edit().continuation_turn = "never-started";
    context::retain_interruption(f.state, id);
    EXPECT_EQ((*f.ctx().interruption())["turn_id"], claiming ? "never-started" : "t1");
  }
  // "acp_turn_uncertain" without its colon is not an interruption.
  Json plain = Json{{"error_reason", "acp_turn_uncertain"}};
  EXPECT_FALSE(context::interrupted(&plain));
}

}  // namespace

}  // namespace continuation_test
