// The runtime kit in one include: the async runtime and its blocking pool,
// spawned tasks, timeouts and select, cancel tokens, and the async primitives
// (Mutex, RwLock, Semaphore, Watch, OneShot, Channel). Everything lives in
// reda_vovu_zira::rt and is safe to use from any worker thread.
//
// Habits that keep coroutines sound here:
//  - Spawn with rt::spawn(ex, [captures]() -> asio::awaitable<void> {...}, "name"):
//    the callable (and so its captures) lives until the task ends. A lambda
//    coroutine invoked on the spot loses its captures at its first suspension.
//  - A lambda with captures (or an aggregate) that a co_await uses is built
//    in a statement of its own, so a named local owns it. Name it first:
//      auto job = [p] { return scan(*p); };
//      auto n = co_await rt::blocking(job);        // not rt::blocking([p]{...})
//    Lambdas capturing only by reference are unaffected.
//  - Every wait can be cut short: rt::with_timeout(op, d), rt::with_cancel(op,
//    token), rt::select(a, b, ...). The loser is cancelled and has unwound
//    before the result comes back; the kit's primitives lose nothing to it (no
//    lock, permit or message is dropped by a cancelled waiter).
//  - Task::abort() ends a task at its next co_await by unwinding it: put what
//    must happen on abort in a destructor.
//  - Destroy primitives that coroutines may wait on, and drop Task handles,
//    before the Runtime that runs them (Runtime::shutdown aborts its tasks).
#pragma once

#include "rt/blocking.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/rwlock.hpp"
#include "rt/select.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
