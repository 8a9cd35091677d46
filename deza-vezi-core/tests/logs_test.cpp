#include "logs.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "testkit/host_support.hpp"
#include "testkit/testkit.hpp"

namespace logs_test {

namespace logs = reda_vovu_zira::logs;
namespace json = reda_vovu_zira::json;
using reda_vovu_zira::host::Paths;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "{\"n\":" + std::to_string(i) + "}\n";
  return s;
}

}  // namespace

TEST(Logs, FirstAppendCreatesOneCompactRecord) {
  testkit::TempDir dir;
  host_test::UmaskGuard mask(0022);
  Paths paths(dir.path());
  auto before = json::now_ms();
  logs::append(paths, "tool", json::Json{{"tool", "echo"}, {"status", "ok"}});
  auto after = json::now_ms();
  std::string text = testkit::read_file(paths.logs_path());
  ASSERT_EQ(lines_of(text).size(), 1u);
  ASSERT_EQ(text.back(), '\n');
  auto rec = json::Json::parse(text);
  ASSERT_TRUE(rec["ts"].is_number_unsigned());
  EXPECT_GE(rec["ts"].get<std::uint64_t>(), before);
  EXPECT_LE(rec["ts"].get<std::uint64_t>(), after);
  EXPECT_EQ(text, "{\"ts\":" + std::to_string(rec["ts"].get<std::uint64_t>()) +
                      ",\"kind\":\"tool\",\"entry\":{\"tool\":\"echo\",\"status\":\"ok\"}}\n");
  EXPECT_EQ(host_test::mode_of(paths.logs_path()), 0644u);
}

TEST(Logs, TrimsOnlyPastTheThreshold) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  // Measure one record of this shape, then build a file that one more such
  // record brings to exactly 4 MiB.
  testkit::TempDir scratch;
  logs::append(Paths(scratch.path()), "tool", json::Json{{"i", 1}});
  const std::size_t rec = testkit::read_file(Paths(scratch.path()).logs_path()).size();
  const std::size_t limit = 4194304;
  std::string body;
  const std::string line(99, 'x');
  while (body.size() + 200 + rec <= limit) body += line + "\n";
  body += std::string(limit - rec - body.size() - 1, 'y') + "\n";
  ASSERT_EQ(body.size() + rec, limit);
  testkit::write_file(paths.logs_path(), body);

  logs::append(paths, "tool", json::Json{{"i", 2}});
  EXPECT_EQ(std::filesystem::file_size(paths.logs_path()), limit);
  logs::append(paths, "tool", json::Json{{"i", 3}});
  auto text = testkit::read_file(paths.logs_path());
  auto lines = lines_of(text);
  EXPECT_LE(text.size(), 2097152u);
  EXPECT_LE(lines.size(), 4000u);
  EXPECT_EQ(json::Json::parse(lines.back())["entry"]["i"], 3);
  EXPECT_EQ(json::Json::parse(lines[lines.size() - 2])["entry"]["i"], 2);
}

TEST(Logs, TrimKeepsTheNewestLinesInOrderWithinBothBudgets) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  logs::Limits small;
  small.trim_above_bytes = 1000;

  // 10,000 short lines: the newest 4000 survive (the last one is the new record).
  testkit::write_file(paths.logs_path(), numbered_lines(0, 10000));
  logs::append(paths, "tool", json::Json::object(), small);
  auto text = testkit::read_file(paths.logs_path());
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 4000u);
  EXPECT_EQ(lines.front(), "{\"n\":6001}");
  EXPECT_EQ(lines[3998], "{\"n\":9999}");
  EXPECT_EQ(text.back(), '\n');

  // Carriage returns before line feeds are dropped from kept lines.
  testkit::write_file(paths.logs_path(), std::string(2000, ' ') + "\n{\"a\":1}\r\n{\"b\":2}\r\n");
  logs::append(paths, "tool", json::Json::object(), small);
  text = testkit::read_file(paths.logs_path());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(lines_of(text)[1], "{\"a\":1}");
}

