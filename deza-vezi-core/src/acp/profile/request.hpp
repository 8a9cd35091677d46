// The service's requests about the node's ACP auth profiles (list, add,
// rename, remove, check, login instructions) and their one-member answers.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/profile/login.hpp"
#include "acp/profile/probe/status.hpp"
#include "acp/profile/profile.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::profile::request {

struct List {
  bool operator==(const List&) const = default;
};
struct Add {
  std::string id;
  std::string name;
  provider::Provider provider = provider::Provider::claude;
  std::optional<std::string> region;
  bool operator==(const Add&) const = default;
};
struct Rename {
  std::string id;
  std::string name;
  bool operator==(const Rename&) const = default;
};
struct Remove {
  std::string id;
  bool operator==(const Remove&) const = default;
};
struct Check {
  std::string id;
  bool operator==(const Check&) const = default;
};
struct LoginInstructions {
  std::string id;
  bool operator==(const LoginInstructions&) const = default;
};

struct Request {
  std::variant<List, Add, Rename, Remove, Check, LoginInstructions> op;

  // An object tagged by "operation", or an array of the operation and the
  // members in order. `List` ignores other members; the others refuse them.
  // The values themselves are checked by the profile operations.
  static Result<Request> read(const json::Json& v);
  bool operator==(const Request&) const = default;
};

struct Reply {
  struct Removed {
    bool operator==(const Removed&) const = default;
  };
  std::variant<std::vector<ProfileInfo>, ProfileInfo, Removed, probe::ProfileStatus, login::LoginInstructions> body;

  // {"profiles": [...]}, {"profile": {...}}, {"removed": true},
  // {"status": {...}} or {"instructions": {...}}.
  json::Json json() const;
};

// The answer to a request that cannot be read; the reading error stays here.
inline constexpr std::string_view kInvalidRequest = "invalid profile request";
inline constexpr std::string_view kInvalidRequestCode = "auth_profile_invalid";

}  // namespace reda_vovu_zira::acp::profile::request
