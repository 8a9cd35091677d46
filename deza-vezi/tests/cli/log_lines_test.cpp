// Log lines as the program installs them: format, level filter and colouring.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "log.hpp"
#include "pty_support.hpp"
#include "testkit/testkit.hpp"

namespace log_lines_test {

namespace {

namespace log = reda_vovu_zira::log;

// Runs `body` in a child process whose stderr is captured, after installing the
// logger there: the logger is process-wide, so each case gets a fresh process.
std::string stderr_of(const log::Settings& settings, const std::function<void()>& body) {
  // p[0] is the read end and p[1] the write end.
  int p[2];
  // A failed pipe returns text that no expected line matches, so the case fails instead of going
  // on.
  if (::pipe(p) != 0) return "pipe failed";
  // After fork the child holds copies of both pipe ends.
  pid_t pid = ::fork();
  // In the child, fd 2 is pointed at the pipe and both original ends are closed, so the child's
  // stderr is its only way into the pipe.
  if (pid == 0) {
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    // Installed after the redirect, so the logger writes into the pipe.
    log::install(settings);
    body();
    // _exit skips stdio flushing and the test framework's exit handlers, so anything buffered for
    // stderr is flushed by hand first.
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has closed its write end, so read returns 0 once the child exits; with that end
  // still open the loop would block forever.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  // Reaps the child; only its output is checked, not its status.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Matches the opening "[", a date as YYYY-MM-DD, a time as HH:MM:SS and the space before the
// level.
const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";

// regex_match must cover the whole output, so the absent debug line is checked along with the
// exact "[stamp INFO target] message" form.
TEST(LogLines, DefaultFilterShowsInfoAndHidesDebug) {
  auto err = stderr_of({.filter = "info", .style = log::Style::never}, [] {
    auto l = log::get("deza_vezi::run");
    l->debug("not shown");
    l->info("config changed — reconciling");
  });
  EXPECT_TRUE(std::regex_match(err, std::regex(stamp + R"(INFO deza_vezi::run\] config changed — reconciling\n)")))
      << err;
}

// A debug filter passes debug and every level above it, including error, and drops trace; lines
// keep the order they were logged in.
TEST(LogLines, DebugFilterStopsAtTrace) {
  auto err = stderr_of({.filter = "debug", .style = log::Style::never}, [] {
    auto l = log::get("reda_vovu_zira::ws::client");
    l->trace("no");
    l->debug("yes");
    l->error("bad");
  });
  EXPECT_TRUE(std::regex_match(
      err, std::regex(stamp + R"(DEBUG reda_vovu_zira::ws::client\] yes\n)" + stamp +
                      R"(ERROR reda_vovu_zira::ws::client\] bad\n)")))
      << err;
}

// A "target=level" directive also covers targets nested under it, so deza_vezi::run::reauth logs
// at debug. The bare "warn" governs every other target, which hides deza_vezi::config's info line.
TEST(LogLines, ModulePrefixDirectives) {
  auto err = stderr_of({.filter = "deza_vezi::run=debug,warn", .style = log::Style::never}, [] {
    log::get("deza_vezi::run::reauth")->debug("inner");
    log::get("deza_vezi::config")->info("hidden");
    log::get("deza_vezi::config")->warn("shown");
  });
  EXPECT_TRUE(std::regex_match(err, std::regex(stamp + R"(DEBUG deza_vezi::run::reauth\] inner\n)" + stamp +
                                               R"(WARN deza_vezi::config\] shown\n)")))
      << err;
}

// With style never no escape byte appears at all. With always, only the level word is wrapped, 33
// for WARN and 1;31 for ERROR, each followed by the reset 0, and the target and message stay
// plain.
TEST(LogLines, ColourOnlyAroundTheLevel) {
  auto plain = stderr_of({.filter = "info", .style = log::Style::never}, [] { log::get("a::b")->warn("careful"); });
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_TRUE(std::regex_match(plain, std::regex(stamp + R"(WARN a::b\] careful\n)"))) << plain;

  auto coloured = stderr_of({.filter = "info", .style = log::Style::always}, [] {
    log::get("a::b")->warn("careful");
    log::get("a::b")->error("broken");
  });
  EXPECT_TRUE(std::regex_match(coloured, std::regex(stamp + "\x1b\\[33mWARN\x1b\\[0m a::b\\] careful\n" + stamp +
                                                    "\x1b\\[1;31mERROR\x1b\\[0m a::b\\] broken\n")))
      << coloured;
}

// With both variables unset, the filter falls back to "info" and the style to automatic; set
// values are taken verbatim.
TEST(LogLines, SettingsComeFromTheEnvironment) {
  {
    testkit::EnvGuard env;
    env.unset("SPDLOG_LEVEL");
    env.unset("SPDLOG_STYLE");
    auto s = log::settings_from_env();
    EXPECT_EQ(s.filter, "info");
    EXPECT_EQ(s.style, log::Style::automatic);
  }
  {
    testkit::EnvGuard env;
    env.set("SPDLOG_LEVEL", "deza_vezi=trace");
    env.set("SPDLOG_STYLE", "never");
    auto s = log::settings_from_env();
    EXPECT_EQ(s.filter, "deza_vezi=trace");
    EXPECT_EQ(s.style, log::Style::never);
  }
}

// Text from outside inside a message: on a terminal every control character is
// shown ("\x1b", "\u009b"), in a pipe the message stays as it came. The
// level's own colour is still the terminal's to act on.
TEST(LogLines, ControlCharactersInMessagesAreShownOnATerminalOnly) {
  // Holds an OSC sequence ended by BEL, a CSI clear-screen, U+009B encoded in UTF-8, a carriage
  // return and DEL. It also holds a tab and an é that must come through untouched.
  const std::string hostile = "server 'x\x1b]0;owned\x07' failed: \x1b[2J\xc2\x9b" "31m\rgone\x7f; ok\tstill\xc3\xa9";
  const std::string shown =
      R"(server 'x\x1b]0;owned\x07' failed: \x1b[2J\u009b31m\x0dgone\x7f; ok)" "\tstill\xc3\xa9";
  // The text goes in as a "{}" argument, not as the format string.
  auto log_it = [hostile] { log::get("reda_vovu_zira::mcp")->warn("{}", hostile); };

  // In a pipe, with style never, the bytes arrive unchanged after "] ".
  auto piped = stderr_of({.filter = "info", .style = log::Style::never}, log_it);
  EXPECT_TRUE(piped.find("] " + hostile + "\n") != std::string::npos) << piped;

  // The logger is installed inside the pty child because logger state belongs to each process and
  // that child's stderr is the terminal.
  pty_test::OnPty plain([&] {
    log::install({.filter = "info", .style = log::Style::never});
    log_it();
    return 0;
  });
  ASSERT_TRUE(plain.started());
  std::string on_terminal = plain.all_text();
  EXPECT_EQ(plain.wait_exit(), 0);
  // Only the start of the line is checked here; the message is checked by the ends_with below.
  EXPECT_TRUE(std::regex_search(on_terminal, std::regex("^" + stamp + R"(WARN reda_vovu_zira::mcp\] )"))) << on_terminal;
  EXPECT_TRUE(on_terminal.ends_with("] " + shown + "\n")) << on_terminal;
  // None of the raw control bytes may remain anywhere in the terminal output.
  for (std::string_view raw : {"\x1b", "\x07", "\r", "\x7f", "\xc2\x9b"})
    EXPECT_EQ(on_terminal.find(raw), std::string::npos) << on_terminal;

  pty_test::OnPty coloured([&] {
    log::install({.filter = "info", .style = log::Style::always});
    log_it();
    return 0;
  });
  std::string with_colour = coloured.all_text();
  // With colour on, the level's own escape codes still reach the terminal while the message's
  // control characters are shown escaped.
  EXPECT_NE(with_colour.find("\x1b[33mWARN\x1b[0m reda_vovu_zira::mcp] " + shown + "\n"), std::string::npos)
      << with_colour;
}

// The program's "error: " line: the same rule as the log lines.
TEST(LogLines, ErrorLineIsShownOnATerminalAndRawInAPipe) {
  // Both the config dir and HOME point at a temporary directory, so the run reads and writes no
  // real config.
  testkit::TempDir dir;
  // A config key carrying an OSC sequence; the command fails and its error line carries the key.
  const std::string key = "bad\x1b]0;owned\x07key";
  std::vector<std::string> argv{testkit::program_path(), "config", "set", key, "1"};
  std::vector<std::string> env{"DEZA_VEZI_DIR=" + dir.path().string(), "HOME=" + dir.path().string()};

  // Piped, the error text keeps the sequence's raw bytes.
  auto piped = testkit::run(argv, {.env = env});
  EXPECT_EQ(piped.status, 1) << piped.err;
  EXPECT_NE(piped.err.find("\x1b]0;owned\x07"), std::string::npos) << piped.err;

  pty_test::OnPty term([&] {
    // execv needs a null-terminated array of mutable char pointers into argv's strings.
    std::vector<char*> a;
    for (auto& w : argv) a.push_back(w.data());
    a.push_back(nullptr);
    // putenv keeps the pointer it is given, so the strings in env are used in place; they live
    // until execv replaces the process.
    for (auto& e : env) ::putenv(e.data());
    ::execv(a[0], a.data());
    // Reached only when execv fails; 127 is the usual shell status for a command that could not
    // run.
    return 127;
  });
  std::string text = term.all_text();
  EXPECT_EQ(term.wait_exit(), 1) << text;
  // The error line starts the terminal output, so nothing is printed before it.
  EXPECT_TRUE(text.starts_with("error: ")) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  // The key's sequence appears in its escaped form instead.
  EXPECT_NE(text.find(R"(\x1b]0;owned\x07)"), std::string::npos) << text;
}

// The program's own lines: nothing from the entry point on a successful command.
TEST(LogLines, ProgramWritesNoLogLinesOfItsOwn) {
  // Even with every level enabled through SPDLOG_LEVEL, a successful "version" writes nothing to
  // stderr.
  auto r = testkit::run({testkit::program_path(), "version"}, {.env = {"SPDLOG_LEVEL=trace"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace

}  // namespace log_lines_test
