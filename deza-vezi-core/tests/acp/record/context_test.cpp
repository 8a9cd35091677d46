/*
 * Exercises the per-conversation context store of Records: saving, reading and removing dossiers,
 * refusing a changed binding, rebinding, validation and retention eviction. Most cases use
 * in-memory records and seed them by installing a whole State. The depth and removal cases open
 * records on disk in a temporary directory so that reopening and the state file can be checked.
 * LogCapture redirects the log sink so that an eviction message can be matched.
 */
#include "acp/record/context.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <sstream>

#include "acp/record/context/retention.hpp"
#include "fixtures.hpp"
#include "log.hpp"

namespace context_test {

namespace {

using namespace record_test;
namespace fs = std::filesystem;
namespace context = record::context;
namespace retention = record::context::retention;

// Builds a context for agent "agent" with the fixture binding hex64() and an empty dossier by
// default; touched is the activity time that eviction orders by.
context::Context ctx(std::string conversation, std::uint64_t touched, Json dossier = Json::object()) {
  return context::Context("agent", std::move(conversation), hex64(), std::move(dossier), touched);
}

// Captures the lines the record logs while it lives.
struct LogCapture {
  std::ostringstream lines;
  LogCapture() {
    reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  }
  // Restores a stderr sink in the destructor body, while lines still exists, so that later logging
  // never writes into a destroyed stream.
  ~LogCapture() { reda_vovu_zira::log::set_sink_for_testing(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
};

TEST(Contexts, SaveReadAndReplace) {
  auto records = record::Records::in_memory();
  // Taken before the save so the stored touched_ms can be bounded from below, since the save
  // stamps the current time.
  auto before = record::now_ms();
  ASSERT_TRUE(records->save_context("agent", "c1", hex64(), Json{{"id", "s1"}}).ok());
  auto s = records->state();
  ASSERT_EQ(s.contexts.size(), 1u);
  const auto& c = *s.contexts[0];
  EXPECT_EQ(c.interruption(), nullptr);
  EXPECT_FALSE(c.continuation_turn);
  EXPECT_FALSE(c.session);
  EXPECT_GE(c.touched_ms, before);

  // A retained interruption and claim survive a new dossier under the same binding.
  auto held = c;
  held.set_interruption(Json{{"turn_id", "t"}});
  held.continuation_turn = "t2";
  // Setting the time to 5 and then expecting it at or above before shows that the next save
  // refreshes the activity time while keeping the interruption and the claim.
  held.touched_ms = 5;
  s.contexts[0] = record::Cow<context::Context>(std::move(held));
  ASSERT_TRUE(records->install(std::move(s)).ok());
  ASSERT_TRUE(records->save_context("agent", "c1", hex64(), Json{{"id", "s2"}}).ok());
  const auto& replaced = *records->state().contexts[0];
  EXPECT_EQ(replaced.dossier(), (Json{{"id", "s2"}}));
  EXPECT_GE(replaced.touched_ms, before);
  ASSERT_NE(replaced.interruption(), nullptr);
  EXPECT_EQ(replaced.continuation_turn, "t2");

  // Another binding is refused and leaves the context alone.
  auto other = records->save_context("agent", "c1", hex64('b'), Json{{"id", "s3"}});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "acp_session_identity_changed: refusing to replace another session binding");
  EXPECT_EQ(records->state().contexts[0]->dossier(), (Json{{"id", "s2"}}));

  // Reading with the binding answers a copy and leaves the activity time alone.
  auto touched = records->state().contexts[0]->touched_ms;
  // The final false asks for refusal on a binding mismatch rather than forgetting the context; a
  // read returns the dossier and does not touch the activity time.
  auto read = records->context("agent", "c1", hex64(), false);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(**read, (Json{{"id", "s2"}}));
  EXPECT_EQ(records->state().contexts[0]->touched_ms, touched);
  // An unknown conversation is not an error; it answers an empty optional.
  auto none = records->context("agent", "nope", hex64(), false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Another binding: refused, or forgotten on request.
  auto changed = records->context("agent", "c1", hex64('b'), false);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(),
            "acp_session_identity_changed: adapter, account, region or permissions changed; reopen this conversation "
            "to start a new session");
  EXPECT_EQ(records->state().contexts.size(), 1u);
  // With true, a mismatched binding removes the context and answers as if none existed.
  auto forgotten = records->context("agent", "c1", hex64('b'), true);
  ASSERT_TRUE(forgotten.ok());
  EXPECT_FALSE(forgotten->has_value());
  EXPECT_TRUE(records->state().contexts.empty());
}

TEST(Contexts, InvalidDossiersAreRefusedWithoutEvicting) {
  auto records = record::Records::in_memory();
  // With room for only two contexts, any new conversation would need an eviction, so each refusal
  // below must happen before c1 or c2 is dropped.
  records->set_retention_limits({.contexts = 2, .bytes = 16777216});
  ASSERT_TRUE(records->save_context("agent", "c1", hex64(), Json::object()).ok());
  ASSERT_TRUE(records->save_context("agent", "c2", hex64(), Json::object()).ok());
  const std::string capacity = "acp_session_context_capacity: close an unused conversation or reduce its context";
  Json big = Json::object();
  // The wrapper {"pad":""} takes 10 bytes, so big serializes to 131073 bytes and is refused, while
  // fits is exactly 131072 and is accepted.
  big["pad"] = std::string(131073 - 10, 'x');  // {"pad":"…"} is 131073 bytes
  Json fits = Json::object();
  fits["pad"] = std::string(131072 - 10, 'x');
  // An array dossier, a non-hex binding and an empty agent are all reported with the same capacity
  // message.
  EXPECT_EQ(records->save_context("agent", "c3", hex64(), Json::array()).error(), capacity);
  EXPECT_EQ(records->save_context("agent", "c3", hex64(), big).error(), capacity);
  EXPECT_EQ(records->save_context("agent", "c3", "not hex", Json::object()).error(), capacity);
  EXPECT_EQ(records->save_context("", "c3", hex64(), Json::object()).error(), capacity);
  EXPECT_EQ(records->state().contexts.size(), 2u);
  // Replacing the existing c1 needs no eviction, so the two-context limit does not block it.
  EXPECT_TRUE(records->save_context("agent", "c1", hex64(), fits).ok());
}

// A dossier deeper than the state file can hold is refused like one too large,
// before anything copies or writes it; the deepest one allowed survives a
// reopening of the record.
TEST(Contexts, DeepDossiersAreRefusedAndTheDeepestAllowedReopens) {
  // dossier(depth) nests depth-1 arrays inside {"d":...}; for example, dossier(3) is {"d":[[]]},
  // three levels counting the object.
  auto dossier = [](std::size_t depth) {
    std::string text(depth - 1, '[');
    text = "{\"d\":" + text + std::string(depth - 1, ']') + "}";
    return Json::parse(text);  // the library reads without recursion
  };
  const std::string capacity = "acp_session_context_capacity: close an unused conversation or reduce its context";
  testkit::TempDir tmp;
  {
    auto records = open_records(tmp / "acp-turns");
    // A nesting far past the limit must be refused with the capacity message rather than failing
    // some other way.
    EXPECT_EQ(records->save_context("agent", "deep", hex64(), dossier(65'533)).error(), capacity);
    EXPECT_EQ(records->save_context("agent", "c1", hex64(), dossier(context::kMaxDossierDepth + 1)).error(), capacity);
    ASSERT_TRUE(records->save_context("agent", "c1", hex64(), dossier(context::kMaxDossierDepth)).ok());
  }
  auto reopened = open_records(tmp / "acp-turns");
  auto kept = reopened->context("agent", "c1", hex64(), false);
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_TRUE(kept->has_value());
  // The reloaded dossier is exactly kMaxDossierDepth deep: it fits that depth but not one less.
  EXPECT_TRUE(reda_vovu_zira::json::within_depth(**kept, context::kMaxDossierDepth));
  EXPECT_FALSE(reda_vovu_zira::json::within_depth(**kept, context::kMaxDossierDepth - 1));
}

TEST(Contexts, EvictsTheLeastRecentlyActiveAndLogsIt) {
  LogCapture log;
  auto records = record::Records::in_memory();
  record::State s;
  // 1024 contexts, touched 1000 through 2023, fill the default count limit named in the log line
  // below.
  for (int i = 0; i < 1024; ++i) s.contexts.emplace_back(ctx("c" + std::to_string(i), 1000 + i));
  // c500 and c3 both become the oldest at time 5, so the tie is broken by position and c3, earlier
  // in the list, goes first.
  s.contexts[500] = record::Cow<context::Context>(ctx("c500", 5));
  s.contexts[3] = record::Cow<context::Context>(ctx("c3", 5));
  ASSERT_TRUE(records->install(std::move(s)).ok());

  ASSERT_TRUE(records->save_context("agent", "new1", hex64(), Json::object()).ok());
  auto after = records->state();
  ASSERT_EQ(after.contexts.size(), 1024u);
  EXPECT_FALSE(context::find(after.contexts, "agent", "c3"));  // the earlier of two equal times
  EXPECT_TRUE(context::find(after.contexts, "agent", "c500"));
  // The saved context is appended at the end of the list.
  EXPECT_EQ(after.contexts.back()->conversation, "new1");
  ASSERT_TRUE(records->save_context("agent", "new2", hex64(), Json::object()).ok());
  // The second save then evicts the remaining oldest context, c500.
  EXPECT_FALSE(context::find(records->state().contexts, "agent", "c500"));
  EXPECT_NE(log.lines.str().find(" INFO reda_vovu_zira::acp::record::context::retention] acp: dropped the dossier of "
                                 "'agent' in conversation c3 (the least recently active) to keep the store within "
                                 "1024 dossiers and 16777216 bytes"),
            std::string::npos)
      << log.lines.str();
}

TEST(Contexts, EvictsBySizeToStayWithinSixteenMebibytes) {
  auto records = record::Records::in_memory();
  // Each dossier alone serializes to 131010 bytes. 128 of them fit, as the count below shows, but
  // 129 would need at least 16,900,290 bytes, over the 16,777,216 limit.
  auto dossier = [] {
    Json d = Json::object();
    d["pad"] = std::string(131000, 'x');
    return d;
  };
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(records->save_context("agent", "c" + std::to_string(i), hex64(), dossier()).ok());
  EXPECT_EQ(records->state().contexts.size(), 128u);
  ASSERT_TRUE(records->save_context("agent", "c128", hex64(), dossier()).ok());
  auto s = records->state();
  EXPECT_EQ(s.contexts.size(), 128u);
  // Only the oldest, c0, is dropped, so the list now starts at c1.
  EXPECT_EQ(s.contexts.front()->conversation, "c1");
  std::size_t total = 0;
  for (const auto& c : s.contexts) total += retention::size(*c);
  EXPECT_LE(total, 16777216u);
}

TEST(Contexts, ProtectedContextsAreNeverEvicted) {
  auto records = record::Records::in_memory();
  // All three contexts are protected: one by an interruption, one by a continuation claim, and one
  // by a live entry for its conversation. With nothing evictable, a fourth context must be
  // refused.
  records->set_retention_limits({.contexts = 3, .bytes = 16777216});
  record::State s;
  auto interrupted = ctx("interrupted", 1);
  interrupted.set_interruption(Json{{"turn_id", "t"}});
  auto claimed = ctx("claimed", 1);
  claimed.continuation_turn = "t";
  s.contexts.emplace_back(std::move(interrupted));
  s.contexts.emplace_back(std::move(claimed));
  s.contexts.emplace_back(ctx("busy", 1));
  s.entries.emplace_back(entry("agent", "busy", "t"));
  ASSERT_TRUE(records->install(std::move(s)).ok());
  auto refused = records->save_context("agent", "fourth", hex64(), Json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "acp_session_context_capacity: close an unused conversation or reduce its context");
  EXPECT_EQ(records->state().contexts.size(), 3u);

  // The context being saved is not a candidate either, even as the oldest.
  auto alone = record::Records::in_memory();
  alone->set_retention_limits({.contexts = 1, .bytes = 16777216});
  ASSERT_TRUE(alone->save_context("agent", "a", hex64(), Json::object()).ok());
  ASSERT_TRUE(alone->save_context("agent", "b", hex64(), Json::object()).ok());
  // With a limit of one, saving b evicts a.
  EXPECT_EQ(alone->state().contexts[0]->conversation, "b");
  // A 10-byte limit is smaller than wide's serialization. Since b cannot evict itself to make
  // room, its own update is refused.
  alone->set_retention_limits({.contexts = 1, .bytes = 10});
  Json wide = Json::object();
  wide["pad"] = "0123456789";
  EXPECT_FALSE(alone->save_context("agent", "b", hex64(), wide).ok());
}

TEST(Contexts, RemoveAndItsWrites) {
  testkit::TempDir tmp;
  auto records = open_records(tmp / "acp-turns");
  ASSERT_TRUE(records->save_context("agent", "c", hex64(), Json::object()).ok());
  struct stat before {};
  ::stat((tmp / "acp-turns" / "state.json").c_str(), &before);
  auto absent = records->remove_context("agent", "other");
  ASSERT_TRUE(absent.ok());
  // Removing an absent conversation succeeds with false rather than failing.
  EXPECT_FALSE(*absent);
  struct stat after {};
  ::stat((tmp / "acp-turns" / "state.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // nothing written
  EXPECT_TRUE(*records->remove_context("agent", "c"));
  // The removal is persisted: decoding the state file shows no contexts left.
  EXPECT_TRUE(record::journal::decode(testkit::read_file(tmp / "acp-turns" / "state.json"))->contexts.empty());
}

TEST(Contexts, SessionBindingAndRebinding) {
  // Derived from the identity binding and the dossier's "id" (null when missing).
  EXPECT_EQ(context::session_binding(ctx("c", 0)), "d9bd65f13124ed060e02f78eb07a3f8787445a670505f52ffdee956c0b0014d0");
  EXPECT_EQ(context::session_binding(ctx("c", 0, Json{{"id", "sess-1"}})),
            "a4cb981541f5258a46f41a88f878409bf976879ea0539cd0bafa00e35f47284b");

  auto records = record::Records::in_memory();
  record::State s;
  s.contexts.emplace_back(ctx("plain", 0, Json{{"id", "sess-1"}}));
  s.contexts.emplace_back(ctx("numbered", 0, Json{{"id", "sess-1"}, {"adapter_version", 7}}));
  s.contexts.emplace_back(ctx("kept", 0, Json{{"id", "sess-1"}, {"adapter_version", "0.1"}}));
  s.contexts.emplace_back(context::Context("other-agent", "x", hex64(), Json::object(), 0));
  s.contexts.emplace_back(context::Context("agent", "other-binding", hex64('c'), Json::object(), 0));
  ASSERT_TRUE(records->install(std::move(s)).ok());
  // The session binding of "plain" before rebinding, which the rebind is expected to freeze into
  // session.
  auto previous = *context::binding(records->state().contexts, "agent", "plain");

  // Only contexts of "agent" bound to hex64() move to hex64('b'), which is three of the five
  // installed. The other agent and the other binding stay put.
  auto moved = records->rebind_all("agent", hex64(), hex64('b'), "0.2");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 3u);
  auto after = records->state();
  EXPECT_EQ(after.contexts[0]->binding, hex64('b'));
  EXPECT_EQ(after.contexts[0]->session, previous);
  EXPECT_EQ(context::binding(after.contexts, "agent", "plain"), previous);
  // adapter_version becomes "0.2" when it is missing or a number, while the existing string "0.1"
  // in the third context is kept.
  EXPECT_EQ(after.contexts[0]->dossier()["adapter_version"], "0.2");
  EXPECT_EQ(after.contexts[1]->dossier()["adapter_version"], "0.2");
  EXPECT_EQ(after.contexts[2]->dossier()["adapter_version"], "0.1");
  EXPECT_EQ(after.contexts[3]->binding, hex64());
  EXPECT_EQ(after.contexts[4]->binding, hex64('c'));
  // A frozen session binding stays through further rebinds; a new dossier id no longer moves it.
  ASSERT_TRUE(records->rebind_all("agent", hex64('b'), hex64('d'), std::nullopt).ok());
  EXPECT_EQ(context::binding(records->state().contexts, "agent", "plain"), previous);
  // Rebinding from a binding to itself moves nothing and reports zero.
  EXPECT_EQ(*records->rebind_all("agent", hex64('d'), hex64('d'), std::nullopt), 0u);
}

TEST(Contexts, ValidateAndBriefings) {
  context::Contexts list;
  list.emplace_back(ctx("a", 0));
  EXPECT_TRUE(context::validate(list));
  auto add = [&](context::Context c) {
    auto copy = list;
    copy.emplace_back(std::move(c));
    return context::validate(copy);
  };
  EXPECT_FALSE(add(ctx("a", 0)));  // the same agent and conversation twice
  // A 257-character conversation is refused while 256 is accepted, so 256 is the largest length
  // allowed.
  EXPECT_FALSE(add(context::Context("agent", std::string(257, 'c'), hex64(), Json::object(), 0)));
  EXPECT_TRUE(add(context::Context("agent", std::string(256, 'c'), hex64(), Json::object(), 0)));
  // An upper-case hex binding still validates.
  EXPECT_TRUE(add(context::Context("agent", "u", hex64('F'), Json::object(), 0)));
  auto with_session = ctx("s", 0);
  // A session of "xyz" makes the list invalid.
  with_session.session = "xyz";
  EXPECT_FALSE(add(with_session));
  auto with_array = ctx("i", 0);
  // An interruption that is an array rather than an object makes the list invalid.
  with_array.set_interruption(Json::array());
  EXPECT_FALSE(add(with_array));

  context::Contexts briefs;
  briefs.emplace_back(ctx("unattributed", 0, Json{{"briefing", "b"}, {"x", 1}}));
  briefs.emplace_back(ctx("attributed", 0, Json{{"briefing", "b"}, {"instance", "i"}}));
  briefs.emplace_back(ctx("without", 0, Json{{"x", 1}}));
  auto before = briefs;
  // Only a briefing without an "instance" is spent, set to null while the other fields stay. The
  // other two contexts are left unchanged and still share storage with the copies taken before.
  retention::spend_unattributed_briefings(briefs);
  EXPECT_EQ(briefs[0]->dossier(), (Json{{"briefing", nullptr}, {"x", 1}}));
  EXPECT_TRUE(briefs[1].shares(before[1]));
  EXPECT_TRUE(briefs[2].shares(before[2]));
}

}  // namespace

}  // namespace context_test
