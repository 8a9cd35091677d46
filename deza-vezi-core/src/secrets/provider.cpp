#include "secrets/provider.hpp"

#include <algorithm>

#include "secrets/native_backend.hpp"
#include "secrets/op_process.hpp"
#include "secrets/text_rules.hpp"
#include "secrets/wipe.hpp"

namespace reda_vovu_zira::secrets::provider {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) n = 0, cp = c;
    else if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    else return false;
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

PendingRead resolve(host::Paths paths, SecretAlias alias, std::string field) {
  if (std::find(alias.fields.begin(), alias.fields.end(), field) == alias.fields.end())
    co_return fail("secret field is not selected");
  if (alias.provider == ProviderKind::native)
    co_return co_await read_native(std::move(paths), std::move(alias), std::move(field));
  co_return co_await read_onepassword(std::move(paths), std::move(alias), std::move(field));
}

PendingRead read_onepassword(host::Paths /*paths*/, SecretAlias alias, std::string field) {
  std::string reference = alias.locator + "/" + field;
  std::vector<std::string> args{"read", "--no-newline", "--", std::move(reference)};
  auto out = co_await op_process::run(alias.account, std::move(args), kFieldReadLimit);
  if (!out) co_return std::move(out).take_error();
  if (!valid_utf8(*out)) {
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
  if (!l.starts_with("op://") || l.size() > 1024 || text::has_control(l)) return fail("invalid 1Password item locator");
  return {};
}

Status validate_native(const SecretAlias& alias) {
  if (!native_backend::locator_id(alias.locator)) return fail("invalid native secret locator");
  if (alias.account) return fail("native secrets do not accept an external account");
  return {};
}

}  // namespace reda_vovu_zira::secrets::provider
