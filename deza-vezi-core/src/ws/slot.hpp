// The process-wide slot of the presence link. The node keeps at most one link
// to the service; the slot records which link generation is current, the
// signal that stops it, the outbox of the connection open right now, and the
// host event sink the link reports to. Every replacement of the link and the
// node's shutdown move the generation on, so a task of an older link sees it
// is stale and stops touching shared state.
//
// Every operation holds the slot's lock for a short, non-waiting section.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "host/events.hpp"
#include "json.hpp"
#include "rt/cancel.hpp"
#include "rt/task.hpp"
#include "ws/ctx.hpp"
#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws {

namespace asio = boost::asio;

struct Inner {
  host::RadiEventsHandle events;             // sink of the current link; taken out at shutdown
  std::uint64_t generation = 0;              // number of the current link
  std::optional<rt::CancelToken> stop;       // stops the current link's tasks
  std::optional<outbox::Sender> outbound;    // the open connection's outbox, if any
};

// Exclusive access to the slot for as long as it is held. Never hold it
// across a suspension point.
class Locked {
 public:
  Locked(std::unique_lock<std::mutex> lock, Inner& inner) : lock_(std::move(lock)), inner_(&inner) {}
  Inner* operator->() const { return inner_; }
  Inner& operator*() const { return *inner_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Inner* inner_;
};

// The slot (created on first use, kept for the life of the process).
Locked ws();

// True when `generation` is the current link's.
bool is_current(std::uint64_t generation);

// Installs `sender` as the outbox of the open connection when `generation` is
// current (dropping any earlier one) and returns true; otherwise drops
// `sender`, leaves the slot alone and returns false.
bool set_outbound(std::uint64_t generation, outbox::Sender sender);

// Empties the outbox field when `generation` is current; otherwise nothing.
void clear_outbound(std::uint64_t generation);

// Offers `value` as one frame to the connection open now, never waiting.
// False when no connection is open (the value is dropped) or the outbox
// refused the frame (which fails that connection).
bool send(const json::Json& value);

// Hands an already built text frame to the connection open now, waiting (up
// to the outbox's bound) for room in its queue: for a stream whose producer
// may outrun the link. It leaves a quarter of the queue to the offers that
// cannot wait, so a stream behind a slow link never crowds out a heartbeat.
// False when no connection is open or the outbox refused the frame (which
// fails that connection).
boost::asio::awaitable<bool> send_text_wait(std::string text);
// send_text_wait for a run of frames, queued in order under as few locks as
// the room allows; `run` is left empty. False when no connection is open or
// the outbox refused one of them (the rest are then lost with the connection).
boost::asio::awaitable<bool> send_texts_wait(std::vector<outbox::Message>& run);

// Replaces the link: stops the current one, drops its outbox, moves the
// generation on, stores the new stop signal and the context's event sink, and
// spawns the link task for `url` with `token` on `ex`. The returned handle may
// be dropped; the task runs detached until its link ends for good.
rt::Task connect(const asio::any_io_executor& ex, Ctx ctx, std::string url, std::string token);

// Closes the link at shutdown: stops it, drops its outbox, moves the
// generation on and takes the event sink out of the slot. Returns the sink it
// held (empty when no link was ever set up); the caller reports "closed" to it.
host::RadiEventsHandle close();

}  // namespace reda_vovu_zira::ws
