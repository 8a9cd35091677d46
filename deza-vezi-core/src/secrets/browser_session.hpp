// The slot of the one protected browser session, as the catalog needs it:
// an async lock over the open session, which remembers the alias it was
// opened with. Whoever takes this lock and the catalog lock takes this first.
#pragma once

#include <memory>

#include "rt/mutex.hpp"
#include "secrets/alias.hpp"

namespace reda_vovu_zira::secrets::browser_session {

// An open protected browser session. Destroying it must not wait: the
// concrete session hands its clean-up to a task of its own.
class Session {
 public:
  virtual ~Session() = default;
  // The copy of the alias the session was opened with.
  virtual const SecretAlias& alias() const = 0;
};

struct Slot {
  rt::Mutex mutex;
  std::unique_ptr<Session> session;  // read and replaced only under `mutex`
};

// The process-wide slot, created empty on first use.
Slot& active();

}  // namespace reda_vovu_zira::secrets::browser_session
