// Closing descriptors on a thread of their own. Closing the last descriptor of
// a file whose last name is gone frees the file there and then (its blocks and
// its inode); a caller that must not wait for that hands the descriptor over.
#pragma once

#include "host/fs.hpp"

namespace reda_vovu_zira::host {

// Closes `fd` soon on the closer thread; here and now when that thread cannot
// be started.
void close_later(UniqueFd fd) noexcept;

// Returns once every descriptor handed over before the call is closed.
void wait_closed();

}  // namespace reda_vovu_zira::host
