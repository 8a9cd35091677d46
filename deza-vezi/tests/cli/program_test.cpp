// The built program: exit statuses and streams of whole runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.hpp"

namespace program_test {

namespace {

// Builds the full argument vector with the built program's path as argv[0] ahead of `words`, so
// each case lists only what follows the program name; the result carries the exit status and both
// captured streams.
testkit::RunResult run(const std::vector<std::string>& words) {
  std::vector<std::string> argv{testkit::program_path()};
  argv.insert(argv.end(), words.begin(), words.end());
  return testkit::run(argv);
}

// Each case says which streams must be empty, and the prefix check runs on stdout unless stdout is
// expected empty, in which case it runs on stderr. With no words the program exits 2 and opens
// stderr with its help, while `--help` writes the same opening to stdout with status 0.
TEST(Program, StatusAndStreams) {
  struct Case {
    std::vector<std::string> words;
    int status;
    bool out_empty;
    bool err_empty;
    std::string starts;  // start of the non-empty stream
  };
  const std::vector<Case> cases = {
      {{"version"}, 0, false, true, "deza-vezi 0.30.1\n"},
      {{"--version"}, 0, false, true, "deza-vezi 0.30.1\n"},
      {{"-V"}, 0, false, true, "deza-vezi 0.30.1\n"},
      {{}, 2, true, false, "Headless radi node for Zolt\n\nUsage: deza-vezi <COMMAND>\n"},
      {{"--help"}, 0, false, true, "Headless radi node for Zolt\n\nUsage: deza-vezi <COMMAND>\n"},
      {{"config"}, 2, true, false, "View or edit the config\n\nUsage: deza-vezi config <COMMAND>\n"},
      {{"logs", "-n", "five"}, 2, true, false, "error: invalid value 'five' for '--lines <LINES>'"},
      {{"skills"}, 0, false, true, "# deza-vezi 0.30.1 — what this node is and how to drive it\n\n## What this node is\n"},
      {{"acp", "chat", "a", "--json"}, 2, false, true, R"({"version":1,"agent":"a","session_id":null,)"},
  };
  for (const auto& c : cases) {
    auto r = run(c.words);
    // A run with no words has no first word, so "(none)" labels its failure messages.
    std::string what = c.words.empty() ? "(none)" : c.words.front();
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    EXPECT_EQ(r.out.empty(), c.out_empty) << what << "\n" << r.out;
    EXPECT_EQ(r.err.empty(), c.err_empty) << what << "\n" << r.err;
    const std::string& text = c.out_empty ? r.err : r.out;
    EXPECT_TRUE(text.starts_with(c.starts)) << what << "\n" << text;
  }
}

// Status 1 marks a command that failed while running, unlike the 2 of a refused command line;
// stderr must be exactly one "error: " line naming the path and the system's message, and stdout
// must be empty.
TEST(Program, FailureIsExactlyOneErrorLine) {
  auto r = run({"secrets", "request", "--request", "/nonexistent/deza-vezi-request.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: open /nonexistent/deza-vezi-request.json: No such file or directory\n");
}

// The non-empty check keeps two empty outputs from counting as equal help.
TEST(Program, HelpSubcommandMatchesHelpOption) {
  auto a = run({"help", "logs"});
  auto b = run({"logs", "--help"});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_FALSE(a.out.empty());
}

// The symlink is named "dv", so the usage line must name "dv", while the version line checked
// below keeps the fixed program name.
TEST(Program, UsageNamesTheProgramAsStarted) {
  testkit::TempDir dir;
  auto link = dir / "dv";
  std::filesystem::create_symlink(testkit::program_path(), link);
  auto r = testkit::run({link.string(), "logs", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("\n\nUsage: dv logs [OPTIONS]\n"), std::string::npos) << r.err;
  // The version line keeps the program's own name.
  EXPECT_EQ(testkit::run({link.string(), "-V"}).out, "deza-vezi 0.30.1\n");
}

// The program is bash's $0, and its output goes to `true`, which ends at once; the sleep gives the
// pipe's reader time to go before help is written. PIPESTATUS[0] is the program's own status,
// which bash would report as 128 plus the signal number had SIGPIPE ended it.
TEST(Program, ClosedStdoutDoesNotKillTheProcess) {
  // SIGPIPE stays ignored: help written into a pipe whose reader has gone ends
  // with the ordinary status, not by the signal.
  auto r = testkit::run({"/bin/bash", "-c", "{ sleep 0.1; exec \"$0\" --help; } | true; echo \"${PIPESTATUS[0]}\"",
                         testkit::program_path()});
  EXPECT_EQ(r.out, "0\n") << r.err;
}

}  // namespace

}  // namespace program_test
