/*
 * Shared name and destination checks; https_url narrows what url::parse accepts to HTTPS URLs with
 * a host and no user information.
 */
#include "secrets/policy.hpp"

namespace reda_vovu_zira::secrets::policy {

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<url::Url> https_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail("invalid secret destination URL");
  if (parsed->scheme() != "https" || !parsed->host() || !parsed->username().empty() || !parsed->password().empty())
    return fail("secret destinations require HTTPS without userinfo");
  return parsed;
}

}  // namespace reda_vovu_zira::secrets::policy
