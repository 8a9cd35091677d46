// One generation of a configured ACP agent: the adapter process (leader of
// its own process group), its protocol peer and client handler, what its
// "initialize" answer announced, its capacity limits, and the stop that
// retires its group. Built once by a successful launch and then shared; every
// mutable part sits behind its own lock or is atomic.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/agent/node.hpp"
#include "acp/agent/process.hpp"
#include "acp/agent/spawn.hpp"
#include "acp/agent/turn.hpp"
#include "acp/client/event.hpp"
#include "acp/proc_spec.hpp"
#include "acp/prompt.hpp"
#include "acp/supervision/recovery.hpp"
#include "acp/turns/turns.hpp"
#include "acp/types.hpp"
#include "acp/usage/files.hpp"
#include "json.hpp"
#include "proc/child.hpp"
#include "result.hpp"
#include "rt/cancel.hpp"
#include "rt/mutex.hpp"
#include "rt/semaphore.hpp"
#include "rt/watch.hpp"

namespace reda_vovu_zira::acp::record {
class Records;
}
namespace reda_vovu_zira::acp::proto {
class Peer;
}
namespace reda_vovu_zira::acp::stderr {
class Stderr;
}
namespace reda_vovu_zira::acp::session {
struct SessionConfig;
}

namespace reda_vovu_zira::acp::agent {

struct SessionSlot;
class Session;
namespace restore {
struct Dossier;
}

// Time limits of the session requests and checks of a generation (tests
// shorten them).
struct SessionLimits {
  std::chrono::milliseconds management{30000};  // session/close, set_mode, set_config_option
  std::chrono::milliseconds open{60000};        // session/new
  std::chrono::milliseconds load{60000};        // session/load
  std::chrono::milliseconds inspection{3000};   // the previous process's group scan
};

// The most conversation slots a generation keeps.
inline constexpr std::size_t kSlots = 128;

// The result of stopping a generation: none is success, else the error text.
using StopResult = std::optional<std::string>;
// The stop watch holds no result until the stop (or its guard) writes one.
using StopCell = std::optional<StopResult>;

// Limits of a launch and of the stops of its generation (tests shorten them).
struct LaunchLimits {
  spawn::HandshakeLimits handshake{};
  node::unix::Limits node{};
  process::Limits stop{};
  // How long the end of the agent's output waits for its exit status, so that
  // requests fail with the exit status rather than a bare "ended".
  std::chrono::milliseconds exit_notice{250};
};

// Why a launch cut short by its abandon token failed.
inline constexpr std::string_view kLaunchAbandoned = "abandoned: the node is stopping";

// The capacity limits of one generation (taken without waiting).
inline constexpr std::size_t kPreparations = 64;
inline constexpr std::size_t kOpenings = 16;
inline constexpr std::size_t kManagementCalls = 64;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Fields; see the launch for where each comes from.
  std::string id;
  std::string name;
  std::uint64_t generation = 0;
  std::string instance;
  ProcSpec spec;
  supervision::Recovery recovery;
  std::shared_ptr<record::Records> records;
  std::shared_ptr<proto::Peer> peer;
  std::shared_ptr<client::ClientHandler> handler;
  std::shared_ptr<stderr::Stderr> stderr_tail;
  // The child mutex and the handle it guards.
  rt::Mutex child_mu;
  std::optional<proc::Child> child;
  // Recorded at spawn; the child leads its own group, so this is the group id.
  std::optional<std::uint32_t> process_id;
  rt::WatchSender<StopCell> stop_watch;
  std::atomic<bool> stopping{false};
  turns::Turns turns;
  rt::Semaphore preparations{kPreparations};
  rt::Semaphore openings{kOpenings};
  rt::Semaphore management_calls{kManagementCalls};
  std::mutex admission_lock;
  rt::Mutex slots_mu;
  std::map<std::string, std::shared_ptr<SessionSlot>, std::less<>> slots;
  std::vector<std::string> auth_methods;
  std::optional<std::string> adapter;
  json::Json prompt_capabilities = json::Json::object();
  bool supports_load = false;
  bool supports_close = false;
  std::optional<usage::files::Files> usage_files;
  std::optional<std::string> runtime_note;
  process::Limits stop_limits{};
  SessionLimits session_limits{};
  // The native usage reader's limits (tests shorten them).
  usage::files::FallbackLimits usage_limits{};

