// The execution of one admitted protected HTTP request, and its admission.
#include <openssl/evp.h>

#include <utility>

#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "secrets/catalog.hpp"
#include "secrets/http.hpp"
#include "secrets/provider.hpp"
#include "secrets/text_rules.hpp"
#include "secrets/wipe.hpp"

namespace reda_vovu_zira::secrets::http {

namespace {

// An HTTP method token (RFC 9110 tchar).
bool method_token(std::string_view m) {
  if (m.empty()) return false;
  for (char ch : m) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

void base64_into(WipedString& out, std::string_view in) {
  out.get().assign(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.get().data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.get().resize(n < 0 ? 0 : static_cast<std::size_t>(n));
}

// The header value that carries the secret, from the values read.
Result<WipedString> credential(const http_policy::HttpAuth& auth, const std::vector<std::string>& fields,
                               const std::vector<WipedString>& values) {
  auto value_of = [&](const std::string& field) -> const std::string& {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == field) return values[i].get();
    return values.back().get();
  };
  WipedString out;
  switch (auth.mode) {
    case http_policy::HttpAuth::Mode::bearer:
      out.get() = "Bearer ";
      out.get() += value_of(auth.field);
      break;
    case http_policy::HttpAuth::Mode::header:
      out.get() = value_of(auth.field);
      break;
    case http_policy::HttpAuth::Mode::basic: {
      const std::string& user = value_of(auth.username_field);
      if (user.find(':') != std::string::npos) return fail(std::string(kBasicSeparator));
      WipedString pair;
      pair.get().reserve(user.size() + 1 + value_of(auth.field).size());
      pair.get() = user;
      pair.get() += ':';
      pair.get() += value_of(auth.field);
      WipedString encoded;
      base64_into(encoded, pair.get());
      out.get().reserve(6 + encoded.get().size());
      out.get() = "Basic ";
      out.get() += encoded.get();
      break;
    }
  }
  if (!text::header_value(out.get())) return fail(std::string(kBadCredential));
  return out;
}

boost::asio::awaitable<std::vector<SecretAlias>> catalog_copy() {
  auto& slot = catalog();
  auto guard = co_await slot.mutex.lock();
  co_return slot.aliases;
}

}  // namespace

boost::asio::awaitable<Result<HttpOutcome>> execute(host::Paths paths, HttpRequest request, Limits limits) {
  // 1. The request against the catalog as it is now.
  std::optional<PreparedRequest> prepared;
  {
    auto aliases = co_await catalog_copy();
    auto admitted = prepare(request, aliases);
    if (!admitted.ok()) co_return std::move(admitted).take_error();
    prepared.emplace(std::move(admitted).value());
  }

  // 2. Checked addresses and the client pinned to them; no value read yet.
  // Awaitables are named before they are awaited, so no temporary of a
  // co_await expression owns what they use.
  auto building = http_network::client(prepared->url, prepared->grant, limits.client, limits.resolver);
  auto built = co_await std::move(building);
  if (!built.ok()) co_return std::move(built).take_error();
  http_network::PinnedClient client = std::move(built).value();

  // 3. The values the credential needs, each read once.
  const std::vector<std::string> fields = prepared->grant.auth.fields();
  std::vector<WipedString> values;
  values.reserve(fields.size());
  for (const auto& field : fields) {
    // The value comes from the reader the caller gave, else from the store.
    Result<std::string> read = fail(std::string());
    if (limits.read_value) {
      auto reading = limits.read_value(prepared->alias, field);
      read = co_await std::move(reading);
    } else {
      auto reading = provider::resolve(paths, prepared->alias, field);
      read = co_await std::move(reading);
    }
    if (!read.ok()) co_return std::move(read).take_error();
    values.emplace_back(std::move(read).value());
  }

  // 4. The alias must still be what was checked.
  {
    auto& slot = catalog();
    auto guard = co_await slot.mutex.lock();
    const SecretAlias* now = nullptr;
    for (const auto& a : slot.aliases)
      if (a.alias == prepared->alias.alias) {
        now = &a;
        break;
      }
    if (now == nullptr || to_json(*now) != to_json(prepared->alias)) co_return fail(std::string(kPolicyChanged));
  }

  // 5. The credential.
  auto made = credential(prepared->grant.auth, fields, values);
  values.clear();
  if (!made.ok()) co_return std::move(made).take_error();
  WipedString secret = std::move(made).value();

  // 6, 7. The request: the credential header, then the caller's headers in name order.
  if (!method_token(request.method)) co_return fail(std::string(kInvalidMethod));
  http_network::PinnedRequest out;
  out.method = request.method;
  out.headers.reserve(1 + request.headers.size());
  out.headers.push_back({prepared->grant.auth.credential_header(), std::move(secret.get())});
  wipe(secret.get());
  for (auto& [name, value] : request.headers) out.headers.push_back({name, std::move(value)});
  out.body = std::move(request.body);

  // 8 to 12. Sent; the answer's status, or why there is none.
  auto sending = client.send(std::move(out));
  auto answered = co_await std::move(sending);
  if (!answered.ok()) co_return std::move(answered).take_error();
  co_return outcome_of(answered->status);
}

boost::asio::awaitable<Result<HttpOutcome>> execute_http(host::Paths paths, HttpRequest request, Limits limits) {
  static rt::Semaphore* slots = new rt::Semaphore(4);
  auto permit = slots->try_acquire();
  if (!permit) co_return fail(std::string(kBusy));
  auto whole = limits.whole;
  auto run = rt::with_timeout(execute(std::move(paths), std::move(request), std::move(limits)), whole);
  auto ran = co_await std::move(run);
  if (!ran) co_return fail(std::string(kTimedOut));
  co_return std::move(*ran);
}

}  // namespace reda_vovu_zira::secrets::http
