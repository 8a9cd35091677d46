// `secrets store` at a terminal, through the program on a pseudo-terminal:
// the prompts in order, masked values stored, a field named twice, a
// cancelled entry, and the piped-input flags refused at a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/paths.hpp"
#include "secrets/support.hpp"
#include "testkit/secret_service.hpp"

namespace secrets_masked_test {

using edit_test::Profile;
using secrets_support::golden;
using secrets_support::ids;
using testkit::SecretServiceBus;
using namespace std::chrono_literals;

// Bracketed paste switched on: the reader is in raw mode and what is typed now is read.
const char* const kReading = "\x1b[?2004h";

// The program on a fresh pseudo-terminal; the test types and reads.
class Terminal {
 public:
  // execve neither searches PATH nor inherits the environment, so argv[0] must be a full path and
  // env is the child's whole environment. A failed execve makes the child exit with 127.
  Terminal(std::vector<std::string> argv, std::vector<std::string> env) {
    struct termios raw {};
    ::cfmakeraw(&raw);
    // forkpty returns 0 in the child and the child's pid in the parent. master_ receives the
    // test's side of a terminal that starts in the raw settings from cfmakeraw.
    pid_ = ::forkpty(&master_, nullptr, &raw, nullptr);
    if (pid_ == 0) {
      ::execve(argv[0].c_str(), testkit::c_array(argv).data(), testkit::c_array(env).data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    // An unset status_ means finish never reaped the program, so it is killed and waited for, and
    // no child outlives the Terminal.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void type(const std::string& text) const {
    // Sends raw key bytes: "\r" plays the Enter key and "\x03" the byte a terminal sends for
    // Ctrl-C. A short or failed write is ignored.
    ssize_t n = ::write(master_, text.data(), text.size());
    (void)n;
  }
  // Reads until the screen holds `needle` (true) or the time is up.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (screen_.find(needle) == std::string::npos) {
      // Rechecks the whole screen after every read. A pump that reports the writer gone ends the
      // wait early, and a final check still counts text read by that last pump.
      if (std::chrono::steady_clock::now() >= deadline || !pump(50)) return screen_.find(needle) != std::string::npos;
    }
    return true;
  }
  // The exit status once the program ended (reading what it still writes).
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Reading between waitpid polls keeps the program's output flowing while it runs. After the
      // child is reaped, the loop below drains whatever it left.
      pump(20);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A death by signal maps to 128 plus the signal number. If nothing ends within 120 s, the
        // result is -1 and status_ stays empty, so the destructor still kills the program.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        while (pump(20)) {
        }
        return *status_;
      }
    }
    return -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  // False when the terminal has no writer any more.
  bool pump(int wait_ms) {
    struct pollfd p {master_, POLLIN, 0};
    // A poll timeout or error counts as still open. Only a read that returns 0 bytes or fails
    // reports the writer gone, which is what ends finish's drain loop.
    if (::poll(&p, 1, wait_ms) <= 0) return true;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // A master_ or pid_ of -1 means forkpty failed or has not run. status_ is set only by finish,
  // once the child has been reaped.
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string screen_;
};

class SecretsMasked : public secrets_support::WithKeyring {
 protected:
  void SetUp() override {
    WithKeyring::SetUp();
    // Every test starts from a profile with no secrets, which RefusalsStoreNothing compares
    // against at its end.
    p_.write(golden("no-secrets.toml"));
  }
  std::unique_ptr<Terminal> start(const std::vector<std::string>& args) const {
    // Runs the main program's secrets store with the test's arguments. PATH is cut to the system
    // directories, and the Secret Service settings come from the base fixture's bus.
    std::vector<std::string> argv{testkit::program_path(), "secrets", "store"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = bus_->env();
    env.push_back("DEZA_VEZI_DIR=" + p_.dir().string());
    env.push_back("PATH=/usr/bin:/bin");
    return std::make_unique<Terminal>(argv, env);
  }
  std::optional<std::string> entry(const std::string& id) const { return entry_of(p_, id); }

  Profile p_;
};

TEST_F(SecretsMasked, PromptsForEachFieldInOrder) {
  auto t = start({"k", "--field", "user,pin"});
  // Waiting for the prompt plus kReading means the program's reader is live, so the keys typed
  // next reach it; a second prompt must not have appeared yet.
  ASSERT_TRUE(t->wait_for(std::string("Value for user: ") + kReading)) << t->screen();
  EXPECT_EQ(t->screen().find("Value for pin"), std::string::npos);
  t->type("me-canary\r");
  ASSERT_TRUE(t->wait_for(std::string("Value for pin: ") + kReading)) << t->screen();
  t->type("12-canary\r");
  EXPECT_EQ(t->finish(), 0) << t->screen();
  // Each value carries "canary", so any echo would show on the screen. The report lists the fields
  // as pin before user, the reverse of the order they were given and typed.
  EXPECT_EQ(t->screen().find("canary"), std::string::npos) << "a typed value was echoed";
  EXPECT_NE(t->screen().find(R"("fields":["pin","user"])"), std::string::npos) << t->screen();
  auto id = ids(p_.read());
  ASSERT_EQ(id.size(), 1u);
  EXPECT_EQ(entry(id[0]), R"({"pin":"12-canary","user":"me-canary"})");
}

TEST_F(SecretsMasked, RefusalsStoreNothing) {
  {
    auto t = start({"k", "--field", "a", "--field", "a"});
    ASSERT_TRUE(t->wait_for(std::string("Value for a: ") + kReading)) << t->screen();
    t->type("one\r");
    EXPECT_EQ(t->finish(), 1);
    EXPECT_NE(t->screen().find("error: duplicate field"), std::string::npos) << t->screen();
    EXPECT_EQ(t->screen().find("Value for a: ", t->screen().find("Value for a: ") + 1), std::string::npos);
  }
  {
    auto t = start({"k", "--field", "a"});
    ASSERT_TRUE(t->wait_for(std::string("Value for a: ") + kReading)) << t->screen();
    // Ctrl-C after some typed text cancels the entry, and the program exits 1.
    t->type("typed\x03");
    EXPECT_EQ(t->finish(), 1);
    EXPECT_NE(t->screen().find("error: secret input cancelled"), std::string::npos) << t->screen();
  }
  // These runs are refused before any prompt: one names no field, and the other two give a stdin
  // flag while standard input is the terminal.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"k"}, "error: select at least one --field"},
      {{"k", "--field", "a", "--stdin"}, "error: standard input must be redirected; omit --stdin flags for masked terminal input"},
      {{"k", "--stdin-json"}, "error: standard input must be redirected; omit --stdin flags for masked terminal input"},
  };
  for (const auto& [args, text] : refused) {
    auto t = start(args);
    EXPECT_EQ(t->finish(), 1) << text;
    EXPECT_NE(t->screen().find(text), std::string::npos) << t->screen();
  }
  // No refusal or cancellation touched config.toml.
  EXPECT_EQ(p_.read(), golden("no-secrets.toml"));
}

}  // namespace secrets_masked_test
