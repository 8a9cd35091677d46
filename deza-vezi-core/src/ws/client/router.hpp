// The frame router: decides, for every text frame that arrives on the link,
// who handles it. It parses the frame once and looks at its "type": short,
// non-waiting handlers ("mcp", "decision_request", "acp_permission_response",
// the realtime transcription frames) run on the link task itself; the other
// known types each run as a task of their own, so a slow handler never delays
// the next frame; "pong" and "init" are ignored; anything else (including a
// known type whose handler is not installed in this build) goes to the host
// as an event. Replies never come from the router: handlers answer through
// the connection's outbox.
//
// The handler table is process-wide and filled by the subsystems that serve
// the frame families; each connection takes a snapshot of it when it opens.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"
#include "ws/ctx.hpp"
#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws::client {

namespace asio = boost::asio;

// What a task handler owns: copies of the context and the sender, the whole
// parsed frame, and (for "cookbook_request" only) the link's presence URL.
struct TaskInput {
  Ctx ctx;
  outbox::Sender sender;
  json::Json frame;
  std::string url;
  // "cookbook_request" only: the frame's text as received, for the reader
  // that refuses repeated keys (the parsed frame keeps one of them).
  std::string text;
};
// The body of the task spawned for one frame. It outlives the connection that
// delivered the frame; its later offers go to that connection's dead outbox.
using TaskHandler = std::function<asio::awaitable<void>(TaskInput)>;

// A handler run on the link task; it must not wait.
using DirectHandler = std::function<void(const Ctx&, const outbox::Sender&, json::Json& frame)>;

// State a handler keeps per connection (the in-flight MCP requests): made
// when the connection opens, destroyed when it ends (aborting its work).
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
};

// The "mcp" route: a per-connection request table and the direct call that
// admits one JSON-RPC message (the frame's "payload", null when missing).
struct McpRoute {
  std::function<std::unique_ptr<ConnectionState>(const Ctx&)> make_table;
  std::function<void(ConnectionState& table, const Ctx&, const outbox::Sender&, json::Json payload)> dispatch;
};

// How the router treats a type.
enum class Handling {
  host,           // not a known type: the host's ws_event
  ignored,        // "pong", "init"
  mcp,            // direct, through the connection's MCP table
  direct,         // direct handler
  task,           // a task of its own
  transcription,  // direct: the host's transcription_event
};

// The handling the router's table gives `type` (compared byte for byte).
Handling handling_of(std::string_view type);

// One text frame read, and the handling its "type" gets from the table: the
// host's for a frame that is not an object or has no textual known "type".
// `type` is the table's spelling (empty for the host). None when the text is
// not JSON (or nests deeper than json::kMaxDepth): such a frame is dropped.
struct Routed {
  json::Json frame;
  Handling handling = Handling::host;
  std::string_view type;
};
std::optional<Routed> route_frame(std::string_view text);

// Installing handlers (for the subsystems at start-up, and for tests). A type
// must be one the router knows with that handling, else the call fails.
namespace handlers {
Status set_task(std::string_view type, TaskHandler handler);
Status set_direct(std::string_view type, DirectHandler handler);
void set_mcp(McpRoute route);
// Removes the handler of `type` (its frames go to the host again).
void clear(std::string_view type);
void clear_all();
}  // namespace handlers

// One connection's view of the table, with the handlers' per-connection state.
class Routes {
 public:
  // Snapshots the table and makes the per-connection states. Tasks are
  // spawned on `ex`.
  Routes(asio::any_io_executor ex, const Ctx& ctx);
  ~Routes();  // destroys the states (the MCP table aborts its requests)
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  struct Table;

 private:
  friend void dispatch(const Ctx&, const outbox::Sender&, std::string_view, Routes&, const std::string&);
  asio::any_io_executor ex_;
  std::shared_ptr<const Table> table_;
  std::unique_ptr<ConnectionState> mcp_;
};

// Routes one incoming text frame. Never fails and never waits; text that is
// not JSON is dropped without a trace.
void dispatch(const Ctx& ctx, const outbox::Sender& sender, std::string_view text, Routes& routes,
              const std::string& url);

}  // namespace reda_vovu_zira::ws::client
