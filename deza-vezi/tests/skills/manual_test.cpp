// The embedded manual: the exact shape `skills` prints, and every
// `deza-vezi …` command it names parsed by the program's real grammar.
#include <gtest/gtest.h>

#include "../cli/support.hpp"
#include "cli/command.hpp"
#include "skills/skills.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace manual_test {

using deza_vezi::skills::Topic;

// The order in which the full manual is expected to join the topics.
constexpr Topic kTopics[] = {Topic::overview, Topic::inference, Topic::acp, Topic::transcription, Topic::tools};

// The "## " headings of a text, in order.
std::vector<std::string> level_two(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // On a last line without a newline, `find` returns npos and `min` turns it into the text's
    // end; `at` then moves past the size and the loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with("## ")) out.emplace_back(line);
    at = end + 1;
  }
  return out;
}

// Shell words of a command line: blanks split, double quotes group.
std::vector<std::string> words_of(std::string_view line) {
  // Quote characters are dropped and only flip the grouping. `any` lets `""` produce an empty
  // word, while repeated spaces produce none. For example, `set a "b c"` gives set, a and "b c".
  // Tabs do not split words.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// Every command the manual names: the text after "deza-vezi " in a code line
// or an inline code span, without its comment.
std::vector<std::string> named_commands(std::string_view text) {
  std::vector<std::string> out;
  bool fenced = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("```")) {
      // A line beginning with three backticks opens or closes a fenced block and is itself
      // skipped.
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      if (!line.starts_with("deza-vezi ")) continue;
      // Ten is the length of "deza-vezi ", so the line keeps only the command and its arguments.
      line.remove_prefix(10);
      // A comment, or the arrow of a diagram, ends the command.
      for (std::string_view marker : {" #", " →"})
        if (auto cut = line.find(marker); cut != std::string_view::npos) line = line.substr(0, cut);
      while (line.ends_with(' ')) line.remove_suffix(1);
      out.emplace_back(line);
      continue;
    }
    // The search resumes after each closing backtick, so spans are taken in pairs; an unmatched
    // backtick ends the line's scan.
    for (std::size_t tick = line.find('`'); tick != std::string_view::npos; tick = line.find('`', tick)) {
      const std::size_t close = line.find('`', tick + 1);
      if (close == std::string_view::npos) break;
      std::string_view span = line.substr(tick + 1, close - tick - 1);
      if (span.starts_with("deza-vezi ")) out.emplace_back(span.substr(10));
      tick = close + 1;
    }
  }
  return out;
}

TEST(Manual, TopicIsItsSectionAndOneNewline) {
  // Each topic ends in exactly one newline, opens with a "## " heading, and is a prefix of its
  // section once the final newline is removed.
  for (Topic t : kTopics) {
    const std::string text = deza_vezi::skills::text(t);
    ASSERT_TRUE(text.ends_with("\n")) << deza_vezi::skills::topic_name(t);
    EXPECT_FALSE(text.ends_with("\n\n")) << deza_vezi::skills::topic_name(t);
    EXPECT_TRUE(text.starts_with("## ")) << deza_vezi::skills::topic_name(t);
    EXPECT_TRUE(std::string(deza_vezi::skills::section(t)).starts_with(text.substr(0, text.size() - 1)));
  }
  const std::string all = deza_vezi::skills::text(std::nullopt);
  std::string expected = "# deza-vezi " + std::string(deza_vezi::program_version) +
                         " — what this node is and how to drive it\n\n";
  // The full manual is a title line, a blank line, then each topic followed by one extra newline,
  // which is why it ends in "\n\n".
  for (Topic t : kTopics) expected += deza_vezi::skills::text(t) + "\n";
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(all.ends_with("\n\n"));
}

TEST(Manual, HeadingsInOrder) {
  const std::vector<std::string> headings = {
      "## What this node is",
      "## The mental model",
      "## Where things live",
      "## Command index",
      "## Pairing and staying alive",
      "## Family 1 — Inference (a local LLM)",
      "## Family 2 — ACP agents (coding agents hosted here)",
      "## Family 3 — Transcription (offline speech-to-text)",
      "## Family 4 — Tools (local MCP servers, and the secrets they use)",
  };
  EXPECT_EQ(level_two(deza_vezi::skills::text(std::nullopt)), headings);
  const std::vector<std::pair<Topic, std::vector<std::string>>> subheadings = {
      {Topic::inference,
       {"### Configure it", "### Decisions (a second, smaller model)", "### The engine", "### Expose it as an agent in Zolt",
        "### When it isn't serving"}},
      {Topic::acp, {"### Configure it", "### Permissions — read this before enabling one", "### When it isn't serving"}},
      {Topic::transcription,
       {"### Configure it", "### Run jobs", "### Expose it as an agent in Zolt", "### When it isn't serving"}},
      {Topic::tools, {"### Configure it", "### Secrets a tool may use", "### When it isn't serving"}},
  };
  for (const auto& [topic, expected] : subheadings) {
    std::vector<std::string> found;
    const std::string text = deza_vezi::skills::text(topic);
    // Only "### " at the start of a line counts; the search from `at + 1` finds each later heading
    // once.
    for (std::size_t at = text.find("\n### "); at != std::string::npos; at = text.find("\n### ", at + 1))
      found.push_back(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
    EXPECT_EQ(found, expected) << deza_vezi::skills::topic_name(topic);
  }
}

TEST(Manual, EveryNamedCommandParses) {
  const auto commands = named_commands(deza_vezi::skills::text(std::nullopt));
  // The lower bound catches an extractor that silently finds nothing, which would make the loop
  // pass trivially.
  EXPECT_GT(commands.size(), 60u);
  for (const auto& line : commands) {
    auto words = words_of(line);
    // "config set …" names a family: its words must lead to help.
    const bool family = words.empty() || words.back() == "…";
    if (family && !words.empty()) words.pop_back();
    auto parsed = deza_vezi::parse_command_line(deza_vezi::cli_test::argv_of(words));
    // A command that parses completely must not be written as a family.
    if (std::holds_alternative<deza_vezi::Command>(parsed)) {
      EXPECT_FALSE(family) << line;
      continue;
    }
    // A group named alone (`deza-vezi model`): its help, not a usage error.
    words.push_back("--help");
    auto help = deza_vezi::parse_command_line(deza_vezi::cli_test::argv_of(words));
    auto* exit = std::get_if<deza_vezi::cli::Exit>(&help);
    ASSERT_NE(exit, nullptr) << line;
    EXPECT_EQ(exit->status, 0) << "`deza-vezi " << line << "` does not parse:\n" << std::get<deza_vezi::cli::Exit>(parsed).text;
  }
}

TEST(Manual, ProgramPrintsItAndRefusesOtherTopics) {
  auto r = testkit::run({testkit::program_path(), "skills", "acp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, deza_vezi::skills::text(Topic::acp));
  r = testkit::run({testkit::program_path(), "skills"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, deza_vezi::skills::text(std::nullopt));
  // An unknown topic is a usage error, status 2 with nothing on stdout, and the error text lists
  // all five valid topic names.
  r = testkit::run({testkit::program_path(), "skills", "agents"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  for (const char* value : {"overview", "inference", "acp", "transcription", "tools"})
    EXPECT_NE(r.err.find(value), std::string::npos) << r.err;
}

}  // namespace manual_test
}  // namespace
