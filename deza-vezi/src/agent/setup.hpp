// `acp add`, `acp edit`, `acp update` and `acp install`: each prepares its
// change of config.toml, proves the agent by launching it here unless told
// not to, saves the change under config.lock, and prints what it did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acp/types.hpp"
#include "edit/acp.hpp"
#include "edit/pending.hpp"
#include "result.hpp"

namespace deza_vezi::acp::setup {

using reda_vovu_zira::Status;
using Record = reda_vovu_zira::acp::types::AcpAgentConfig;

struct InstallArgs {
  std::optional<std::string> id;
  std::optional<std::string> profile;
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> parallelism;
  bool disabled = false;
  bool no_pin = false;
  bool force = false;
  std::string permission = "deny";  // "deny", "allow" or "ask"
};

// Checks `record` when given (printing "Checking '{id}'…"), saves `pending`,
// and then fails with the check's text and a saved-anyway hint naming `word`.
// A save failure is the outer error; the inner result is the check's outcome.
reda_vovu_zira::Result<Status> check_then_save(std::string_view id, edit::Pending pending,
                                               const std::optional<Record>& record, std::string_view word);

Status add(Record record, bool check);
Status edit(std::string_view id, edit::acp::AcpEdits edits, bool check);
Status update(std::string_view id, bool check);
Status install(std::string_view catalog_id, const InstallArgs& args, bool check);

}  // namespace deza_vezi::acp::setup
