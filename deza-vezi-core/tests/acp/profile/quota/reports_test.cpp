/*
 * Exercises the on-disk store of per-profile quota reports. A TurnReports built for a profile
 * directory passes each session update to a window reader and merges the window into a compact
 * JSON file keyed by window id. That file sits beside the directory, and a sibling lock file
 * guards writes. reports::stored and reports::read read the file back; stored drops windows whose
 * expiry has passed, and forget removes the file. The fixture shortens the lock wait so a lock
 * held elsewhere fails fast, and the tests check both the file contents and the warnings logged
 * when the store is busy or the file is unreadable.
 */
#include "acp/profile/quota/reports.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../../acp_test.hpp"
#include "json.hpp"
#include "testkit/host_support.hpp"
#include "testkit/testkit.hpp"

namespace quota_reports_test {

namespace fs = std::filesystem;
namespace quota = reda_vovu_zira::acp::profile::quota;
namespace reports = quota::reports;
using quota::Window;
using quota::WindowState;
using reda_vovu_zira::json::Json;

// Base observation time in milliseconds; every reset and expiry in these tests is an offset from
// it.
constexpr std::uint64_t kO = 1'700'000'000'000;

// Reads {"rate": {...window...}} updates; anything else reports nothing.
std::optional<Window> test_window_of(const Json& update) {
  // If the update has no rate member, or the member fails to parse as a window, the result is
  // nothing, and observe then leaves the files alone.
  auto it = update.find("rate");
  if (it == update.end()) return std::nullopt;
  auto w = quota::window_from_json(*it);
  if (!w) return std::nullopt;
  return std::move(w).value();
}

// Builds an update in exactly the shape test_window_of reads, so observe sees the serialized
// window unchanged.
Json rate(const Window& w) { return Json{{"sessionUpdate", "usage_update"}, {"rate", quota::to_json(w)}}; }

class QuotaReports : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  // The report file and lock are named after the profile directory and sit next to it, not inside
  // it.
  fs::path dir = tmp / "0123456789abcdef0123456789abcdef";
  reports::TurnReports store = reports::TurnReports::of(dir, &test_window_of);
  fs::path file = tmp / "0123456789abcdef0123456789abcdef.quota.json";
  fs::path lock = tmp / "0123456789abcdef0123456789abcdef.quota.lock";
  void SetUp() override {
    // A 50 ms lock wait keeps the busy-lock test quick.
    store.limits.lock_wait = std::chrono::milliseconds(50);
    fs::create_directory(dir);
  }
};

// A window expires at its observation time plus its duration. With no duration it expires
// 604800000 ms (seven days) after observation. A reset time ends it sooner when it comes first.
// current holds only strictly before expiry. For late, 300 minutes gives kO + 18000000, which is
// earlier than its reset. A duration of UINT64_MAX/2 minutes overflows when turned into
// milliseconds and saturates at UINT64_MAX.
TEST_F(QuotaReports, ExpiryRule) {
  Window bare = Window::make("x", std::nullopt, std::nullopt, std::nullopt, WindowState::ok);
  EXPECT_EQ(reports::expiry(bare, kO), kO + 604800000);
  EXPECT_TRUE(reports::current({bare, kO}, kO + 604800000 - 1));
  EXPECT_FALSE(reports::current({bare, kO}, kO + 604800000));
  Window early = Window::make("five_hour", 300, 1.0, kO + 1000, WindowState::ok);
  EXPECT_TRUE(reports::current({early, kO}, kO + 999));
  EXPECT_FALSE(reports::current({early, kO}, kO + 1000));
  Window late = Window::make("five_hour", 300, 1.0, kO + 999'000'000, WindowState::ok);
  EXPECT_EQ(reports::expiry(late, kO), kO + 300 * 60000);
  Window huge = Window::make("x", UINT64_MAX / 2, std::nullopt, std::nullopt, WindowState::ok);
  EXPECT_EQ(reports::expiry(huge, kO), UINT64_MAX);
}

// When the reader finds no window, neither the report file nor the lock file is created.
TEST_F(QuotaReports, UpdateWithoutAWindowTouchesNothing) {
  store.observe(Json{{"sessionUpdate", "usage_update"}, {"used", 5}}, kO);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(lock));
}

