#include "secret_input.hpp"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/fs.hpp"
#include "secrets/wipe.hpp"

namespace deza_vezi::secret_input {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::Result;

constexpr char PASTE_ON[] = "\x1b[?2004h";
constexpr char PASTE_OFF[] = "\x1b[?2004l";
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs to put the terminal back; set only while
// raw mode is on, read by the handler with async-signal-safe calls only.
struct termios g_saved;
volatile sig_atomic_t g_fd = -1;
volatile sig_atomic_t g_echo_fd = -1;
struct sigaction g_old[3];

void restore_on_signal(int sig) {
  const int fd = g_fd;
  if (fd >= 0) {
    ::tcsetattr(fd, TCSANOW, &g_saved);
    const int echo = g_echo_fd;
    if (echo >= 0) {
      const ssize_t ignored = ::write(echo, PASTE_OFF, sizeof PASTE_OFF - 1);
      (void)ignored;
    }
  }
  // End with the signal's usual status.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

void put(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // echo failures are ignored
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One byte, or -1 at the end of input; an error text on failure. With
// `wait_ms` >= 0, -2 when nothing arrives within that time.
Result<int> next_byte(int fd, int wait_ms = -1) {
  if (wait_ms >= 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, wait_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) return fail("{}", reda_vovu_zira::host::error_text(errno));
    if (r == 0) return -2;
  }
  for (;;) {
    unsigned char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return static_cast<int>(c);
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return fail("{}", reda_vovu_zira::host::error_text(errno));
  }
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

class Reader {
 public:
  Reader(int fd, int echo) : fd_(fd), echo_(echo) {}
  ~Reader() { reda_vovu_zira::secrets::wipe(paste_); }

  Result<std::string> run() {
    for (;;) {
      auto b = next_byte(fd_);
      if (!b.ok()) return fail("read secret input: {}", b.error());
      const int c = *b;
      if (c == -1) return fail("read secret input: the terminal closed");
      if (c == '\r' || c == '\n') return std::move(buf_);
      if (c == 0x7F || c == 0x08) {
        backspace();
        continue;
      }
      if (c == 0x03 || c == 0x04) return fail("secret input cancelled");
      if (c == 0x1B) {
        auto done = escape();
        if (!done.ok()) return std::move(done).take_error();
        continue;
      }
      if (c < 0x20) continue;  // Tab and other control keys
      auto ch = character(static_cast<unsigned char>(c));
      if (!ch.ok()) return std::move(ch).take_error();
    }
  }

  std::string buf_;

 private:
  reda_vovu_zira::Status add(std::string_view bytes, std::size_t chars) {
    if (buf_.size() + bytes.size() > MAX_SECRET_BYTES) return fail("secret input exceeds 65536 bytes");
    if (buf_.capacity() < buf_.size() + bytes.size()) {
      // Grow by hand so no copy of the secret is left behind in freed memory.
      std::string bigger;
      bigger.reserve(std::max(buf_.capacity() * 2, buf_.size() + bytes.size()));
      bigger = buf_;
      reda_vovu_zira::secrets::wipe(buf_);
      buf_ = std::move(bigger);
    }
    buf_.append(bytes);
    put(echo_, std::string(chars, '*'));
    return {};
  }

  void backspace() {
    if (buf_.empty()) return;
    std::size_t n = 1;
    while (n < buf_.size() && (static_cast<unsigned char>(buf_[buf_.size() - n]) & 0xC0) == 0x80) ++n;
    for (std::size_t i = 0; i < n; ++i) buf_[buf_.size() - 1 - i] = '\0';
    buf_.resize(buf_.size() - n);
    put(echo_, "\b \b");
  }

  reda_vovu_zira::Status character(unsigned char lead) {
    const std::size_t len = utf8_length(lead);
    if (len == 0) return {};  // a stray continuation or invalid byte
    char bytes[4] = {static_cast<char>(lead)};
    for (std::size_t i = 1; i < len; ++i) {
      auto b = next_byte(fd_);
      if (!b.ok()) return fail("read secret input: {}", b.error());
      if (*b < 0) return fail("read secret input: the terminal closed");
      if ((*b & 0xC0) != 0x80) return {};  // broken sequence: dropped
      bytes[i] = static_cast<char>(*b);
    }
    auto s = add(std::string_view(bytes, len), 1);
    std::memset(bytes, 0, sizeof bytes);
    return s;
  }

  // After ESC: a bracketed paste, or a key sequence that is ignored.
  reda_vovu_zira::Status escape() {
    auto b = next_byte(fd_, 50);
    if (!b.ok()) return fail("read secret input: {}", b.error());
    if (*b == -1) return fail("read secret input: the terminal closed");
    if (*b == -2) return {};  // the Escape key alone
    if (*b == 'O') {          // SS3: one more byte (F1-F4, keypad)
      auto k = next_byte(fd_, 50);
      if (!k.ok()) return fail("read secret input: {}", k.error());
      return {};
    }
    if (*b != '[') return {};  // Alt with a key: ignored
    std::string seq;
    for (;;) {
      auto k = next_byte(fd_, 50);
      if (!k.ok()) return fail("read secret input: {}", k.error());
      if (*k < 0) return {};
      seq.push_back(static_cast<char>(*k));
      if (*k >= 0x40 && *k <= 0x7E) break;
      if (seq.size() > 32) return {};
    }
    if (seq == "200~") return paste();
    return {};  // arrows, Delete, function keys, focus and the like
  }

  // Reads the pasted text up to ESC [ 201 ~ and takes it whole.
  reda_vovu_zira::Status paste() {
    static constexpr std::string_view END = "\x1b[201~";
    reda_vovu_zira::secrets::wipe(paste_);
    for (;;) {
      auto b = next_byte(fd_);
      if (!b.ok()) return fail("read secret input: {}", b.error());
      if (*b == -1) return fail("read secret input: the terminal closed");
      paste_.push_back(static_cast<char>(*b));
      if (paste_.size() >= END.size() && std::string_view(paste_).substr(paste_.size() - END.size()) == END) {
        paste_.resize(paste_.size() - END.size());
        break;
      }
      if (buf_.size() + paste_.size() > MAX_SECRET_BYTES + END.size()) {
        reda_vovu_zira::secrets::wipe(paste_);
        return fail("secret input exceeds 65536 bytes");
      }
    }
    auto s = add(paste_, count_chars(paste_));
    reda_vovu_zira::secrets::wipe(paste_);
    return s;
  }

  int fd_;
  int echo_;
  std::string paste_;
};

}  // namespace

RawGuard::RawGuard(int fd) : fd_(fd) {
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) {
    error_ = reda_vovu_zira::host::error_text(errno);
    return;
  }
  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // The handlers must see the saved settings before raw mode is on.
  g_saved = saved;
  g_fd = fd;
  struct sigaction sa {};
  sa.sa_handler = restore_on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int s : STOP_SIGNALS) sigaddset(&sa.sa_mask, s);
  for (std::size_t i = 0; i < 3; ++i) ::sigaction(STOP_SIGNALS[i], &sa, &g_old[i]);
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    error_ = reda_vovu_zira::host::error_text(errno);
    g_fd = -1;
    for (std::size_t i = 0; i < 3; ++i) ::sigaction(STOP_SIGNALS[i], &g_old[i], nullptr);
    return;
  }
  on_ = true;
}

