// The context every presence frame handler receives: the profile directory
// and the host's event handle. Copies are cheap and share the handle.
#pragma once

#include "host/events.hpp"
#include "host/paths.hpp"

namespace reda_vovu_zira::ws {

struct Ctx {
  // A copy of the node's profile paths; handlers join their own parts to it.
  host::Paths paths;
  // The host event sink the link reports to (the slot holds the same one).
  host::RadiEventsHandle events;
};

}  // namespace reda_vovu_zira::ws