// Windows are stored per id, so the second five_hour report replaces the first one. The file is
// written with mode 0600 on a single compact line, and no .quota.tmp sibling is left behind.
TEST_F(QuotaReports, ObserveWritesTheCompactFileAndStoredGivesItBack) {
  store.observe(rate(Window::make("seven_day", 10080, 10.0, std::nullopt, WindowState::ok)), kO + 5);
  store.observe(rate(Window::make("overage", std::nullopt, std::nullopt, std::nullopt, WindowState::blocked)), kO + 7);
  store.observe(rate(Window::make("five_hour", 300, 45.7, kO + 3'600'000, WindowState::ok)), kO);
  store.observe(rate(Window::make("five_hour", 300, 50.0, kO + 3'600'000, WindowState::warning)), kO + 9);
  EXPECT_EQ(host_test::mode_of(file) & 0777, 0600u);
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(tmp / "0123456789abcdef0123456789abcdef.quota.tmp"));
  const std::string text = testkit::read_file(file);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("\": "), std::string::npos);  // compact
  EXPECT_EQ(text.find(", "), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"five_hour":{"id":"five_hour","label":"5-hour","used_percent":50.0,)", 0), 0u) << text;

  // stored lists the windows in id order and reports the oldest observation kept, kO + 5 from
  // seven_day, with the source turn.
  auto q = reports::stored(dir, kO + 10);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->limits.size(), 3u);
  EXPECT_EQ(q->limits[0].id, "five_hour");
  EXPECT_EQ(q->limits[0].state, WindowState::warning);
  EXPECT_EQ(q->limits[1].id, "overage");
  EXPECT_EQ(q->limits[2].id, "seven_day");
  EXPECT_EQ(q->observed_at_ms, kO + 5);
  EXPECT_EQ(q->limits_source, "turn");
  Json out = Json::object();
  quota::write_into(out, *q);
  EXPECT_FALSE(out.contains("credits"));
  EXPECT_FALSE(out["limits"][1].contains("used_percent"));

  // After the five-hour reset only the weekly and extra-usage windows remain;
  // the next report sweeps the expired one out of the file.
  auto later = reports::stored(dir, kO + 3'600'000);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->limits.size(), 2u);
  // At kO + 3600000 the five_hour reset equals now, so that window is no longer current, and this
  // write leaves it out of the file.
  store.observe(rate(Window::make("seven_day", 10080, 11.0, std::nullopt, WindowState::ok)), kO + 3'600'000);
  EXPECT_EQ(reports::read(file).count("five_hour"), 0u);
  // By kO + 700000000 the seven_day and overage windows, each good for 604800000 ms, have also
  // passed, so stored returns nothing.
  EXPECT_FALSE(reports::stored(dir, kO + 700'000'000).has_value());
}

// The stored label is ignored and rebuilt from the id, and whitespace around the JSON is accepted
// without a warning.
TEST_F(QuotaReports, LabelsAreRecomputedAndBadFilesAreLoggedAndReplaced) {
  acp_test::LogCapture logs("warn");
  testkit::write_file(file, R"( {"five_hour" : {"id":"five_hour","label":"anything","duration_mins":300,"state":"ok","observed_at_ms":)" +
                                std::to_string(kO) + "} } \n");
  auto q = reports::stored(dir, kO + 1);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limits[0].label, "5-hour");
  EXPECT_EQ(logs.text(), "");

  // Each of these is refused: a missing observed_at_ms, a miscased state, a repeated member and
  // trailing text. The warning names the file and gives the parse error.
  const std::string bad[] = {
      R"({"five_hour":{"id":"five_hour","label":"x","state":"ok"}})",
      R"({"five_hour":{"id":"five_hour","label":"x","state":"Blocked","observed_at_ms":1}})",
      R"({"a":{"id":"a","label":"x","state":"ok","observed_at_ms":1,"observed_at_ms":2}})",
      R"({"a":{"id":"a","label":"x","state":"ok","observed_at_ms":1}} x)",
  };
  for (const std::string& text : bad) {
    testkit::write_file(file, text);
    EXPECT_FALSE(reports::stored(dir, 0).has_value()) << text;
  }
  EXPECT_NE(logs.text().find("acp: ignoring an unreadable quota report " + file.string() + ": unknown variant `Blocked`"),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("duplicate field `observed_at_ms`"), std::string::npos);

  // The bound: 65536 bytes are read, one more is refused and then replaced.
  std::string body = R"({"a":{"id":"a","label":"x","state":"ok","observed_at_ms":1}})";
  // Padding with spaces brings the file to exactly 65536 bytes, which is still read. One extra
  // byte makes read return empty and log a warning, and the next observe overwrites the file so it
  // holds only the new window.
  std::string at_bound = body + std::string(65536 - body.size(), ' ');
  testkit::write_file(file, at_bound);
  EXPECT_EQ(reports::read(file).size(), 1u);
  testkit::write_file(file, at_bound + " ");
  EXPECT_TRUE(reports::read(file).empty());
  EXPECT_NE(logs.text().find("larger than its bound"), std::string::npos);
  store.observe(rate(Window::make("five_hour", 300, 1.0, std::nullopt, WindowState::ok)), kO);
  auto map = reports::read(file);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "five_hour");
}

// Holding flock on the lock file through a second descriptor makes both observe and forget give up
// after the 50 ms wait. Each logs a warning, and the one stored window stays in place.
TEST_F(QuotaReports, ALockHeldElsewhereIsLoggedNeverRaised) {
  acp_test::LogCapture logs("warn");
  store.observe(rate(Window::make("five_hour", 300, 1.0, std::nullopt, WindowState::ok)), kO);
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  store.observe(rate(Window::make("seven_day", 10080, 1.0, std::nullopt, WindowState::ok)), kO);
  reports::forget(dir, store.limits);
  ::close(fd);
  EXPECT_NE(logs.text().find("acp: cannot keep the profile's quota report: the quota report store is busy"),
            std::string::npos);
  EXPECT_NE(logs.text().find("acp: cannot forget the profile's quota reports: the store is busy"), std::string::npos);
  EXPECT_EQ(reports::read(file).size(), 1u);

  // Once the lock is released, forget removes the report but keeps the lock file; a second call
  // finds nothing to remove and logs nothing.
  reports::forget(dir);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(lock));
  const std::string before = logs.text();
  reports::forget(dir);  // nothing to remove: quiet
  EXPECT_EQ(logs.text(), before);
}

}  // namespace quota_reports_test
