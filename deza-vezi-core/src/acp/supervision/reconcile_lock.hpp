// The reconcile lock: guards no data, but makes the reconciliation pass,
// stopping every agent and the supervision pass's restart work exclusive.
// Lock order in the whole process: this lock, then the running-agent table,
// then the failure table.
#pragma once

#include "rt/mutex.hpp"

namespace reda_vovu_zira::acp::supervision {

const rt::Mutex& reconcile_lock();

}  // namespace reda_vovu_zira::acp::supervision
