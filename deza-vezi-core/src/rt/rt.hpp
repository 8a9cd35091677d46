// The whole runtime kit in one include.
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
