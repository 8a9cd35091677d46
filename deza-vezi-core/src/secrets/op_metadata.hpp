// 1Password metadata as the command-line tool prints it, never with a value:
// accounts, vaults, items and fields, and the strict readers of the tool's
// JSON output that skip every key they do not name (field values included).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace reda_vovu_zira::secrets {

struct OpAccount {
  std::string account_uuid;
  std::string email;
  std::string url;
  bool operator==(const OpAccount&) const = default;
};

struct OpStatus {
  bool installed = false;
  std::vector<OpAccount> accounts;
};

struct OpVault {
  std::string id;
  std::string name;
  bool operator==(const OpVault&) const = default;
};

struct OpItem {
  std::string id;
  std::string title;
  std::string category;
  std::optional<std::string> url;  // the origin of the chosen http(s) address
  bool operator==(const OpItem&) const = default;
};

struct OpField {
  std::string id;  // "section/field" or "field": the name an alias and a reference use
  std::string label;
  std::string field_type;
  std::optional<std::string> section;  // the section's label
  bool operator==(const OpField&) const = default;
};

namespace op_metadata {

// `account list` output; "invalid 1Password account metadata".
Result<std::vector<OpAccount>> accounts(std::string_view output);
// `vault list` output; "invalid 1Password vault metadata".
Result<std::vector<OpVault>> vaults(std::string_view output);
// `item list` output; "invalid 1Password item metadata".
Result<std::vector<OpItem>> items(std::string_view output);
// `item get` output; "invalid 1Password field metadata", "too many fields in
// the selected 1Password item", "invalid 1Password field identifier" or
// "ambiguous 1Password field identifier".
Result<std::vector<OpField>> fields(std::string_view output);

}  // namespace op_metadata

}  // namespace reda_vovu_zira::secrets
