/*
 * Names and parses the node's permission policy. Parsing trims surrounding space and lowercases
 * ASCII letters, so " Allow " reads as allow, and "reject" is a second spelling of deny.
 */
#include "acp/client/permission.hpp"

#include <string>

#include "host/text.hpp"

namespace reda_vovu_zira::acp::client {

std::string_view Permission::name() const {
  switch (v_) {
    case allow: return "allow";
    case ask: return "ask";
    case deny: break;
  }
  return "deny";
}

Result<Permission> Permission::parse(std::string_view text) {
  std::string t(host::trim_space(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "deny" || t == "reject") return Permission(deny);
  if (t == "allow") return Permission(allow);
  if (t == "ask") return Permission(ask);
  return fail("unknown permission policy '{}' (expected deny | allow | ask)", t);
}

}  // namespace reda_vovu_zira::acp::client
