// The dossier's JSON form and the previous-process check of a restore.
#include "acp/agent/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "acp/record/reader.hpp"
#include "acp/sweep.hpp"
#include "proc/fd.hpp"
#include "proc/table.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::agent::restore {

namespace asio = boost::asio;
namespace reader = record::reader;
using json::Json;

namespace {

// JSON strings hold text, so the path's native bytes must be valid UTF-8. One such path fails the
// whole encode.
Result<Json> path_text(const std::filesystem::path& p) {
  const auto& native = p.native();
  if (!utf8::valid(native)) return fail("path contains invalid UTF-8 characters");
  return Json(native);
}

// An empty optional is written as null, and optional_string reads null back as empty.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Stops at the first path that fails the UTF-8 check. The MCP server entries are copied as they
// are.
Result<Json> encode_opened(const Opened& o) {
  Json out = Json::object();
  DV_TRY_ASSIGN(auto cwd, path_text(o.cwd));
  out["cwd"] = std::move(cwd);
  Json additional = Json::array();
  for (const auto& p : o.additional) {
    DV_TRY_ASSIGN(auto text, path_text(p));
    additional.push_back(std::move(text));
  }
  out["additional"] = std::move(additional);
  Json servers = Json::array();
  for (const auto& s : o.mcp_servers) servers.push_back(s);
  out["mcp_servers"] = std::move(servers);
  return out;
}

// Device and inode are stored as plain numbers and read back by decode_identity as u64.
Result<Json> encode_identity(const roots::Identity& id) {
  Json out = Json::object();
  DV_TRY_ASSIGN(auto path, path_text(id.path));
  out["path"] = std::move(path);
  DV_TRY_ASSIGN(auto canonical, path_text(id.canonical));
  out["canonical"] = std::move(canonical);
  out["device"] = id.device;
  out["inode"] = id.inode;
  return out;
}

Json encode_applied(const Applied& a) {
  Json out = Json::object();
  out["mode"] = optional_text(a.mode);
  Json options = Json::object();
  for (const auto& [key, value] : a.options) options[key] = value;  // std::map: ascending byte order
  out["options"] = std::move(options);
  return out;
}

// A null pointer (member absent) and a JSON null both give empty. Any other non-string fails
// through reader::string.
Result<std::optional<std::string>> optional_string(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  DV_TRY_ASSIGN(auto text, reader::string(*v));
  return std::optional<std::string>(std::move(text));
}

// The elements are copied out. A value that is not an array fails with "a sequence".
Result<std::vector<Json>> json_array(const Json& v) {
  if (!v.is_array()) return reader::invalid_type(v, "a sequence");
  return std::vector<Json>(v.begin(), v.end());
}

Result<Opened> decode_opened(const Json& v) {
  static constexpr std::array<reader::Field, 3> kFields{
      reader::Field{.name = "cwd"},
      reader::Field{.name = "additional"},
      reader::Field{.name = "mcp_servers"},
  };
  // The entries of `m` follow the order of kFields. Any change to that array must be matched by
  // the indices below.
  DV_TRY_ASSIGN(auto m, reader::Members::of(v, kFields, "struct Opened"));
  Opened out;
  DV_TRY_ASSIGN(auto cwd, reader::string(*m[0]));
  out.cwd = std::move(cwd);
  DV_TRY_ASSIGN(auto additional, json_array(*m[1]));
  // A non-string entry fails the whole decode.
  for (const auto& a : additional) {
    DV_TRY_ASSIGN(auto text, reader::string(a));
    out.additional.emplace_back(std::move(text));
  }
  DV_TRY_ASSIGN(auto servers, json_array(*m[2]));
  out.mcp_servers = std::move(servers);
  return out;
}

Result<roots::Identity> decode_identity(const Json& v) {
  static constexpr std::array<reader::Field, 4> kFields{
      reader::Field{.name = "path"},
      reader::Field{.name = "canonical"},
      reader::Field{.name = "device"},
      reader::Field{.name = "inode"},
  };
  DV_TRY_ASSIGN(auto m, reader::Members::of(v, kFields, "struct Identity"));
  roots::Identity out;
  DV_TRY_ASSIGN(auto path, reader::string(*m[0]));
  out.path = std::move(path);
  DV_TRY_ASSIGN(auto canonical, reader::string(*m[1]));
  out.canonical = std::move(canonical);
  DV_TRY_ASSIGN(out.device, reader::u64(*m[2]));
  DV_TRY_ASSIGN(out.inode, reader::u64(*m[3]));
  return out;
}

Result<Applied> decode_applied(const Json& v) {
  static constexpr std::array<reader::Field, 2> kFields{
      reader::Field{.name = "mode", .required = false, .array_required = true},
      reader::Field{.name = "options"},
  };
  // "mode" is not required, so m[0] may be null; optional_string accepts that. "options" must be
  // an object.
  DV_TRY_ASSIGN(auto m, reader::Members::of(v, kFields, "struct Applied"));
  Applied out;
  DV_TRY_ASSIGN(out.mode, optional_string(m[0]));
  const Json& options = *m[1];
  if (!options.is_object()) return reader::invalid_type(options, "a map");
  // Each member is copied into the map, which then keeps ascending key order for the next encode.
  for (auto it = options.begin(); it != options.end(); ++it) out.options[it.key()] = it.value();
  return out;
}

}  // namespace