  Agent(std::optional<std::uint32_t> parallelism, rt::WatchSender<StopCell> watch)
      : stop_watch(std::move(watch)), turns(parallelism) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Draws the next generation number from supervision::GENERATION and
  // launches; a failure's text carries " [ACP generation N]" once.
  static boost::asio::awaitable<Result<std::shared_ptr<Agent>>> start(types::AcpAgentConfig config, ProcSpec spec,
                                                                      std::string service, LaunchLimits limits = {});
  // The launch of generation `generation`; nothing of it is left running on error.
  // Once `abandon` is cancelled the launch spawns nothing, or gives up its wait
  // for the "initialize" answer at once and retires the agent's group as a
  // failed launch does; it then fails with kLaunchAbandoned.
  static boost::asio::awaitable<Result<std::shared_ptr<Agent>>> start_process(types::AcpAgentConfig config,
                                                                              ProcSpec spec, std::string service,
                                                                              std::uint64_t generation,
                                                                              LaunchLimits limits = {},
                                                                              rt::CancelToken abandon = {});

  // Why the generation can no longer be used, if it cannot. Never waits.
  [[nodiscard]] std::optional<std::string> failure();
  // `text` with " [ACP generation N]" unless it already carries it.
  [[nodiscard]] std::string generation_error(std::string text) const;
  // The login hint for an authentication error of an agent that announced methods.
  [[nodiscard]] std::string explain_auth(std::string text) const;
  // The auth profile's settings check for `directory` (success without a profile).
  [[nodiscard]] Status check_profile_settings(const std::filesystem::path& directory) const;
  // The part of the adapter text after its last blank.
  [[nodiscard]] std::optional<std::string_view> adapter_version() const;
  // The session id and the configuration the session table holds for it.
  [[nodiscard]] std::pair<std::string, session::SessionConfig> info(const std::string& session_id) const;

  // Stops the generation once, however many callers ask: the peer closed,
  // one stop task retiring the process group and reaping the child; every
  // caller gets the same result (a failed result is re-checked).
  static boost::asio::awaitable<Status> stop(std::shared_ptr<Agent> agent, std::string id);

  // Moves the dossiers stored under the wide binding to the binding.
  void adopt_wide_dossiers() const;

  // --- session management requests -------------------------------------
  // One request whose answer matters, bounded by the management limit
  // ("{method} timed out"); an agent error is explained with its stderr.
  boost::asio::awaitable<Result<json::Json>> session_call(std::string method, json::Json params);
  // "session/close" for one session; any answer is success.
  boost::asio::awaitable<Status> close_on_agent(std::string session_id);

  // --- conversation slots ------------------------------------------------
  // session_for_known with `explicit_open` set.
  boost::asio::awaitable<Result<std::shared_ptr<Session>>> session_for(std::string key, types::OpenOptions options);
  // The conversation's session: its slot's, or a new slot whose one opening
  // task every waiter shares. Without `explicit_open` a retained dossier is
  // required first.
  boost::asio::awaitable<Result<std::shared_ptr<Session>>> session_for_known(std::string key,
                                                                             types::OpenOptions options,
                                                                             bool explicit_open);
  // An explicit open that answers a live session's info (one management permit).
  boost::asio::awaitable<Result<types::SessionInfo>> open_session(std::string key, types::OpenOptions options);
  // The opened session of the conversation, none while it opens or when it
  // has no slot (unless it lost its slot on this generation: then restored).
  boost::asio::awaitable<Result<std::shared_ptr<Session>>> known_session(std::string key);
  // Whether the conversation's dossier was written by this generation of an
  // agent that can load sessions back.
  bool evicted_here(std::string_view key);
  // Forgets the conversation: its dossier, its slot and its session; whether
  // anything was there.
  boost::asio::awaitable<Result<bool>> close_session(std::string key);
  // Takes a session out of the session table, marks it Released and closes
  // it on the agent unless it already was.
  boost::asio::awaitable<Status> retire_session(std::shared_ptr<Session> session);
  // Closes the conversation in a task of its own on `ex` (the caller's
  // runtime); a failure is only logged.
  void give_back(const boost::asio::any_io_executor& ex, std::string key);

  // --- dossiers ------------------------------------------------------------
  // The dossier rebuilt from the session, stored (nothing for probe and
  // one-off conversations).
  boost::asio::awaitable<Status> save_context(std::string conversation, std::shared_ptr<Session> session);
  Status write_dossier(std::string_view conversation, const restore::Dossier& dossier);
  // The retained dossier, checked against this generation; a stale one is an
  // error, or removed and answered as none with `discard_stale`.
  Result<std::optional<restore::Dossier>> retained_dossier(std::string_view conversation, bool discard_stale);
  Status require_dossier(std::string_view conversation);
  // The identity binding dossiers of this generation are stored under.
  [[nodiscard]] std::string binding() const;

