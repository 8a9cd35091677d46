/*
 * Pairs this node with the service and stores the API key that comes back. command reads the
 * profile, refuses when a token comes from the environment or a stored one still works, saves the
 * address and device name, then takes one of two paths. The first reads a key from standard input.
 * The second is the code flow: it posts an init request, shows a code and a link, and polls a
 * claim endpoint until approval, denial or expiry. Before the code flow the chosen store is proven
 * writable. Afterwards a token left in the previously configured store is removed and reported,
 * and the node is started or waited on until it uses the new token. forget undoes a pairing and
 * explains what remains.
 */
#include "pair/pair.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agents.hpp"
#include "atomic.hpp"
#include "build_settings.hpp"
#include "cli/command.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/token.hpp"
#include "edit/keys.hpp"
#include "host/fs.hpp"
#include "host/text.hpp"
#include "http/request.hpp"
#include "json.hpp"
#include "keychain.hpp"
#include "log.hpp"
#include "run/node.hpp"
#include "secret_input.hpp"
#include "secrets/wipe.hpp"
#include "service/service.hpp"
#include "status/readers.hpp"

namespace deza_vezi::pair {
namespace {

namespace agents = reda_vovu_zira::agents;
namespace http = reda_vovu_zira::http;
namespace token = config::token;
using reda_vovu_zira::fail;
using reda_vovu_zira::host::error_text;
using reda_vovu_zira::host::trim_space;
using reda_vovu_zira::json::Json;

// In this file the logger only reports a pairing check entry that the keychain would not remove.
auto pair_log() { return reda_vovu_zira::log::get("deza_vezi::pair"); }

// The pairing requests: 30 s to connect, 60 s for each read, 16 MiB answers.
http::Limits pairing_limits() {
  http::Limits l;
  l.connect = std::chrono::seconds(30);
  l.read = std::chrono::seconds(60);
  return l;
}

// Flushes after every write, so prompts and status lines appear at once even when standard output
// is a pipe.
void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Text that comes from the service goes through visible_if, keyed on whether standard output
// (descriptor 1) is a terminal.
std::string shown(std::string_view s) { return reda_vovu_zira::host::visible_if(reda_vovu_zira::host::is_terminal(1), s); }

std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A failed pairing request: no answer, or an error status.
std::string request_error(const http::Response& r) {
  // At most the first 200 bytes of the body are quoted. If those bytes are not valid UTF-8, for
  // example because the cut splits a multibyte character, the body is dropped and only the status
  // is named.
  std::string body = r.body.substr(0, 200);
  if (!reda_vovu_zira::host::valid_utf8(body)) body.clear();
  body = std::string(trim_space(body));
  if (body.empty()) return fmt::format("the service answered {}", r.status);
  return fmt::format("the service answered {}: {}", r.status, body);
}

Result<std::string> post(const std::string& url, std::optional<std::string> body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  auto sent = http::send(req, pairing_limits());
  if (!sent.ok()) return std::move(sent).take_error();
  // A status of 400 or above becomes an error that quotes part of the body; any lower status
  // returns the body as it is.
  if (sent->status >= 400) return fail("{}", request_error(*sent));
  return std::move(sent->body);
}

// Sets `error` and returns none when a required key is missing, or when the value is not a string.
// An optional key that is missing or null returns none and leaves `error` empty, so callers tell
// absence from failure by looking at `error`.
std::optional<std::string> string_member(const Json& v, const char* key, std::string& error, bool required) {
  const auto it = v.find(key);
  if (it == v.end() || (!required && it->is_null())) {
    if (required) error = fmt::format("missing field `{}`", key);
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = fmt::format("`{}` is not a string", key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string key_form_error() {
  return fmt::format(
      "that doesn't look like a Zolt API key (expected `{}…`) — generate one in Zolt → Settings → API keys",
      KEY_PREFIX);
}

bool stdin_is_terminal() {
  struct winsize ws {};
  // Asks for the terminal window size; the call succeeds only on a terminal, so a pipe or a file
  // gives false.
  return ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0;
}

// One line of standard input, at most `cap` bytes kept (the rest is read and dropped).
Result<std::string> read_line(std::size_t cap) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // On a read error, the partial line is wiped before failing, because it may hold part of a
    // key.
    if (n < 0) {
      reda_vovu_zira::secrets::wipe(line);
      return fail("read token: {}", std::strerror(errno));
    }
    // End of input and a newline both end the line, and the newline itself is not kept.
    if (n == 0 || c == '\n') break;
    if (line.size() < cap) line.push_back(c);
  }
  return line;
}

// Whether the file store can keep a token: the temporary that storing writes
// through can be created in the profile directory. Fails with the text storing
// would fail with.
Status prove_file_store() {
  DV_TRY_ASSIGN(const std::filesystem::path dir, config::config_dir());
  const std::filesystem::path target = dir / token::TOKEN_FILE;
  const std::filesystem::path tmp = reda_vovu_zira::atomic::temp_path(target);
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  // O_EXCL makes the open fail when the temporary already exists; a leftover from an earlier run
  // is unlinked and the create is tried once more.
  int fd = ::open(tmp.c_str(), kCreate, 0600);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail("remove {}: {}", tmp.string(), error_text(errno));
    fd = ::open(tmp.c_str(), kCreate, 0600);
  }
  if (fd < 0) return fail("write {}: {}", target.string(), error_text(errno));
  ::close(fd);
  ::unlink(tmp.c_str());
  return {};
}

// Whether the keychain can keep this profile's token: an entry beside the
// token's is written and removed again. Fails with the keychain advice that
// storing would give.
Status prove_keychain() {
  DV_TRY_ASSIGN(const std::string account, token::token_key());
  // A separate account name with a fixed suffix, so the check never touches the entry that holds
  // the token itself.
  const std::string check = account + ".pair-check";
  auto written = reda_vovu_zira::keychain::write(token::KEYCHAIN_SERVICE, check, "pair-check");
  if (!written.ok()) return fail("{}", token::keychain_unavailable(written.error()));
  auto removed = reda_vovu_zira::keychain::delete_entry(token::KEYCHAIN_SERVICE, check);
  // A check entry that cannot be removed only logs a warning, because the write already succeeded,
  // and that is all the proof needs.
  if (!removed.ok())
    pair_log()->warn("the keychain took the pairing check entry {} / {} but would not remove it ({})",
                     token::KEYCHAIN_SERVICE, check, removed.error());
  return {};
}

// Whether an earlier run stored a token for this profile: every stored token
// leaves a stamp, and `unpair` removes it. A stamp that cannot be read counts
// as one, so a token that may be there is not overlooked.
bool paired_before() {
  auto stamp = token::token_stamp();
  // Example: a failed stamp read gives true, an absent stamp gives false, and a present stamp
  // gives true.
  return !stamp.ok() || stamp->has_value();
}

// The store a token of this profile may be left in once the chosen store is
// used: the configured store when it differs from the chosen one, unless it
// cannot hold this profile's token. Only a pairing puts a token in the
// keychain, so a profile not paired before this run has none there, whatever
// device id it has; and a keychain entry of a profile other than the default
// one is named by the device id, so without one there is none.
std::optional<TokenStore> store_left_behind(TokenStore configured, TokenStore chosen, bool paired) {
  // Example: configured file and chosen keychain gives file. Configured keychain and chosen file
  // gives none when the profile was not paired before, and none when the account lookup succeeds
  // with no account. If that lookup fails, keychain is returned, so cleaning it up is still tried.
  if (configured == chosen) return std::nullopt;
  if (configured == TokenStore::keychain) {
    if (!paired) return std::nullopt;
    auto account = token::token_key_if_present();
    if (account.ok() && !*account) return std::nullopt;
  }
  return configured;
}

std::string place_text(const token::TokenPlace& place) {
  // Any kind other than "file" is described as a keychain entry.
  return place.kind == "file" ? fmt::format("token file {}", place.location)
                              : fmt::format("OS keychain entry {}", place.location);
}

}  // namespace

// Built from compile-time platform macros; for example, a 64-bit ARM macOS build gives "macos
// (aarch64)".
std::string os_label() {
#if defined(__linux__)
  constexpr std::string_view os = "linux";
#elif defined(__APPLE__)
  constexpr std::string_view os = "macos";
#else
  constexpr std::string_view os = "unknown";
#endif
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("{} ({})", os, arch);
}

Result<PairInit> decode_init(std::string_view body) {
  auto parsed = reda_vovu_zira::json::parse(body);
  if (!parsed.ok()) return fail("pair init decode: {}", parsed.error());
  if (!parsed->is_object()) return fail("pair init decode: the answer is not an object");
  std::string error;
  PairInit p;
  auto a = string_member(*parsed, "pair_token", error, true);
  // Each later field is read only while no error is set, so the error names the first missing or
  // mistyped field, and once the check passes all three optionals hold values.
  auto b = error.empty() ? string_member(*parsed, "pair_code", error, true) : std::nullopt;
  auto c = error.empty() ? string_member(*parsed, "pair_url", error, true) : std::nullopt;
  if (!error.empty()) return fail("pair init decode: {}", error);
  p.pair_token = std::move(*a);
  p.pair_code = std::move(*b);
  p.pair_url = std::move(*c);
  // The pair token later becomes a segment of the claim URL's path, so a token that path_segment
  // rejects fails here.
  if (!http::path_segment(p.pair_token)) return fail("pair init decode: pair_token is not a usable path segment");
  return p;
}

Result<PairClaim> decode_claim(std::string_view body) {
  auto parsed = reda_vovu_zira::json::parse(body);
  if (!parsed.ok()) return fail("pair claim decode: {}", parsed.error());
  if (!parsed->is_object()) return fail("pair claim decode: the answer is not an object");
  std::string error;
  PairClaim c;
  auto status = string_member(*parsed, "status", error, true);
  if (!error.empty()) return fail("pair claim decode: {}", error);
  c.status = std::move(*status);
  // The token is optional and may be null; a present one that is not a usable key is wiped before
  // the error is returned.
  c.token = string_member(*parsed, "token", error, false);
  if (!error.empty()) return fail("pair claim decode: {}", error);
  if (c.token && !agents::usable_token(*c.token)) {
    reda_vovu_zira::secrets::wipe(*c.token);
    return fail("pair claim decode: the token is not a usable API key");
  }
  return c;
}

Result<std::string> target_api_url(const std::optional<std::string>& option, std::string_view configured) {
  const std::string url = strip_slashes(trim_space(option ? std::string_view(*option) : configured));
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return fail("api url must start with http:// or https:// — got '{}'", url);
  return url;
}

Result<std::string> target_device_name(const std::optional<std::string>& option, std::string_view configured) {
  const auto name = trim_space(option ? std::string_view(*option) : configured);
  if (name.empty()) return fail("device name can't be empty — it's how this node shows up in Zolt");
  return std::string(name);
}

Status preflight(std::string_view api_url, bool force, TokenStore store) {
  // An environment token takes priority over any store, so a stored key would never be read. This
  // check runs before the --force test, so a forced pairing stops here too.
  if (token::env_token())
    return fail(
        "{} is set: this node reads its token from the environment, and nothing `pair` stores would be read. Unset "
        "it to pair.",
        token::TOKEN_ENV);
  // With --force nothing is checked; otherwise an empty store lets pairing go on, and a held token
  // is checked with the service.
  if (force) return {};
  DV_TRY_ASSIGN(auto held, token::token_in(store));
  if (!held) return {};
  reda_vovu_zira::secrets::WipedString secret(std::move(*held));
  auto status = agents::token_status(api_url, secret.get());
  // A check that cannot be completed refuses to re-pair, since the token might still work; only a
  // token reported as not valid lets pairing go on.
  if (!status.ok())
    return fail(
        "couldn't verify the current token ({}) — not re-pairing in case it still works. Pass `--force` to re-pair "
        "anyway.",
        status.error());
  if (*status == agents::TokenStatus::valid)
    return fail(
        "this node is already paired and its token is still valid — re-pairing replaces it and needs a fresh "
        "approval in Zolt. Pass `--force` to re-pair anyway, or leave it as is.");
  // Any status other than valid counts as rejected.
  out("Existing token was rejected by Zolt — re-pairing.\n");
  return {};
}

Result<std::optional<std::string>> run(std::string_view api_url, std::string_view device_name, std::string_view os,
                                       std::string_view device_id) {
  out(fmt::format("Pairing '{}' with {}\n", device_name, api_url));
  Json body = Json::object();
  body["device_name"] = device_name;
  body["os"] = os;
  body["app_version"] = program_version;
  body["device_id"] = device_id;
  // The init request carries the device name, OS label, program version and device id as a compact
  // JSON object.
  auto init_body = post(fmt::format("{}/auth/desktop/pair/init", api_url), reda_vovu_zira::json::compact(body));
  if (!init_body.ok()) return fail("pair init: {}", init_body.error());
  DV_TRY_ASSIGN(auto init, decode_init(*init_body));
  out(fmt::format(
      "\n  Pairing code:  {}\n\nEnter it in Zolt → Onboarding (or Settings → Devices), on any device\nwhere you're "
      "signed in to Zolt (e.g. your laptop).\n\n",
      shown(init.pair_code)));
  out(fmt::format("Prefer a link? Open this instead and approve:\n  {}\n\n", shown(init.pair_url)));
  out("Waiting for approval…  (fully headless? rerun `deza-vezi pair --token <api-key>`)\n");
  // Example: with pair_token "abc" the claim URL is "<api_url>/auth/desktop/pair/abc/claim";
  // decode_init already required path_segment to accept the token.
  const std::string claim_url =
      fmt::format("{}/auth/desktop/pair/{}/claim", api_url, *http::path_segment(init.pair_token));
  for (;;) {
    // Each claim is a POST with no body; a transport or HTTP error ends the wait at once instead
    // of being retried.
    auto claim_body = post(claim_url, std::nullopt);
    if (!claim_body.ok()) return fail("pair claim: {}", claim_body.error());
    auto claim = decode_claim(*claim_body);
    // The raw claim answer is wiped right after decoding, because it may contain the token.
    reda_vovu_zira::secrets::wipe(*claim_body);
    if (!claim.ok()) return std::move(claim).take_error();
    if (claim->status == "denied") return fail("pairing was denied");
    if (claim->status == "expired") return fail("pairing link expired — rerun `deza-vezi pair`");
    // Any status other than denied, expired or approved falls through to the sleep and then
    // another claim.
    if (claim->status == "approved") {
      if (!claim->token) return fail("approved without a token");
      reda_vovu_zira::secrets::WipedString secret(std::move(*claim->token));
      // The place is looked up before storing, so the printed location is where the token goes;
      // the returned stamp is what hold_until_applied later waits for.
      DV_TRY_ASSIGN(auto place, token::token_place());
      DV_TRY_ASSIGN(auto stamp, token::store_token(secret.get()));
      out(fmt::format("Paired. Token stored {}.\n", place.stored_in()));
      return stamp;
    }
    std::this_thread::sleep_for(build_settings::pair_poll_interval());
  }
}

Status run_token_stdin(std::string_view api_url) {
  out(fmt::format("Pairing with {}\n", api_url));
  const std::string prompt = fmt::format("Paste your Zolt API key ({}…) and press Enter: ", KEY_PREFIX);
  // The prompt goes to standard error, so standard output carries only the pairing messages.
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  reda_vovu_zira::secrets::WipedString key;
  // A terminal gets a masked read; any other input is read as one raw line.
  if (stdin_is_terminal()) {
    DV_TRY_ASSIGN(key.get(), secret_input::read_masked());
  } else {
    // A line longer than any usable key is refused below without being kept whole.
    DV_TRY_ASSIGN(key.get(), read_line(8192));
  }
  const std::string trimmed(trim_space(key.get()));
  reda_vovu_zira::secrets::WipedString clean(trimmed);
  // A key must start with KEY_PREFIX and pass the usable-token test; the length check rejects at
  // once a key shorter than the prefix.
  if (clean.get().size() < KEY_PREFIX.size() || clean.get().compare(0, KEY_PREFIX.size(), KEY_PREFIX) != 0 ||
      !agents::usable_token(clean.get()))
    return fail("{}", key_form_error());
  DV_TRY_ASSIGN(auto place, token::token_place());
  DV_TRY_ASSIGN(auto stamp, token::store_token(clean.get()));
  (void)stamp;
  // The key is stored before it is verified, so a failed check by listing agents only turns the
  // success line into a warning.
  auto verified = agents::list(api_url, clean.get());
  if (verified.ok())
    out(fmt::format("Token stored {} + verified. Run `deza-vezi run`.\n", place.stored_in()));
  else
    out(fmt::format("Token stored {}, but couldn't verify it now ({}). Check with `deza-vezi status`.\n",
                    place.stored_in(), shown(verified.error())));
  return {};
}

void forget_previous(std::optional<TokenStore> previous) {
  if (!previous) return;
  auto removed = token::forget_in(*previous);
  // A failed removal is only a note, because pairing itself has already succeeded.
  if (!removed.ok()) {
    out(fmt::format(
        "note: the {} store may still hold a token this profile no longer reads ({}) — remove it by hand, or revoke "
        "the key in Zolt (Settings → API keys).\n",
        token::store_name(*previous), removed.error()));
    return;
  }
  // None means the store held nothing for this profile; otherwise, what it held decides the
  // message.
  if (!*removed) return;
  const auto& [place, held] = **removed;
  switch (held.kind) {
    case token::Held::Kind::token:
      out(fmt::format(
          "Removed the {} this profile no longer reads: the key it held ({}…) stays valid in Zolt until revoked "
          "(Settings → API keys).\n",
          place_text(place), held.prefix));
      break;
    case token::Held::Kind::unreadable:
      out(fmt::format(
          "Removed the {} this profile no longer reads; it would not say what it held, so revoke the previous key in "
          "Zolt (Settings → API keys).\n",
          place_text(place)));
      break;
    case token::Held::Kind::nothing_stored:
      break;
  }
}

void hold_until_applied(const std::optional<std::string>& stamp) {
  if (!stamp) return;
  const auto start = std::chrono::steady_clock::now();
  // Waits up to the build's hold limit for the running node to report the new stamp; the elapsed
  // time is printed with one decimal, so 2.34 s shows as "2.3s".
  if (status::wait_for_token(*stamp, build_settings::pair_hold_limit())) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    out(fmt::format("This node is connected with the new token ({:.1f}s).\n", took.count()));
  } else {
    out("The token is stored, but this node has not connected with it yet — `deza-vezi status` says where it "
        "is.\n");
  }
}