// A cut reads only the end of the journal that it keeps. Kept lines that
// lost a "\r" took more room in the file than they count for; with both
// budgets filled exactly, every one of them is still kept whole.
TEST(Logs, CutKeepsWholeLinesThatLostACarriageReturn) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  testkit::TempDir scratch;
  logs::append(Paths(scratch.path()), "tool", json::Json::object());
  const std::size_t rec = testkit::read_file(Paths(scratch.path()).logs_path()).size();
  const std::string pad(20, 'p');
  std::string old;
  for (int i = 0; i < 50; ++i) old += pad + std::to_string(i + 10) + "\r\n";  // each counts 23 bytes
  testkit::write_file(paths.logs_path(), old);
  logs::Limits tight;
  tight.trim_above_bytes = 100;
  tight.keep_lines = 10;
  tight.keep_bytes = rec + 9 * 23;  // the record and exactly nine old lines
  logs::append(paths, "tool", json::Json::object(), tight);
  const auto lines = lines_of(testkit::read_file(paths.logs_path()));
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], pad + std::to_string(i + 51)) << i;
  EXPECT_EQ(json::Json::parse(lines[9])["kind"], "tool");
}

// A journal that claims a huge size (a sparse file) is cut from its end,
// never read or held whole.
TEST(Logs, SparseJournalIsCutFromItsEnd) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  testkit::write_file(paths.logs_path(), "");
  ASSERT_EQ(::truncate(paths.logs_path().c_str(), off_t{64} << 30), 0);
  {
    std::ofstream tail(paths.logs_path(), std::ios::app | std::ios::binary);
    tail << "\n" << numbered_lines(0, 3);
  }
  logs::append(paths, "tool", json::Json{{"i", 1}});
  const auto lines = lines_of(testkit::read_file(paths.logs_path()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "{\"n\":0}");
  EXPECT_EQ(lines[2], "{\"n\":2}");
  EXPECT_EQ(json::Json::parse(lines[3])["entry"]["i"], 1);
}

TEST(Logs, ByteBudgetDropsOversizedNewestLines) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  const std::string mib(1 << 20, 'm');
  std::string big;
  for (int i = 0; i < 5; ++i) big += "{\"old\":\"" + mib + "\"}\n";
  testkit::write_file(paths.logs_path(), big);
  // Newest lines of about 1 MiB each: two of them exceed 2 MiB, so only the newest stays.
  logs::append(paths, "tool", json::Json{{"s", mib}});
  auto lines = lines_of(testkit::read_file(paths.logs_path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::Json::parse(lines[0])["entry"]["s"], mib);

  // A newest line longer than 2 MiB leaves no record at all.
  testkit::write_file(paths.logs_path(), big);
  logs::append(paths, "tool", json::Json{{"s", std::string(2 << 20, 'z')}});
  EXPECT_TRUE(logs::recent(paths, 10).empty());
  EXPECT_LE(std::filesystem::file_size(paths.logs_path()), 1u);
}

TEST(Logs, RecordAfterATornLineStaysReadable) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  testkit::write_file(paths.logs_path(),
                      "{\"ts\":1,\"kind\":\"tool\",\"entry\":{}}\n{\"ts\":2,\"kind\":\"tool\",\"en");
  auto torn = logs::recent(paths, 10);
  ASSERT_EQ(torn.size(), 1u);
  EXPECT_EQ(torn[0]["ts"], 1);

  logs::append(paths, "acp", json::Json{{"agent", "a"}});
  auto all = logs::recent(paths, 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["ts"], 1);
  EXPECT_EQ(all[1]["kind"], "acp");
}

TEST(Logs, RecentFiltersCountsAndKeepsFileOrder) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  EXPECT_TRUE(logs::recent(paths, 5).empty());  // no file yet
  const char* kinds[] = {"tool", "inference", "tool", "acp", "tool", "transcribe"};
  int i = 0;
  for (const char* k : kinds) logs::append(paths, k, json::Json{{"i", i++}});
  logs::record_transcribe(paths, json::Json{{"i", i++}});
  // A foreign line and a non-object line in between.
  {
    std::string t = testkit::read_file(paths.logs_path());
    testkit::write_file(paths.logs_path(), t + "not json\n42\n");
  }

  struct Case {
    std::size_t count;
    std::optional<std::string_view> kind;
    std::vector<int> want;  // entry "i" values; -1 for the bare 42
  } cases[] = {
      {0, std::nullopt, {}},
      {0, "tool", {}},
      {2, "tool", {2, 4}},
      {10, "tool", {0, 2, 4}},
      {10, "transcribe", {5, 6}},
      {5, "secret", {}},
      {3, std::nullopt, {5, 6, -1}},
      {100, "acp", {3}},
  };
  for (auto& c : cases) {
    auto got = logs::recent(paths, c.count, c.kind);
    std::vector<int> seen;
    for (auto& r : got) seen.push_back(r.is_object() ? r["entry"]["i"].get<int>() : -1);
    EXPECT_EQ(seen, c.want) << "count " << c.count << " kind " << c.kind.value_or("(all)");
  }
}

