/*
 * Keeps the pairing token in one of three places and reports on it: the environment variable, a
 * file in the profile directory, or the OS keychain under an account derived from the profile. The
 * environment wins whenever it holds non-blank UTF-8. Reading, storing, locating and forgetting
 * all check the environment first, then load the settings afresh to choose a store. Buffers that
 * held a token are wiped, and a successful store writes a fresh stamp so a running node can notice
 * the change.
 */
#include "config/token.hpp"

#include <fcntl.h>
#include <string.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "atomic.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "host/fs.hpp"
#include "host/text.hpp"
#include "keychain.hpp"
#include "log.hpp"

namespace deza_vezi::config::token {
namespace {

namespace fs = std::filesystem;
using reda_vovu_zira::fail;
using reda_vovu_zira::host::error_text;
using reda_vovu_zira::host::UniqueFd;

constexpr std::size_t kHeldChars = 12;
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

auto token_log() { return reda_vovu_zira::log::get("deza_vezi::config::token"); }

// Overwrites a buffer that held a token before it is released.
void wipe(std::string& s) {
  // explicit_bzero rather than memset, so the overwrite is not dropped as a dead store.
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// A string that is wiped when it goes out of scope.
struct Wiped {
  std::string text;
  ~Wiped() { wipe(text); }
};

// Reads config.toml afresh on every call; a load or token_store error is passed on.
Result<TokenStore> configured_store() {
  DV_TRY_ASSIGN(auto cfg, load());
  return token_store(cfg);
}

std::string keychain_location(std::string_view account) {
  return std::string(KEYCHAIN_SERVICE) + " / " + std::string(account);
}

// The first `n` characters (UTF-8 code points) of `s`.
std::string first_chars(std::string_view s, std::size_t n) {
  // Each outer step takes one lead byte and skips the continuation bytes (10xxxxxx) after it. For
  // "héllo" with n = 2, 'h' ends at i = 1 and the two-byte 'é' at i = 3, giving "hé".
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  // When the path cannot be resolved (missing or unreadable), it is compared as written.
  return ec ? p : c;
}

// HOME when it is set and non-empty, else the password entry of the real user id; getpwuid_r is
// retried with a doubled buffer on ERANGE.
std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') return fs::path(found->pw_dir);
  return std::nullopt;
}

// Writes the stamp with a plain create-or-truncate write.
Status write_stamp(const fs::path& path, std::string_view stamp) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail("write {}: {}", path.string(), error_text(errno));
  if (int err = reda_vovu_zira::host::write_all(fd.get(), stamp)) return fail("write {}: {}", path.string(), error_text(err));
  // The descriptor is released before closing so that a close error, which can report a failed
  // write, is checked; EINTR is treated as closed.
  if (::close(fd.release()) != 0 && errno != EINTR) return fail("write {}: {}", path.string(), error_text(errno));
  return {};
}

Result<std::string> new_stamp() {
  DV_TRY_ASSIGN(std::string stamp, new_uuid());
  DV_TRY_ASSIGN(fs::path path, token_stamp_path());
  DV_TRY(write_stamp(path, stamp));
  return stamp;
}

}  // namespace

std::string TokenPlace::stored_in() const {
  if (kind == "file") return "in " + location + " (mode 600)";
  return "in the OS keychain (" + location + ")";
}

