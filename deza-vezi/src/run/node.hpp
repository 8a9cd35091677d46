// The node itself, behind `deza-vezi run`: takes the identity and token from
// the profile, claims the profile with run.lock, starts the live status file,
// housekeeping and the host event sink, applies the configuration once and
// serves through the main loop until Ctrl-C or SIGTERM; then takes everything
// down in a fixed order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "result.hpp"
#include "run/housekeeping.hpp"
#include "run/main_loop.hpp"

namespace deza_vezi::run {

struct RunLimits {
  LoopLimits loop{};
  HousekeepingLimits housekeeping{};
  // Worker threads of the node's runtime (at most the machine's hardware
  // threads). Every wait that blocks a thread (file writes, permission
  // questions, model loads) runs on the blocking pool, so one worker serves
  // the network: a request's steps then never hop between threads, and at
  // 32 calls in flight one worker spent less CPU a call than two or eight.
  std::size_t worker_threads = 1;
};

// The run. Success: stopped by a signal and shut down. An error text: start-up
// failed at one of its steps.
boost::asio::awaitable<reda_vovu_zira::Status> run(RunLimits limits = {});

// Builds the multi-threaded runtime and drives run() to its end on the calling
// thread (the process's main thread); the runtime ends with it.
reda_vovu_zira::Status run_blocking(RunLimits limits = {});

}  // namespace deza_vezi::run