TEST(Logs, AppendToAnUnwritableProfileIsSilent) {
  testkit::TempDir dir;
  Paths paths(dir / "missing" / "deeper");
  logs::append(paths, "tool", json::Json::object());
  EXPECT_FALSE(std::filesystem::exists(paths.logs_path()));
  EXPECT_TRUE(logs::recent(paths, 3).empty());
}

// Concurrent writers (threads and a second process) while cuts happen: every
// line is a whole record, no record appended after a kept one is lost, and a
// reader never finds the file empty.
TEST(Logs, ConcurrentAppendsAcrossCutsLoseNothingRecent) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  logs::Limits small;
  small.trim_above_bytes = 48 * 1024;
  small.keep_bytes = 24 * 1024;
  constexpr int kThreads = 3, kPerWriter = 1500;
  logs::append(paths, "tool", json::Json{{"w", -1}, {"n", 0}}, small);

  // The second process starts before any thread of this one.
  pid_t child = ::fork();
  if (child == 0) {
    for (int n = 0; n < kPerWriter; ++n) logs::append(paths, "tool", json::Json{{"w", 99}, {"n", n}}, small);
    ::_exit(0);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> empty_reads{0};
  std::thread reader([&] {
    while (!stop) {
      if (testkit::read_file(paths.logs_path()).empty()) ++empty_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w)
    writers.emplace_back([&, w] {
      for (int n = 0; n < kPerWriter; ++n) logs::append(paths, "tool", json::Json{{"w", w}, {"n", n}}, small);
    });
  for (auto& t : writers) t.join();
  int st = 0;
  ::waitpid(child, &st, 0);
  stop = true;
  reader.join();

  EXPECT_EQ(empty_reads.load(), 0);
  auto lines = lines_of(testkit::read_file(paths.logs_path()));
  std::map<int, std::vector<int>> per_writer;
  for (auto& l : lines) {
    if (l.empty()) continue;  // a rare blank line between racing appends is no record
    auto v = json::Json::parse(l, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << "torn line: " << l.substr(0, 80);
    per_writer[v["entry"]["w"].get<int>()].push_back(v["entry"]["n"].get<int>());
  }
  // A cut keeps a suffix of the file, so whatever survives of one writer is
  // its newest records, without a gap and up to its last one.
  ASSERT_FALSE(per_writer.empty());
  for (auto& [w, ns] : per_writer) {
    if (w < 0) continue;
    EXPECT_EQ(ns.back(), kPerWriter - 1) << "writer " << w;
    for (std::size_t i = 1; i < ns.size(); ++i) ASSERT_EQ(ns[i], ns[i - 1] + 1) << "writer " << w << " gap";
  }
}

// The writer keeps the journal open between records: whatever another
// process does to the file in between, the next record lands whole in the
// file now at the path, after what is there.
TEST(Logs, AppendFollowsTheJournalChangedBetweenRecords) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    std::vector<std::string> before;  // the lines the change leaves, in front of the new record
  } cases[] = {
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, {}},
      {"replaced by a rename (a cut of another process)",
       [](const std::filesystem::path& p) {
         auto tmp = p.parent_path() / "other.jsonl";
         testkit::write_file(tmp, "{\"n\":1}\n");
         std::filesystem::rename(tmp, p);
       },
       {"{\"n\":1}"}},
      {"appended to by another writer that stopped mid-line",
       [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::app) << "{\"torn\":";
       },
       {"first", "{\"torn\":"}},
      {"emptied in place", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 0); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    Paths paths(dir.path());
    logs::append(paths, "tool", json::Json{{"i", 1}});
    c.change(paths.logs_path());
    logs::append(paths, "tool", json::Json{{"i", 2}});
    auto lines = lines_of(testkit::read_file(paths.logs_path()));
    ASSERT_EQ(lines.size(), c.before.size() + 1);
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      if (c.before[i] == "first") {
        EXPECT_EQ(json::Json::parse(lines[i])["entry"]["i"], 1);
      } else {
        EXPECT_EQ(lines[i], c.before[i]);
      }
    }
    EXPECT_EQ(json::Json::parse(lines.back())["entry"]["i"], 2);
  }
}

