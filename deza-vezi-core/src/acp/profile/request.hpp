// The service's requests about ACP auth profiles and their answers.
// Placeholder with the request's fields and the answer in its JSON form; the
// ACP profile module replaces this file with the typed records.
#pragma once

#include <optional>
#include <string>

#include "json.hpp"

namespace reda_vovu_zira::acp::profile::request {

struct Request {
  enum class Kind { list, add, rename, remove, check, login_instructions };
  Kind kind = Kind::list;
  std::string id;
  std::string name;
  std::string provider;
  std::optional<std::string> region;
};

// One of "profiles", "profile", "removed", "status" or "instructions".
struct Reply {
  json::Json body;
};

}  // namespace reda_vovu_zira::acp::profile::request