std::optional<std::string> env_token() {
  const char* v = std::getenv(std::string(TOKEN_ENV).c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view raw = v;
  // Invalid UTF-8 or an all-space value counts as unset, so reading falls through to the
  // configured store.
  if (!reda_vovu_zira::host::valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = reda_vovu_zira::host::trim_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::optional<std::string>> token() {
  // The environment is checked before loading, so a broken config.toml does not stop an
  // environment token from being used.
  if (auto t = env_token()) return t;
  DV_TRY_ASSIGN(auto cfg, load());
  return token(cfg);
}

Result<std::optional<std::string>> token(const Config& config) {
  if (auto t = env_token()) return t;
  DV_TRY_ASSIGN(TokenStore store, token_store(config));
  return token_in(store);
}

Result<std::optional<std::string>> token_in(TokenStore store) {
  if (store == TokenStore::file) {
    DV_TRY_ASSIGN(fs::path dir, config_dir());
    return read_file(dir / TOKEN_FILE);
  }
  DV_TRY_ASSIGN(auto account, token_key_if_present());
  // Without an account name, no keychain lookup is made and the result is "no token".
  if (!account) return std::optional<std::string>{};
  auto secret = reda_vovu_zira::keychain::read(KEYCHAIN_SERVICE, *account);
  // A keychain failure becomes the advice text that names the file store and the environment
  // variable.
  if (!secret.ok()) return fail(keychain_unavailable(secret.error()));
  return std::move(secret).value();
}

Result<TokenPlace> token_place() {
  if (env_token()) return TokenPlace{"env", std::string(TOKEN_ENV)};
  DV_TRY_ASSIGN(TokenStore store, configured_store());
  if (store == TokenStore::file) {
    DV_TRY_ASSIGN(fs::path dir, config_dir());
    return TokenPlace{"file", (dir / TOKEN_FILE).string()};
  }
  // Unlike token_key_if_present, token_key creates the device id when a non-default profile has
  // none, so asking for the place can write device-id.
  DV_TRY_ASSIGN(std::string account, token_key());
  return TokenPlace{"keychain", keychain_location(account)};
}

Result<std::optional<std::string>> store_token(std::string_view token) {
  // Refused while the environment token is set, because it would hide anything stored here.
  if (env_token()) {
    return fail(
        "{} is set: this node reads its token from the environment, and nothing stored here would be read. Unset it to pair.",
        TOKEN_ENV);
  }
  DV_TRY_ASSIGN(TokenStore store, configured_store());
  if (store == TokenStore::file) {
    DV_TRY_ASSIGN(fs::path dir, config_dir());
    Wiped line;
    line.text.reserve(token.size() + 1);  // one buffer, so no unwiped copy is left behind
    line.text.append(token);
    line.text.push_back('\n');
    // Written atomically with mode 0600; Wiped clears the line buffer on every exit path, errors
    // included.
    DV_TRY(reda_vovu_zira::atomic::write(dir / TOKEN_FILE, line.text, 0600));
  } else {
    DV_TRY_ASSIGN(std::string account, token_key());
    auto written = reda_vovu_zira::keychain::write(KEYCHAIN_SERVICE, account, token);
    if (!written.ok()) return fail(keychain_unavailable(written.error()));
  }
  // The stamp goes last, so a node that sees a new stamp finds the new token.
  auto stamp = new_stamp();
  if (!stamp.ok()) {
    token_log()->warn(
        "stored the token but couldn't stamp it ({}) — a node already running won't pick it up until it restarts",
        stamp.error());
    // The token is stored but not stamped: the result is success with no stamp value, after the
    // warning.
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(stamp).value());
}

Result<std::optional<std::string>> token_stamp() {
  DV_TRY_ASSIGN(fs::path path, token_stamp_path());
  return read_file(path);
}

Result<Forgotten> forget_token() {
  // Nothing is removed when the token comes from the environment.
  if (env_token()) return Forgotten{Forgotten::Kind::from_environment, {}, {}, false};
  DV_TRY_ASSIGN(TokenStore store, configured_store());
  DV_TRY_ASSIGN(auto removed, forget_in(store));
  // forget_in gives an empty result only for the keychain store when no account can be named, that
  // is, a non-default profile without a device id.
  if (!removed) return Forgotten{Forgotten::Kind::no_device_id, {}, {}, false};
  DV_TRY_ASSIGN(fs::path dir, config_dir());
  bool stamp_removed = true;
  // A stamp that cannot be removed is reported through stamp_removed and a warning, not as an
  // error.
  if (auto st = remove_file(dir / "token-stamp"); !st.ok()) {
    token_log()->warn("forgot the token but couldn't remove its stamp ({}) — harmless, the next `pair` writes a new one",
                   st.error());
    stamp_removed = false;
  }
  return Forgotten{Forgotten::Kind::removed, std::move(removed->first), std::move(removed->second), stamp_removed};
}

Result<std::optional<std::pair<TokenPlace, Held>>> forget_in(TokenStore store) {
  using Out = std::optional<std::pair<TokenPlace, Held>>;
  if (store == TokenStore::file) {
    DV_TRY_ASSIGN(fs::path dir, config_dir());
    const fs::path path = dir / TOKEN_FILE;
    Held held;
    {
      // The token is read first only to keep its opening characters for the report; a read failure
      // is logged by held_of and the removal still goes ahead.
      auto read = read_file(path);
      held = held_of(read);
      // The full token in the read result is wiped before the block ends.
      if (read.ok() && read->has_value()) wipe(**read);
    }
    // remove_file ignores ENOENT, so a file that was never there still counts as removed.
    DV_TRY(remove_file(path));
    return Out(std::pair{TokenPlace{"file", path.string()}, std::move(held)});
  }
  DV_TRY_ASSIGN(auto account, token_key_if_present());
  if (!account) return Out{};
  Held held;
  {
    auto read = reda_vovu_zira::keychain::read(KEYCHAIN_SERVICE, *account);
    held = held_of(read);
    if (read.ok() && read->has_value()) wipe(**read);
  }
  auto deleted = reda_vovu_zira::keychain::delete_entry(KEYCHAIN_SERVICE, *account);
  if (!deleted.ok()) return fail(keychain_unavailable(deleted.error()));
  return Out(std::pair{TokenPlace{"keychain", keychain_location(*account)}, std::move(held)});
}

Result<std::string> token_key() {
  DV_TRY_ASSIGN(fs::path dir, config_dir());
  // The default profile directory uses the bare account. Any other profile appends @device-id, so
  // profiles on one machine keep separate keychain entries.
  if (is_default_dir(dir, default_profile_dir())) return std::string(KEYCHAIN_ACCOUNT);
  DV_TRY_ASSIGN(std::string id, device_id());
  return std::string(KEYCHAIN_ACCOUNT) + "@" + id;
}

Result<std::optional<std::string>> token_key_if_present() {
  DV_TRY_ASSIGN(auto id, device_id_if_present());
  DV_TRY_ASSIGN(fs::path dir, config_dir());
  // This never creates a device id: a non-default profile without one has no account, so nothing
  // is looked up.
  if (is_default_dir(dir, default_profile_dir())) return std::optional<std::string>(std::string(KEYCHAIN_ACCOUNT));
  if (!id) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(KEYCHAIN_ACCOUNT) + "@" + *id);
}

bool is_default_dir(const fs::path& dir, const std::optional<fs::path>& default_dir) {
  if (!default_dir) return false;
  // Both sides are canonicalised, so a symbolic link or relative spelling of the default location
  // still matches.
  return canonical_or_same(dir) == canonical_or_same(*default_dir);
}

// Resolved like the profile directory but ignoring DEZA_VEZI_DIR, so a DEZA_VEZI_DIR that points
// at the default location still maps to the bare account.
std::optional<fs::path> default_profile_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / "deza-vezi";
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "deza-vezi";
}

std::string keychain_unavailable(std::string_view error) {
  auto dir = config_dir();
  std::string path = dir.ok() ? (*dir / TOKEN_FILE).string() : fmt::format("<config-dir>/{}", TOKEN_FILE);
  return fmt::format(
      "the OS keychain could not be used ({}). If this machine has no Secret Service (a container, a headless server) "
      "keep the token in a file instead: `deza-vezi pair --token-store file` ({}, mode 600), or hand it to the process "
      "in {}.",
      error, path, TOKEN_ENV);
}

// There are three outcomes: unreadable (warned, no text), nothing_stored, or token with its first
// kHeldChars characters.
Held held_of(const Result<std::optional<std::string>>& read) {
  if (!read.ok()) {
    token_log()->warn("couldn't read the token before removing it ({}) — removing it all the same", read.error());
    return Held{Held::Kind::unreadable, {}};
  }
  if (!read->has_value()) return Held{Held::Kind::nothing_stored, {}};
  return Held{Held::Kind::token, first_chars(**read, kHeldChars)};
}

Result<std::optional<std::string>> read_file(const fs::path& path) {
  // Non-blocking open: a FIFO in the file's place must not hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail("read {}: {}", path.string(), error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("read {}: {}", path.string(), error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("read {}: {}", path.string(), error_text(EISDIR));
  // Devices, FIFOs and sockets are refused after fstat, before any read.
  if (!S_ISREG(st.st_mode)) return fail("read {}: not a regular file", path.string());
  // A usable token is at most 4096 bytes; white space around it is allowed
  // within the bound.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTokenFileBytes)
    return fail("read {}: {}", path.string(), error_text(EFBIG));
  Wiped raw;
  raw.text.reserve(static_cast<std::size_t>(st.st_size) + 64);
  // read_all is bounded as well, in case the file grows after fstat.
  if (int err = reda_vovu_zira::host::read_all(fd.get(), raw.text, kMaxTokenFileBytes))
    return fail("read {}: {}", path.string(), error_text(err));
  if (!reda_vovu_zira::host::valid_utf8(raw.text))
    return fail("read {}: {}", path.string(), "stream did not contain valid UTF-8");
  std::string_view trimmed = reda_vovu_zira::host::trim_space(raw.text);
  // A blank or all-space file counts as no token; the returned copy holds only the trimmed text
  // while raw is wiped.
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove {}: {}", path.string(), error_text(errno));
  return {};
}

Result<TokenStore> parse_store(std::string_view text) {
  // Surrounding white space is ignored, so " file\n" selects the file store; any other value,
  // including a different letter case, is an error that quotes the trimmed text.
  std::string_view t = reda_vovu_zira::host::trim_space(text);
  if (t == "keychain") return TokenStore::keychain;
  if (t == "file") return TokenStore::file;
  return fail("token store must be one of keychain | file, got '{}'", t);
}

std::string_view store_name(TokenStore store) { return store == TokenStore::file ? "file" : "keychain"; }

}  // namespace deza_vezi::config::token