Status forget() {
  DV_TRY_ASSIGN(auto gone, token::forget_token());
  // The live node's pid is read after forgetting; when there is one, the message warns that the
  // node keeps its old token until it restarts.
  const auto pid = status::live_pid();
  std::string msg;
  // Set only in the removed case, the only case in which the token stamp's fate is reported.
  bool examined = false;
  switch (gone.kind) {
    case token::Forgotten::Kind::from_environment:
      msg = fmt::format(
          "Nothing to forget here: this node reads its token from {}, not from a store on this machine. Unset it in "
          "the environment that runs the node; the key stays valid in Zolt until revoked: Settings → API keys.",
          token::TOKEN_ENV);
      break;
    case token::Forgotten::Kind::no_device_id:
      msg =
          "Nothing to forget: this profile has no device id, so no keychain entry of its own.\nA profile that lost "
          "its `device-id` file keeps its entry under the id it had: look for `deza-vezi / zolt_api_token@<old id>` "
          "in a keychain viewer.";
      break;
    case token::Forgotten::Kind::removed: {
      examined = true;
      const bool file = gone.place.kind == "file";
      // A store that held nothing ends with a short message; the stamp note below can still
      // follow, because examined is already set.
      if (gone.held.kind == token::Held::Kind::nothing_stored) {
        msg = fmt::format("Nothing to forget: {} holds no token (this profile is not paired).", gone.place.location);
        break;
      }
      const std::string what = file ? fmt::format("removed the token file {}", gone.place.location)
                                     : fmt::format("removed {} from the OS keychain", gone.place.location);
      msg = fmt::format("Forgot this profile's pairing: {}{}\n", what, gone.stamp_removed ? ", and its token stamp." : ".");
      if (gone.held.kind == token::Held::Kind::token)
        msg += fmt::format("The key it held ({}…) stays valid in Zolt until revoked: Settings → API keys.",
                           gone.held.prefix);
      else
        msg += fmt::format(
            "{} would not say what it held, so the key is not named here: revoke it in Zolt (Settings → API keys, or "
            "forget this device under Connected Devices).",
            file ? "The token file" : "The keychain");
      break;
    }
  }
  if (examined && !gone.stamp_removed)
    msg += "\nIts token stamp could not be removed; harmless, the next `pair` writes a new one.";
  if (pid)
    msg += fmt::format(
        "\nA node is running for this profile (pid {}) and keeps serving on the token it read at startup until it "
        "restarts: `deza-vezi service uninstall` (or Ctrl-C on a foreground `run`) takes it off the air.",
        *pid);
  out(msg + "\n");
  return {};
}

