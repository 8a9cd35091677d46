// Bytes from the operating system's random source (getrandom, or the random
// device on kernels without it). A source that fails gives an error text,
// never an abort and never a weaker fallback.
#pragma once

#include <cstddef>

#include "result.hpp"

namespace reda_vovu_zira::host {

// Fills `len` bytes at `buf`; the error is the system's reason.
Status random_bytes(unsigned char* buf, std::size_t len);

}  // namespace reda_vovu_zira::host
