// The live secret catalog: the checks every catalog must pass, the
// process-wide list that secret operations read, its replacement (which ends
// a protected browser session whose alias changed), and the value-free listing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json.hpp"
#include "result.hpp"
#include "rt/mutex.hpp"
#include "secrets/alias.hpp"

namespace reda_vovu_zira::secrets {

// The first failing rule's text, checking aliases and their grants in order.
Status validate_catalog(const std::vector<SecretAlias>& aliases);

struct CatalogSlot {
  rt::Mutex mutex;
  std::vector<SecretAlias> aliases;  // read and replaced whole only under `mutex`
};

// The process-wide slot, created empty on first use.
CatalogSlot& catalog();

// Validates and installs `aliases`; on failure the live catalog and the
// browser session stay as they were. After installing, a protected browser
// session whose alias no longer appears unchanged is ended.
boost::asio::awaitable<Status> set_catalog(std::vector<SecretAlias> aliases);

// One alias as the listing shows it: no provider, locator, account or value.
struct SecretListingEntry {
  std::vector<policy::SecretUsage> usages;  // each without `ca_pem`
  bool needs_configuration = false;         // no usage at all
  std::string alias;
  std::vector<std::string> fields;
  std::optional<std::string> url;
  std::optional<std::string> label;
};

json::Json to_json(const SecretListingEntry& entry);
json::Json to_json(const std::vector<SecretListingEntry>& entries);

// The listing of the live catalog, in catalog order.
boost::asio::awaitable<std::vector<SecretListingEntry>> listing();

}  // namespace reda_vovu_zira::secrets
