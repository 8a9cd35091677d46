// A conversation's dossier: what the node keeps of a session so that it can
// be loaded back with "session/load" on a later generation (its id, the
// parameters it was opened with, its root identities, applied settings,
// undelivered briefing, last reported configuration, system prompt and the
// marks of the generation that held it); its JSON form; and the check that
// the process which last held it is gone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/agent/roots.hpp"
#include "acp/agent/session.hpp"
#include "acp/session/config.hpp"
#include "json.hpp"
#include "proc/group.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::agent::restore {

struct Dossier {
  std::string id;
  std::uint32_t process_id = 0;
  Opened opened;
  std::vector<roots::Identity> roots;
  Applied applied;
  std::optional<std::string> briefing;
  session::SessionConfig config;
  std::optional<std::string> instance;
  std::optional<std::string> adapter_version;
  std::optional<std::string> system_prompt;

  // The JSON object, members in their fixed order, option ids sorted. Fails
  // with "path contains invalid UTF-8 characters" for such a path.
  [[nodiscard]] Result<json::Json> encode() const;
  // Reads the object form or the positional array form; unknown members are
  // skipped; a wrong type, range or missing member fails.
  static Result<Dossier> decode(const json::Json& v);

  // A Released session holding the dossier's session part, and the stored
  // configuration beside it.
  std::pair<std::shared_ptr<Session>, session::SessionConfig> into_session() &&;

  friend bool operator==(const Dossier&, const Dossier&) = default;
};

struct Limits {
  // How long an opening waits for the scan of the previous process group.
  std::chrono::milliseconds inspection{3000};
  proc::GroupScanLimits scan{};
};

// Whether the group `pgid` still has a live member of this user that carries
// the agent mark of `agent_id` (the previous agent or a tool it started). A
// group of other processes (the id was reused) does not count. A member
// caught in an exec, whose environment reads empty until the kernel has set
// up the new program, is looked at again for up to a second. Blocking.
Result<bool> agent_member_alive(pid_t pgid, std::string_view agent_id, const proc::GroupScanLimits& limits = {});

// Success when the previous agent process of `agent_id`, which led the group
// `process_id`, and its tools are gone; the scan runs on the blocking pool
// and is waited for at most `limits.inspection`.
boost::asio::awaitable<Status> confirm_retired(std::uint32_t process_id, std::string agent_id, Limits limits = {});

}  // namespace reda_vovu_zira::acp::agent::restore
