// The logs view: records to display lines, the kind filter and the whole
// command through the built program (listing, following, a closed pipe).
#include "logs/view.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <ctime>

#include "logs.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace view_test {

namespace {

namespace json = reda_vovu_zira::json;
using json::Json;
namespace view = deza_vezi::logs;

// Local time is five and a half hours east of UTC in these tests, so a shown
// time that ignored the zone (or its half hour) would be caught.
class LocalZone {
 public:
  LocalZone() {
    env_.set("TZ", "IST-5:30");
    ::tzset();
  }
  ~LocalZone() { ::tzset(); }

 private:
  testkit::EnvGuard env_;
};

Json record(const std::string& text) { return Json::parse(text); }

TEST(LogsView, RecordsToLines) {
  LocalZone zone;
  // 3 600 000 ms after the epoch is 01:00:00 UTC, 06:30:00 here.
  struct Case {
    std::string record;
    std::optional<std::string> line;
  } cases[] = {
      {R"({"ts":3600000,"kind":"tool","entry":{"tool":"echo","status":"ok","durationMs":12}})",
       "06:30:00  tool   echo                   ok (12ms)"},
      // Missing texts show "?", a missing or negative or fractional count 0; an empty text stays empty.
      {R"({"ts":3600999,"kind":"tool","entry":{"status":"","durationMs":-3}})",
       "06:30:00  tool   ?                       (0ms)"},
      {R"({"ts":3600000,"kind":"tool","entry":{"tool":"t","status":"error","durationMs":1.5,"error":"boom"}})",
       "06:30:00  tool   t                      error (0ms) — boom"},
      // Padding counts characters, not bytes; a longer text is not cut.
      {R"({"ts":3600000,"kind":"tool","entry":{"tool":"żółć-naïve","status":"ok","durationMs":1}})",
       "06:30:00  tool   żółć-naïve             ok (1ms)"},
      {R"({"ts":3600000,"kind":"tool","entry":{"tool":"a_tool_name_longer_than_22","status":"ok"}})",
       "06:30:00  tool   a_tool_name_longer_than_22 ok (0ms)"},
      // A non-text error leaves the suffix out.
      {R"({"ts":3600000,"kind":"tool","entry":{"tool":"t","status":"ok","error":5}})",
       "06:30:00  tool   t                      ok (0ms)"},
      {R"({"ts":3600000,"kind":"inference","entry":{"model":"qwen","status":"ok","promptTokens":120,"completionTokens":45,"toolsCalled":2}})",
       "06:30:00  infer  qwen                   ok (120+45 tok, 2 tools)"},
      // Only one token count: no token part; the ACP key does not count for inference.
      {R"({"ts":3600000,"kind":"inference","entry":{"model":"qwen","status":"ok","promptTokens":120,"toolCalls":4}})",
       "06:30:00  infer  qwen                   ok (0 tools)"},
      {R"({"ts":3600000,"kind":"transcribe","entry":{"model":"parakeet","file":"a.wav","status":"done","audioSecs":12.5,"segments":3,"durationMs":900}})",
       "06:30:00  trans  parakeet               a.wav              done (12s, 3 seg, 900ms)"},
      {R"({"ts":3600000,"kind":"transcribe","entry":{"model":"m","file":"b.wav","status":"done","audioSecs":13.5}})",
       "06:30:00  trans  m                      b.wav              done (14s, 0 seg, 0ms)"},
      {R"({"ts":3600000,"kind":"transcribe","entry":{"model":"m","file":"c","status":"x","audioSecs":7,"error":"gone"}})",
       "06:30:00  trans  m                      c                  x (7s, 0 seg, 0ms) — gone"},
      {R"({"ts":3600000,"kind":"transcribe","entry":{"audioSecs":"12"}})",
       "06:30:00  trans  ?                      ?                  ? (0s, 0 seg, 0ms)"},
      {R"({"ts":3600000,"kind":"acp","entry":{"agent":"claude","status":"ok","usage":{"inputTokens":10,"outputTokens":5,"totalTokens":15},"toolCalls":3,"stopReason":"end_turn","durationMs":2000}})",
       "06:30:00  acp    claude                 ok (10+5 tok, 3 tools, end_turn, 2000ms)"},
      {R"({"ts":3600000,"kind":"acp","entry":{"agent":"claude","status":"ok","usage":{"inputTokens":10,"outputTokens":5,"totalTokens":40},"toolsCalled":3}})",
       "06:30:00  acp    claude                 ok (10+5 tok (40 total), 0 tools, 0ms)"},
      {R"({"ts":3600000,"kind":"acp","entry":{"agent":"a","status":"failed","usage":{"inputTokens":10},"stopReason":7,"error":"crashed"}})",
       "06:30:00  acp    a                      failed (0 tools, 0ms) — crashed"},
      // Not shown: a bad time stamp, no entry, a kind that is not text or not known.
      {R"({"ts":-1,"kind":"tool","entry":{}})", std::nullopt},
      {R"({"ts":1.5,"kind":"tool","entry":{}})", std::nullopt},
      {R"({"ts":"1","kind":"tool","entry":{}})", std::nullopt},
      {R"({"kind":"tool","entry":{}})", std::nullopt},
      {R"({"ts":18446744073709551616,"kind":"tool","entry":{}})", std::nullopt},
      {R"({"ts":1,"kind":"tool"})", std::nullopt},
      {R"({"ts":1,"kind":7,"entry":{}})", std::nullopt},
      {R"({"ts":1,"entry":{}})", std::nullopt},
      {R"({"ts":1,"kind":"secret","entry":{"alias":"x"}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"(42)", std::nullopt},
      // A time stamp past 2^63 is still an integer and shows a time.
      {R"({"ts":9223372036854775808,"kind":"tool","entry":{"tool":"t","status":"ok"}})", "__any__"},
      // An entry that is not an object shows every default.
      {R"({"ts":0,"kind":"tool","entry":"x"})", "05:30:00  tool   ?                      ? (0ms)"},
  };
  for (const auto& c : cases) {
    auto got = view::fmt(record(c.record));
    if (c.line && *c.line == "__any__") {
      ASSERT_TRUE(got.has_value()) << c.record;
      EXPECT_EQ(got->find("  tool   t "), 8u) << *got;
      continue;
    }
    EXPECT_EQ(got, c.line) << c.record;
  }
}

// "{:.0}" rounds the exact binary value with ties to even.
TEST(LogsView, AudioSecondsRoundLikeTheFormat) {
  struct Case {
    std::string secs;
    std::string shown;
  } cases[] = {{"0.5", "0"},  {"1.5", "2"},    {"2.5", "2"},   {"3.5", "4"},       {"2.4999999", "2"},
               {"2.5000001", "3"}, {"0.49999999999999994", "0"}, {"-0.4", "-0"}, {"-1.5", "-2"},
               {"1e20", "100000000000000000000"}, {"18446744073709551615", "18446744073709551616"},
               {"7", "7"}, {"1e300", std::string("1") + std::string(300, '0')}};
  // 1e300 as a double is not exactly 10^300: compare against the C library's own exact digits.
  char big[400];
  std::snprintf(big, sizeof big, "%.0f", 1e300);
  cases[std::size(cases) - 1].shown = big;
  for (const auto& c : cases) {
    auto got = view::fmt(record(R"({"ts":0,"kind":"transcribe","entry":{"audioSecs":)" + c.secs + "}}"));
    ASSERT_TRUE(got) << c.secs;
    EXPECT_NE(got->find("? (" + c.shown + "s, "), std::string::npos) << c.secs << " -> " << *got;
  }
}

TEST(LogsView, ControlCharactersAreMadeVisibleBeforePadding) {
  auto r = record(R"({"ts":0,"kind":"tool","entry":{"tool":"a\u001b[2Jb","status":"o\u009bk","error":"x\u0007"}})");
  auto raw = view::fmt(r, false);
  auto shown = view::fmt(r, true);
  ASSERT_TRUE(raw && shown);
  EXPECT_NE(raw->find("a\x1b[2Jb"), std::string::npos);
  EXPECT_EQ(shown->substr(8), "  tool   a\\x1b[2Jb              o\\u009bk (0ms) — x\\x07");
}

TEST(LogsView, TokensAndKinds) {
  EXPECT_EQ(view::tok_pair(0, 18446744073709551615ull), "0+18446744073709551615 tok");
  struct Case {
    std::string usage;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"inputTokens":1,"outputTokens":2})", "1+2 tok"},
      {R"({"inputTokens":1,"outputTokens":2,"totalTokens":3})", "1+2 tok"},
      {R"({"inputTokens":1,"outputTokens":2,"totalTokens":4})", "1+2 tok (4 total)"},
      {R"({"inputTokens":1,"outputTokens":2,"totalTokens":2})", "1+2 tok"},
      {R"({"inputTokens":1,"outputTokens":2,"totalTokens":-9})", "1+2 tok"},
      // No overflow: a sum past 2^64 is never exceeded.
      {R"({"inputTokens":18446744073709551615,"outputTokens":2,"totalTokens":18446744073709551615})",
       "18446744073709551615+2 tok"},
      {R"({"inputTokens":1})", std::nullopt},
      {R"({"inputTokens":1.0,"outputTokens":2})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(view::acp_tokens(record(c.usage)), c.text) << c.usage;

  auto tool = record(R"({"kind":"tool"})");
  EXPECT_TRUE(view::matches_kind(tool, std::nullopt));
  EXPECT_TRUE(view::matches_kind(record("42"), std::nullopt));
  EXPECT_TRUE(view::matches_kind(tool, "tool"));
  EXPECT_FALSE(view::matches_kind(tool, "too"));
  EXPECT_FALSE(view::matches_kind(tool, "tool "));
  EXPECT_FALSE(view::matches_kind(record(R"({"kind":["tool"]})"), "tool"));
  EXPECT_FALSE(view::matches_kind(record("42"), "tool"));
}

// ---- the built program ----

struct Profile {
  testkit::TempDir dir;
  std::filesystem::path journal() const { return dir / "logs.jsonl"; }
  testkit::RunResult run(std::vector<std::string> words, int timeout_ms = 120000) const {
    std::vector<std::string> argv{testkit::program_path()};
    argv.insert(argv.end(), words.begin(), words.end());
    testkit::RunOptions o;
    o.env = {"DEZA_VEZI_DIR=" + dir.path().string(), "HOME=" + dir.path().string(), "TZ=IST-5:30"};
    o.unset_env = {"DEZA_VEZI_TOKEN", "XDG_CONFIG_HOME"};
    o.timeout_ms = timeout_ms;
    return testkit::run(argv, o);
  }
};

std::string tool_line(std::uint64_t ts, const std::string& tool) {
  return R"({"ts":)" + std::to_string(ts) + R"(,"kind":"tool","entry":{"tool":")" + tool +
         R"(","status":"ok","durationMs":1}})" + "\n";
}
std::string kind_line(std::uint64_t ts, const std::string& kind) {
  return R"({"ts":)" + std::to_string(ts) + R"(,"kind":")" + kind + R"(","entry":{"agent":"a","model":"m","status":"ok"}})" + "\n";
}