// Fails only when a path is not valid UTF-8. Every other member is written directly, with a
// missing optional written as null.
Result<Json> Dossier::encode() const {
  Json out = Json::object();
  out["id"] = id;
  out["process_id"] = process_id;
  DV_TRY_ASSIGN(auto opened_json, encode_opened(opened));
  out["opened"] = std::move(opened_json);
  Json ids = Json::array();
  for (const auto& r : roots) {
    DV_TRY_ASSIGN(auto one, encode_identity(r));
    ids.push_back(std::move(one));
  }
  out["roots"] = std::move(ids);
  out["applied"] = encode_applied(applied);
  out["briefing"] = optional_text(briefing);
  out["config"] = config.to_json();
  out["instance"] = optional_text(instance);
  out["adapter_version"] = optional_text(adapter_version);
  out["system_prompt"] = optional_text(system_prompt);
  return out;
}

Result<Dossier> Dossier::decode(const Json& v) {
  static constexpr std::array<reader::Field, 10> kFields{
      reader::Field{.name = "id"},
      reader::Field{.name = "process_id"},
      reader::Field{.name = "opened"},
      reader::Field{.name = "roots"},
      reader::Field{.name = "applied"},
      reader::Field{.name = "briefing", .required = false, .array_required = true},
      reader::Field{.name = "config"},
      reader::Field{.name = "instance", .required = false},
      reader::Field{.name = "adapter_version", .required = false},
      reader::Field{.name = "system_prompt", .required = false},
  };
  DV_TRY_ASSIGN(auto m, reader::Members::of(v, kFields, "struct Dossier"));
  Dossier out;
  DV_TRY_ASSIGN(out.id, reader::string(*m[0]));
  // The stored id is read back as an unsigned 32-bit number, and confirm_retired later uses it as
  // the process group id.
  DV_TRY_ASSIGN(out.process_id, reader::u32(*m[1]));
  DV_TRY_ASSIGN(out.opened, decode_opened(*m[2]));
  DV_TRY_ASSIGN(auto ids, json_array(*m[3]));
  for (const auto& one : ids) {
    DV_TRY_ASSIGN(auto identity, decode_identity(one));
    out.roots.push_back(std::move(identity));
  }
  DV_TRY_ASSIGN(out.applied, decode_applied(*m[4]));
  DV_TRY_ASSIGN(out.briefing, optional_string(m[5]));
  // "config" must be present and non-null. A null is rejected here before from_json sees it.
  if (m[6]->is_null()) return reader::invalid_type(*m[6], "struct SessionConfig");
  DV_TRY_ASSIGN(out.config, session::SessionConfig::from_json(*m[6]));
  DV_TRY_ASSIGN(out.instance, optional_string(m[7]));
  DV_TRY_ASSIGN(out.adapter_version, optional_string(m[8]));
  DV_TRY_ASSIGN(out.system_prompt, optional_string(m[9]));
  return out;
}

// Rvalue-qualified: the members are moved into the new Session, leaving this dossier moved-from.
// The session starts in the released life state.
std::pair<std::shared_ptr<Session>, session::SessionConfig> Dossier::into_session() && {
  auto s = std::make_shared<Session>(std::move(id), std::move(opened), std::move(roots), std::move(system_prompt),
                                     std::move(briefing), std::move(applied), SessionLife::released());
  return {std::move(s), std::move(config)};
}

namespace {

// Caps each environment read at 1 MiB (1 << 20 bytes).
constexpr std::size_t kEnvironBytes = 1 << 20;

// How long a member whose environment reads empty is looked at again.
constexpr std::chrono::milliseconds kExecSettle{1000};

enum class Member { other, marked, unmarked, unread };

// What one process of the table is to the group `pgid`: not a live member of
// this user's (other), one with the agent's mark, one without it, or one
// whose environment reads empty. A process shows an empty environment while
// an exec is under way (the kernel sets up the new program's arguments and
// environment only after the program replaced the old one) and while it
// ends; a live member in that state cannot be judged yet.
Member member_of(int proc_fd, pid_t pid, pid_t pgid, std::string_view agent_id, uid_t self) {
  // A record that cannot be read, for example because the process already ended, counts as other.
  auto record = proc::table::read_entry(proc_fd, pid, "stat", proc::kMaxStatBytes);
  if (!record) return Member::other;
  auto fields = proc::parse_stat(*record);
  if (!fields || fields->pgrp != static_cast<std::uint32_t>(pgid)) return Member::other;
  // A zombie or dead record with at most one thread is over. One with more threads is judged
  // further.
  if ((fields->state == 'Z' || fields->state == 'X') && fields->threads <= 1) return Member::other;
  const auto name = std::to_string(pid);
  struct stat st {};
  // The /proc entry must be owned by the effective uid. Processes of other users never count,
  // whatever their environment holds.
  if (::fstatat(proc_fd, name.c_str(), &st, 0) != 0 || st.st_uid != self) return Member::other;
  auto environ = proc::table::read_entry(proc_fd, pid, "environ", kEnvironBytes);
  if (!environ) return Member::other;
  if (environ->empty()) return Member::unread;
  auto marks = sweep::read_marks(*environ);
  // The agent mark must equal agent_id exactly to count as marked.
  return marks.agent && *marks.agent == agent_id ? Member::marked : Member::unmarked;
}

}  // namespace

