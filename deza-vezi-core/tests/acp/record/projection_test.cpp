/*
 * Tests how a record entry becomes its terminal result and its snapshot. finish builds the
 * terminal object from the reply tail and an outcome. It cuts the tail to a byte budget and falls
 * back to an error object when the whole result passes the 128 KiB limit. snapshot reports the
 * queued, running, finished, expired or acknowledged state, with times measured against the clock
 * value it is given. Entries come from the shared fixtures, and the key lists pin the order in
 * which projection writes members.
 */
#include "acp/record/projection.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace projection_test {

namespace {

using namespace record_test;
using reda_vovu_zira::acp::usage::SessionUsage;

// Collects member names in iteration order; the expected lists are not alphabetical, so these
// checks rely on Json keeping insertion order.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Projection, FinishKeepsTheReplyTailWithinItsBudgets) {
  auto e = entry("a", "c", "t");
  // A 70000-byte tail is over budget: the terminal text becomes the cut marker followed by only
  // the last 65531 bytes, with text_truncated true.
  e.tail.edit().push(std::string(70000, 'r'));
  e.finish(record::Completed{"sess", "end_turn", Json{{"tokens", 3}}});
  const Json& t = *e.terminal;
  EXPECT_EQ(keys(t), (std::vector<std::string>{"text", "text_truncated", "stop_reason", "usage", "session_id"}));
  EXPECT_EQ(t["text"], std::string(record::projection::kCutMarker) + std::string(65531, 'r'));
  EXPECT_EQ(t["text_truncated"], true);
  // finish moves the tail text into the terminal, leaving the tail empty, and stamps ended.
  EXPECT_TRUE(e.tail->text.empty());
  EXPECT_TRUE(e.ended);

  // A 100-byte tail passes whole; a Failed outcome puts error_reason where a Completed one puts
  // stop_reason, usage and session_id.
  auto short_reply = entry("a", "c", "t");
  short_reply.tail.edit().push(std::string(100, 'r'));
  short_reply.finish(record::Failed{"acp_turn_failed: x"});
  EXPECT_EQ(keys(*short_reply.terminal), (std::vector<std::string>{"text", "text_truncated", "error_reason"}));
  EXPECT_EQ((*short_reply.terminal)["text"], std::string(100, 'r'));

  // Both an empty session id and one of 257 bytes are left out of the terminal rather than
  // refused.
  for (const std::string& id : {std::string(), std::string(257, 's')}) {
    auto odd = entry("a", "c", "t");
    odd.finish(record::Completed{id, "end_turn", std::nullopt});
    EXPECT_FALSE(odd.terminal->contains("session_id"));
  }
  // Once the entry carries a session account, the terminal omits session_id even though the
  // outcome supplies one.
  auto accounted = entry("a", "c", "t");
  accounted.session = std::make_shared<const SessionUsage>(*SessionUsage::create("s", std::nullopt));
  accounted.finish(record::Completed{"sess", "end_turn", std::nullopt});
  EXPECT_FALSE(accounted.terminal->contains("session_id"));
}

TEST(Projection, OversizedResultsFallBack) {
  auto big = entry("a", "c", "t");
  // A 200 KiB usage value pushes the terminal past kMaxTerminalBytes; the fallback keeps an empty
  // text, text_truncated false, the too-large reason and the session id, and drops stop_reason and
  // usage.
  Json usage = Json::object();
  usage["pad"] = std::string(200 * 1024, 'u');
  big.finish(record::Completed{"sess", "end_turn", usage});
  EXPECT_EQ(*big.terminal, (Json{{"text", ""},
                                 {"text_truncated", false},
                                 {"error_reason", "acp_result_too_large: terminal metadata exceeded 128 KiB"},
                                 {"session_id", "sess"}}));

  // Quotes are written as two bytes: a full tail of them needs halving.
  auto quoted = entry("a", "c", "t");
  // Cut to 65531 bytes, 70000 quotes still escape to 131062 bytes, which with the marker and other
  // members passes 131072, so the text must shrink further.
  quoted.tail.edit().push(std::string(70000, '"'));
  quoted.finish(record::Failed{"boom"});
  const Json& t = *quoted.terminal;
  EXPECT_EQ(t["error_reason"], "acp_result_too_large: terminal metadata exceeded 128 KiB");
  EXPECT_EQ(t["text_truncated"], true);
  const std::string& text = t["text"].get_ref<const std::string&>();
  // The shrunk text still opens with the marker and a line feed, and the compact terminal is
  // checked to fit the limit.
  EXPECT_TRUE(text.starts_with(std::string(record::projection::kCutMarker) + "\n"));
  EXPECT_LE(reda_vovu_zira::json::compact(t).size(), record::kMaxTerminalBytes);
}

TEST(Projection, SnapshotStates) {
  const std::uint64_t now = 10'000;
  auto e = entry("a", "c", "t");
  e.created = 4'000;
  // With created 4000 and now 10000 the queued snapshot reports waiting_for_ms 6000, and lists the
  // tool checkpoint but no running time.
  auto queued = e.snapshot(now);
  EXPECT_EQ(keys(queued), (std::vector<std::string>{"agent", "conversation_id", "turn_id", "result_id", "generation",
                                                    "replay_protocol", "last_sequence", "result_protocol",
                                                    "retention_secs", "tool_checkpoint", "state", "waiting_for_ms"}));
  EXPECT_EQ(queued["state"], "queued");
  EXPECT_EQ(queued["waiting_for_ms"], 6'000);
  // started 12000 lies after now 10000; the unsigned difference is not allowed to wrap.
  e.started = 12'000;
  EXPECT_EQ(e.snapshot(now)["running_for_ms"], 0);  // floored at 0
  // A session account and a binding on the entry let the finished snapshot offer a continuation of
  // binding, turn id, result id and the fixture's generation 1, and add usage_protocol 1.
  e.session = std::make_shared<const SessionUsage>(*SessionUsage::create("s", std::nullopt));
  e.session_binding = hex64();
  e.finish(record::Failed{"acp_turn_interrupted: agent exited"});
  // Taking the snapshot at ended + 5 yields ended_ago_ms 5.
  auto done = e.snapshot(*e.ended + 5);
  EXPECT_EQ(done["state"], "finished");
  EXPECT_EQ(done["ended_ago_ms"], 5);
  EXPECT_EQ(done["interrupted"], true);
  EXPECT_EQ(done["continuation"],
            (Json{{"binding", hex64()}, {"turn_id", "t"}, {"result_id", e.result_id}, {"generation", 1}}));
  EXPECT_EQ(done["usage_protocol"], 1);
  EXPECT_EQ(done["error_reason"], "acp_turn_interrupted: agent exited");

  // Releasing as expired drops the tool checkpoint and terminal members from the snapshot and
  // reports the fixed expiry reason.
  e.release("expired");
  auto expired = e.snapshot(now);
  EXPECT_EQ(keys(expired), (std::vector<std::string>{"agent", "conversation_id", "turn_id", "result_id", "generation",
                                                     "replay_protocol", "last_sequence", "result_protocol",
                                                     "retention_secs", "state", "error_reason"}));
  EXPECT_EQ(expired["error_reason"], "acp_result_expired: retained result expired");
  // The copy is already released as expired; releasing again replaces the reason, and an
  // acknowledged state carries no error_reason.
  auto again = e;
  again.release("acknowledged");
  EXPECT_EQ(again.snapshot(now)["state"], "acknowledged");
  EXPECT_FALSE(again.snapshot(now).contains("error_reason"));
}

}  // namespace

}  // namespace projection_test
