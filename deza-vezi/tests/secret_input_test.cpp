// The masked reader under a real pseudo-terminal: keys and pastes as a
// person sends them, the echo, the limits, and the terminal's settings
// compared before and after, also when a stop signal ends the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "secret_input.hpp"

namespace secret_input_test {

namespace {

using namespace std::chrono_literals;

// Compares the four flag words and the whole control-character array byte for byte. The line
// speeds are not compared.
bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

struct Outcome {
  // The child writes this text, and the parent reads it only after the child has ended.
  std::string result;  // "ok:<secret>" or "err:<text>", empty when killed
  std::string screen;  // what the terminal received
  // The raw status from waitpid, to be read with WIFEXITED or WIFSIGNALED.
  int wait_status = 0;
  bool restored = false;
};

// Runs the reader in a child on a fresh pty, types `input` (in pieces, as a
// person would), optionally sends `sig` once raw mode is on.
Outcome run_reader(const std::string& input, int sig = 0) {
  int master = -1, slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The settings are captured on the slave before the child can switch it to raw mode.
  termios before{};
  ::tcgetattr(slave, &before);
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  // Room for a whole 64 KiB secret: the parent reads the report after the child ends.
  ::fcntl(report[1], F_SETPIPE_SZ, 1 << 20);
  const pid_t pid = ::fork();
  // In the child, setsid plus TIOCSCTTY makes the slave its controlling terminal. Core dumps are
  // set to a zero limit so that a SIGQUIT death writes no core image holding typed input.
  if (pid == 0) {
    ::close(master);
    ::close(report[0]);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // The same slave descriptor serves as both input and echo output.
    auto r = deza_vezi::secret_input::read_masked_on(slave, slave);
    const std::string text = r.ok() ? "ok:" + *r : "err:" + r.error();
    // A single write is enough because the pipe was enlarged. _exit ends the forked child without
    // running the test framework's exit handlers.
    ssize_t w = ::write(report[1], text.data(), text.size());
    (void)w;
    ::_exit(0);
  }
  ::close(report[1]);
  Outcome out;
  std::atomic<bool> done{false};
  std::string screen;
  std::atomic<bool> raw_on{false};
  bool reaped = false;
  // Keeps reading the echo so the child never blocks on a full pty. The 20 ms poll lets the loop
  // notice done.
  std::thread drain([&] {
    char buf[4096];
    while (!done) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;  // the writer made the master non-blocking
      if (n <= 0) break;
      screen.append(buf, static_cast<std::size_t>(n));
      // The reader writes the paste-on sequence after switching modes, so its appearance is taken
      // as the moment raw mode is on.
      if (!raw_on && screen.find("\x1b[?2004h") != std::string::npos) raw_on = true;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!raw_on && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // With a signal, no input is typed; the signal goes out as soon as raw mode is seen, or after
  // the 10 second wait.
  if (sig != 0) {
    ::kill(pid, sig);
  } else {
    // Non-blocking: a reader that gave up leaves the rest of the input unread.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    for (std::size_t at = 0; at < input.size();) {
      // Writes in pieces of at most 1024 bytes, mimicking typing rather than one burst.
      const std::size_t n = std::min<std::size_t>(1024, input.size() - at);
      const ssize_t w = ::write(master, input.data() + at, n);
      if (w > 0) {
        at += static_cast<std::size_t>(w);
        continue;
      }
      // Any error other than a full buffer ends the typing.
      if (w < 0 && errno != EAGAIN) break;
      // If the child has already exited, for example on the size limit, the rest of the input is
      // dropped. The status is kept so it is not reaped twice.
      if (::waitpid(pid, &out.wait_status, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      pollfd p{master, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }
  if (!reaped) ::waitpid(pid, &out.wait_status, 0);
  // A short pause so the drain thread can collect the last echo before it is told to stop.
  std::this_thread::sleep_for(30ms);
  done = true;
  drain.join();
  char buf[4096];
  // Reads to end of file. This terminates because the parent closed its write end and the child
  // has exited.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.result.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  // Read from the slave after the child is gone, to see what the reader left behind.
  termios after{};
  ::tcgetattr(slave, &after);
  out.restored = same(before, after);
  out.screen = std::move(screen);
  ::close(master);
  ::close(slave);
  return out;
}

constexpr const char* PASTE_ON = "\x1b[?2004h";
constexpr const char* PASTE_OFF = "\x1b[?2004l";
// Wraps text in the bracketed-paste start and end markers, as a terminal does for a paste.
std::string paste(const std::string& text) { return "\x1b[200~" + text + "\x1b[201~"; }

// An empty screen in a case means the echo is not checked, only the result, restoration and a
// normal exit.
TEST(SecretInput, KeysAndPastes) {
  struct Case {
    std::string name, input, result, screen;
  } cases[] = {
      {"typed", "abc\r", "ok:abc", std::string(PASTE_ON) + "***" + PASTE_OFF + "\r\n"},
      {"enter at once", "\r", "ok:", std::string(PASTE_ON) + PASTE_OFF + "\r\n"},
      {"backspace on empty writes nothing", "\x7f" "a\r", "ok:a", std::string(PASTE_ON) + "*" + PASTE_OFF + "\r\n"},
      {"backspace over two bytes", "x\xc3\xa9\x7fy\r", "ok:xy",
       std::string(PASTE_ON) + "**\b \b*" + PASTE_OFF + "\r\n"},
      {"ctrl-c", "ab\x03", "err:secret input cancelled", ""},
      {"ctrl-d", "\x04", "err:secret input cancelled", ""},
      {"arrows, tab and escape ignored", "a\x1b[Db\t\x1bOPc\r", "ok:abc", ""},
      {"paste with a line break stays whole", paste("line1\nline2") + "\r", "ok:line1\nline2",
       std::string(PASTE_ON) + "***********" + PASTE_OFF + "\r\n"},
      {"five characters in seven bytes echo five stars", paste("h\xc3\xa9ll\xc3\xb6") + "\r", "ok:h\xc3\xa9ll\xc3\xb6",
       std::string(PASTE_ON) + "*****" + PASTE_OFF + "\r\n"},
      {"unbracketed paste ends at the first enter", "abc\rdef\r", "ok:abc", ""},
  };
  // Each case gets its own child and pty, so no state carries over between cases.
  for (const auto& c : cases) {
    const auto o = run_reader(c.input);
    EXPECT_EQ(o.result, c.result) << c.name;
    if (!c.screen.empty()) {
      EXPECT_EQ(o.screen, c.screen) << c.name;
    }
    EXPECT_TRUE(o.restored) << c.name;
    EXPECT_TRUE(WIFEXITED(o.wait_status)) << c.name;
  }
}

// 65536 bytes is the largest accepted secret. One more byte, whether typed after the paste or
// inside it, is refused. The last case has 65535 bytes plus a two-byte character, 65537 in total,
// and is refused rather than cut at a character boundary.
TEST(SecretInput, SizeLimit) {
  const std::string full(65536, 'k');
  auto o = run_reader(paste(full) + "\r");
  EXPECT_EQ(o.result, "ok:" + full);
  o = run_reader(paste(full) + "x\r");
  EXPECT_EQ(o.result, "err:secret input exceeds 65536 bytes");
  EXPECT_TRUE(o.restored);
  o = run_reader(paste(full + "k") + "\r");
  EXPECT_EQ(o.result, "err:secret input exceeds 65536 bytes");
  o = run_reader(std::string(65535, 'k') + paste("\xc3\xa9") + "\r");
  EXPECT_EQ(o.result, "err:secret input exceeds 65536 bytes");
  EXPECT_TRUE(o.restored);
}

// Each signal arrives once raw mode is on and no key has been typed. The child must die by that
// very signal and still leave the settings restored and paste mode switched off, with no report
// written.
TEST(SecretInput, StopSignalsRestoreTheTerminal) {
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    const auto o = run_reader("", sig);
    EXPECT_TRUE(WIFSIGNALED(o.wait_status)) << sig;
    if (WIFSIGNALED(o.wait_status)) {
      EXPECT_EQ(WTERMSIG(o.wait_status), sig);
    }
    EXPECT_TRUE(o.restored) << sig;
    EXPECT_NE(o.screen.find(PASTE_OFF), std::string::npos) << sig;
    EXPECT_EQ(o.result, "");
  }
}

// Pipe descriptors are not a terminal, so enabling raw mode fails. rfind at position 0 checks that
// the error text starts with the prefix.
TEST(SecretInput, NoTerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto r = deza_vezi::secret_input::read_masked_on(p[0], p[1]);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("enable raw mode: ", 0), 0u) << r.error();
}

}  // namespace

}  // namespace secret_input_test
