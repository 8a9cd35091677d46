#include "secrets/wipe.hpp"

#include <string.h>

namespace reda_vovu_zira::secrets {

void wipe(std::string& s) noexcept {
  // explicit_bzero is never optimised away (and needs no crypto library).
  if (s.capacity() > 0) ::explicit_bzero(s.data(), s.capacity());
  s.clear();
}

}  // namespace reda_vovu_zira::secrets
