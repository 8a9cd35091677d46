// Reading the journal back: the newest records from the end in blocks, and
// following it as a writer appends, cuts and replaces it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json.hpp"
#include "logs.hpp"
#include "testkit/testkit.hpp"

namespace logs_read_test {

namespace logs = reda_vovu_zira::logs;
namespace json = reda_vovu_zira::json;

namespace {

std::string rec(int i, const std::string& kind = "tool", const std::string& pad = "") {
  return R"({"ts":)" + std::to_string(i) + R"(,"kind":")" + kind + R"(","entry":{"i":)" + std::to_string(i) +
         R"(,"p":")" + pad + R"("}})";
}

std::vector<int> ids(const std::vector<json::Json>& records) {
  std::vector<int> out;
  for (const auto& r : records) out.push_back(r.is_object() ? r["entry"]["i"].get<int>() : -1);
  return out;
}

// Every line a follower hands over in one poll.
std::vector<std::string> poll(logs::Follower& f) {
  std::vector<std::string> out;
  f.poll([&](std::string_view line) {
    out.emplace_back(line);
    return true;
  });
  return out;
}

void append(const std::filesystem::path& p, const std::string& text) {
  std::string old;
  if (std::filesystem::exists(p)) old = testkit::read_file(p);
  // In place (same file), like the node's appends.
  FILE* f = std::fopen(p.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

TEST(LogsRead, DepthCap) {
  EXPECT_FALSE(json::deeper_than(std::string(128, '[') + std::string(128, ']')));
  EXPECT_TRUE(json::deeper_than(std::string(129, '[')));
  EXPECT_FALSE(json::deeper_than(R"({"a":"[[[[[[[[[[[[\"[[[[[[["})", 2));
  EXPECT_FALSE(json::read(std::string(1000000, '[') + std::string(1000000, ']')));
  EXPECT_TRUE(json::read("[[1]]"));
  EXPECT_FALSE(json::read("[1"));
}

// Small blocks put line ends, CRs and multi-byte characters on every block
// boundary; every block size must give what one whole read gives.
TEST(LogsRead, RecentFromTheEndMatchesAWholeRead) {
  testkit::TempDir dir;
  const auto file = dir / "logs.jsonl";
  std::string text;
  for (int i = 0; i < 40; ++i) {
    const std::string kind = i % 3 == 0 ? "acp" : i % 3 == 1 ? "tool" : "inference";
    text += rec(i, kind, std::string(static_cast<std::size_t>(i % 7), 'x') + "żółć") + (i % 5 == 0 ? "\r\n" : "\n");
    if (i % 9 == 0) text += "\n\nnot json\n[" + std::string(200, '[') + "\n";
  }
  text += R"({"ts":99,"kind":"\u0061cp","entry":{"i":99}})" "\n";  // an escaped kind still matches
  text += R"({"ts":100,"kind":"tool","entry":{"i":1)";           // torn last line
  testkit::write_file(file, text);

  std::vector<int> all_acp;
  for (int i = 0; i < 40; i += 3) all_acp.push_back(i);
  all_acp.push_back(99);
  for (std::size_t block : {1u, 2u, 3u, 7u, 64u, 1000u, 1u << 20}) {
    logs::ReadLimits lim;
    lim.block_bytes = block;
    EXPECT_EQ(ids(logs::recent_in(file, 1000, "acp", lim)), all_acp) << block;
    EXPECT_EQ(ids(logs::recent_in(file, 3, "acp", lim)), (std::vector<int>{36, 39, 99})) << block;
    EXPECT_EQ(ids(logs::recent_in(file, 2, std::nullopt, lim)), (std::vector<int>{39, 99})) << block;
    EXPECT_EQ(logs::recent_in(file, 1000, std::nullopt, lim).size(), 41u) << block;
    EXPECT_EQ(ids(logs::recent_in(file, 1, "tool", lim)), (std::vector<int>{37})) << block;
  }
}

TEST(LogsRead, OverlongLinesAreSkippedAndTheFirstLineCounts) {
  testkit::TempDir dir;
  const auto file = dir / "logs.jsonl";
  logs::ReadLimits lim;
  lim.max_line_bytes = 60;
  lim.block_bytes = 16;
  testkit::write_file(file, rec(1) + "\n" + rec(2, "tool", std::string(100, 'y')) + "\n" + rec(3) + "\n" +
                                rec(4, "tool", std::string(100, 'z')));
  EXPECT_EQ(ids(logs::recent_in(file, 10, std::nullopt, lim)), (std::vector<int>{1, 3}));
  testkit::write_file(file, rec(5, "tool", std::string(100, 'y')) + "\n" + rec(6) + "\n");
  EXPECT_EQ(ids(logs::recent_in(file, 10, std::nullopt, lim)), (std::vector<int>{6}));
}

TEST(LogsRead, OnlyRegularFilesAreRead) {
  testkit::TempDir dir;
  const auto fifo = dir / "logs.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<logs::Seen> seen = logs::Seen{};
  EXPECT_TRUE(logs::recent_in(fifo, 10, std::nullopt, {}, &seen).empty());  // returns at once, no writer needed
  EXPECT_FALSE(seen);
  logs::Follower f(fifo);
  EXPECT_TRUE(poll(f).empty());
  std::filesystem::create_directory(dir / "d");
  EXPECT_TRUE(logs::recent_in(dir / "d", 10, std::nullopt).empty());
  EXPECT_TRUE(logs::recent_in(dir / "missing", 10, std::nullopt, {}, &seen).empty());
  EXPECT_FALSE(seen);
}

TEST(LogsFollow, GivesOnlyWhatLiesPastTheMarkAndKeepsAnIncompleteLine) {
  testkit::TempDir dir;
  const auto file = dir / "logs.jsonl";
  testkit::write_file(file, rec(1) + "\n" + rec(2) + "\n");
  std::optional<logs::Seen> seen;
  ASSERT_EQ(ids(logs::recent_in(file, 10, std::nullopt, {}, &seen)), (std::vector<int>{1, 2}));
  // Written after the listing read the file, before following began: not lost.
  append(file, rec(3) + "\n");
  logs::Follower f(file, seen);
  EXPECT_EQ(poll(f), (std::vector<std::string>{rec(3)}));
  EXPECT_TRUE(poll(f).empty());

  const std::string four = rec(4, "tool", "żółć");
  const std::size_t cut = four.find("ó") + 1;  // inside a two-byte character
  append(file, four.substr(0, cut));
  EXPECT_TRUE(poll(f).empty());
  append(file, four.substr(cut) + "\r\n" + rec(5).substr(0, 5));
  EXPECT_EQ(poll(f), (std::vector<std::string>{four}));
  append(file, rec(5).substr(5) + "\n\n" + rec(6) + "\n");
  EXPECT_EQ(poll(f), (std::vector<std::string>{rec(5), rec(6)}));
}

TEST(LogsFollow, StartsAfterAWholeLastLineButWaitsForAHalfWrittenOne) {
  testkit::TempDir dir;
  const auto file = dir / "logs.jsonl";
  // A last record without its line feed (a writer crashed) counts as read;
  // the next writer starts its record on a fresh line.
  testkit::write_file(file, rec(1) + "\n" + rec(2));
  logs::Follower whole(file);
  append(file, "\n" + rec(3) + "\n");
  EXPECT_EQ(poll(whole), (std::vector<std::string>{rec(3)}));

  testkit::write_file(file, rec(1) + "\n" + rec(2).substr(0, 9));
  logs::Follower half(file);
  append(file, rec(2).substr(9) + "\n");
  EXPECT_EQ(poll(half), (std::vector<std::string>{rec(2)}));
}

TEST(LogsFollow, CutsReplacementsAndRewrites) {
  testkit::TempDir dir;
  const auto file = dir / "logs.jsonl";
  testkit::write_file(file, rec(1) + "\n" + rec(2) + "\n" + rec(3) + "\n");
  logs::Follower f(file);

  // Cut in place below the mark: what remains is read again from the start.
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);
  append(file, rec(3) + "\n");
  EXPECT_EQ(poll(f), (std::vector<std::string>{rec(3)}));

  // Replaced by a rename (as the writer's trim does), even by a longer file.
  const auto next = dir / "next";
  testkit::write_file(next, rec(7) + "\n" + rec(8) + "\n" + rec(9) + "\n");
  std::filesystem::rename(next, file);
  EXPECT_EQ(poll(f), (std::vector<std::string>{rec(7), rec(8), rec(9)}));

  // Rewritten in place with longer text: the mark falls inside a line, which
  // is skipped; reading resumes at the next line start.
  const std::uint64_t mark = f.mark();
  std::string longer = rec(10, "tool", std::string(mark, 'q')) + "\n" + rec(11) + "\n";
  {
    FILE* w = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(w, nullptr);
    std::fwrite(longer.data(), 1, longer.size(), w);
    std::fclose(w);
  }
  EXPECT_EQ(poll(f), (std::vector<std::string>{rec(11)}));

  // Removed: nothing; created again: read from its start.
  std::filesystem::remove(file);
  EXPECT_TRUE(poll(f).empty());
  testkit::write_file(file, rec(12) + "\n");
  EXPECT_EQ(poll(f), (std::vector<std::string>{rec(12)}));
}

TEST(LogsFollow, WritersOwnCutIsFollowed) {
  testkit::TempDir dir;
  reda_vovu_zira::host::Paths paths(dir.path());
  logs::Limits small;
  small.trim_above_bytes = 4096;
  small.keep_lines = 5;
  logs::append(paths, "tool", json::Json{{"i", 0}}, small);
  logs::Follower f(paths.logs_path());
  std::vector<int> seen;
  auto take = [&] {
    f.poll([&](std::string_view line) {
      seen.push_back(json::Json::parse(line)["entry"]["i"].get<int>());
      return true;
    });
  };
  for (int i = 1; i < 200; ++i) {
    logs::append(paths, "tool", json::Json{{"i", i}, {"pad", std::string(100, 'p')}}, small);
    if (i % 3 == 0) take();  // fewer new lines between polls than a cut keeps
  }
  take();
  // Every record written after the follower started is seen; a cut repeats
  // only the few lines it kept.
  std::vector<int> first;
  for (int v : seen)
    if (std::find(first.begin(), first.end(), v) == first.end()) first.push_back(v);
  ASSERT_EQ(first.size(), 199u);
  for (int i = 0; i < 199; ++i) EXPECT_EQ(first[static_cast<std::size_t>(i)], i + 1);
  EXPECT_LE(seen.size(), 199u + 66u * 5u);
}

TEST(LogsFollow, AnOverlongLineIsSkippedEvenWhileIncomplete) {
  testkit::TempDir dir;
  const auto file = dir / "logs.jsonl";
  testkit::write_file(file, "");
  logs::ReadLimits lim;
  lim.max_line_bytes = 50;
  lim.block_bytes = 8;
  logs::Follower f(file, lim);
  append(file, std::string(80, 'x'));
  EXPECT_TRUE(poll(f).empty());
  append(file, std::string(80, 'x') + "\n" + rec(1) + "\n");
  EXPECT_EQ(poll(f), (std::vector<std::string>{rec(1)}));
}

}  // namespace logs_read_test
