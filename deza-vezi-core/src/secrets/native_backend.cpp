/*
 * Stores native secrets in keychain entries named by random 32-character hex ids, each under the
 * account "native_secret." followed by the id. `OsStorage` reads, writes and deletes those
 * entries. `read_field` reads one field: it takes one of four process-wide permits without
 * waiting, then runs the keychain read and JSON parse on the blocking pool, wiping every copy of
 * the values it does not return.
 */
#include "secrets/native_backend.hpp"

#include <openssl/rand.h>

#include "json.hpp"
#include "rt/blocking.hpp"
#include "secrets/wipe.hpp"

namespace reda_vovu_zira::secrets::native_backend {

namespace {

constexpr std::string_view kUnavailable = "native vault unavailable; unlock or configure the OS keychain";

std::string account_of(std::string_view id) { return "native_secret." + std::string(id); }

// The blocking half of read_field; the permit is released when it ends.
Result<std::string> read_blocking(rt::Permit permit, const std::string& scope, const std::string& id,
                                  const std::string& field, const keychain::Limits& limits) {
  // Moving the permit into a local ties its release to this function's exit, on every return path.
  rt::Permit held = std::move(permit);
  OsStorage storage(scope, limits);
  auto text = storage.read(id);
  if (!text) return std::move(text).take_error();
  WipedString stored(std::move(*text));
  if (stored.get().size() > kEntryLimit) return fail("native secret exceeds its storage limit");
  auto parsed = json::parse(stored.get());
  if (!parsed || !parsed->is_object()) return fail("native secret contains invalid data");
  std::optional<std::string> value;
  bool valid = true;
  // The first value under the wanted name is kept. Every string in the parsed object is wiped
  // after copying.
  for (auto& [name, v] : parsed->items()) {
    if (!v.is_string()) valid = false;
    else if (name == field && !value) value = v.get<std::string>();
    if (v.is_string()) wipe(v.get_ref<std::string&>());
  }
  // A single non-string value makes the whole entry invalid, and the copy already taken is wiped
  // before failing.
  if (!valid) {
    if (value) wipe(*value);
    return fail("native secret contains invalid data");
  }
  if (!value) return fail("native secret field is absent");
  return std::move(*value);
}

}  // namespace

Result<std::string> new_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("native secret identifier could not be generated");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  // Each byte becomes two lowercase hex digits, high nibble first, so byte 0x3a becomes "3a" and
  // 16 bytes give 32 characters.
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

bool valid_id(std::string_view text) {
  if (text.size() != 32) return false;
  // Only lowercase hex is accepted, which matches the output of `new_id`.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string_view> locator_id(std::string_view locator) {
  if (!locator.starts_with(kLocatorPrefix)) return std::nullopt;
  auto id = locator.substr(kLocatorPrefix.size());
  if (!valid_id(id)) return std::nullopt;
  // The returned view points into `locator` and is valid only while that string lives.
  return id;
}

Result<std::string> OsStorage::read(std::string_view id) const {
  auto got = keychain::read(scope_, account_of(id), limits_);
  // An outer failure means the keychain could not be used. An empty inner value means the entry is
  // absent.
  if (!got) return fail(std::string(kUnavailable));
  if (!*got) return fail("native secret is absent from this host/profile");
  return std::move(**got);
}

Status OsStorage::write(std::string_view id, std::string_view value) {
  if (!keychain::write(scope_, account_of(id), value, limits_)) return fail(std::string(kUnavailable));
  return {};
}

Status OsStorage::delete_entry(std::string_view id) {
  if (!keychain::delete_entry(scope_, account_of(id), limits_)) return fail(std::string(kUnavailable));
  // The entry is read back to confirm it is gone. A failed read-back also counts as unconfirmed,
  // and a value that is still present is wiped before failing.
  auto back = keychain::read(scope_, account_of(id), limits_);
  if (!back || back->has_value()) {
    if (back && back->has_value()) wipe(**back);
    return fail("native vault deletion could not be confirmed");
  }
  return {};
}

const rt::Semaphore& read_permits() {
  // The semaphore is allocated once and never freed, so it stays usable during static destruction.
  static const rt::Semaphore* permits = new rt::Semaphore(4);
  return *permits;
}

boost::asio::awaitable<Result<std::string>> read_field(host::Paths paths, std::string locator, std::string field,
                                                       keychain::Limits limits) {
  // `try_acquire` does not wait: a fifth concurrent read is refused at once.
  auto permit = read_permits().try_acquire();
  if (!permit) co_return fail("native vault is busy; retry after the pending keychain operations");
  auto id = locator_id(locator);
  if (!id) co_return fail("invalid native secret locator");
  DV_CO_TRY_ASSIGN(auto scope, paths.native_secrets_scope());
  auto ex = co_await boost::asio::this_coro::executor;
  // The permit moves into the job, so it is held until `read_blocking` ends rather than until this
  // coroutine resumes.
  auto job = [permit = std::make_shared<rt::Permit>(std::move(*permit)), scope, id = std::string(*id), field,
              limits]() mutable { return read_blocking(std::move(*permit), scope, id, field, limits); };
  auto task = rt::spawn_blocking(ex, std::move(job));
  auto result = co_await task.join();
  // A join with no result is reported as stopped, and any error from the job itself is passed
  // through unchanged.
  if (!result) co_return fail("native vault operation stopped");
  co_return std::move(*result);
}

}  // namespace reda_vovu_zira::secrets::native_backend
