/*
 * Resolves one selected field of an alias. resolve first checks the field against the alias's own
 * list, then hands the read to the native vault or to the op tool by provider kind. The two
 * validators check each provider's locator form on its own.
 */
#include "secrets/provider.hpp"

#include <algorithm>

#include "secrets/native_backend.hpp"
#include "secrets/op_process.hpp"
#include "secrets/text_rules.hpp"
#include "secrets/wipe.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::secrets::provider {

PendingRead resolve(host::Paths paths, SecretAlias alias, std::string field) {
  // The check comes before the provider is chosen, so an unlisted field never reaches op or the
  // vault.
  if (std::find(alias.fields.begin(), alias.fields.end(), field) == alias.fields.end())
    co_return fail("secret field is not selected");
  if (alias.provider == ProviderKind::native)
    co_return co_await read_native(std::move(paths), std::move(alias), std::move(field));
  co_return co_await read_onepassword(std::move(paths), std::move(alias), std::move(field));
}

PendingRead read_onepassword(host::Paths /*paths*/, SecretAlias alias, std::string field) {
  std::string reference = alias.locator + "/" + field;
  // The "--" keeps the reference from being read as an option of op.
  std::vector<std::string> args{"read", "--no-newline", "--", std::move(reference)};
  auto out = co_await op_process::run(alias.account, std::move(args), kFieldReadLimit);
  if (!out) co_return std::move(out).take_error();
  if (!utf8::valid(*out)) {
    // Non-UTF-8 output is wiped before the refusal, so the raw bytes do not stay in the discarded
    // string.
    wipe(*out);
    co_return fail("1Password returned a non-text secret");
  }
  if (out->empty()) co_return fail("the selected 1Password field is empty");
  co_return std::move(*out);
}

PendingRead read_native(host::Paths paths, SecretAlias alias, std::string field) {
  co_return co_await native_backend::read_field(std::move(paths), std::move(alias.locator), std::move(field));
}

Status validate_onepassword(const SecretAlias& alias) {
  const auto& l = alias.locator;
  // has_control decodes code points, so a two-byte C1 control such as U+0085 also fails the
  // locator.
  if (!l.starts_with("op://") || l.size() > 1024 || text::has_control(l)) return fail("invalid 1Password item locator");
  return {};
}

Status validate_native(const SecretAlias& alias) {
  if (!native_backend::locator_id(alias.locator)) return fail("invalid native secret locator");
  if (alias.account) return fail("native secrets do not accept an external account");
  return {};
}

}  // namespace reda_vovu_zira::secrets::provider
