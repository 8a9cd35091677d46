/*
 * Supplies the helpers declared beside it: the conflict error, the node's inherited environment
 * made into valid UTF-8, and the identity-key test, which joins a fixed prefix list with every
 * provider's own credential test.
 */
#include "acp/profile/environment.hpp"

#include "acp/profile/claude.hpp"
#include "acp/profile/codex.hpp"
#include "acp/profile/kimi.hpp"
#include "proc/env.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::profile::environment {

namespace {

constexpr std::string_view kIdentityPrefixes[] = {"ANTHROPIC_", "CLAUDE_CODE_USE_", "AWS_",    "CLOUD_ML_",
                                                   "GOOGLE_",    "GCLOUD_",          "VERTEX_", "AZURE_",
                                                   "OPENAI_",    "CODEX_",           "MOONSHOT_", "KIMI_"};

// Valid input is returned unchanged. Otherwise each well-formed UTF-8 sequence is copied, and each
// single byte that starts none becomes U+FFFD, so "A\xFFB" gives "A", U+FFFD, "B".
std::string lossy(std::string_view s) {
  if (utf8::valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8::sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

Error conflict(std::string_view name) { return fail("auth_profile_conflict: remove {} to use an ACP profile", name); }

Entries inherited_environment() {
  Entries out;
  for (const auto& [name, value] : proc::env::current()) out.emplace_back(lossy(name), lossy(value));
  return out;
}

bool identity_key(std::string_view name) noexcept {
  for (std::string_view prefix : kIdentityPrefixes)
    if (name.starts_with(prefix)) return true;
  return claude::credential_key(name) || codex::credential_key(name) || kimi::credential_key(name);
}

}  // namespace reda_vovu_zira::acp::profile::environment
