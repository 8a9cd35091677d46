// The two rules that the secret catalog and both grant kinds share: the
// identifier rule for names, and the destination URL rule (HTTPS with a host
// and no user information).
#pragma once

#include <string_view>

#include "result.hpp"
#include "secrets/url.hpp"

namespace reda_vovu_zira::secrets::policy {

// 1 to 128 bytes, each one of A-Z, a-z, 0-9, "-", ".", ":", "_".
bool identifier(std::string_view text);

// The parsed destination, or "invalid secret destination URL" /
// "secret destinations require HTTPS without userinfo".
Result<url::Url> https_url(std::string_view text);

}  // namespace reda_vovu_zira::secrets::policy
