// The link slot: generations, the outbox field, and send on whatever
// connection is open.
#include "ws/slot.hpp"

#include <gtest/gtest.h>

#include "ws/client/options.hpp"
#include "ws/frame.hpp"
#include "ws/ws_test_support.hpp"

namespace slot_test {

namespace {

using namespace ws_test;
namespace ws = reda_vovu_zira::ws;
namespace outbox = ws::outbox;

// Reads the generation counter of the global link slot.
std::uint64_t generation() { return ws::ws()->generation; }

// Moves the slot to a fresh generation without a link task, as a replaced
// link would leave it.
std::uint64_t fresh_generation() {
  // Drops the outbox and bumps the generation, so anything tied to the old number stops counting
  // as current. For example, 4 becomes 5.
  auto s = ws::ws();
  s->outbound.reset();
  return ++s->generation;
}

TEST(LinkSlot, FrameIsCompactJsonInInsertionOrder) {
  EXPECT_EQ(ws::frame(Json{{"action", "ping"}}), R"({"action":"ping"})");
  // 17 characters: 1 for each brace, 8 for "action", 1 colon, and 6 for "ping".
  EXPECT_EQ(ws::frame(Json{{"action", "ping"}}).size(), 17u);
  Json j = Json::object();
  j["action"] = "mcp";
  j["request_id"] = "r1";
  j["payload"] = Json{{"b", 1}, {"a", Json::array({1, "x y"})}};
  // Keys keep insertion order, so b is printed before a.
  EXPECT_EQ(ws::frame(j), R"({"action":"mcp","request_id":"r1","payload":{"b":1,"a":[1,"x y"]}})");
}

// Both after close and on a fresh generation with no outbox installed, send reports false.
TEST(LinkSlot, SendWithoutAnOpenConnectionIsFalse) {
  (void)ws::close();
  EXPECT_FALSE(ws::send(Json{{"action", "ping"}}));
  fresh_generation();
  EXPECT_FALSE(ws::send(Json{{"action", "ping"}}));
}

TEST(LinkSlot, OutboundBelongsToTheCurrentGenerationOnly) {
  rt::Runtime runtime(small_runtime());
  const auto old_gen = fresh_generation();
  auto [old_tx, old_rx] = outbox::make(runtime.executor());
  ASSERT_TRUE(ws::set_outbound(old_gen, old_tx));

  const auto gen = fresh_generation();
  EXPECT_FALSE(ws::is_current(old_gen));
  EXPECT_TRUE(ws::is_current(gen));
  // fresh_generation cleared the outbox, so send fails even though old_tx is still alive.
  EXPECT_FALSE(ws::send(Json{{"action", "ping"}})) << "a replaced link's outbox is gone";

  auto [tx, rx] = outbox::make(runtime.executor());
  ASSERT_TRUE(ws::set_outbound(gen, tx));
  // A stale task can neither install its outbox nor remove the current one.
  auto [stale_tx, stale_rx] = outbox::make(runtime.executor());
  // An install under the old generation is refused, and the clear below leaves the current outbox
  // in place; the send that follows proves it.
  EXPECT_FALSE(ws::set_outbound(old_gen, stale_tx));
  ws::clear_outbound(old_gen);

  EXPECT_TRUE(ws::send(Json{{"action", "ping"}}));
  auto got = runtime.block_on(rx.recv());
  ASSERT_TRUE(got);
  // Sent as compact JSON text frames, not binary.
  EXPECT_EQ(got->data, R"({"action":"ping"})");
  EXPECT_FALSE(got->binary);
  // The refused outbox got nothing.
  EXPECT_EQ(stale_tx.queued_frames(), 0u);

  ws::clear_outbound(gen);
  EXPECT_FALSE(ws::send(Json{{"action", "ping"}}));
}

// With max_frames at 2 the third send is refused and marks the outbox failed; every later send is
// false too.
TEST(LinkSlot, SendThatTheQueueRefusesIsFalseAndFailsTheConnection) {
  rt::Runtime runtime(small_runtime());
  const auto gen = fresh_generation();
  outbox::Limits limits;
  limits.max_frames = 2;
  auto [tx, rx] = outbox::make(runtime.executor(), limits);
  ASSERT_TRUE(ws::set_outbound(gen, tx));
  EXPECT_TRUE(ws::send(Json{{"n", 1}}));
  EXPECT_TRUE(ws::send(Json{{"n", 2}}));
  EXPECT_FALSE(ws::send(Json{{"n", 3}}));
  EXPECT_TRUE(tx.failed());
  EXPECT_FALSE(ws::send(Json{{"n", 4}}));
  ws::clear_outbound(gen);
}

TEST(LinkSlot, ReplaceAndCloseMoveTheGenerationAndStopTheLink) {
  rt::Runtime runtime(small_runtime());
  // Nothing listens on port 1: the link task keeps backing off until stopped.
  ws::client::Options opts;
  opts.limits.backoff_first = 20ms;
  opts.limits.backoff_max = 20ms;
  ws::client::set_options(opts);
  auto events = std::make_shared<RecordingEvents>();
  const auto before = generation();
  auto first = ws::connect(runtime.executor(), ws::Ctx{dv::host::Paths("/nonexistent"), events}, "ws://127.0.0.1:1/ws",
                           "token");
  const auto g1 = generation();
  // Each connect moves the generation up by one.
  EXPECT_EQ(g1, before + 1);
  // Waits for the link to report a closed status after a failed connect attempt.
  EXPECT_TRUE(events->wait_status("closed"));

  auto second = ws::connect(runtime.executor(), ws::Ctx{dv::host::Paths("/nonexistent"), events},
                            "ws://127.0.0.1:1/ws", "token");
  const auto g2 = generation();
  EXPECT_EQ(g2, g1 + 1);
  EXPECT_FALSE(ws::is_current(g1));
  // The replaced first link task must end by itself, bounded by a 120 second timeout.
  auto end = runtime.block_on(rt::with_timeout(first.join(), 120s));
  ASSERT_TRUE(end) << "the replaced link task did not end";
  EXPECT_EQ(*end, rt::TaskEnd::completed);

  // close hands back the events sink it held and bumps the generation once more.
  auto held = ws::close();
  EXPECT_EQ(held, events);
  EXPECT_EQ(generation(), g2 + 1);
  EXPECT_FALSE(ws::is_current(g2));
  end = runtime.block_on(rt::with_timeout(second.join(), 120s));
  ASSERT_TRUE(end) << "the closed link task did not end";
  // The sink is taken out by the first close, so a second close returns null.
  EXPECT_EQ(ws::close(), nullptr) << "the sink was taken out by the first close";
  // Restores default options for later tests.
  ws::client::set_options({});
}

}  // namespace

}  // namespace slot_test