TEST(LogsCommand, ListsTheLastRecordsAndSaysWhenThereAreNone) {
  Profile p;
  auto none = p.run({"logs"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no logs yet — run the node and let an agent use it\n");

  std::string text;
  for (int i = 0; i < 60; ++i) text += tool_line(3600000 + i * 1000ull, "t" + std::to_string(i));
  text += kind_line(3600000, "acp") + kind_line(3600000, "inference") + "not json\n" +
          R"({"ts":1,"kind":"secret","entry":{}})" + "\n";
  testkit::write_file(p.journal(), text);

  auto all = p.run({"logs"});  // 50 by default, the secret record counted but not shown
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 49) << all.out;
  EXPECT_TRUE(all.out.starts_with("06:30:13  tool   t13 ")) << all.out;

  auto two = p.run({"logs", "-n", "2", "--tools", "--acp"});  // the first kind flag wins
  EXPECT_EQ(two.out,
            "06:30:58  tool   t58                    ok (1ms)\n"
            "06:30:59  tool   t59                    ok (1ms)\n");
  auto acp = p.run({"logs", "--inference", "--acp", "--lines", "5"});
  EXPECT_EQ(acp.out, "06:30:00  infer  m                      ok (0 tools)\n");
  auto trans = p.run({"logs", "--transcribe"});
  EXPECT_EQ(trans.out, "no logs yet — run the node and let an agent use it\n");
  auto zero = p.run({"logs", "-n", "0"});
  EXPECT_EQ(zero.out, "no logs yet — run the node and let an agent use it\n");

  // Only "secret" records: found, not shown, and no "no logs yet" either.
  testkit::write_file(p.journal(), R"({"ts":1,"kind":"secret","entry":{}})" "\n");
  auto secret = p.run({"logs"});
  EXPECT_EQ(secret.status, 0);
  EXPECT_EQ(secret.out, "");
}

TEST(LogsCommand, AFifoInPlaceOfTheJournalIsNoJournal) {
  Profile p;
  ASSERT_EQ(::mkfifo(p.journal().c_str(), 0600), 0);
  auto r = p.run({"logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no logs yet — run the node and let an agent use it\n");
}

// `logs -f | head -n 3`: head leaves after three lines; the view notices its
// closed output while idle and ends quietly with 0.
TEST(LogsCommand, FollowIntoAClosedPipeEndsWithZero) {
  Profile p;
  std::string text;
  for (int i = 0; i < 5; ++i) text += tool_line(3600000, "t" + std::to_string(i));
  testkit::write_file(p.journal(), text);
  auto r = testkit::run({"/bin/bash", "-c",
                         "\"$0\" logs -f | head -n 3 >/dev/null; echo \"${PIPESTATUS[0]}\"", testkit::program_path()},
                        [&] {
                          testkit::RunOptions o;
                          o.env = {"DEZA_VEZI_DIR=" + p.dir.path().string(), "HOME=" + p.dir.path().string()};
                          o.timeout_ms = 120000;
                          return o;
                        }());
  EXPECT_EQ(r.out, "0\n") << r.err;
  EXPECT_EQ(r.err, "");
}

// `logs -f --tools` as a process while the journal's own writer appends
// and cuts it: every tool record appears (a cut may repeat the kept ones),
// in order of first appearance, and nothing of another kind.
TEST(LogsCommand, FollowsTheWriterAcrossCuts) {
  Profile p;
  reda_vovu_zira::host::Paths paths(p.dir.path());
  reda_vovu_zira::logs::Limits small;
  small.trim_above_bytes = 8192;
  small.keep_lines = 10;
  reda_vovu_zira::logs::append(paths, "tool", Json{{"tool", "before"}, {"status", "ok"}}, small);

  const auto out_file = p.dir / "out.txt";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("DEZA_VEZI_DIR=" + p.dir.path().string());
  env.push_back("TZ=UTC");
  std::vector<std::string> argv{testkit::program_path(), "logs", "-f", "--tools", "-n", "1"};
  std::vector<char*> cargv = testkit::c_array(argv);
  std::vector<char*> cenv = testkit::c_array(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  auto shown = [&] {
    std::vector<std::string> tools;
    std::string text = testkit::read_file(out_file);
    std::size_t at = 0;
    while (true) {
      auto nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      std::string line = text.substr(at, nl - at);
      at = nl + 1;
      auto start = line.find("  tool   ");
      tools.push_back(start == std::string::npos ? "!" + line : line.substr(start + 9, line.find(' ', start + 9) - start - 9));
    }
    return tools;
  };
  auto wait_for = [&](const std::string& tool) {
    for (int i = 0; i < 400; ++i) {
      auto t = shown();
      if (std::find(t.begin(), t.end(), tool) != t.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  ASSERT_TRUE(wait_for("before"));
  // Written in bursts between polls, with records of other kinds in between;
  // a burst stays within what a cut keeps, so no record is cut before a poll.
  for (int burst = 0; burst < 12; ++burst) {
    for (int i = 0; i < 3; ++i) {
      reda_vovu_zira::logs::append(paths, "tool", Json{{"tool", "t" + std::to_string(burst * 3 + i)}, {"status", "ok"},
                                                       {"pad", std::string(400, 'p')}}, small);
      reda_vovu_zira::logs::append(paths, "acp", Json{{"agent", "a"}, {"status", "ok"}}, small);
    }
    ASSERT_TRUE(wait_for("t" + std::to_string(burst * 3 + 2)));
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);

  std::vector<std::string> first;
  for (const auto& t : shown()) {
    ASSERT_NE(t[0], '!') << t;
    if (std::find(first.begin(), first.end(), t) == first.end()) first.push_back(t);
  }
  ASSERT_EQ(first.size(), 37u);
  EXPECT_EQ(first[0], "before");
  EXPECT_GT(shown().size(), 37u) << "the cuts repeat the lines they keep";
  for (int i = 0; i < 36; ++i) EXPECT_EQ(first[static_cast<std::size_t>(i) + 1], "t" + std::to_string(i));
}

}  // namespace

}  // namespace view_test