Result<bool> agent_member_alive(pid_t pgid, std::string_view agent_id, const proc::GroupScanLimits& limits) {
  // When no live member remains, the answer is false without walking the process table.
  DV_TRY_ASSIGN(bool any, proc::group_has_live_members(pgid, limits));
  if (!any) return false;
  // A live group counts as the previous agent's only when one of its live
  // members belongs to this user and carries this agent's mark; otherwise
  // its id was reused by unrelated processes.
  const auto self = ::geteuid();
  bool found = false;
  std::vector<pid_t> unread;
  // The walk stops at the first marked member. Unread members are collected for the second pass.
  auto visit = [&](pid_t pid, int proc_fd) {
    switch (member_of(proc_fd, pid, pgid, agent_id, self)) {
      case Member::marked: found = true; return proc::table::Visit::stop;
      case Member::unread: unread.push_back(pid); break;
      case Member::other:
      case Member::unmarked: break;
    }
    return proc::table::Visit::next;
  };
  proc::table::WalkLimits walk_limits;
  walk_limits.max_entries = limits.max_entries;
  walk_limits.deadline = limits.deadline;
  // A limit failure gets its own text. Any other failure carries the walk's detail.
  if (auto failed = proc::table::walk(visit, walk_limits)) {
    if (failed->kind == proc::table::WalkFailure::Kind::limit) return fail("process table scan exceeded its limits");
    return fail("process table scan failed: {}", failed->detail);
  }
  // A marked member, or no pending unread ones, settles the answer after one walk.
  if (found || unread.empty()) return found;
  // Members caught in an exec (a tool starting its program carries the mark
  // on) are looked at again until their environment shows, they end or
  // leave the group; one still unreadable after the bound counts as
  // unmarked (a program may run with an empty environment).
  proc::Fd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir) return fail("process table scan failed: {}", proc::errno_text(errno));
  const auto until = std::chrono::steady_clock::now() + kExecSettle;
  // Polls every 2 ms for up to kExecSettle, so at most about 500 passes within the 1000 ms bound.
  while (!unread.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Each pass keeps only pids whose environment still reads empty. Any resolved pid is dropped.
    std::erase_if(unread, [&](pid_t pid) {
      switch (member_of(proc_dir.get(), pid, pgid, agent_id, self)) {
        case Member::marked: found = true; return true;
        case Member::unread: return false;
        case Member::other:
        case Member::unmarked: return true;
      }
      return true;
    });
    if (found) return true;
  }
  // The loop ends either because the list emptied or because the time ran out. In both cases no
  // marked member was seen.
  return false;
}

asio::awaitable<Status> confirm_retired(std::uint32_t process_id, std::string agent_id, Limits limits) {
  auto ex = co_await asio::this_coro::executor;
  // The lambda owns its copy of the agent id, so the string outlives this frame while the job
  // runs.
  auto scan = [pgid = static_cast<pid_t>(process_id), id = std::move(agent_id), scan_limits = limits.scan] {
    return agent_member_alive(pgid, id, scan_limits);
  };
  auto job = rt::spawn_blocking(ex, std::move(scan));
  // Three outcomes are checked in turn: timeout, failure of the join, and failure of the scan. The
  // scan's own error is returned without the restore prefix.
  auto joined = co_await rt::with_timeout(job.join(), limits.inspection);
  if (!joined) co_return fail("acp_session_restore_failed: previous process inspection timed out");
  if (!joined->ok()) co_return fail("acp_session_restore_failed: {}", joined->error());
  auto& inspected = joined->value();
  if (!inspected.ok()) co_return std::move(inspected).take_error();
  // A live marked member refuses the restore, so no prompt is sent to the new session.
  if (*inspected)
    co_return fail(
        "acp_session_restore_failed: the previous ACP process or its tools are still alive; stop that previous "
        "process before resuming; no prompt sent");
  co_return Status{};
}

}  // namespace reda_vovu_zira::acp::agent::restore
