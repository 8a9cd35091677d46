#include "config/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/fs.hpp"
#include "host/text.hpp"
#include "hw.hpp"

namespace deza_vezi::config {
namespace {

using reda_vovu_zira::fail;
using reda_vovu_zira::Status;
using reda_vovu_zira::host::error_text;
using reda_vovu_zira::host::UniqueFd;

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve() {
  if (const char* dir = std::getenv("DEZA_VEZI_DIR")) return std::filesystem::path(dir);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "deza-vezi";
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "deza-vezi";
}

Result<std::filesystem::path> in_config_dir(const char* name) {
  DV_TRY_ASSIGN(auto dir, config_dir());
  return dir / name;
}

Result<std::optional<std::string>> read_id(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("read {}: {}", path.string(), error_text(errno));
  }
  std::string text;
  // An id is a few dozen bytes; the bound only keeps a stray large file out of memory.
  if (int err = reda_vovu_zira::host::read_all(fd.get(), text, 64 * 1024))
    return fail("read {}: {}", path.string(), error_text(err));
  if (!reda_vovu_zira::host::valid_utf8(text))
    return fail("read {}: {}", path.string(), "stream did not contain valid UTF-8");
  std::string_view id = reda_vovu_zira::host::trim_space(text);
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(id));
}

// Holds an exclusive flock on `fd`, trying for up to two seconds. A lock that
// cannot be had (another process stuck, a file system without flock) is
// given up on: the caller then proceeds unguarded.
void lock_briefly(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Puts `id` into `device-id` so that processes racing to create it agree on
// one id: the complete file appears at once through link(2), and the loser
// reads the winner's id. A blank file left behind is replaced under a lock on it.
Result<std::string> persist_new_id(const std::filesystem::path& dir, const std::string& id) {
  const std::filesystem::path path = dir / "device-id";
  const std::filesystem::path tmp = dir / (".device-id-" + id + ".tmp");
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return fail("persist device id: {}", error_text(errno));
    int err = reda_vovu_zira::host::write_all(fd.get(), id);
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    if (err) {
      ::unlink(tmp.c_str());
      return fail("persist device id: {}", error_text(err));
    }
  }
  struct TmpGuard {
    const std::filesystem::path& p;
    ~TmpGuard() { ::unlink(p.c_str()); }
  } guard{tmp};

  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::link(tmp.c_str(), path.c_str()) == 0) return id;
    int err = errno;
    if (err != EEXIST) {
      // No hard links here: fall back to a plain replacement.
      if (::rename(tmp.c_str(), path.c_str()) == 0) return id;
      return fail("persist device id: {}", error_text(errno));
    }
    // Someone else's file: use its id, unless it is blank.
    UniqueFd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!existing) {
      if (errno == ENOENT) continue;  // removed meanwhile: try again
      return fail("read {}: {}", path.string(), error_text(errno));
    }
    lock_briefly(existing.get());
    DV_TRY_ASSIGN(auto now, read_id(path));
    if (now) return *now;
    // Still blank while we hold its lock: replace it. Racers wait on the same
    // lock and then read our id.
    if (::rename(tmp.c_str(), path.c_str()) == 0) return id;
    return fail("persist device id: {}", error_text(errno));
  }
  return fail("persist device id: {}", "the file kept changing");
}

}  // namespace

Result<std::filesystem::path> config_dir_path() {
  auto dir = resolve();
  if (!dir) return fail("no OS config dir");
  return *dir;
}

Result<std::filesystem::path> config_dir() {
  DV_TRY_ASSIGN(auto dir, config_dir_path());
  if (auto ec = reda_vovu_zira::host::make_dirs(dir)) return fail("create config dir: {}", ec.message());
  return dir;
}

Result<std::filesystem::path> config_path() { return in_config_dir("config.toml"); }
Result<std::filesystem::path> config_lock_path() { return in_config_dir("config.lock"); }
Result<std::filesystem::path> run_lock_path() { return in_config_dir("run.lock"); }
Result<std::filesystem::path> token_stamp_path() { return in_config_dir("token-stamp"); }

Result<std::optional<std::string>> device_id_if_present() {
  DV_TRY_ASSIGN(auto dir, config_dir());
  return read_id(dir / "device-id");
}

Result<std::string> device_id() {
  DV_TRY_ASSIGN(auto present, device_id_if_present());
  if (present) return std::move(*present);
  DV_TRY_ASSIGN(auto id, new_uuid());
  DV_TRY_ASSIGN(auto dir, config_dir());
  return persist_new_id(dir, id);
}

Result<std::string> new_uuid() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) {
      // Kernels without the call: the random device.
      UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
      if (!fd) return fail("device id RNG: {}", error_text(errno));
      while (got < b.size()) {
        ssize_t r = ::read(fd.get(), b.data() + got, b.size() - got);
        if (r > 0) got += static_cast<std::size_t>(r);
        else if (r == 0) return fail("device id RNG: {}", "unexpected end of the random device");
        else if (errno != EINTR) return fail("device id RNG: {}", error_text(errno));
      }
      break;
    }
    return fail("device id RNG: {}", error_text(n < 0 ? errno : EIO));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

std::string default_device_name() { return reda_vovu_zira::hw::host_name().value_or("deza-vezi-node"); }

}  // namespace deza_vezi::config