RawGuard::~RawGuard() {
  if (!on_) return;
  // Block the stop signals while the saved state is put back and the handlers go.
  sigset_t block, old;
  sigemptyset(&block);
  for (const int s : STOP_SIGNALS) sigaddset(&block, s);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  ::tcsetattr(fd_, TCSANOW, &g_saved);  // a failure is ignored
  g_fd = -1;
  g_echo_fd = -1;
  for (std::size_t i = 0; i < 3; ++i) ::sigaction(STOP_SIGNALS[i], &g_old[i], nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Result<std::string> read_masked_on(int tty_fd, int echo_fd) {
  Result<std::string> out = std::string();
  {
    RawGuard guard(tty_fd);
    if (!guard.error().empty()) return fail("enable raw mode: {}", guard.error());
    // Mode switches go to the terminal: standard error may be redirected.
    const int mode_fd = ::isatty(echo_fd) == 1 ? echo_fd : tty_fd;
    g_echo_fd = mode_fd;
    put(mode_fd, PASTE_ON);
    Reader reader(tty_fd, echo_fd);
    out = reader.run();
    reda_vovu_zira::secrets::wipe(reader.buf_);
    put(mode_fd, PASTE_OFF);
  }
  put(echo_fd, "\n");
  return out;
}

Result<std::string> read_masked() { return read_masked_on(STDIN_FILENO, STDERR_FILENO); }

}  // namespace deza_vezi::secret_input
