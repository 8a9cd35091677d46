/*
 * Holds the process-wide gate lock and slot semaphore as function-local statics. ordinary takes a
 * read hold on the gate without waiting and fails with kSessionActive while it cannot. log_fault
 * logs one warning line.
 */
#include "secrets/output_gate.hpp"

#include "log.hpp"

namespace reda_vovu_zira::secrets::output_gate {

rt::RwLock gate() {
  static const rt::RwLock lock;
  return lock;
}

rt::Semaphore slots() {
  static const rt::Semaphore sem(kSlots);
  return sem;
}

Result<rt::ReadGuard> ordinary() {
  std::optional<rt::ReadGuard> guard = gate().try_read();
  if (!guard) return fail(std::string(kSessionActive));
  return std::move(*guard);
}

namespace detail {
void log_fault(std::string_view what) {
  log::get("reda_vovu_zira::secrets::output_gate")->warn("mcp operation ended by a fault: {}", what);
}
}  // namespace detail

}  // namespace reda_vovu_zira::secrets::output_gate
