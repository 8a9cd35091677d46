// The ACP registry's document: decoding, the distribution lookups, one
// request per period through the cache (an injected clock, the local test
// service counting requests), and the failures that get cached.
#include "acp/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testkit/service.hpp"
#include "testkit/service_registry.hpp"

namespace {
namespace registry_test {

namespace reg = reda_vovu_zira::acp::registry;
using Json = reda_vovu_zira::json::Json;
using Clock = std::chrono::steady_clock;

// Builds the transfer bounds for these tests: a two-second connect bound and a read bound short
// enough that the eight-second stall in FaultsGiveTheirTexts is given up early. Tests that must
// not time out copy these limits and raise read.
reda_vovu_zira::http::Limits short_limits() {
  reda_vovu_zira::http::Limits l;
  l.connect = std::chrono::milliseconds(2000);
  l.read = std::chrono::milliseconds(1500);  // curl counts whole seconds: 2 s
  return l;
}

// Checks three kinds of input to decode. An empty object yields no agents and no error. A document
// with unknown members reads, with its optional fields left at their defaults. Malformed bodies
// fail with exact error texts.
TEST(AcpRegistryDecode, DocumentsThatReadAndThatFail) {
  auto empty = reg::decode("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto one = reg::decode(R"({"version":"1","agents":[{"id":"a","extra":{"x":1},
      "distribution":{"npx":{"package":"p@1","args":["x"],"env":{}},"binary":{"any":[]}}}]})");
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  // An absent name reads as an empty string, while an absent version reads as an empty optional.
  EXPECT_EQ((*one)[0].name, "");
  EXPECT_FALSE((*one)[0].version);
  // args(kind) gives that distribution kind's argument list. Here npx gives ["x"], binary has no
  // args so it gives an empty vector, and uvx is not present so it gives no value at all.
  EXPECT_EQ((*one)[0].args("npx"), std::vector<std::string>{"x"});
  EXPECT_EQ((*one)[0].args("binary"), std::vector<std::string>{});
  EXPECT_FALSE((*one)[0].args("uvx"));

  struct Case {
    const char* body;
    const char* error;
  };
  // Each body breaks one rule, and the whole error string is compared. Any change in the decoder's
  // wording fails these cases.
  const Case cases[] = {
      {R"({"agents":[{"name":"x"}]})", "missing field `id`"},
      {R"({"agents":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"agents":[],"agents":[]})", "duplicate field `agents`"},
      {R"({"agents":[{"id":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"agents":{}})", "invalid type: map, expected a sequence"},
      {R"({"agents":[{"id":"a","distribution":{"npx":{"args":"x"}}}]})",
       "invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = reg::decode(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Text that is not JSON only has to fail; its message is not pinned.
  EXPECT_FALSE(reg::decode("not json").ok());
}

// package_name drops the version part of a package spec. "==0.3.1" is cut for uvx. For npx the
// trailing "@version" is cut, while the leading "@" of a scope is kept, so a scoped name without a
// version comes back whole.
TEST(AcpRegistryDecode, PackageNamesLoseOnlyTheirVersion) {
  reg::Agent a;
  a.distribution["uvx"].package = "fast-agent-acp==0.3.1";
  a.distribution["npx"].package = "@agentclientprotocol/claude-agent-acp@0.5.1";
  EXPECT_EQ(a.package_name("uvx"), "fast-agent-acp");
  EXPECT_EQ(a.package_name("npx"), "@agentclientprotocol/claude-agent-acp");
  a.distribution["npx"].package = "@agentclientprotocol/claude-agent-acp";
  EXPECT_EQ(a.package_name("npx"), "@agentclientprotocol/claude-agent-acp");
  a.distribution["npx"].package = "plain@2";
  EXPECT_EQ(a.package_name("npx"), "plain");
  a.distribution.erase("uvx");
  EXPECT_FALSE(a.package_name("uvx"));
  // An entry with no package, like a kind that is not present, yields no name.
  a.distribution["binary"] = {};
  EXPECT_FALSE(a.package_name("binary"));
}

// The cache reads time only through the lambda over now, so the test moves the clock by hand. A
// success is served for 3599 s without a new request, and a failure for 299 s. document_requests
// counts what reaches the service.
TEST(AcpRegistryCache, SuccessForAnHourFailureForFiveMinutes) {
  testkit::Service service;
  testkit::ServiceRegistry registries(service);
  registries.set_document({{"agents", Json::array({{{"id", "a"}, {"name", "A"}, {"version", "1.0.0"}}})}});
  Clock::time_point now = Clock::now();
  reg::Cache cache([&now] { return now; });
  const std::string base = service.base_url();
  auto fetch = [&] { return reg::download(base, short_limits()); };

  auto first = cache.get(fetch);
  ASSERT_TRUE(first.ok()) << first.error();
  // The served document changes here but must not show, because the cached success is still under
  // an hour old.
  now += std::chrono::seconds(3599);
  registries.set_document({{"agents", Json::array()}});
  auto second = cache.get(fetch);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(registries.document_requests(), 1u);

  now += std::chrono::seconds(1);  // 3600 s old: fetched again
  // The first fetch after expiry fails, and that failure replaces the cached success.
  registries.set_document_answer(testkit::HttpResponse::json(500, {{"error", "down"}}));
  auto failed = cache.get(fetch);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "the ACP registry answered 500");
  EXPECT_EQ(registries.document_requests(), 2u);

  // A good document restored within five minutes is not seen; the cached failure is returned
  // instead.
  registries.set_document({{"agents", Json::array()}});
  now += std::chrono::seconds(10);
  auto cached = cache.get(fetch);
  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.error(), "the ACP registry answered 500");
  now += std::chrono::seconds(289);  // 299 s after the failure
  EXPECT_FALSE(cache.get(fetch).ok());
  EXPECT_EQ(registries.document_requests(), 2u);
  // At 300 s the failure has expired, so a third request fetches the now empty agent list.
  now += std::chrono::seconds(1);
  auto fresh = cache.get(fetch);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->empty());
  EXPECT_EQ(registries.document_requests(), 3u);
}

// Six threads call get while the single answer is held back 200 ms. All six succeed on one
// request, so callers that arrive during a fetch get its result rather than sending their own.
TEST(AcpRegistryCache, ConcurrentCallersShareOneRequest) {
  testkit::Service service;
  testkit::ServiceRegistry registries(service);
  testkit::HttpResponse slow = testkit::HttpResponse::json(200, {{"agents", Json::array()}});
  slow.delay = std::chrono::milliseconds(200);
  registries.set_document_answer(slow);
  reg::Cache cache;
  const std::string base = service.base_url();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      reda_vovu_zira::http::Limits l = short_limits();
      // A read bound far above the 200 ms delay, so the one shared request succeeds even when
      // threads start late.
      l.read = std::chrono::milliseconds(5000);
      if (cache.get([&] { return reg::download(base, l); }).ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(registries.document_requests(), 1u);
}

// Each faulty answer must make download fail with an error starting with the given prefix. The
// stall case has an empty prefix, so only its failure and timing are checked.
TEST(AcpRegistryFetch, FaultsGiveTheirTexts) {
  testkit::Service service;
  testkit::ServiceRegistry registries(service);
  const std::string base = service.base_url();
  struct Case {
    testkit::HttpResponse answer;
    std::string prefix;
  };
  // Only the stalled answer meets the short read bound; every other answer
  // (20 MiB of it on a busy machine too) gets a bound it always meets.
  reda_vovu_zira::http::Limits patient = short_limits();
  patient.read = std::chrono::milliseconds(120000);
  testkit::HttpResponse stall = testkit::HttpResponse::json(200, {{"agents", Json::array()}});
  stall.delay = std::chrono::milliseconds(8000);
  std::vector<Case> cases = {
      {testkit::HttpResponse::json(500, {}), "the ACP registry answered 500"},
      {testkit::HttpResponse::json(404, {}), "the ACP registry answered 404"},
      {testkit::HttpResponse::text(200, std::string(20u << 20, ' ')), "answer exceeds 16 MiB"},
      {testkit::HttpResponse::text(200, "<html>"), "decode the ACP registry: "},
      {testkit::HttpResponse::text(200, R"({"agents":[{"id":"a","id":"a"}]})"),
       "decode the ACP registry: duplicate field `id`"},
      {testkit::HttpResponse::text(200, R"({"agents":[{"name":"no id"}]})"),
       "decode the ACP registry: missing field `id`"},
      {stall, ""},
  };
  for (auto& c : cases) {
    registries.set_document_answer(c.answer);
    const auto t0 = Clock::now();
    // Only the stall case sets a delay, so this picks it out.
    const bool stalled = c.answer.delay > std::chrono::milliseconds(0);
    auto r = reg::download(base, stalled ? short_limits() : patient);
    // The stalled answer is given up at the read bound, long before it comes.
    if (stalled) {
      // 6000 ms is below the 8000 ms delay. Passing shows that the read bound ended the call, not
      // the answer's arrival.
      EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(6000));
    }
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }
  // Nothing listening at all.
  service.stop();
  // Once stopped, nothing accepts the connection, and download must return an error.
  EXPECT_FALSE(reg::download(base, short_limits()).ok());
}

}  // namespace registry_test
}  // namespace
