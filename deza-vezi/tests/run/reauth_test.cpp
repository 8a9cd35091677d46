// Taking up a new token: the stored-token check of the 2 s tick and the
// re-reading poll of the 30 s tick, with the token storage read through fakes.
#include "run/reauth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace reauth_test {

namespace {

namespace reauth = deza_vezi::run::reauth;
using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using Read = Result<std::optional<std::string>>;

reauth::ReadText gives(std::optional<std::string> v) {
  return [v]() -> Read { return v; };
}
reauth::ReadText fails(std::string text) {
  return [text]() -> Read { return fail(text); };
}
reauth::ReadText never_called() {
  return []() -> Read {
    ADD_FAILURE() << "the token must not be read";
    return std::optional<std::string>{};
  };
}

TEST(PairedToken, OutcomesOfTheStoredTokenCheck) {
  struct Case {
    std::string name;
    reauth::ReadText stamp;
    reauth::ReadText token;
    reauth::Paired want;
    std::string last_after;
  };
  // Last seen stamp "s1", token in use "tok-a".
  const std::vector<Case> cases = {
      {"stamp unreadable", fails("read: denied"), never_called(), std::monostate{}, "s1"},
      {"no stamp", gives(std::nullopt), never_called(), std::monostate{}, "s1"},
      {"empty stamp", gives(""), never_called(), std::monostate{}, "s1"},
      {"same stamp", gives("s1"), never_called(), std::monostate{}, "s1"},
      {"new stamp, same token", gives("s2"), gives("tok-a"), reauth::StampOnly{"s2"}, "s2"},
      {"new stamp, no token", gives("s2"), gives(std::nullopt), reauth::StampOnly{"s2"}, "s2"},
      {"new stamp, new token", gives("s2"), gives("tok-b"), reauth::Apply{"tok-b", "s2"}, "s2"},
      {"new stamp, token unreadable", gives("s2"), fails("keychain locked"), std::monostate{}, "s2"},
  };
  for (const auto& c : cases) {
    // The look that holds a read back sees a new stamp exactly where the read spends one.
    EXPECT_EQ(reauth::new_stamp("s1", c.stamp), c.last_after != "s1") << c.name;
    std::string last = "s1";
    EXPECT_EQ(reauth::paired_token(last, "tok-a", c.stamp, c.token), c.want) << c.name;
    EXPECT_EQ(last, c.last_after) << c.name;
  }
}

TEST(PairedToken, UnreadableTokenIsNotTriedAgainForTheSameStamp) {
  std::string last = "s1";
  int reads = 0;
  auto token = [&]() -> Read {
    ++reads;
    return fail("keychain locked");
  };
  EXPECT_EQ(reauth::paired_token(last, "tok-a", gives("s2"), token), reauth::Paired{});
  EXPECT_EQ(reauth::paired_token(last, "tok-a", gives("s2"), token), reauth::Paired{});
  EXPECT_EQ(reads, 1);
}

TEST(ReauthPoll, WarnsEveryTenthUnauthorizedPollAndResetsOnAnythingElse) {
  reauth::Reauth r;
  std::vector<std::uint64_t> warnings;
  for (int i = 1; i <= 30; ++i) {
    auto p = r.poll("unauthorized", "tok-a", gives("tok-a"));
    if (auto* w = std::get_if<reauth::StillUnauthorized>(&p)) warnings.push_back(w->seconds);
  }
  EXPECT_EQ(warnings, (std::vector<std::uint64_t>{300, 600, 900}));  // 5, 10, 15 minutes

  // A read error counts like "no new token"; another status resets without reading.
  r = reauth::Reauth{};
  for (int i = 0; i < 9; ++i) (void)r.poll("unauthorized", "tok-a", fails("denied"));
  EXPECT_EQ(r.counter(), 9u);
  EXPECT_EQ(r.poll("open", "tok-a", never_called()), reauth::Polled{});
  EXPECT_EQ(r.counter(), 0u);
  for (int i = 0; i < 9; ++i) (void)r.poll("unauthorized", "tok-a", gives(std::nullopt));
  EXPECT_EQ(r.poll("unauthorized", "tok-a", gives(std::nullopt)), reauth::Polled{reauth::StillUnauthorized{300}});
}

TEST(ReauthPoll, ANewTokenIsAppliedWithoutAStamp) {
  reauth::Reauth r;
  for (int i = 0; i < 5; ++i) (void)r.poll("unauthorized", "tok-a", gives("tok-a"));
  EXPECT_EQ(r.poll("unauthorized", "tok-a", gives("tok-b")), reauth::Polled{(reauth::Apply{"tok-b", std::nullopt})});
  EXPECT_EQ(r.counter(), 0u);
  // "Unauthorized" is compared exactly.
  EXPECT_EQ(r.poll("Unauthorized", "tok-a", never_called()), reauth::Polled{});
}

}  // namespace

}  // namespace reauth_test