  // --- revival and settings ------------------------------------------------
  // Loads a Released session back and replays its settings; the outcome
  // stays in its life state. The caller holds its turn lock.
  boost::asio::awaitable<Status> ensure_live(std::shared_ptr<Session> session);
  // ensure_live under the session's turn lock, answered held; no lock only
  // when a turn holds it on a Live session.
  boost::asio::awaitable<Result<std::optional<rt::MutexGuard>>> live_session(std::shared_ptr<Session> session);
  // Sets one mode or option on the agent; an option must be confirmed.
  boost::asio::awaitable<Result<types::ConfigChange>> apply_config(std::string session_id, types::ConfigChange change);

  // --- briefing ------------------------------------------------------------
  // (system prompt, one-time briefing): the claude adapter takes the briefing
  // as its system prompt; every other agent gets it before its first prompt.
  [[nodiscard]] std::pair<std::optional<std::string>, std::optional<std::string>> deliver(
      std::optional<std::string> briefing) const;

  // --- prompt turns ----------------------------------------------------------
  // Admits one turn of `session` without suspending (call it on the runtime
  // that is to run the turn, `ex`): refused with an error text, answered from
  // the record when it repeats a retained turn, or recorded and started in a
  // task of its own that runs it to its recorded result whether or not
  // anyone waits for the handle. The sink receives the turn's events in order.
  Result<TurnHandle> start_prompt(const boost::asio::any_io_executor& ex, PromptSession session, std::string turn_id,
                                  prompt::Prompt prompt, client::EventSink sink,
                                  std::optional<std::uint64_t> issued_at_ms);
  Result<TurnHandle> start_prompt(const boost::asio::any_io_executor& ex, PromptSession session, std::string turn_id,
                                  std::string prompt, client::EventSink sink,
                                  std::optional<std::uint64_t> issued_at_ms);
  // start_prompt on the caller's runtime, then the turn's result: a refusal
  // as (text, no snapshot), a task that ended without a result as
  // ("ACP prompt task: {}", no snapshot).
  boost::asio::awaitable<TurnResult> prompt_recorded(PromptSession session, std::string turn_id, prompt::Prompt prompt,
                                                     client::EventSink sink,
                                                     std::optional<std::uint64_t> issued_at_ms);
  // Cancels the running turns of the conversation; a "session/cancel" that
  // could not be queued gives "cancel: {}". Nothing running: success.
  Status cancel(std::string_view conversation_id);
  // A task that yields the retained turn's result (replay_result) at once.
  static TurnHandle replay_prompt(const boost::asio::any_io_executor& ex, json::Json snapshot);
  // Runs one admitted turn: its session made live under its turn lock, a
  // parallelism permit, the briefing and continuation put in front,
  // "session/prompt" under the turn's limits and cancel, the outcome with its
  // usage. Every failure is the error text.
  static boost::asio::awaitable<Result<types::PromptOutcome>> run_prompt(std::shared_ptr<Agent> agent,
                                                                         PromptSession session, prompt::Prompt prompt,
                                                                         std::string result_id,
                                                                         client::EventSink sink,
                                                                         turns::Admission admission,
                                                                         rt::Permit preparation);
  // Empties the session's one-time briefing whose lock `held` holds, and
  // releases it: the prompt carrying it has gone out.
  void spend_briefing(rt::MutexGuard held, Session& session);

  // --- idle release ----------------------------------------------------------
  // Closes the sessions idle for `seconds` (a day for an agent that cannot
  // load them back; never for one that cannot close them): (released,
  // forgotten).
  boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> release_idle(std::uint64_t seconds);

  // Takes the generation out of service with `reason`.
  static boost::asio::awaitable<void> out_of_service(std::shared_ptr<Agent> agent, std::string reason);
};

// The generation suffix "[ACP generation N]".
std::string generation_suffix(std::uint64_t generation);
// `text` with " " and the suffix appended, unless it already carries it.
std::string with_generation(std::string text, std::uint64_t generation);

// Writes "ACP cleanup task stopped before completion" into the stop watch
// when destroyed while the watch holds no result.
class CleanupGuard {
 public:
  explicit CleanupGuard(rt::WatchSender<StopCell> watch) : watch_(std::move(watch)) {}
  CleanupGuard(CleanupGuard&& o) noexcept : watch_(std::move(o.watch_)) { o.watch_.reset(); }
  CleanupGuard& operator=(CleanupGuard&&) = delete;
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  ~CleanupGuard();

 private:
  std::optional<rt::WatchSender<StopCell>> watch_;
};

}  // namespace reda_vovu_zira::acp::agent