// A forked child appends through its own descriptor, and the parent goes on
// with its own afterwards.
TEST(Logs, ForkedChildAppendsBesideItsParent) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  logs::append(paths, "tool", json::Json{{"w", "parent"}});
  pid_t child = ::fork();
  if (child == 0) {
    logs::append(paths, "tool", json::Json{{"w", "child"}});
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  logs::append(paths, "tool", json::Json{{"w", "parent again"}});
  auto got = logs::recent(paths, 10);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["entry"]["w"], "child");
  EXPECT_EQ(got[2]["entry"]["w"], "parent again");
}

// A process keeps the journal and its shared lock between records: another
// process whose records pass the limit meanwhile gives its cut way, and the
// keeper's next record cuts the file to the newest lines of both.
TEST(Logs, TheKeepingProcessCutsWhatAnotherGrew) {
  testkit::TempDir dir;
  Paths paths(dir.path());
  logs::Limits small;
  small.trim_above_bytes = 4096;
  small.keep_lines = 10;
  small.keep_bytes = 2048;
  logs::append(paths, "tool", json::Json{{"w", "keeper"}, {"n", 0}}, small);
  pid_t child = ::fork();
  if (child == 0) {
    for (int n = 0; n < 100; ++n) logs::append(paths, "tool", json::Json{{"w", "other"}, {"n", n}}, small);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_GT(std::filesystem::file_size(paths.logs_path()), small.trim_above_bytes);

  logs::append(paths, "tool", json::Json{{"w", "keeper"}, {"n", 1}}, small);
  auto lines = lines_of(testkit::read_file(paths.logs_path()));
  ASSERT_FALSE(lines.empty());
  if (lines.back().empty()) lines.pop_back();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), small.keep_lines);
  EXPECT_LE(std::filesystem::file_size(paths.logs_path()), small.keep_bytes);
  auto last = json::Json::parse(lines.back());
  auto before = json::Json::parse(lines[lines.size() - 2]);
  EXPECT_EQ(last["entry"]["w"], "keeper");
  EXPECT_EQ(last["entry"]["n"], 1);
  EXPECT_EQ(before["entry"]["w"], "other");
  EXPECT_EQ(before["entry"]["n"], 99);
}

namespace logs_record_text_test {

// A record's line is exactly the compact text of {"ts","kind","entry"}, in that
// order, whatever the entry holds (text that needs escaping, bytes that are not
// UTF-8, nesting, a bare value) and whatever the kind spells.
TEST(LogsRecordText, LineIsTheCompactRecordForAnyEntry) {
  struct Case {
    std::string kind;
    json::Json entry;
  };
  const std::vector<Case> cases = {
      {"tool", json::Json{{"tool", "say \"hi\"\n"}, {"durationMs", 3}, {"status", "ok"}}},
      {"tool", json::Json{{"error", std::string("bad \xff byte")}}},
      {"acp", json::Json{{"nested", {{"list", {1, 2.5, nullptr, true}}}}}},
      {"inference", json::Json::array({"a", 1})},
      {"transcribe", json::Json("plain text")},
      {"odd \"kind\"\t", json::Json::object()},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    Paths paths(dir.path());
    logs::append(paths, c.kind, c.entry);
    const std::string text = testkit::read_file(paths.logs_path());
    ASSERT_FALSE(text.empty()) << c.kind;
    const auto rec = json::Json::parse(text, nullptr, false, false);
    ASSERT_FALSE(rec.is_discarded()) << text;
    json::Json want = json::Json::object();
    want["ts"] = rec["ts"].get<std::uint64_t>();
    want["kind"] = c.kind;
    want["entry"] = c.entry;
    EXPECT_EQ(text, json::compact(want) + "\n") << c.kind;
  }
}

}  // namespace logs_record_text_test

}  // namespace logs_test