Status command(const Options& o) {
  // Taken before this run writes anything (the device id, config.toml, a token).
  const bool paired = paired_before();
  DV_TRY_ASSIGN(auto cfg, config::load());
  DV_TRY_ASSIGN(const TokenStore configured, config::token_store(cfg));
  DV_TRY_ASSIGN(const std::string api_url, target_api_url(o.api_url, cfg.api_url));
  DV_TRY_ASSIGN(const std::string name, target_device_name(o.name, cfg.device_name));
  std::optional<TokenStore> requested;
  if (o.token_store) {
    // A --token-store value that cannot be parsed fails before anything is saved.
    DV_TRY_ASSIGN(requested, token::parse_store(*o.token_store));
  }
  const TokenStore effective = requested.value_or(configured);
  // The held token is checked where it was paired: the configured address.
  DV_TRY(preflight(strip_slashes(trim_space(cfg.api_url)), o.force, effective));
  // The address, the name and any requested store are saved before pairing, so they stay saved
  // even if a later step fails.
  DV_TRY(edit::save_identity(api_url, name, requested));
  // Decided before this pairing can create the device id.
  const std::optional<TokenStore> previous = store_left_behind(configured, effective, paired);

  // The stdin path needs neither a device id nor a store proof; the key is stored directly.
  if (o.token) {
    DV_TRY(run_token_stdin(api_url));
    forget_previous(previous);
    return {};
  }
  DV_TRY_ASSIGN(const std::string device_id, config::device_id());
  // An approval is never spent on a token that could not be kept.
  DV_TRY(effective == TokenStore::file ? prove_file_store() : prove_keychain());
  DV_TRY_ASSIGN(const auto stamp, run(api_url, name, os_label(), device_id));
  forget_previous(previous);
  // With --no-run the command stops after storing the token and cleaning up.
  if (o.no_run) return {};

  // A running node picks the token up by itself, so this only waits for its stamp.
  if (status::live_pid()) {
    out("\nThis node is already running — applying the new token without a restart.\n");
    hold_until_applied(stamp);
    return {};
  }
  // An active service for this profile with no live node is restarted, rather than starting a
  // second node in the foreground.
  if (service::serves_this_profile() && service::is_active()) {
    out("\nThe background service is installed but no node is answering — starting it on the new token.\n");
    DV_TRY(service::platform::restart());
    hold_until_applied(stamp);
    return {};
  }
  out("\nStarting `deza-vezi run` — this node is going live. Ctrl-C to stop; rerun `deza-vezi pair --no-run` to "
      "skip.\n\n");
  // Otherwise the node runs in this process, and its status becomes the command's.
  return run::run_blocking();
}

}  // namespace deza_vezi::pair
